/*
 * Resolves the XDG folders through GLib: app data and cache join GLib's base folders with the
 * identifier, without checking that they exist. Documents and Downloads go through user_folder,
 * which falls back to a default name under home and answers nothing for a relative path, for the
 * home folder itself, or for anything that is not an existing folder.
 */
#include "platform/linux/known_folders_xdg.h"

#include <glib.h>

#include <system_error>

namespace kl {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> user_folder(GUserDirectory which, const char* default_name) {
  const char* home_text = g_get_home_dir();
  if (!home_text || !*home_text) return {};
  const fs::path home = fs::path(home_text).lexically_normal();
  const char* entry = g_get_user_special_dir(which);
  fs::path folder = entry && *entry ? fs::path(entry) : home / default_name;
  folder = folder.lexically_normal();
  if (!folder.is_absolute()) return {};
  // "a/b/" and "a/b" name the same folder; compare without the trailing separator.
  const auto without_slash = [](const fs::path& p) {
    // Example: "/home/u/Docs/" has an empty filename, so its parent "/home/u/Docs" is used; the
    // root "/" stays as it is.
    return p.has_filename() || p == p.root_path() ? p : p.parent_path();
  };
  // An entry naming home itself counts as missing.
  if (without_slash(folder) == without_slash(home)) return {};
  std::error_code error;
  if (!fs::is_directory(folder, error)) return {};
  return without_slash(folder);
}

}  // namespace

std::optional<fs::path> XdgKnownFolders::app_data() {
  const char* data = g_get_user_data_dir();
  // A missing or empty data folder yields no path rather than a relative one.
  if (!data || !*data) return {};
  return fs::path(data) / identifier_;
}

std::optional<fs::path> XdgKnownFolders::app_cache() {
  const char* cache = g_get_user_cache_dir();
  if (!cache || !*cache) return {};
  return fs::path(cache) / identifier_;
}

std::optional<fs::path> XdgKnownFolders::documents() {
  return user_folder(G_USER_DIRECTORY_DOCUMENTS, "Documents");
}

std::optional<fs::path> XdgKnownFolders::downloads() {
  return user_folder(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
}

}  // namespace kl
