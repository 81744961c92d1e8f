// Secondary windows on the fake host: only a request the user clicked for opens anything, labels
// from one counter that failed builds spend too, at most 20 open at once, the window's settings,
// requests from secondary windows, foreign addresses to the system opener through the process's
// one limit, and where a secondary window may navigate.
#include <gtest/gtest.h>

#include "../../fake/fake_host.h"
#include "../../fake/fake_services.h"
#include "core/log.h"
#include "shell/page_scripts.h"
#include "shell/secondary_windows.h"
#include "test_url.h"

namespace kl {
namespace {

using fake::FakeHost;
using fake::FakeWindow;

using kl::test_support::url;

using namespace std::chrono_literals;

struct Fixture {
  FakeHost host;
  fake::FakeOpener opener;
  std::chrono::steady_clock::time_point now{};
  OpenerHandOff hand_off{opener, [this] { return now; }, 1s};
  std::shared_ptr<AccessState> access = std::make_shared<AccessState>(
      url("https://broker.example/app"), std::nullopt, std::nullopt,
      build_trusted_list(url("https://broker.example/app"),
                         {{"Second", url("http://127.0.0.1:8081/"), std::nullopt}}));
  SecondaryWindows windows{host, hand_off, access,
                           WindowLook{"Kestia Lumetra", "0.1.20", "dev", {}},
                           [this] { return now; }};

  // The user's clicks and key presses as the host numbers them.
  std::uint64_t presses = 0;
  Activation press() { return ++presses; }
  // A request a new click of the user's led to.
  void clicked(const std::string& address) {
    windows.window_requested({address, Gesture::user, press()});
  }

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
  f.clicked(asked);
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
  first->report_new_window({"http://127.0.0.1:8081/desk", Gesture::user, f.press()});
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
  f.clicked("https://broker.example/a");
  f.drain();
  f.clicked("https://broker.example/b");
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

TEST(SecondaryWindows, WithoutAClickNothingOpensNothingLeavesAndOneLineASecond) {
  Fixture f;
  f.clicked("https://broker.example/app");
  FakeWindow* secondary = f.opened("extra-0");
  ASSERT_NE(secondary, nullptr);
  LogCapture log;
  // Trusted paths and queries, other origins, mail and telephone: from the main window's handler
  // and from a secondary window, whether the engine said no gesture or could not tell.
  const std::vector<std::string> asked{"https://broker.example/app/orders?cmd=sell",
                                       "http://127.0.0.1:8081/desk",
                                       "https://elsewhere.example/",
                                       "mailto:desk@broker.example",
                                       "tel:+100200300",
                                       "https://me:Secret@elsewhere.example/x"};
  for (const Gesture gesture : {Gesture::none, Gesture::unknown})
    for (const auto& address : asked) {
      f.windows.window_requested({address, gesture});
      secondary->report_new_window({address, gesture});
      f.now += 10ms;
    }
  f.drain();
  EXPECT_EQ(f.host.windows().size(), 1u);
  EXPECT_TRUE(f.opener.opened.empty());
  // One line for the first second's requests, none of them shown with a password.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"a window was asked for without a click: "
                                                  "https://broker.example/app/orders?cmd=sell"});
  f.now += 1s;
  secondary->report_new_window({"https://me:Secret@elsewhere.example/x", Gesture::none});
  EXPECT_EQ(log.lines().back(),
            "a window was asked for without a click: https://elsewhere.example/x");
  EXPECT_EQ(log.lines().size(), 2u);
  // The user's click still opens, as before.
  f.clicked("http://127.0.0.1:8081/desk");
  secondary->report_new_window({"mailto:desk@broker.example", Gesture::user, f.press()});
  EXPECT_NE(f.opened("extra-1"), nullptr);
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"mailto:desk@broker.example"});
}

