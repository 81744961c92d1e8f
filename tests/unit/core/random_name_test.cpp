// Random name suffixes: their length and characters, and that two are not alike.
#include "core/random_name.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(RandomName, LettersAndDigitsOfTheLengthAskedFor) {
  const std::string first = random_name_suffix(10);
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos)
      << first;
  EXPECT_NE(random_name_suffix(10), first);
  EXPECT_EQ(random_name_suffix(0), "");
}

}  // namespace
}  // namespace kl
