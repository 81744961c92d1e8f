/*
 * Hands addresses and files to the desktop: addresses with an accepted scheme, and local files,
 * open in their default GIO handler. show_in_folder asks the file manager on the session bus to
 * reveal a file. Files are first turned into file URIs, and failures come back as the GLib error
 * text.
 */
#include "platform/linux/opener_gio.h"

#include <gio/gio.h>

#include <memory>

#include "platform/linux/glib_error.h"

namespace kl {
namespace {

Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return fail(glib::take_error_text(error, "unknown failure"));
  return {};
}

std::string file_uri(const std::filesystem::path& file) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> gfile(g_file_new_for_path(file.c_str()),
                                                          g_object_unref);
  char* uri = g_file_get_uri(gfile.get());
  std::string text = uri;
  g_free(uri);
  return text;
}

}  // namespace

Result<void> GioOpener::open_address(const std::string& address) {
  const auto colon = address.find(':');
  // The scheme is the text before the first colon, so "mailto:a@b" is checked as "mailto". An
  // address with no colon is refused.
  if (colon == std::string::npos || !opener_accepts_scheme(address.substr(0, colon)))
    return fail("this address is not handed to other programs: " + address);
  return launch_default(address);
}

Result<void> GioOpener::open_path(const std::filesystem::path& file) {
  return launch_default(file_uri(file));
}

Result<void> GioOpener::show_in_folder(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail(glib::take_error_text(error, "unknown failure"));
  const std::string uri = file_uri(file);
  const gchar* uris[] = {uri.c_str(), nullptr};
  // Blocks for up to 3000 ms waiting for the file manager's reply. The empty string is the startup
  // id that ShowItems takes after the URI list.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return fail(glib::take_error_text(error, "unknown failure"));
  g_variant_unref(reply);
  return {};
}

}  // namespace kl
