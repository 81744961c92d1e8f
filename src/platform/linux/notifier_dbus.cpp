#include "platform/linux/notifier_dbus.h"

#include <gio/gio.h>

#include <deque>

#include "core/log.h"
#include "platform/linux/glib_error.h"

namespace kl {

// Shared with the callbacks in flight, which may outlive the notifier.
struct DbusNotifier::State {
  struct Notice {
    std::string title;
    std::string body;
  };
  AppNames names;
  GDBusConnection* bus = nullptr;
  bool connecting = false;     // the bus or the service's capabilities are being asked for
  bool body_markup = true;     // what the service said; markup until it says otherwise
  std::deque<Notice> waiting;  // shown while connecting

  ~State() {
    if (bus) g_object_unref(bus);
  }
};

namespace {

using State = DbusNotifier::State;
using Notice = State::Notice;

void report(const std::string& message) {
  log_line("a notice could not be shown: " + message);
}

// The body as body markup that shows the plain text: the three characters markup gives meaning to
// become entities.
std::string markup_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    report(glib::take_error_text(error, "unknown failure"));
    return;
  }
  g_variant_unref(reply);
}

void send(const State& state, const Notice& notice) {
  // No icon, no actions, the service's own expiry; one hint, the desktop entry.
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(state.names.identifier.c_str()));
  const std::string body = state.body_markup ? markup_escaped(notice.body) : notice.body;
  GVariant* parameters =
      g_variant_new("(susss@asa{sv}i)", state.names.product_name.c_str(), 0u, "",
                    notice.title.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1);
  g_dbus_connection_call(state.bus, "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, on_reply, nullptr);
}

void send_waiting(State& state) {
  std::deque<Notice> waiting;
  waiting.swap(state.waiting);
  for (const auto& notice : waiting) send(state, notice);
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
  State& state = **holder;
  state.connecting = false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    const gchar** capabilities = nullptr;
    g_variant_get(reply, "(^a&s)", &capabilities);
    state.body_markup = capabilities && g_strv_contains(capabilities, "body-markup");
    g_free(capabilities);
    g_variant_unref(reply);
  } else {
    // A service that does not say is taken to read markup: escaped text is never read as tags.
    state.body_markup = true;
    g_clear_error(&error);
  }
  send_waiting(state);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
  State& state = **holder;
  GError* error = nullptr;
  state.bus = g_bus_get_finish(result, &error);
  if (!state.bus) {
    state.connecting = false;
    std::deque<Notice> waiting;
    waiting.swap(state.waiting);
    const std::string failure = glib::take_error_text(error, "unknown failure");
    for (std::size_t i = 0; i < waiting.size(); ++i) report(failure);
    // Without a bus the next notice tries again.
    return;
  }
  g_dbus_connection_call(state.bus, "org.freedesktop.Notifications",
                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, on_capabilities, holder.release());
}

}  // namespace

DbusNotifier::DbusNotifier(const AppNames& names) : state_(std::make_shared<State>()) {
  state_->names = names;
}

Result<void> DbusNotifier::show(const std::string& title, const std::string& body) {
  // D-Bus strings must be UTF-8 without NULs.
  for (const auto* text : {&title, &body}) {
    if (!g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
      return fail("a notice must be UTF-8 text");
  }
  if (state_->bus && !state_->connecting) {
    send(*state_, Notice{title, body});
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
