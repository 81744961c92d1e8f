// The web profile: the engine's context keeps cookies, local storage and IndexedDB in the
// application data folder, as a browser keeps them, or in memory for the run when the folder
// cannot be used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "core/path_text.h"
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

// The engine keeps cookies in memory unless told where to store them; kept this way, a trader
// signed in by a cookie stays signed in across restarts, as in a browser.
constexpr const char* kCookieStore = "cookies.sqlite";
// The profile folder, made only for the user where it is missing; fails when something else (a
// file, a folder that cannot be made) is at its place.
Result<void> make_profile_folder(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    const int error = errno;
    return fail(folder + ": " + g_strerror(error));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(folder + " is not a folder");
  return {};
}

// The cookie store: created readable by the user alone before the engine opens it (SQLite gives
// its journal the same permissions), and made so if an earlier copy left it open to others.
Result<std::string> prepare_cookie_store(const std::optional<std::filesystem::path>& profile) {
  if (!profile) return fail("there is no application data folder");
  const std::string folder = path_text(*profile);
  if (auto made = make_profile_folder(folder); !made) return made.failure();
  std::string path = folder + "/" + kCookieStore;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    return fail(path + ": " + g_strerror(error));
  }
  struct stat info {};
  const bool others = ::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0;
  const bool tightened = !others || ::fchmod(fd, 0600) == 0;
  const int error = errno;
  ::close(fd);
  if (!tightened) return fail(path + ": " + g_strerror(error));
  return path;
}

}  // namespace

WebKitWebContext* profile_context(const std::optional<std::filesystem::path>& folder) {
  // The engine keeps the rest of the profile in the same folder by default (it is named after the
  // program, as the application data folder is).
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  Result<std::string> cookies = prepare_cookie_store(folder);
  if (cookies) {
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.value().c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return context;
  }
  // The engine would fail to start its processes on a profile it cannot keep (its sandbox binds
  // the folder): this run keeps the profile in memory instead.
  log_line("the web profile is kept for this run only: " + cookies.error());
  return webkit_web_context_new_ephemeral();
}

}  // namespace kl::gtk
