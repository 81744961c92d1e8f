// Runs inside tests/support/with-session-bus.sh --notifications: python3-dbusmock's notification
// daemon on a private session bus, which records every call it receives.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/linux/bus_wait.h"
#include "platform/linux/notifier_dbus.h"
#include "services/notices.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

struct NotifyCall {
  std::string app_name;
  guint32 replaces_id = 0;
  std::string icon;
  std::string summary;
  std::string body;
  std::size_t actions = 0;
  std::size_t hints = 0;
  std::string desktop_entry;  // the hint of that name, when given
  gint32 expire_timeout = 0;
};

// The Notify calls the daemon has received, asked over a connection of the test's own.
std::vector<NotifyCall> received_notices() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_TRUE(bus) << error->message;
  if (!bus) return {};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"),
      G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  EXPECT_TRUE(reply) << error->message;
  if (!reply) return {};
  std::vector<NotifyCall> calls;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* call = g_variant_get_child_value(list, i);
    GVariant* args = g_variant_get_child_value(call, 1);
    EXPECT_EQ(g_variant_n_children(args), 8u);
    const auto arg = [&](gsize n) {
      GVariant* boxed = g_variant_get_child_value(args, n);
      GVariant* value = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      return value;
    };
    NotifyCall seen;
    const auto text = [&](gsize n) {
      GVariant* value = arg(n);
      std::string out = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      return out;
    };
    seen.app_name = text(0);
    seen.icon = text(2);
    seen.summary = text(3);
    seen.body = text(4);
    GVariant* value = arg(1);
    seen.replaces_id = g_variant_get_uint32(value);
    g_variant_unref(value);
    value = arg(5);
    seen.actions = g_variant_n_children(value);
    g_variant_unref(value);
    value = arg(6);
    seen.hints = g_variant_n_children(value);
    const gchar* entry = nullptr;
    if (g_variant_lookup(value, "desktop-entry", "&s", &entry)) seen.desktop_entry = entry;
    g_variant_unref(value);
    value = arg(7);
    seen.expire_timeout = g_variant_get_int32(value);
    g_variant_unref(value);
    calls.push_back(seen);
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

const AppNames names{"com.platform.terminal", "Kestia Lumetra"};

// Asks the mock daemon over the test's own connection.
void call_mock(const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.DBus.Mock", method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  g_object_unref(bus);
  ASSERT_TRUE(reply) << error->message;
  g_variant_unref(reply);
}

TEST(DbusNotifier, DaemonReceivesTheCleanedNotice) {
  LogCapture log;
  DbusNotifier notifier(names);
  const std::string astral = "\xF0\x9F\x93\x88";
  std::string long_title;
  for (int i = 0; i < 130; ++i) long_title += astral;
  ASSERT_TRUE(show_notice(notifier, " Order\r\nfilled\t", "Bought 10\r\nat 1.25\x07").ok());
  ASSERT_TRUE(show_notice(notifier, long_title, "").ok());
  // Handed over without waiting: nothing has reached the daemon until the main loop runs.
  EXPECT_TRUE(received_notices().empty());

  ASSERT_TRUE(test::run_default_context_until([] { return received_notices().size() >= 2; }, 10s));
  const auto calls = received_notices();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Orderfilled");
  EXPECT_EQ(calls[0].body, "Bought 10\nat 1.25");
  EXPECT_EQ(calls[1].summary, long_title.substr(0, 120 * astral.size()));
  EXPECT_EQ(calls[1].body, "");
  for (const auto& call : calls) {
    EXPECT_EQ(call.app_name, "Kestia Lumetra");
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.icon, "");
    EXPECT_EQ(call.actions, 0u);
    EXPECT_EQ(call.hints, 1u);
    EXPECT_EQ(call.desktop_entry, "com.platform.terminal");
    EXPECT_EQ(call.expire_timeout, -1);
  }
  test::run_default_context_until([] { return false; }, 100ms);  // let the replies arrive
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// The daemon reads body markup (its default capabilities say "body-markup"): the body arrives
// with "&", "<" and ">" as entities so that it shows as sent; the title is plain text and goes
// as it is.
TEST(DbusNotifier, BodyIsEscapedForAServiceThatReadsMarkup) {
  LogCapture log;
  DbusNotifier notifier(names);
  ASSERT_TRUE(show_notice(notifier, "<b>Fill</b> & co", "<b>x</b> &amp; 1 < 2 > 0 \"q\" 'a'").ok());
  ASSERT_TRUE(test::run_default_context_until([] { return received_notices().size() >= 1; }, 10s));
  const auto calls = received_notices();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "<b>Fill</b> & co");
  EXPECT_EQ(calls[0].body, "&lt;b&gt;x&lt;/b&gt; &amp;amp; 1 &lt; 2 &gt; 0 \"q\" 'a'");
  test::run_default_context_until([] { return false; }, 100ms);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A service without body markup shows the body as it is given: nothing is escaped.
TEST(DbusNotifier, BodyIsLeftAsItIsForAServiceWithoutMarkup) {
  call_mock("AddMethod", g_variant_new("(sssss)", "org.freedesktop.Notifications",
                                       "GetCapabilities", "", "as", "ret = ['body']"));
  LogCapture log;
  DbusNotifier notifier(names);
  ASSERT_TRUE(show_notice(notifier, "T", "<b>x</b> & y").ok());
  ASSERT_TRUE(show_notice(notifier, "T2", "a < b").ok());
  ASSERT_TRUE(test::run_default_context_until([] { return received_notices().size() >= 2; }, 10s));
  const auto calls = received_notices();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "<b>x</b> & y");
  EXPECT_EQ(calls[1].body, "a < b");
  test::run_default_context_until([] { return false; }, 100ms);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace kl