// A handler that asks sixty times in one click gets one window, or one address handed over; the
// next click gets its own. A press the engine could not number passes once a second.
TEST(SecondaryWindows, OneClickOrKeyIsGoodForOneWindow) {
  Fixture f;
  LogCapture log;
  const Activation click = f.press();
  for (int i = 0; i < 60; ++i) {
    f.windows.window_requested(
        {"https://broker.example/app?i=" + std::to_string(i), Gesture::user, click});
    f.now += 5ms;
  }
  ASSERT_NE(f.opened("extra-0"), nullptr);
  f.drain();
  EXPECT_EQ(f.host.windows().size(), 1u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"a window was asked for: https://broker.example/app?i=0",
                                      "a window was asked for again by the same click or key: "
                                      "https://broker.example/app?i=1"}));
  // A key press: sixty foreign addresses, the default handler gets the first; the window's click,
  // already spent, buys nothing more.
  const Activation key = f.press();
  for (int i = 0; i < 60; ++i)
    f.windows.window_requested(
        {"https://elsewhere.example/?i=" + std::to_string(i), Gesture::user, key});
  f.windows.window_requested({"https://elsewhere.example/late", Gesture::user, click});
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://elsewhere.example/?i=0"});
  // The same press reaches the opener through a navigation no more than through a window.
  FakeWindow* window = f.window("extra-0");
  EXPECT_EQ(window->report_navigation({"mailto:desk@broker.example", Gesture::user,
                                       NavigationFrame::top_document, NavigationMoment::before_load,
                                       key}),
            NavigationVerdict::hand_to_opener);
  EXPECT_EQ(f.opener.opened.size(), 1u);
  f.clicked("https://broker.example/app?next");
  ASSERT_NE(f.opened("extra-1"), nullptr);

  // Unnumbered: one a second.
  f.now += 2s;
  f.windows.window_requested({"https://broker.example/app?u=1", Gesture::user});
  f.windows.window_requested({"https://broker.example/app?u=2", Gesture::user});
  ASSERT_NE(f.opened("extra-2"), nullptr);
  f.drain();
  EXPECT_EQ(f.host.windows().size(), 3u);
  f.now += 1s;
  f.windows.window_requested({"https://broker.example/app?u=3", Gesture::user});
  ASSERT_NE(f.opened("extra-3"), nullptr);
}

TEST(SecondaryWindows, AtMostTwentyOpenAtOnce) {
  Fixture f;
  for (std::size_t i = 0; i < kMostSecondaryWindows; ++i) f.clicked("https://broker.example/app");
  ASSERT_NE(f.opened("extra-19"), nullptr);
  LogCapture log;
  f.clicked("https://broker.example/app/one-more");
  f.drain();
  EXPECT_EQ(f.host.windows().size(), kMostSecondaryWindows);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "a window was asked for: https://broker.example/app/one-more",
                             "a second window could not be opened: 20 secondary windows are open "
                             "already"}));
  // Once one closes, the next request opens, under the next number.
  ASSERT_TRUE(f.window("extra-4")->close().ok());
  f.clicked("https://broker.example/app/one-more");
  ASSERT_NE(f.opened("extra-20"), nullptr);
  EXPECT_EQ(f.window("extra-20")->settings().address, "https://broker.example/app/one-more");
  EXPECT_EQ(f.host.windows().size(), kMostSecondaryWindows);
}

// The main window and every secondary window reach the opener through one limit: a page cannot
// open more browser tabs by opening more windows.
TEST(SecondaryWindows, OneOpenerLimitForEveryWindow) {
  Fixture f;
  f.clicked("https://broker.example/app");
  f.clicked("https://broker.example/app");
  FakeWindow* first = f.opened("extra-0");
  FakeWindow* second = f.opened("extra-1");
  ASSERT_NE(second, nullptr);
  // The main window's hand-off (the shell's navigation rule) takes this second's one slot.
  f.hand_off.hand_over("https://elsewhere.example/main", Gesture::none);
  for (int i = 0; i < 40; ++i) {
    const std::string address = "https://elsewhere.example/" + std::to_string(i);
    FakeWindow* window = i % 2 ? first : second;
    EXPECT_EQ(window->report_navigation({address, Gesture::none, NavigationFrame::top_document}),
              NavigationVerdict::hand_to_opener);
    f.now += 20ms;
  }
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://elsewhere.example/main"});
  // A click always goes out; after the second, the next page's request does too.
  EXPECT_EQ(first->report_navigation({"https://elsewhere.example/clicked", Gesture::user,
                                      NavigationFrame::top_document}),
            NavigationVerdict::hand_to_opener);
  f.now += 200ms;
  EXPECT_EQ(second->report_navigation(
                {"https://elsewhere.example/later", Gesture::none, NavigationFrame::top_document}),
            NavigationVerdict::hand_to_opener);
  EXPECT_EQ(f.opener.opened, (std::vector<std::string>{"https://elsewhere.example/main",
                                                       "https://elsewhere.example/clicked",
                                                       "https://elsewhere.example/later"}));
}

