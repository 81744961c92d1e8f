// The start-up sequence on the fake host, against a real server on 127.0.0.1: what the main window
// is built with, what a call gets before and after start-up, the navigation rule's hand-off, and
// the window-state file at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../fake/fake_host.h"
#include "../../fake/fake_services.h"
#include "core/log.h"
#include "server/loopback_server.h"
#include "services/exports.h"
#include "shell/argument_text.h"
#include "shell/early_start.h"
#include "shell/shell.h"

namespace kl {
namespace {

using fake::Delivered;
using fake::FakeHost;
using fake::FakeWindow;

std::filesystem::path temp_folder() {
  auto folder = std::filesystem::temp_directory_path() /
                ("kl-start-up-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  return folder;
}

class ServerVariable {
 public:
#ifdef _WIN32
  // The C runtime's own copy of the environment, which getenv reads; "" removes the variable.
  explicit ServerVariable(const std::string& value) {
    ::_putenv_s("PLATFORM_SERVER", value.c_str());
  }
  ~ServerVariable() {
    ::_putenv_s("PLATFORM_SERVER", "");
  }
#else
  explicit ServerVariable(const std::string& value) {
    ::setenv("PLATFORM_SERVER", value.c_str(), 1);
  }
  ~ServerVariable() {
    ::unsetenv("PLATFORM_SERVER");
  }
#endif
};

// As the page's decodeURIComponent reads it back.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(StartUp, OpensTheMainWindowOnTheServerThatAnswersThenServesItsCalls) {
  test_support::LoopbackServer server(test_support::Behaviour::silent);
  const std::string href = server.url().href();
  ServerVariable variable(href);
  const auto data = temp_folder();
  fake::FakeServices services(data);
  auto* opener = services.opener;
  auto* notifier = services.notifier;
  auto early = EarlyStart::begin(*services.bundle->folders);

  FakeHost host;
  LogCapture log;
  Shell shell(host, std::move(services.bundle), early);

  // Before start-up: no shared state yet, so the caller check refuses even the broker's page.
  WindowSettings stray_settings;
  stray_settings.label = "main";
  FakeWindow stray(host, stray_settings, {});
  auto early_call = host.call(stray, href, "show_notice", R"({"title":"t","body":"b"})");

  FakeWindow* main = nullptr;
  std::shared_ptr<Delivered> late_call;
  NavigationVerdict foreign = NavigationVerdict::load, trusted = NavigationVerdict::refuse;
  NavigationVerdict from_secondary = NavigationVerdict::load;
  host.post([&] {
    main = static_cast<FakeWindow*>(host.find_window("main"));
    ASSERT_NE(main, nullptr);
    late_call = host.call(*main, href + "orders", "show_notice", R"({"title":"t","body":"b"})");
    foreign = main->report_navigation(NavigationRequest{
        "https://elsewhere.example/", Gesture::unknown, NavigationFrame::top_document});
    trusted = main->report_navigation(
        NavigationRequest{href + "x", Gesture::unknown, NavigationFrame::top_document});
    // A window nobody clicked for opens nothing; one the user asked for opens.
    main->report_new_window({"https://elsewhere.example/popup", Gesture::none});
    main->report_new_window({href + "desk", Gesture::user});
    // The web process ends twice: the stopped page reopens the address the first time only.
    ASSERT_TRUE(main->navigate(href + "orders?a=1").ok());
    main->report_process_end(ProcessEnd::crashed);
    main->report_process_end(ProcessEnd::exceeded_memory);
    host.post([&] {
      // Within the same second the secondary window's page gets no browser tab of its own: one
      // limit for every window.
      Window* secondary = host.find_window("extra-0");
      ASSERT_NE(secondary, nullptr);
      from_secondary = secondary->report_navigation(NavigationRequest{
          "https://elsewhere.example/again", Gesture::none, NavigationFrame::top_document});
      ASSERT_TRUE(secondary->close().ok());
      ASSERT_TRUE(main->close().ok());
    });
  });

  EXPECT_EQ(shell.run(), 0);

  ASSERT_NE(main, nullptr);
  const WindowSettings& built = main->settings();
  EXPECT_EQ(built.label, "main");
  EXPECT_EQ(built.address, href);
  EXPECT_EQ(built.title, "Kestia Lumetra");
  EXPECT_EQ(std::make_pair(built.width, built.height), std::make_pair(1440u, 900u));
  EXPECT_EQ(std::make_pair(built.min_width, built.min_height), std::make_pair(1024u, 640u));
  EXPECT_TRUE(built.maximized);
  EXPECT_EQ(built.theme, Theme::dark);
  ASSERT_EQ(built.init_scripts.size(), 2u);
  EXPECT_EQ(built.init_scripts[0].rfind("window.__SERVER__ = \"" + href + "\";", 0), 0u);
  EXPECT_EQ(host.prepared, std::vector<std::string>{"main"});
  // The engine starts before the wait for the measurement; the window is built after it.
  ASSERT_GE(host.steps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(host.steps.begin(), host.steps.begin() + 3),
            (std::vector<std::string>{"prepare_window main", "run_until", "create_window main"}));
  EXPECT_EQ(host.largest_arguments, argument_text_bound(export_size_limit));
  const std::string stopped = "kestia://localhost/stopped.html";
  const std::string encoded = percent_encoded(href + "orders?a=1");
  EXPECT_EQ(std::vector<std::string>(main->navigations.end() - 2, main->navigations.end()),
            (std::vector<std::string>{stopped + "#reopen:1000:" + encoded,
                                      stopped + "#keep:" + encoded}));
  EXPECT_NE(log.text().find("the web process of window main crashed on " + href +
                            "orders?a=1; reopening it\n"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("the web process of window main exceeded its memory limit on " + href +
                            "orders?a=1; it ended twice within a minute, so it waits for Reopen\n"),
            std::string::npos)
      << log.text();
  const auto page = host.asset("/stopped.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->bytes.find(">Reopen</button>"), std::string::npos);
  EXPECT_NE(host.downloads, nullptr);
  EXPECT_NE(log.text().find("opens " + href + " of 1 trusted\n"), std::string::npos) << log.text();

  EXPECT_EQ(early_call->envelopes, std::vector<std::string>{failure_envelope(
                                       "only the broker's own page may ask this application")});
  ASSERT_NE(late_call, nullptr);
  EXPECT_EQ(late_call->envelopes, std::vector<std::string>{R"({"ok":true,"value":null})"});
  EXPECT_EQ(notifier->shown, (std::vector<std::pair<std::string, std::string>>{{"t", "b"}}));

  EXPECT_EQ(foreign, NavigationVerdict::hand_to_opener);
  EXPECT_EQ(trusted, NavigationVerdict::load);
  EXPECT_EQ(from_secondary, NavigationVerdict::hand_to_opener);
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://elsewhere.example/"});
  EXPECT_NE(log.text().find("a window was asked for without a click: "
                            "https://elsewhere.example/popup\n"),
            std::string::npos)
      << log.text();

  {
    // Closed before the folder is removed: Windows removes no file that is open.
    std::ifstream state(data / ".window-state.json");
    std::stringstream text;
    text << state.rdbuf();
    EXPECT_NE(text.str().find("\"main\""), std::string::npos) << text.str();
  }
  std::filesystem::remove_all(data);
}

// A trusted server's page that fails to load in the main window: the unreachable page, saying
// that the server could not prove who it is when that is why, with the certificate in one line
// (once for the same certificate, as the watch tries it again); a page of another origin that
// fails is not the window's to show and goes to the browser.
TEST(StartUp, TheMainWindowShowsWhyATrustedPageFailedToLoad) {
  test_support::LoopbackServer server(test_support::Behaviour::silent);
  const std::string href = server.url().href();
  ServerVariable variable(href);
  fake::FakeServices services(std::nullopt);
  auto* opener = services.opener;
  auto early = EarlyStart::begin(*services.bundle->folders);
  FakeHost host;
  LogCapture log;
  Shell shell(host, std::move(services.bundle), early);

  CertificateFacts certificate;
  certificate.problems = {CertificateProblem::unknown_authority};
  certificate.subject = "CN=127.0.0.1";
  certificate.issuer = "CN=Somebody";
  FakeWindow* main = nullptr;
  host.post([&] {
    main = static_cast<FakeWindow*>(host.find_window("main"));
    ASSERT_NE(main, nullptr);
    main->report_load_failure(href + "desk", "the certificate is not trusted",
                              LoadFailure::certificate, certificate);
    // The watch's next try meets the same certificate: the page stays as it is.
    main->report_load_failure(href + "desk", "the certificate is not trusted",
                              LoadFailure::certificate, certificate);
    main->report_load_failure(href, "Connection refused", LoadFailure::unreachable, certificate);
    main->report_load_failure("https://elsewhere.example/", "Connection refused",
                              LoadFailure::unreachable);
    ASSERT_TRUE(main->close().ok());
  });
  EXPECT_EQ(shell.run(), 0);

  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->navigations,
            (std::vector<std::string>{
                "kestia://localhost/index.html#failed=certificate&problems=unknown-authority&"
                "then=watch&address=" +
                    percent_encoded(href + "desk"),
                "kestia://localhost/index.html"}));
  const std::string line = href +
                           "desk could not prove who it is (issued by an unknown authority): its "
                           "certificate names \"CN=127.0.0.1\", issued by \"CN=Somebody\", valid "
                           "from unknown until unknown; showing the unreachable page";
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << log.text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       href + " could not be loaded (Connection refused); showing the unreachable "
                              "page"),
            1)
      << log.text();
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://elsewhere.example/"});
}

// The start-up update check runs only when the main window opened on a server; an http server
// is asked nothing (the check fails before sending).
TEST(StartUp, TheUpdateCheckRunsOnlyWhenTheMainWindowOpensOnAServer) {
  for (const auto behaviour :
       {test_support::Behaviour::silent, test_support::Behaviour::refusing}) {
    SCOPED_TRACE(behaviour == test_support::Behaviour::silent ? "answers" : "refuses");
    test_support::LoopbackServer server(behaviour);
    ServerVariable variable(server.url().href());
    fake::FakeServices services(std::nullopt);
    auto* http = services.http;
    auto early = EarlyStart::begin(*services.bundle->folders);
    FakeHost host;
    LogCapture log;
    auto shell = std::make_unique<Shell>(host, std::move(services.bundle), early);
    host.post([&] {
      Window* main = host.find_window("main");
      ASSERT_NE(main, nullptr);
      ASSERT_TRUE(main->close().ok());
    });
    EXPECT_EQ(shell->run(), 0);
    const std::vector<std::string> asked = http->asked;
    shell.reset();  // its workers have finished here
    std::vector<std::string> checks;
    for (const auto& line : log.lines())
      if (line.rfind("update check: ", 0) == 0) checks.push_back(line);
    if (behaviour == test_support::Behaviour::silent)
      EXPECT_EQ(checks, std::vector<std::string>{
                            "update check: The configured updater endpoint must use a secure "
                            "protocol like `https`."});
    else
      EXPECT_TRUE(checks.empty()) << log.text();
    EXPECT_TRUE(asked.empty());
  }
}

TEST(StartUp, AnUnusableServerAddressFailsBeforeAnyWindow) {
  ServerVariable variable("not an address");
  fake::FakeServices services(std::nullopt);
  auto early = EarlyStart::begin(*services.bundle->folders);
  FakeHost host;
  LogCapture log;
  Shell shell(host, std::move(services.bundle), early);
  EXPECT_EQ(shell.run(), 1);
  EXPECT_TRUE(host.windows().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_EQ(lines[0].rfind("Failed to setup app: PLATFORM_SERVER is not a usable address: "
                           "not an address (",
                           0),
            0u)
      << lines[0];
}

}  // namespace
}  // namespace kl
