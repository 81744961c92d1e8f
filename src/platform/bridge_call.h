#pragma once
// One call from a page through the bridge, and the one reply format the page reads. The backend
// only delivers the reply text; its relay carries it to the page untouched.
#include <string>

namespace kl {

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
