// The page bridge: the relay script that carries calls of the page-facing API object to the
// engine's messages, and the handler that turns each message into a bridge call for the shell and
// posts the shell's reply envelope back to the page.
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/log.h"
#include "platform/bridge_link.h"
#include "platform/windows/host_win32.h"

namespace kl {

namespace embedded {
extern const std::string_view bridge_relay_js;
}  // namespace embedded

namespace win32 {
namespace {

// The largest call id the page's API object makes (a safe integer in the page).
constexpr std::uint64_t kLargestId = 9007199254740991ull;

// Posts "{id}\n{envelope}" to the calling window's top document, on the window thread; a window
// closed meanwhile gets nothing.
class EngineReply final : public BridgeCall {
 public:
  EngineReply(Win32Host& host, Win32Window& window, std::string id)
      : host_(host), window_(window), id_(std::move(id)) {}
  ~EngineReply() override {
    if (!answered()) end_unanswered();
  }

 protected:
  void deliver_impl(const std::string& envelope) override {
    // The host and its windows outlive every call (the shell ends before the host).
    host_.post([window = &window_, text = id_ + "\n" + envelope] {
      if (!window->closed())
        window->with_view([text](WebEngineView& view) { view.post_message(text); });
    });
  }

 private:
  Win32Host& host_;
  Win32Window& window_;
  std::string id_;
};

// The call's id: decimal digits of a safe integer.
std::optional<std::string> id_of(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kLargestId) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string bridge_relay_script(std::size_t largest_arguments) {
  return bridge_relay(embedded::bridge_relay_js, largest_arguments);
}

// "{id}\n{command as JSON}\n{arguments as JSON}" from the relay. A message without a readable id
// cannot be answered and is dropped; one with an id is answered once, whatever happens.
void Win32Window::message_received(const std::string& source, const std::string& text) {
  const std::string_view all(text);
  const auto first = all.find('\n');
  const auto second = first == std::string_view::npos ? first : all.find('\n', first + 1);
  const auto id = id_of(all.substr(0, first));
  if (!id) {
    log_line("the window " + label() + " dropped a message that is no call");
    return;
  }
  auto call = std::make_shared<EngineReply>(host_, *this, *id);
  if (second == std::string_view::npos) return call->refuse(kBridgeUnreadable);
  const auto command =
      nlohmann::json::parse(all.substr(first + 1, second - first - 1), nullptr, false);
  if (!command.is_string()) return call->refuse(kBridgeUnreadable);
  const std::string name = command.get<std::string>();
  std::string args(all.substr(second + 1));
  if (args.size() > host_.largest_arguments())
    return call->refuse(arguments_failure(kArgumentsTooLarge, name));
  const auto& bridge = host_.bridge();
  if (!bridge) return call->refuse("the shell takes no calls");
  bridge(*this, source, name, std::move(args), call);
}

}  // namespace win32
}  // namespace kl
