#pragma once
// What the pages of the terminal windows may ask of the system through the web platform's own
// interfaces, decided on purpose: the permission to show notices for the trusted servers' own
// pages, whose notices (the standard Notification API) then go where `show_notice` sends them,
// under the same limits; everything else refused, with one line per window and kind.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifier.h"
#include "platform/window.h"
#include "server/access.h"

namespace kl {

// Granted: notices for an origin of a trusted server (the origin the engine names; where it names
// none, the permission is not granted: a frame of another origin may be asking). Refused: all
// else (location, camera, microphone, screen, reading the clipboard, the device list, pointer
// lock, protected media, storage access, media plug-ins).
[[nodiscard]] bool page_permission_granted(const AccessState& access,
                                           const PermissionRequest& request);
// The permission in words for the log: "notices", "location", "camera", ...
[[nodiscard]] const char* page_permission_words(PagePermission what);
// The origins whose pages hold the notice permission from the start: the trusted servers'.
[[nodiscard]] std::vector<Url> notice_origins(const AccessState& access);

class PageRequests {
 public:
  PageRequests(std::shared_ptr<AccessState> access, Notifier& notifier);
  // Gives a terminal window (the main one, a secondary one) the permission and page-notice
  // handlers. A refused request writes "a page in {label} asked for {what}: refused", once for
  // each window and kind. A page's notice from a trusted server's page goes to the desktop as
  // `show_notice` sends one; one that cannot writes "a page's notice in {label} was not shown:
  // {reason}" ("a notice needs a title", "the page is not the broker's own", the notifier's).
  void install(WindowHandlers& handlers);

 private:
  bool permission(Window& window, const PermissionRequest& request);
  void notice(Window& window, const PageNotice& notice);

  std::shared_ptr<AccessState> access_;
  Notifier& notifier_;
  std::mutex lock_;
  std::set<std::pair<std::string, PagePermission>> refused_;  // told once
};

}  // namespace kl
