#include "platform/linux/notifier_dbus.h"

#include <gio/gio.h>

#include <deque>

#include "core/log.h"

namespace kl {

// Shared with the callbacks in flight, which may outlive the notifier.
struct DbusNotifier::State {
  struct Notice {
    std::string title;
    std::string body;
  };
  std::string product_name;
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  std::deque<Notice> waiting;  // shown while the connection was being made

  ~State() {
    if (bus) g_object_unref(bus);
  }
};

namespace {

using State = DbusNotifier::State;
using Notice = State::Notice;

void report(const char* message) {
  log_line(std::string("a notice could not be shown: ") + message);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    report(error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
}

void send(GDBusConnection* bus, const std::string& product_name, const Notice& notice) {
  // Only what the service requires: no icon, no actions, no hints; the service's own expiry.
  GVariant* parameters = g_variant_new(
      "(susss@as@a{sv}i)", product_name.c_str(), 0u, "", notice.title.c_str(), notice.body.c_str(),
      g_variant_new_strv(nullptr, 0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply,
                         nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
  State& state = **holder;
  state.connecting = false;
  GError* error = nullptr;
  state.bus = g_bus_get_finish(result, &error);
  std::deque<Notice> waiting;
  waiting.swap(state.waiting);
  for (const auto& notice : waiting) {
    if (state.bus)
      send(state.bus, state.product_name, notice);
    else
      report(error->message);
  }
  // Without a bus the next notice tries again.
  g_clear_error(&error);
}

}  // namespace

DbusNotifier::DbusNotifier(std::string product_name) : state_(std::make_shared<State>()) {
  state_->product_name = std::move(product_name);
}

Result<void> DbusNotifier::show(const std::string& title, const std::string& body) {
  // D-Bus strings must be UTF-8 without NULs.
  for (const auto* text : {&title, &body}) {
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
      return fail("a notice must be UTF-8 text");
  }
  if (state_->bus) {
    send(state_->bus, state_->product_name, Notice{title, body});
    return {};
  }
  state_->waiting.push_back(Notice{title, body});
  if (!state_->connecting) {
    state_->connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new std::shared_ptr<State>(state_));
  }
  return {};
}

}  // namespace kl
