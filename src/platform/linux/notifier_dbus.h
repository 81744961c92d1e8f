#pragma once
#include <memory>
#include <string>

#include "platform/app_names.h"
#include "platform/notifier.h"

namespace kl {

// The freedesktop Notifications service on the session bus. Calls are asynchronous: the bus
// connection and the replies arrive on the GLib main context of the thread that calls `show`
// (use one thread), and notices reach the service in the order they were shown. A failure writes
// one line to standard error ("a notice could not be shown: {error}").
//
// Title and body are plain text. The service reads the body as markup when it says so
// ("body-markup" among its capabilities, asked once per connection): then "&", "<" and ">" go out
// as entities, so that the body shows exactly as given. The title is never markup.
class DbusNotifier final : public Notifier {
 public:
  // Notices go out under the application name (the product name), with the identifier as their
  // desktop entry so that the desktop groups them with the application.
  explicit DbusNotifier(const AppNames& names);
  Result<void> show(const std::string& title, const std::string& body) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kl
