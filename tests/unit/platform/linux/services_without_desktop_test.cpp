// Runs inside tests/support/with-session-bus.sh without options: a private session bus on which
// neither a Secret Service nor a notification service is, nor can be started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/log.h"
#include "platform/linux/bus_wait.h"
#include "platform/linux/credential_store_secret.h"
#include "platform/linux/notifier_dbus.h"
#include "platform/linux/secret_store_support.h"
#include "services/credentials.h"
#include "services/notices.h"

namespace kl {
namespace {

const AppNames names{"com.platform.terminal", "Kestia Lumetra"};

using namespace std::chrono_literals;

const std::string access_prefix = "Couldn't access platform secure storage: ";

Url broker() {
  return parse_url("https://broker.test/").value();
}

// Every store operation and every command answers the same "cannot access" text.
void expect_no_access(const std::string& reason) {
  SecretServiceStore store(names);
  const auto read = test::read_entry(store, "broker.test.com.platform.terminal");
  ASSERT_FALSE(read.ok());
  const std::string text = read.error();
  EXPECT_EQ(text.rfind(access_prefix, 0), 0u) << text;
  EXPECT_NE(text.find(reason), std::string::npos) << text;

  EXPECT_EQ(test::write_entry(store, {"t.s", "s", "t"}, "secret").error(), text);
  EXPECT_EQ(test::remove_entry(store, "t.s").error(), text);
  EXPECT_EQ(test::finished(load_credentials(store, broker(), std::nullopt)).error(), text);
  EXPECT_EQ(test::finished(load_credentials(store, broker(), "12345")).error(), text);
  EXPECT_EQ(test::finished(save_credentials(store, broker(), "12345", "pw")).error(), text);
  EXPECT_EQ(test::finished(forget_credentials(store, broker(), std::nullopt)).error(), text);
  EXPECT_EQ(test::finished(forget_credentials(store, broker(), "12345")).error(), text);
}

// The notice is handed over at once; the failure arrives later as one line on standard error.
void expect_notice_failure_line(const std::string& reason) {
  LogCapture log;
  DbusNotifier notifier(names);
  ASSERT_TRUE(show_notice(notifier, "Order filled", "Bought 10").ok());
  ASSERT_TRUE(test::run_default_context_until([&] { return !log.lines().empty(); }, 10s));
  test::run_default_context_until([] { return false; }, 100ms);  // nothing more follows
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("a notice could not be shown: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
}

TEST(WithoutSecretService, EveryCommandCannotAccessTheStore) {
  expect_no_access("org.freedesktop.secrets");
}

TEST(WithoutNotificationService, TheFailureIsOneLineOnStandardError) {
  expect_notice_failure_line("org.freedesktop.Notifications");
}

TEST(WithoutSessionBus, StoreAndNotifierReportIt) {
  // No bus address, no bus socket in the runtime folder, no display to autolaunch one on.
  const auto runtime = std::filesystem::path(testing::TempDir()) / "kl-no-bus";
  std::filesystem::create_directories(runtime);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  expect_no_access("D-Bus");
  expect_notice_failure_line("D-Bus");
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace kl
