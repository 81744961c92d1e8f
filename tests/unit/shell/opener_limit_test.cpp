#include "shell/opener_limit.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(OpenerLimit, OneHandOffPerSecondWithoutAGestureAndEveryOneWithIt) {
  std::chrono::steady_clock::time_point now{};
  OpenerLimit limit([&] { return now; }, 1s);
  EXPECT_TRUE(limit.admit(Gesture::none));
  // A flood within the second: refused, whatever the engine could tell about the gesture.
  for (int i = 0; i < 40; ++i) {
    now += 20ms;
    EXPECT_FALSE(limit.admit(i % 2 ? Gesture::none : Gesture::unknown)) << i;
  }
  // The user's own clicks are never held back, and do not use up the page's slot.
  EXPECT_TRUE(limit.admit(Gesture::user));
  EXPECT_TRUE(limit.admit(Gesture::user));
  now = std::chrono::steady_clock::time_point{} + 999ms;
  EXPECT_FALSE(limit.admit(Gesture::none));
  now = std::chrono::steady_clock::time_point{} + 1s;
  EXPECT_TRUE(limit.admit(Gesture::none));
  // Refused attempts do not move the slot: the next one counts from the last hand-off.
  now += 500ms;
  EXPECT_FALSE(limit.admit(Gesture::none));
  now += 500ms;
  EXPECT_TRUE(limit.admit(Gesture::none));
}

}  // namespace
}  // namespace kl
