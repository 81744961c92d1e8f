/*
 * Turns the end of a window's web process into one log line and a navigation to the embedded
 * stopped page, whose fragment carries the step and the address to return to. ReopenRule keeps the
 * last end time per window label, and that time decides whether the page reopens by itself or
 * waits. stopped_page_origin undoes stopped_page_address, so show_stopped_page can recover the
 * real address when the stopped page itself was up.
 */
#include "shell/stopped_page.h"

#include "core/log.h"
#include "core/url.h"
#include "platform/local_pages.h"

namespace kl {
namespace {

constexpr const char* kStoppedPage = "/stopped.html";

// Any value outside the three named cases falls through to "ended", so the log line is always a
// full sentence.
const char* reason_text(ProcessEnd reason) {
  switch (reason) {
    case ProcessEnd::crashed:
      return "crashed";
    case ProcessEnd::exceeded_memory:
      return "exceeded its memory limit";
    case ProcessEnd::terminated_by_api:
      return "was ended by the shell";
  }
  return "ended";
}

}  // namespace

RestartStep ReopenRule::on_end(const std::string& label, Clock::time_point now) {
  const auto last = last_end_.find(label);
  // Example: ends at 0 s and 30 s give keep_page for the second. A third end at 100 s is 70 s
  // after the stored 30 s and reopens again, because every end overwrites the stored time, whether
  // it was kept or not.
  const bool again = last != last_end_.end() && now - last->second < kRestartMemory;
  last_end_[label] = now;
  return again ? RestartStep::keep_page : RestartStep::reopen_after_wait;
}

std::string process_end_line(const std::string& label, ProcessEnd reason,
                             const std::string& address, RestartStep step) {
  return "the web process of window " + label + " " + reason_text(reason) + " on " +
         loggable_address(address) +
         (step == RestartStep::keep_page
              ? "; it ended twice within a minute, so it waits for Reopen"
              : "; reopening it");
}

std::string stopped_page_address(const std::string& address, RestartStep step) {
  const std::string how = step == RestartStep::keep_page
                              ? std::string("#keep:")
                              : "#reopen:" + std::to_string(kReopenWait.count()) + ":";
  return local_page_address(kStoppedPage) + how + percent_encode_component(address);
}

std::optional<std::string> stopped_page_origin(const std::string& address) {
  const std::string page = local_page_address(kStoppedPage);
  if (address.compare(0, page.size(), page) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(address).substr(page.size());
  if (rest.substr(0, 6) == "#keep:") return percent_decode_component(rest.substr(6));
  if (rest.substr(0, 8) != "#reopen:") return std::nullopt;
  // The reopen form carries the wait between two colons, so the address starts after the second
  // colon. A reopen fragment without that colon gives no origin.
  const auto colon = rest.find(':', 8);
  if (colon == std::string_view::npos) return std::nullopt;
  return percent_decode_component(rest.substr(colon + 1));
}

void show_stopped_page(Window& window, ProcessEnd reason, ReopenRule& rule) {
  auto shown = window.current_address();
  std::string address = shown ? shown.value() : std::string();
  // Ended while the stopped page itself was up: the address is still the one it was for.
  if (auto earlier = stopped_page_origin(address)) address = *earlier;
  const RestartStep step = rule.on_end(window.label(), ReopenRule::Clock::now());
  log_line(process_end_line(window.label(), reason, address, step));
  log_if_failed(window.navigate(stopped_page_address(address, step)),
                "the window could not show the stopped page");
}

}  // namespace kl
