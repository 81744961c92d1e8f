#include "shell/title_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* product = "Kestia Lumetra";

struct TitleCase {
  const char* page;
  const char* window;
};

TEST(TitleRule, PageTitlesGiveTheseWindowTitles) {
  const TitleCase cases[] = {
      // Plain titles get the product name after an em dash.
      {"Orders", "Orders \u2014 Kestia Lumetra"},
      {"  Positions \t", "Positions \u2014 Kestia Lumetra"},
      // Unicode white space (no-break space, ideographic space, line separator) is trimmed too.
      {"\u00A0Positions\u3000\u2028", "Positions \u2014 Kestia Lumetra"},
      // Empty, white space only, and a bare product name in any case of A to Z give the name.
      {"", "Kestia Lumetra"},
      {" \n ", "Kestia Lumetra"},
      {"lumetra", "Kestia Lumetra"},
      {"LuMeTrA", "Kestia Lumetra"},
      {"  LUMETRA  ", "Kestia Lumetra"},
      {"lumetra admin", "Kestia Lumetra"},
      {"LUMETRA MANAGER", "Kestia Lumetra"},
      {"trading Terminal", "Kestia Lumetra"},
      {"Kestia Lumetra", "Kestia Lumetra"},
      // Only A to Z fold: a Turkish dotted capital I is another letter.
      {"Trad\u0130ng terminal", "Trad\u0130ng terminal \u2014 Kestia Lumetra"},
      // A leading counter keeps the title as it stands.
      {"12 - Orders", "12 - Orders"},
      {"3 - ", "3 - \u2014 Kestia Lumetra"},  // trimmed to "3 -", no counter any more
      {"7 -Orders", "7 -Orders \u2014 Kestia Lumetra"},
      {"x12 - Orders", "x12 - Orders \u2014 Kestia Lumetra"},
      {"12 \u2014 Orders", "12 \u2014 Orders \u2014 Kestia Lumetra"},
      // Already ending with the configured name: unchanged.
      {"Positions \u2014 Kestia Lumetra", "Positions \u2014 Kestia Lumetra"},
      {"Positions - Kestia Lumetra", "Positions - Kestia Lumetra"},
      // Ending with another product name after an em dash: that ending is replaced.
      {"Positions \u2014 Lumetra Manager", "Positions \u2014 Kestia Lumetra"},
      {"Positions \u2014 Lumetra", "Positions \u2014 Kestia Lumetra"},
      {"Positions \u2014 Lumetra Admin", "Positions \u2014 Kestia Lumetra"},
      {"A \u2014 B \u2014 Trading terminal", "A \u2014 B \u2014 Kestia Lumetra"},
      {"\u2014 Lumetra", "\u2014 Lumetra \u2014 Kestia Lumetra"},  // trimmed: no space before
      // The ending must match exactly: case, dash and spacing.
      {"Positions \u2014 lumetra", "Positions \u2014 lumetra \u2014 Kestia Lumetra"},
      {"Positions - Lumetra", "Positions - Lumetra \u2014 Kestia Lumetra"},
      {"Positions \u2013 Lumetra", "Positions \u2013 Lumetra \u2014 Kestia Lumetra"},
      {"Positions\u2014Lumetra", "Positions\u2014Lumetra \u2014 Kestia Lumetra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kl::window_title(c.page, product), c.window) << "page title: [" << c.page << "]";
  }
}

TEST(TitleRule, UsesTheGivenProductName) {
  EXPECT_EQ(kl::window_title("Orders", "Desk"), "Orders \u2014 Desk");
  EXPECT_EQ(kl::window_title("lumetra", "Desk"), "Desk");
  EXPECT_EQ(kl::window_title("Orders \u2014 Lumetra Manager", "Desk"), "Orders \u2014 Desk");
  // Ending with the given name (no separator needed) keeps the title.
  EXPECT_EQ(kl::window_title("Big Desk", "Desk"), "Big Desk");
  // The configured name compares exactly, not ignoring case.
  EXPECT_EQ(kl::window_title("big desk", "Desk"), "big desk \u2014 Desk");
}

}  // namespace
