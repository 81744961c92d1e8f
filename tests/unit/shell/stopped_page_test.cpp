// When a window's web process ends: reopen after a moment, but not a second time within a minute
// (per window), and the stopped page's address carries the address to reopen.
#include "shell/stopped_page.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono_literals;
using Clock = ReopenRule::Clock;

TEST(StoppedPage, ASecondEndWithinAMinuteKeepsThePage) {
  const Clock::time_point t0{};
  const struct {
    std::chrono::milliseconds since_last;
    RestartStep expected;
  } steps[] = {
      {0ms, RestartStep::reopen_after_wait},      // the first end
      {59999ms, RestartStep::keep_page},          // again within the minute
      {60000ms, RestartStep::reopen_after_wait},  // a full minute after the last end
      {1000ms, RestartStep::keep_page},
      {30000ms, RestartStep::keep_page},  // counted from the last end, not the first
      {3600000ms, RestartStep::reopen_after_wait},
  };
  ReopenRule restarts;
  Clock::time_point now = t0;
  for (const auto& step : steps) {
    now += step.since_last;
    EXPECT_EQ(restarts.on_end("main", now), step.expected) << step.since_last.count();
  }
  // Each window counts its own ends.
  EXPECT_EQ(restarts.on_end("extra-0", now + 1s), RestartStep::reopen_after_wait);
  EXPECT_EQ(restarts.on_end("update", now + 1s), RestartStep::reopen_after_wait);
  EXPECT_EQ(restarts.on_end("main", now + 1s), RestartStep::keep_page);
}

TEST(StoppedPage, TheStoppedPageCarriesTheAddressBothWays) {
  for (const std::string address :
       {"https://broker.example/terminal?a=1&b=%20#top", "http://127.0.0.1:8080/",
        "kestia://localhost/update.html", "https://broker.example/caf\xc3\xa9 x:y/#:keep:", ""}) {
    for (const auto step : {RestartStep::reopen_after_wait, RestartStep::keep_page}) {
      const std::string page = stopped_page_address(address, step);
      EXPECT_EQ(page.rfind(step == RestartStep::keep_page
                               ? "kestia://localhost/stopped.html#keep:"
                               : "kestia://localhost/stopped.html#reopen:1000:",
                           0),
                0u)
          << page;
      // Nothing in the fragment can end it early or be read as markup.
      EXPECT_EQ(page.find_first_of("# <>\"", page.find('#') + 1), std::string::npos) << page;
      EXPECT_EQ(stopped_page_origin(page), address);
    }
  }
  EXPECT_EQ(stopped_page_origin("https://broker.example/stopped.html#keep:x"), std::nullopt);
  EXPECT_EQ(stopped_page_origin("kestia://localhost/stopped.html#other"), std::nullopt);
  EXPECT_EQ(stopped_page_origin("kestia://localhost/stopped.html#keep:%zz"), std::nullopt);
}

TEST(StoppedPage, TheLineSaysWhyAndWhatNextWithoutCredentials) {
  EXPECT_EQ(process_end_line("main", ProcessEnd::crashed, "https://trader:Secret@broker.example/x",
                             RestartStep::reopen_after_wait),
            "the web process of window main crashed on https://broker.example/x; reopening it");
  EXPECT_EQ(process_end_line("extra-1", ProcessEnd::exceeded_memory, "https://b.example/",
                             RestartStep::keep_page),
            "the web process of window extra-1 exceeded its memory limit on https://b.example/; it "
            "ended twice within a minute, so it waits for Reopen");
  EXPECT_EQ(process_end_line("update", ProcessEnd::terminated_by_api,
                             "kestia://localhost/update.html", RestartStep::reopen_after_wait),
            "the web process of window update was ended by the shell on "
            "kestia://localhost/update.html; reopening it");
}

}  // namespace
}  // namespace kl
