#include "platform/linux/notifier_dbus.h"

#include <gio/gio.h>

#include <memory>

#include "core/config.h"
#include "core/log.h"

namespace kl {
namespace {

struct PendingNotice {
  std::string title;
  std::string body;
};

void report(GError* error) {
  log_line(std::string("a notice could not be shown: ") + (error ? error->message : "no reply"));
  if (error) g_error_free(error);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) return report(error);
  g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotice> notice(static_cast<PendingNotice*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) return report(error);
  // Only what the service requires: no icon, no actions, no hints; the service's own expiry.
  GVariant* parameters =
      g_variant_new("(susss@as@a{sv}i)", app_config().product_name.c_str(), 0u, "",
                    notice->title.c_str(), notice->body.c_str(), g_variant_new_strv(nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply,
                         nullptr);
  g_object_unref(bus);
}

}  // namespace

Result<void> DbusNotifier::show(const std::string& title, const std::string& body) {
  // D-Bus strings must be UTF-8 without NULs.
  for (const auto* text : {&title, &body}) {
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
      return fail("a notice must be UTF-8 text");
  }
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new PendingNotice{title, body});
  return {};
}

}  // namespace kl
