#pragma once
// The stopped page and its reopen rule: what every shell window does when the web process behind
// it ends (crashed, killed, out of memory). The window shows the shell's own "stopped" page at
// once, and the page reopens the window's address after a short wait; when the process of that
// window ended once already within the last minute, the page stays with a control to reopen
// instead, so a page that kills its process does not loop.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/window.h"

namespace kl {

enum class RestartStep { reopen_after_wait, keep_page };

// How long after one end another counts as a second one.
inline constexpr std::chrono::seconds kRestartMemory{60};
// The wait before the stopped page reopens the address by itself.
inline constexpr std::chrono::milliseconds kReopenWait{1000};

// The reopen rule. One per shell; windows are told apart by label. Times are passed in
// (monotonic).
class ReopenRule {
 public:
  using Clock = std::chrono::steady_clock;
  [[nodiscard]] RestartStep on_end(const std::string& label, Clock::time_point now);

 private:
  std::map<std::string, Clock::time_point> last_end_;
};

// The line on standard error for an ended web process.
[[nodiscard]] std::string process_end_line(const std::string& label, ProcessEnd reason,
                                           const std::string& address, RestartStep step);

// The local address of the stopped page for a window that showed `address`: the address and
// the step travel in the fragment, which the page reads (a query would name another file).
[[nodiscard]] std::string stopped_page_address(const std::string& address, RestartStep step);
// The address a stopped page of this shell was opened for, if `address` is one.
[[nodiscard]] std::optional<std::string> stopped_page_origin(const std::string& address);

// The process-end handler of every shell window (WindowHandlers::process_ended): the stopped page
// at once, with the address the window showed (the one a stopped page was for, when it was
// showing one), and the line on standard error.
void show_stopped_page(Window& window, ProcessEnd reason, ReopenRule& rule);

}  // namespace kl
