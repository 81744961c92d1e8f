#include "server/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "loopback_server.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test_support::Behaviour;
using test_support::Family;
using test_support::LoopbackServer;
using Clock = std::chrono::steady_clock;

// What the watch did, shared with its thread, which may outlive the test body.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> navigated;
  int rounds = 0;
  bool hold = false;    // the test parks the watch at the start of its next round
  bool parked = false;  // the watch is parked there
};

TEST(Watch, OpensTheRememberedServerOnceServersStartAnswering) {
  LoopbackServer configured(Behaviour::refusing, Family::v4);
  LoopbackServer kept(Behaviour::refusing, Family::v6);
  auto access = std::make_shared<AccessState>(
      configured.url(), std::nullopt, std::nullopt,
      std::vector<AccessPoint>{{"configured", configured.url(), std::nullopt},
                               {"kept", kept.url(), std::nullopt}});
  auto seen = std::make_shared<Seen>();
  const Url remembered = kept.url("/terminal");
  LogCapture log;

  auto started = reach_internal::start_watch(
      access,
      [seen, remembered] {
        std::unique_lock guard(seen->lock);
        ++seen->rounds;
        seen->parked = seen->hold;
        seen->changed.notify_all();
        seen->changed.wait(guard, [&] { return !seen->hold; });
        seen->parked = false;
        return std::optional<Url>(remembered);
      },
      [seen](const Url& address) {
        std::lock_guard guard(seen->lock);
        seen->navigated.push_back(address.href());
        seen->changed.notify_all();
      },
      50ms);
  ASSERT_TRUE(started.ok()) << started.error();

  {
    // Several rounds with nothing answering: no navigation yet.
    std::unique_lock guard(seen->lock);
    ASSERT_TRUE(seen->changed.wait_for(guard, 10s, [&] { return seen->rounds >= 3; }));
    EXPECT_TRUE(seen->navigated.empty());
  }

  // Both start answering between two rounds (the watch is parked before its measurement), so
  // the round that finds them sees both, and the remembered one wins although it is not first.
  {
    std::unique_lock guard(seen->lock);
    seen->hold = true;
    ASSERT_TRUE(seen->changed.wait_for(guard, 10s, [&] { return seen->parked; }));
  }
  kept.listen_silently();
  configured.listen_silently();
  {
    std::unique_lock guard(seen->lock);
    seen->hold = false;
    seen->changed.notify_all();
    ASSERT_TRUE(seen->changed.wait_for(guard, 10s, [&] { return !seen->navigated.empty(); }));
  }
  // The thread has ended: no more rounds, no second navigation.
  int rounds_at_navigation = 0;
  {
    std::lock_guard guard(seen->lock);
    rounds_at_navigation = seen->rounds;
  }
  std::this_thread::sleep_for(300ms);
  std::lock_guard guard(seen->lock);
  EXPECT_EQ(seen->navigated, std::vector<std::string>{kept.url().href()});
  EXPECT_EQ(seen->rounds, rounds_at_navigation);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kl
