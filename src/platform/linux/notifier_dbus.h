#pragma once
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace kl {

// The freedesktop Notifications service on the session bus. Calls are asynchronous: the bus
// connection and the replies arrive on the GLib main context of the thread that calls `show`
// (use one thread), and notices reach the service in the order they were shown. A failure writes
// one line to standard error ("a notice could not be shown: {error}").
class DbusNotifier final : public Notifier {
 public:
  // Notices go out under the application name `product_name`.
  explicit DbusNotifier(std::string product_name);
  Result<void> show(const std::string& title, const std::string& body) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kl
