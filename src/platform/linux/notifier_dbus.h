#pragma once
#include "platform/notifier.h"

namespace kl {

// The freedesktop Notifications service on the session bus. The call is asynchronous: its reply
// arrives on the calling thread's GLib main context, and a failure then writes one line to
// standard error ("a notice could not be shown: {error}").
class DbusNotifier final : public Notifier {
 public:
  Result<void> show(const std::string& title, const std::string& body) override;
};

}  // namespace kl
