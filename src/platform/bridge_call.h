#pragma once
// One call from a page through the bridge, and the one reply format the page reads. The backend
// only delivers the reply text; its relay carries it to the page untouched.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

// The failures of an argument text as a whole, for command {name}. A backend that refuses such a
// text before it is sent uses these same texts (with {name} in place).
inline constexpr const char* kArgumentsTooLarge =
    "the arguments of command {name} are larger than any command accepts";
inline constexpr const char* kArgumentsNotText =
    "the arguments of command {name} are not valid text";
inline constexpr const char* kArgumentsNotJson = "the arguments of command {name} are not JSON";
// How long a long argument text that came ahead of its call (see host.h) is kept for that call.
// The page's side sends the call as soon as the text is taken, and the pieces of a text one
// right after another: a text that no call or next piece claims within this time is dropped.
inline constexpr std::chrono::seconds kUnclaimedArgumentsTime{5};
// One of the texts above for `command`.
[[nodiscard]] std::string arguments_failure(const char* text, const std::string& command);

// `relay`, the bridge's relay as a backend carries it (src/platform/bridge_relay.js with the
// backend's transport), with the shell's limit and failure texts in place.
[[nodiscard]] std::string bridge_relay(std::string_view relay, std::size_t largest_arguments);

// The reply envelope: {"ok":true,"value":<JSON value>} or {"ok":false,"error":"<text>"}.
[[nodiscard]] std::string answer_envelope(const std::string& json_value);
[[nodiscard]] std::string failure_envelope(const std::string& text);

// Answered exactly once, on the UI thread: the first answer() or refuse() is delivered, later
// ones are dropped.
class BridgeCall {
 public:
  virtual ~BridgeCall() = default;
  void answer(const std::string& json_value);
  void refuse(const std::string& text);
  bool answered() const { return answered_; }

 protected:
  // Hands the envelope to the page.
  virtual void deliver_impl(const std::string& envelope) = 0;
  // For a backend's destructor: a call that the shell dropped still gets its one answer.
  void end_unanswered();

 private:
  bool answered_ = false;
};

}  // namespace kl
