// Secondary windows on the fake host: labels from one counter that failed builds spend too, the
// window's settings, requests from secondary windows, foreign addresses to the system opener, and
// where a secondary window may navigate.
#include <gtest/gtest.h>

#include "../../fake/fake_host.h"
#include "../../fake/fake_services.h"
#include "core/log.h"
#include "shell/page_scripts.h"
#include "shell/secondary_windows.h"

namespace kl {
namespace {

using fake::FakeHost;
using fake::FakeWindow;

Url url(const std::string& text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.value();
}

struct Fixture {
  FakeHost host;
  fake::FakeOpener opener;
  std::shared_ptr<AccessState> access = std::make_shared<AccessState>(
      url("https://broker.example/app"), std::nullopt, std::nullopt,
      build_trusted_list(url("https://broker.example/app"),
                         {{"Second", url("http://127.0.0.1:8081/"), std::nullopt}}));
  SecondaryWindows windows{host, opener, access, WindowLook{"Kestia Lumetra", "0.1.20", "dev", {}}};

  FakeWindow* window(const std::string& label) {
    return static_cast<FakeWindow*>(host.find_window(label));
  }
  // Runs the posted jobs until the window exists.
  FakeWindow* opened(const std::string& label) {
    EXPECT_TRUE(
        host.drain_until([&] { return window(label) != nullptr; }, std::chrono::milliseconds(2000)))
        << label;
    return window(label);
  }
  void drain() {
    host.drain_until([] { return false; }, std::chrono::milliseconds(20));
  }
};

TEST(SecondaryWindows, ATrustedAddressOpensExtraWindowsBuiltOnTheWindowThreadLater) {
  Fixture f;
  LogCapture log;
  const std::string asked = "https://BROKER.example:443/app/orders?id=7#top";
  f.windows.window_requested(asked);
  // The handler returns before the window is built: building is a job on the window thread.
  EXPECT_EQ(f.window("extra-0"), nullptr);
  FakeWindow* first = f.opened("extra-0");
  ASSERT_NE(first, nullptr);
  const WindowSettings& built = first->settings();
  EXPECT_EQ(built.address, asked);  // as requested
  EXPECT_EQ(built.title, "Kestia Lumetra");
  EXPECT_EQ(std::make_pair(built.width, built.height), std::make_pair(1100u, 740u));
  EXPECT_EQ(std::make_pair(built.min_width, built.min_height), std::make_pair(480u, 360u));
  EXPECT_FALSE(built.maximized);
  EXPECT_EQ(built.theme, Theme::dark);
  EXPECT_EQ(built.background_rgb, 0x101418u);
  EXPECT_TRUE(built.zoom_keys);
  EXPECT_EQ(built.top_documents, TopDocuments::listed_origins);
  ASSERT_EQ(built.init_scripts.size(), 2u);
  EXPECT_EQ(built.init_scripts[0],
            page_globals_script(url(asked), f.access->trusted_addresses(), "0.1.20", "dev", {}));
  EXPECT_EQ(built.init_scripts[0].rfind("window.__SERVER__ = \"https://broker.example/app/orders"
                                        "?id=7#top\"; window.__SERVERS__ = [\"https://broker"
                                        ".example/app\", \"http://127.0.0.1:8081/\"];",
                                        0),
            0u)
      << built.init_scripts[0];
  EXPECT_EQ(built.init_scripts[1], conditioning_script());

  // The next request, from the secondary window itself, gets the next label.
  first->report_new_window("http://127.0.0.1:8081/desk");
  ASSERT_NE(f.opened("extra-1"), nullptr);
  EXPECT_EQ(f.window("extra-1")->settings().address, "http://127.0.0.1:8081/desk");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"a window was asked for: " + asked,
                                                   "a window was asked for: "
                                                   "http://127.0.0.1:8081/desk"}));
  EXPECT_TRUE(f.opener.opened.empty());
}

TEST(SecondaryWindows, AFailedBuildIsLoggedAndSpendsItsNumber) {
  Fixture f;
  // A window already holding the next label makes the host refuse the build.
  WindowSettings taken;
  taken.label = "extra-0";
  ASSERT_TRUE(f.host.create_window(taken, {}).ok());
  LogCapture log;
  f.windows.window_requested("https://broker.example/a");
  f.drain();
  f.windows.window_requested("https://broker.example/b");
  ASSERT_NE(f.opened("extra-1"), nullptr);
  EXPECT_EQ(f.window("extra-1")->settings().address, "https://broker.example/b");
  EXPECT_EQ(f.window("extra-0")->settings().address, "");  // the one that was in the way
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "a window was asked for: https://broker.example/a",
                "a second window could not be opened: a window with the label extra-0 already "
                "exists",
                "a window was asked for: https://broker.example/b"}));
}