TEST(SecondaryWindows, OtherAddressesGoToTheSystemOpenerOnceAndNothingOpens) {
  Fixture f;
  LogCapture log;
  const std::vector<std::string> asked{
      "https://elsewhere.example/", "http://127.0.0.1:8082/",  // another port: another origin
      "http://broker.example/app",                             // another scheme
      "mailto:desk@broker.example", "file:///etc/hostname",
      "javascript:alert(1)",        "kestia://localhost/index.html"};
  for (const auto& address : asked) f.clicked(address);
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
  f.clicked("http://trader:Secret@127.0.0.1:8081/desk");
  f.clicked("https://me:Secret@elsewhere.example/x");
  f.windows.window_requested({"https://me:Secret@elsewhere.example/y", Gesture::none});
  ASSERT_NE(f.opened("extra-0"), nullptr);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "a window was asked for: http://127.0.0.1:8081/desk",
                "a window was asked for: https://elsewhere.example/x",
                "a window was asked for without a click: https://elsewhere.example/y"}));
  // The opener gets the address as asked for.
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://me:Secret@elsewhere.example/x"});
}

TEST(SecondaryWindows, TrustIsAskedOfTheListAtThatMoment) {
  Fixture f;
  f.clicked("https://added.example/");
  f.access->replace_trusted(build_trusted_list(
      f.access->configured, {{"Added", url("https://added.example/"), std::nullopt}}));
  f.clicked("https://added.example/");
  ASSERT_NE(f.opened("extra-0"), nullptr);
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://added.example/"});
}

