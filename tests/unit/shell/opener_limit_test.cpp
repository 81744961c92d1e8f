#include "shell/opener_limit.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

using namespace std::chrono_literals;

TEST(OpenerLimit, OneHandOffPerSecondWithoutAGestureAndEveryOneWithIt) {
  std::chrono::steady_clock::time_point now{};
  OpenerLimit limit([&] { return now; }, 1s);
  EXPECT_TRUE(limit.admit(Gesture::none, {}));
  // A flood within the second: refused, whatever the engine could tell about the gesture.
  for (int i = 0; i < 40; ++i) {
    now += 20ms;
    EXPECT_FALSE(limit.admit(i % 2 ? Gesture::none : Gesture::unknown, {})) << i;
  }
  // The user's own clicks are not held back by it and do not use up the page's slot; each is good
  // for one address.
  EXPECT_TRUE(limit.admit(Gesture::user, 1));
  EXPECT_FALSE(limit.admit(Gesture::user, 1));
  EXPECT_TRUE(limit.admit(Gesture::user, 2));
  now = std::chrono::steady_clock::time_point{} + 999ms;
  EXPECT_FALSE(limit.admit(Gesture::none, {}));
  now = std::chrono::steady_clock::time_point{} + 1s;
  EXPECT_TRUE(limit.admit(Gesture::none, {}));
  // Refused attempts do not move the slot: the next one counts from the last hand-off.
  now += 500ms;
  EXPECT_FALSE(limit.admit(Gesture::none, {}));
  now += 500ms;
  EXPECT_TRUE(limit.admit(Gesture::none, {}));
}

TEST(OpenerLimit, EachClickOrKeyIsSpentOnce) {
  std::chrono::steady_clock::time_point now{};
  OpenerLimit limit([&] { return now; }, 1s);
  EXPECT_TRUE(limit.spend_activation(3));
  EXPECT_FALSE(limit.spend_activation(3));
  // A request still carrying an earlier press comes too late for it.
  EXPECT_FALSE(limit.spend_activation(2));
  EXPECT_TRUE(limit.spend_activation(7));
  // Presses the engine could not number: one a second, apart from the page's own slot.
  EXPECT_TRUE(limit.spend_activation(std::nullopt));
  EXPECT_FALSE(limit.spend_activation(std::nullopt));
  EXPECT_TRUE(limit.admit(Gesture::none, {}));
  now += 1s;
  EXPECT_TRUE(limit.spend_activation(std::nullopt));
  EXPECT_TRUE(limit.spend_activation(8));
}

}  // namespace
}  // namespace kl
