// Desktop notices on Windows go through the toast notification service, which needs the
// application's identity (a Start menu shortcut carrying its AppUserModelID, made by the
// installer) and the Windows Runtime's notification classes. This build carries neither, so
// every notice fails with one text instead of vanishing.
#include "platform/windows/backends.h"

namespace kl::windows {
namespace {

class UnavailableNotifier final : public Notifier {
 public:
  Result<void> show(const std::string&, const std::string&) override {
    return fail("desktop notices cannot be shown: this build has no toast notification backend");
  }
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(const std::string&) {
  return std::make_unique<UnavailableNotifier>();
}

}  // namespace kl::windows
