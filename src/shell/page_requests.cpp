/*
 * Decides what the web pages of a terminal window may ask of the system through the web platform,
 * and carries out what is allowed. install puts two lambdas into a window's handlers, and each
 * forwards to a private member through `this`, so the PageRequests object must outlive every
 * window it was installed on. A permission request is granted only when page_permission_granted
 * says so. Refused explicit requests are remembered in refused_, under lock_, so each window label
 * and kind is logged once. A page notice reaches the notifier only from a trusted server's page,
 * and any failure is logged.
 */
#include "shell/page_requests.h"

#include "core/log.h"
#include "core/url.h"
#include "services/notices.h"

namespace kl {
namespace {

// An address that does not parse counts as untrusted, so its request is refused.
bool trusted(const AccessState& access, const std::string& address) {
  auto parsed = parse_url(address);
  return parsed && access.is_trusted(parsed.value());
}

}  // namespace

// Only notifications can be granted, and only to a trusted asker; every other kind returns false.
bool page_permission_granted(const AccessState& access, const PermissionRequest& request) {
  switch (request.what) {
    case PagePermission::notifications:
      return trusted(access, request.asker_address);
    case PagePermission::location:
    case PagePermission::camera:
    case PagePermission::microphone:
    case PagePermission::screen:
    case PagePermission::clipboard_read:
    case PagePermission::device_list:
    case PagePermission::pointer_lock:
    case PagePermission::protected_media:
    case PagePermission::storage_access:
    case PagePermission::media_plugins:
    case PagePermission::other:
      return false;
  }
  // Reached only for a value outside the listed enumerators, which is refused as well.
  return false;
}

const char* page_permission_words(PagePermission what) {
  switch (what) {
    case PagePermission::notifications:
      return "notices";
    case PagePermission::location:
      return "the location";
    case PagePermission::camera:
      return "the camera";
    case PagePermission::microphone:
      return "the microphone";
    case PagePermission::screen:
      return "the screen";
    case PagePermission::clipboard_read:
      return "reading the clipboard";
    case PagePermission::device_list:
      return "the list of media devices";
    case PagePermission::pointer_lock:
      return "locking the pointer";
    case PagePermission::protected_media:
      return "protected media";
    case PagePermission::storage_access:
      return "storage access";
    case PagePermission::media_plugins:
      return "media plug-ins";
    case PagePermission::other:
      return "a permission";
  }
  return "a permission";
}

std::vector<Url> notice_origins(const AccessState& access) {
  return access.trusted_addresses();
}

PageRequests::PageRequests(std::shared_ptr<AccessState> access, Notifier& notifier)
    : access_(std::move(access)), notifier_(notifier) {}

void PageRequests::install(WindowHandlers& handlers) {
  handlers.permission = [this](Window& window, const PermissionRequest& request) {
    return permission(window, request);
  };
  handlers.page_notice = [this](Window& window, const PageNotice& notice) {
    this->notice(window, notice);
  };
}

bool PageRequests::permission(Window& window, const PermissionRequest& request) {
  // Granted requests are neither recorded nor logged.
  if (page_permission_granted(*access_, request)) return true;
  // Requests at any other moment are refused without a line.
  if (request.moment == PermissionMoment::request) {
    bool first = false;
    {
      std::lock_guard guard(lock_);
      // insert reports true only the first time this label and kind pair is seen; holding the lock
      // means two concurrent requests cannot both see it as first.
      first = refused_.insert({window.label(), request.what}).second;
    }
    // The line is written after the guard's scope ends, so log_line never runs while lock_ is
    // held.
    if (first)
      log_line("a page in " + window.label() + " asked for " + page_permission_words(request.what) +
               ": refused");
  }
  return false;
}

void PageRequests::notice(Window& window, const PageNotice& notice) {
  // The bridge's caller check, for the same notices: only the broker's own page shows them.
  Result<void> shown = trusted(*access_, notice.page_address)
                           ? show_notice(notifier_, notice.title, notice.body)
                           : Result<void>(fail("the page is not the broker's own"));
  // A failure from either branch, including the untrusted page's, gets this line with its reason.
  log_if_failed(shown, "a page's notice in " + window.label() + " was not shown");
}

}  // namespace kl