TEST(SecondaryWindows, OtherAddressesGoToTheSystemOpenerOnceAndNothingOpens) {
  Fixture f;
  LogCapture log;
  const std::vector<std::string> asked{
      "https://elsewhere.example/", "http://127.0.0.1:8082/",  // another port: another origin
      "http://broker.example/app",                             // another scheme
      "mailto:desk@broker.example", "file:///etc/hostname",
      "javascript:alert(1)",        "kestia://localhost/index.html"};
  for (const auto& address : asked) f.windows.window_requested(address);
  f.drain();
  EXPECT_TRUE(f.host.windows().empty());
  EXPECT_EQ(f.opener.opened,
            (std::vector<std::string>{"https://elsewhere.example/", "http://127.0.0.1:8082/",
                                      "http://broker.example/app", "mailto:desk@broker.example"}));
  ASSERT_EQ(log.lines().size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_EQ(log.lines()[i], "a window was asked for: " + asked[i]);
}

TEST(SecondaryWindows, LogLinesNeverShowAPassword) {
  Fixture f;
  LogCapture log;
  f.windows.window_requested("http://trader:Secret@127.0.0.1:8081/desk");
  f.windows.window_requested("https://me:Secret@elsewhere.example/x");
  ASSERT_NE(f.opened("extra-0"), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"a window was asked for: http://127.0.0.1:8081/desk",
                                      "a window was asked for: https://elsewhere.example/x"}));
  // The opener gets the address as asked for.
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://me:Secret@elsewhere.example/x"});
}

TEST(SecondaryWindows, TrustIsAskedOfTheListAtThatMoment) {
  Fixture f;
  f.windows.window_requested("https://added.example/");
  f.access->replace_trusted(build_trusted_list(
      f.access->configured, {{"Added", url("https://added.example/"), std::nullopt}}));
  f.windows.window_requested("https://added.example/");
  ASSERT_NE(f.opened("extra-0"), nullptr);
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://added.example/"});
}

TEST(SecondaryWindows, NavigationTitlesAndNoRememberedServer) {
  Fixture f;
  f.windows.window_requested("https://broker.example/app");
  FakeWindow* window = f.opened("extra-0");
  ASSERT_NE(window, nullptr);
  const struct {
    const char* address;
    NavigationFrame frame;
    Gesture gesture;
    NavigationVerdict verdict;
  } cases[] = {
      {"https://broker.example/other", NavigationFrame::top_document, Gesture::user,
       NavigationVerdict::load},
      {"http://127.0.0.1:8081/", NavigationFrame::top_document, Gesture::none,
       NavigationVerdict::load},
      {"https://elsewhere.example/x", NavigationFrame::top_document, Gesture::user,
       NavigationVerdict::hand_to_opener},
      {"kestia://localhost/index.html", NavigationFrame::top_document, Gesture::none,
       NavigationVerdict::refuse},
      {"kestia://localhost/index.html", NavigationFrame::unknown, Gesture::user,
       NavigationVerdict::refuse},
      {"https://elsewhere.example/frame", NavigationFrame::unknown, Gesture::none,
       NavigationVerdict::load},  // judged again at its response if it is the top document
      {"about:blank", NavigationFrame::unknown, Gesture::none, NavigationVerdict::load},
      {"file:///etc/hostname", NavigationFrame::unknown, Gesture::user, NavigationVerdict::refuse},
      {"mailto:a@b.example", NavigationFrame::unknown, Gesture::none, NavigationVerdict::refuse},
      {"mailto:a@b.example", NavigationFrame::unknown, Gesture::user,
       NavigationVerdict::hand_to_opener},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window->report_navigation({c.address, c.gesture, c.frame}), c.verdict) << c.address;
  EXPECT_EQ(f.opener.opened,
            (std::vector<std::string>{"https://elsewhere.example/x", "mailto:a@b.example"}));

  // Dialogs as over the main window: a script dialog only from a trusted top document.
  const struct {
    PageDialog kind;
    const char* page;
    Asker asker;
    bool shown;
  } dialogs[] = {
      {PageDialog::script, "https://broker.example/app", Asker::top_document, true},
      {PageDialog::script, "https://broker.example/app", Asker::frame, false},
      {PageDialog::script, "https://elsewhere.example/", Asker::top_document, false},
      {PageDialog::print, "https://broker.example/app", Asker::top_document, false},
  };
  for (const auto& d : dialogs) {
    DialogRequest request;
    request.kind = d.kind;
    request.page_address = d.page;
    request.asker = d.asker;
    EXPECT_EQ(window->report_dialog(request), d.shown) << d.page;
  }

  window->report_title("  Orders ");
  EXPECT_EQ(window->title, "Orders — Kestia Lumetra");
  EXPECT_FALSE(f.windows.handlers().page_load);
}

TEST(SecondaryWindows, AnEndedWebProcessGoesToTheShellsHandler) {
  Fixture f;
  std::vector<std::string> ended;
  SecondaryWindows windows{
      f.host, f.opener, f.access, WindowLook{"Kestia Lumetra", "0.1.20", "", {}},
      [&ended](Window& window, ProcessEnd) { ended.push_back(window.label()); }};
  windows.window_requested("https://broker.example/a");
  FakeWindow* opened = f.opened("extra-0");
  ASSERT_NE(opened, nullptr);
  opened->report_process_end(ProcessEnd::crashed);
  EXPECT_EQ(ended, std::vector<std::string>{"extra-0"});
}

}  // namespace
}  // namespace kl
