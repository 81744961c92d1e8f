// The update window on the fake host: how it is built, what a second request does, where it may
// navigate, and the shell's showing it when its page does not.
#include <gtest/gtest.h>

#include "../../fake/fake_host.h"
#include "core/log.h"
#include "shell/update_window.h"

namespace kl {
namespace {

using fake::FakeHost;
using fake::FakeWindow;

update::UpdateRecord checking_record(DesktopHost& host) {
  auto server = parse_url("https://broker.example:8443/terminal");
  return update::record_for_state(update_record_context(host), server.value(),
                                  update::UpdateState::checking);
}

TEST(UpdateWindow, IsBuiltHiddenOwnedAndWithTheRecordScriptFirst) {
  FakeHost host;
  WorkerPool pool(1);
  LogCapture log;
  WindowSettings main_settings;
  main_settings.label = "main";
  main_settings.theme = Theme::light;
  ASSERT_TRUE(host.create_window(main_settings, {}).ok());

  const auto record = checking_record(host);
  EXPECT_EQ(record.theme, Theme::light);  // the main window's theme
  open_update_window(host, pool, record);
  auto* window = static_cast<FakeWindow*>(host.find_window("update"));
  ASSERT_NE(window, nullptr);
  const WindowSettings& built = window->settings();
  EXPECT_EQ(built.address, "kestia://localhost/update.html");
  EXPECT_EQ(built.title, "Kestia Lumetra \u2014 Update");
  EXPECT_EQ(std::make_pair(built.width, built.height), std::make_pair(520u, 470u));
  EXPECT_TRUE(built.centered);
  EXPECT_FALSE(built.resizable);
  EXPECT_TRUE(built.start_hidden);
  EXPECT_FALSE(window->record().visible);
  EXPECT_EQ(built.owner, "main");
  EXPECT_EQ(built.theme, Theme::light);
  EXPECT_EQ(built.background_rgb, 0xffffffu);
  ASSERT_EQ(built.init_scripts.size(), 2u);
  EXPECT_EQ(built.init_scripts[0], update::record_script(record));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"update: the window opened (checking, 0.1.20)"});

  // A second request brings it forward: no second window, no log line, the same page.
  auto offer = record;
  offer.state = update::UpdateState::offer;
  open_update_window(host, pool, offer);
  EXPECT_EQ(host.windows().size(), 2u);
  EXPECT_EQ(host.find_window("update"), window);
  EXPECT_EQ(window->settings().init_scripts[0], update::record_script(record));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(UpdateWindow, WithoutAMainWindowItIsDarkAndOwnedByNone) {
  FakeHost host;
  WorkerPool pool(1);
  open_update_window(host, pool, checking_record(host));
  auto* window = static_cast<FakeWindow*>(host.find_window("update"));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->settings().owner, "");
  EXPECT_EQ(window->settings().theme, Theme::dark);
  EXPECT_EQ(window->settings().background_rgb, 0x1e1e1eu);
}

TEST(UpdateWindow, NavigatesOnlyToTheShellsOwnPagesAndOpensNoWindows) {
  struct Case {
    const char* address;
    NavigationVerdict verdict;
  } cases[] = {
      {"kestia://localhost/update.html", NavigationVerdict::load},
      {"kestia://localhost/index.html", NavigationVerdict::load},
      {"https://broker.example/", NavigationVerdict::refuse},
      {"about:blank", NavigationVerdict::refuse},
      {"kestia://elsewhere/update.html", NavigationVerdict::refuse},
      {"file:///etc/passwd", NavigationVerdict::refuse},
  };
  FakeHost host;
  WorkerPool pool(1);
  open_update_window(host, pool, checking_record(host));
  Window* window = host.find_window("update");
  ASSERT_NE(window, nullptr);
  for (const auto& c : cases) {
    for (const auto frame : {NavigationFrame::top_document, NavigationFrame::unknown})
      EXPECT_EQ(window->report_navigation({c.address, Gesture::user, frame}), c.verdict)
          << c.address;
  }
  window->report_new_window({"https://broker.example/", Gesture::user});
  EXPECT_EQ(host.windows().size(), 1u);
}

TEST(UpdateWindow, TheShellShowsItWhenThePageHasNotAfterItLoaded) {
  FakeHost host;
  WorkerPool pool(1);
  open_update_window(host, pool, checking_record(host));
  auto* window = static_cast<FakeWindow*>(host.find_window("update"));
  ASSERT_NE(window, nullptr);
  window->report_page_load("kestia://localhost/update.html");
  EXPECT_FALSE(window->record().visible);  // not at once
  EXPECT_TRUE(host.drain_until([&] { return window->record().visible; }, std::chrono::seconds(10)));
}

TEST(UpdateWindow, AnEndedWebProcessGoesToTheShellsHandler) {
  FakeHost host;
  WorkerPool pool(1);
  LogCapture log;
  std::vector<std::string> ended;
  open_update_window(host, pool, checking_record(host),
                     [&ended](Window& window, ProcessEnd) { ended.push_back(window.label()); });
  Window* window = host.find_window("update");
  ASSERT_NE(window, nullptr);
  window->report_process_end(ProcessEnd::exceeded_memory);
  EXPECT_EQ(ended, std::vector<std::string>{"update"});
}

}  // namespace
}  // namespace kl