TEST(SecondaryWindows, NavigationTitlesAndNoRememberedServer) {
  Fixture f;
  f.clicked("https://broker.example/app");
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
  // Each case its own click.
  for (const auto& c : cases)
    EXPECT_EQ(window->report_navigation(
                  {c.address, c.gesture, c.frame, NavigationMoment::before_load, f.press()}),
              c.verdict)
        << c.address;
  EXPECT_EQ(f.opener.opened,
            (std::vector<std::string>{"https://elsewhere.example/x", "mailto:a@b.example"}));

  // Dialogs as over the main window: a script dialog and printing only from a trusted top
  // document.
  const struct {
    PageDialog kind;
    const char* page;
    Asker asker;
    bool shown;
  } dialogs[] = {
      {PageDialog::script, "https://broker.example/app", Asker::top_document, true},
      {PageDialog::script, "https://broker.example/app", Asker::frame, false},
      {PageDialog::script, "https://elsewhere.example/", Asker::top_document, false},
      {PageDialog::print, "https://broker.example/app", Asker::top_document, true},
      {PageDialog::print, "https://broker.example/app", Asker::frame, false},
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

// What the window tells its handlers about who asked for a navigation: the shell's own navigation
// is under way until its document commits, its load fails or finishes, or it is refused; only then
// may a secondary window show a shell's page, and never hold it up with the page's question.
TEST(SecondaryWindows, TheShellsOwnNavigationsAreToldApartFromThePages) {
  Fixture f;
  f.clicked("https://broker.example/app");
  FakeWindow* window = f.opened("extra-0");
  ASSERT_NE(window, nullptr);
  const std::string page = "kestia://localhost/stopped.html#keep:x";
  const auto navigation = [&](const std::string& address, NavigationMoment moment) {
    return window->report_navigation({address, Gesture::none, NavigationFrame::unknown, moment});
  };
  const auto asked_before_leaving = [&](Leaving leaving) {
    DialogRequest request;
    request.kind = PageDialog::leave_page;
    request.page_address = "https://broker.example/app";
    request.leaving = leaving;
    return window->report_dialog(request);
  };
  // The page's own: no shell's page, and the question before leaving as a browser asks it.
  EXPECT_EQ(navigation(page, NavigationMoment::before_load), NavigationVerdict::refuse);
  EXPECT_TRUE(asked_before_leaving(Leaving::navigation));
  EXPECT_TRUE(asked_before_leaving(Leaving::window_closes));

  ASSERT_TRUE(window->navigate(page).ok());
  EXPECT_FALSE(asked_before_leaving(Leaving::navigation));
  // A frame's or another address's navigation meanwhile is still the page's.
  EXPECT_EQ(navigation("kestia://localhost/index.html", NavigationMoment::before_load),
            NavigationVerdict::refuse);
  EXPECT_EQ(navigation(page, NavigationMoment::before_load), NavigationVerdict::load);
  EXPECT_EQ(navigation(page, NavigationMoment::committed), NavigationVerdict::load);
  // Committed: what comes next is the page's again.
  EXPECT_EQ(navigation(page, NavigationMoment::before_load), NavigationVerdict::refuse);
  EXPECT_TRUE(asked_before_leaving(Leaving::navigation));

  // A failed load or a refusal ends the shell's navigation too; the end of the load before it
  // (which the engine reports after its failure) does not.
  ASSERT_TRUE(window->navigate(page).ok());
  window->report_load_failure(page, "gone", LoadFailure::unreachable);
  EXPECT_TRUE(asked_before_leaving(Leaving::navigation));
  ASSERT_TRUE(window->navigate(page).ok());
  window->report_page_load("https://broker.example/app");
  EXPECT_FALSE(asked_before_leaving(Leaving::window_closes));
  ASSERT_TRUE(window->navigate("https://elsewhere.example/").ok());
  EXPECT_EQ(window->report_navigation(
                {"https://elsewhere.example/", Gesture::none, NavigationFrame::top_document}),
            NavigationVerdict::hand_to_opener);
  EXPECT_TRUE(asked_before_leaving(Leaving::navigation));
}

// A trusted page of a secondary window that fails to load: the shell's own page with what failed,
// once, and one line; a page of anywhere else goes to the browser.
TEST(SecondaryWindows, AFailedLoadShowsTheShellsPageWithWhatFailed) {
  Fixture f;
  LogCapture log;
  f.clicked("https://broker.example/app");
  FakeWindow* window = f.opened("extra-0");
  ASSERT_NE(window, nullptr);
  const std::string unreachable =
      "kestia://localhost/index.html#failed=unreachable&then=by-hand&address=https%3A%2F%2Fbroker."
      "example%2Fapp%2Forders";
  window->report_load_failure("https://broker.example/app/orders", "Connection refused",
                              LoadFailure::unreachable);
  // The shell's navigation to its page is the shell's: it loads.
  EXPECT_EQ(window->report_navigation({unreachable, Gesture::none, NavigationFrame::unknown}),
            NavigationVerdict::load);
  // Failing again the same way leaves the page as it is.
  window->report_load_failure("https://broker.example/app/orders", "Connection refused",
                              LoadFailure::unreachable);
  CertificateFacts certificate;
  certificate.problems = {CertificateProblem::expired};
  window->report_load_failure("http://127.0.0.1:8081/", "certificate", LoadFailure::certificate,
                              certificate);
  window->report_load_failure("https://elsewhere.example/", "Connection refused",
                              LoadFailure::unreachable);
  EXPECT_EQ(
      window->navigations,
      (std::vector<std::string>{unreachable,
                                "kestia://localhost/index.html#failed=certificate&problems=expired&"
                                "then=by-hand&address=http%3A%2F%2F127.0.0.1%3A8081%2F"}));
  EXPECT_EQ(f.opener.opened, std::vector<std::string>{"https://elsewhere.example/"});
  EXPECT_NE(log.text().find("https://broker.example/app/orders could not be loaded (Connection "
                            "refused); showing the unreachable page in extra-0\n"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("http://127.0.0.1:8081/ could not prove who it is (expired): its "
                            "certificate names unknown, issued by unknown, valid from unknown "
                            "until unknown; showing the unreachable page in extra-0\n"),
            std::string::npos)
      << log.text();
}

TEST(SecondaryWindows, AnEndedWebProcessGoesToTheShellsHandler) {
  Fixture f;
  std::vector<std::string> ended;
  SecondaryWindows windows{
      f.host,
      f.hand_off,
      f.access,
      WindowLook{"Kestia Lumetra", "0.1.20", "", {}},
      [&f] { return f.now; },
      [&ended](Window& window, ProcessEnd) { ended.push_back(window.label()); }};
  windows.window_requested({"https://broker.example/a", Gesture::user, f.press()});
  FakeWindow* opened = f.opened("extra-0");
  ASSERT_NE(opened, nullptr);
  opened->report_process_end(ProcessEnd::crashed);
  EXPECT_EQ(ended, std::vector<std::string>{"extra-0"});
}

}  // namespace
}  // namespace kl
