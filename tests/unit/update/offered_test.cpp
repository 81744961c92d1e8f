/*
 * Tests Offered, which keeps the latest offered update, the server it was asked from, and an
 * installing flag. hold_update and set_asked_from replace earlier values, and held_update returns
 * a copy without clearing it. begin_installing behaves as a test-and-set that succeeds only for
 * the caller that sets the flag, until end_installing clears it. The last test races eight threads
 * to show exactly one wins while the held update is also written and read concurrently.
 */
#include "update/offered.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace kl::update;

// Only the version varies. The dereference relies on parse_url accepting this fixed literal.
Update update(const char* version) {
  Update u;
  u.current_version = "0.1.20";
  u.version = version;
  u.download_url = *kl::parse_url("https://broker.example/setup.exe");
  u.signature = "sig";
  return u;
}

TEST(Offered, HoldsTheLatestUpdateAndServer) {
  Offered offered;
  EXPECT_FALSE(offered.held_update());
  EXPECT_FALSE(offered.asked_from());
  offered.hold_update(update("0.1.21"));
  // The second hold replaces the first.
  offered.hold_update(update("0.1.22"));
  ASSERT_TRUE(offered.held_update());
  EXPECT_EQ(offered.held_update()->version, "0.1.22");
  // Reading copies: the update stays held for another attempt.
  EXPECT_EQ(offered.held_update()->version, "0.1.22");

  offered.set_asked_from(*kl::parse_url("https://a.example/"));
  // The later server replaces the earlier one, and the port and path survive in href().
  offered.set_asked_from(*kl::parse_url("https://b.example:8443/t/"));
  ASSERT_TRUE(offered.asked_from());
  EXPECT_EQ(offered.asked_from()->href(), "https://b.example:8443/t/");
}

TEST(Offered, TheInstallingFlagIsTakenOnce) {
  Offered offered;
  EXPECT_FALSE(offered.installing());
  EXPECT_TRUE(offered.begin_installing());
  EXPECT_TRUE(offered.installing());
  EXPECT_FALSE(offered.begin_installing());  // a second attempt is refused, the flag stays
  EXPECT_TRUE(offered.installing());
  offered.end_installing();
  EXPECT_FALSE(offered.installing());
  EXPECT_TRUE(offered.begin_installing());
}

TEST(Offered, OneOfManyRacingInstallsWins) {
  // The round is repeated because one run may never interleave the threads.
  for (int round = 0; round < 50; ++round) {
    Offered offered;
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Each thread spins until go is set, so all eight call begin_installing at nearly the same
        // moment.
        while (!go.load()) {
        }
        if (offered.begin_installing()) ++winners;
        // This runs alongside the flag race, so the held update is also written and read from many
        // threads at once.
        offered.hold_update(update("0.1.21"));
        (void)offered.held_update();
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    // No thread calls end_installing, so exactly one of the eight can have set the flag.
    EXPECT_EQ(winners.load(), 1);
  }
}

}  // namespace
