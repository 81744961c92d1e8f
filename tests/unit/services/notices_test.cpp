/*
 * Tests the cleaning of notice texts, their hand-over to a notifier, and their conversion for the
 * Windows notification area. `clean_notice_text` drops control characters, with line feeds kept
 * only when asked. It trims whitespace at both ends, replaces each broken byte with U+FFFD, and
 * cuts to a limit counted in characters rather than bytes or UTF-16 units. `show_notice` cleans
 * both texts before calling the notifier and refuses a title that cleans to nothing.
 * `notification_area_text` cuts each UTF-16 text to fit its fixed array without splitting a
 * surrogate pair.
 */
#include "services/notices.h"

#include <gtest/gtest.h>

#include "platform/notification_area.h"

#include <vector>

namespace kl {
namespace {

// Concatenates `times` copies of `text`; a count of zero or less gives the empty string.
std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Records every call before deciding its answer, so a failing `show` still appears in `shown`;
// setting `failure` makes each call fail with that text.
class RecordingNotifier final : public Notifier {
 public:
  Result<void> show(const std::string& title, const std::string& body) override {
    shown.push_back({title, body});
    if (failure) return fail(*failure);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> failure;
};

TEST(NoticeCleaning, Titles) {
  // Used to show that the title limit counts characters: 130 of these cut to 120, not to 60 by
  // UTF-16 units or 30 by bytes.
  const std::string astral = "\xF0\x9F\x93\x88";  // U+1F4C8, four bytes, two UTF-16 units
  const struct {
    std::string raw;
    std::string cleaned;
  } cases[] = {
      {"Order filled", "Order filled"},
      {"  \t \t ", ""},
      {"Order\nfilled", "Orderfilled"},
      {"Order\r\nfilled", "Orderfilled"},
      {"Mar\tgin", "Margin"},
      {std::string("a\0b", 3) + "\x1F\x7F\xC2\x80\xC2\x9F"
                                "c",
       "abc"},
      {"\xC2\xA0"
       "caf\xC3\xA9\xE2\x80\x83",
       "caf\xC3\xA9"},  // NBSP, EM SPACE trimmed
      {"\xC2\xA0\xC2\xA0", ""},
      {repeat("x", 200), repeat("x", 120)},
      {repeat(" ", 10) + repeat("y", 120), repeat("y", 110)},
      {repeat("\x01", 50) + repeat("z", 130), repeat("z", 120)},  // dropped ones do not count
      {repeat(astral, 130), repeat(astral, 120)},
      {repeat("\xC3\xA9", 121), repeat("\xC3\xA9", 120)},
      {"\xFF"
       "ok",
       "\xEF\xBF\xBD"
       "ok"},  // a broken byte is one replacement character
  };
  // Each title is cleaned with line feeds dropped rather than turned into spaces, so
  // "Order\r\nfilled" becomes "Orderfilled". The cases also show that the cut comes before
  // trimming. Ten spaces and 120 y's cut to 120 characters, keeping 10 spaces and 110 y's, and the
  // trim then removes the spaces. Dropped controls are not counted: 50 of them plus 130 z's still
  // give 120 z's.
  for (const auto& c : cases)
    EXPECT_EQ(clean_notice_text(c.raw, notice_title_limit, LineFeeds::drop), c.cleaned) << c.raw;
}

// With line feeds kept, each "\r" is still dropped, so CRLF becomes LF. Line feeds and U+2028 are
// trimmed at the ends but survive inside the text.
TEST(NoticeCleaning, Bodies) {
  const struct {
    std::string raw;
    std::string cleaned;
  } cases[] = {
      {"line one\r\nline two\r\n", "line one\nline two"},
      {"\n\nmiddle\n\n", "middle"},
      {"a\tb\rc\vd\fe", "abcde"},
      {"", ""},
      {" \n \u2028 ", ""},
      {"keeps\u2028separators\u2029inside", "keeps\u2028separators\u2029inside"},
      {"x\xC2\x85y", "xy"},  // NEL is a C1 control character
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_notice_text(c.raw, notice_body_limit, LineFeeds::keep), c.cleaned) << c.raw;

  // 600 characters of which 100 are control characters other than line feeds: 500 remain, all
  // taken.
  std::string raw;
  std::string expected;
  // Every sixth character from index 3 is BEL (100 of 600) and every sixth from index 1 is a line
  // feed, so the 500 kept characters include 100 line feeds that count toward the limit.
  for (int i = 0; i < 600; ++i) {
    if (i % 6 == 3) {
      raw += "\x07";
    } else {
      const char c = i % 6 == 1 ? '\n' : static_cast<char>('a' + i % 26);
      raw += c;
      expected += c;
    }
  }
  ASSERT_EQ(expected.size(), 500u);
  EXPECT_EQ(clean_notice_text(raw, notice_body_limit, LineFeeds::keep), expected);
  // Adding "more" changes nothing, because the body limit is reached exactly at the 500th kept
  // character.
  EXPECT_EQ(clean_notice_text(raw + "more", notice_body_limit, LineFeeds::keep), expected);
}

TEST(ShowNotice, HandsCleanedTextsToTheNotifier) {
  RecordingNotifier notifier;
  // Title and body are trimmed and stripped of controls before the notifier sees them; an empty
  // body is accepted.
  ASSERT_TRUE(show_notice(notifier, " Order\nfilled ", "Bought 10\r\nat 1.25\t").ok());
  ASSERT_TRUE(show_notice(notifier, "Empty body", " \r\n ").ok());
  EXPECT_EQ(notifier.shown, (std::vector<std::pair<std::string, std::string>>{
                                {"Orderfilled", "Bought 10\nat 1.25"}, {"Empty body", ""}}));
}

// Each title here cleans to nothing, including U+3000, which is trimmed as whitespace, so the
// notifier is never called.
TEST(ShowNotice, RefusesAnEmptyTitleWithoutShowingAnything) {
  RecordingNotifier notifier;
  for (const std::string title : {"", " \t ", "\r\n", "\x01\x02", "\xE3\x80\x80"}) {
    EXPECT_EQ(show_notice(notifier, title, "body").error(), "a notice needs a title") << title;
  }
  EXPECT_TRUE(notifier.shown.empty());
}

// The notifier's error text reaches the caller unchanged.
TEST(ShowNotice, PassesOnANotifierThatCannotHandOver) {
  RecordingNotifier notifier;
  notifier.failure = "notices are not available here";
  EXPECT_EQ(show_notice(notifier, "title", "body").error(), "notices are not available here");
}

// What the Windows notification area is handed: the texts in UTF-16, each within its array of the
// structure with room for the terminating zero (63 and 255 code units), cut at a character.
TEST(NotificationAreaText, CutsEachTextToItsArrayAtACharacterBoundary) {
  const std::string astral = "\xF0\x9F\x93\x88";  // U+1F4C8: two code units
  const std::u16string pair = u"\U0001F4C8";
  const struct {
    const char* what;
    std::string text;
    std::u16string title;  // as the title
    std::u16string body;   // as the body
  } cases[] = {
      {"short", "Order filled", u"Order filled", u"Order filled"},
      {"empty", "", u"", u""},
      {"line feeds stay", "a\nb", u"a\nb", u"a\nb"},
      {"two-byte and three-byte characters are one unit each", "caf\xC3\xA9 \xE2\x82\xAC",
       u"caf\u00E9 \u20AC", u"caf\u00E9 \u20AC"},
      {"63 units fit the title", std::string(63, 't'), std::u16string(63, u't'),
       std::u16string(63, u't')},
      {"the 64th unit does not", std::string(64, 't'), std::u16string(63, u't'),
       std::u16string(64, u't')},
      {"a pair whose second half would be the 64th unit goes whole",
       std::string(62, 'x') + astral + "y", std::u16string(62, u'x'),
       std::u16string(62, u'x') + pair + u"y"},
      {"a pair ending at the 63rd unit stays", std::string(61, 'x') + astral + "y",
       std::u16string(61, u'x') + pair, std::u16string(61, u'x') + pair + u"y"},
      {"255 units fit the body", std::string(300, 'b'), std::u16string(63, u'b'),
       std::u16string(255, u'b')},
      {"a pair across the body's end goes whole", std::string(254, 'b') + astral,
       std::u16string(63, u'b'), std::u16string(254, u'b')},
      {"only pairs: whole pairs",
       [&] {
         std::string all;
         for (int i = 0; i < 200; ++i) all += astral;
         return all;
       }(),
       [&] {
         std::u16string all;
         for (int i = 0; i < 31; ++i) all += pair;
         return all;
       }(),
       [&] {
         std::u16string all;
         for (int i = 0; i < 127; ++i) all += pair;
         return all;
       }()},
      {"a broken byte is one replacement character", "\xFFok", u"\uFFFDok", u"\uFFFDok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same text is passed as title and body, so each case checks both cuts. A surrogate pair
    // that would reach unit 64 of the title is dropped whole. So are pairs across the body's end:
    // 200 pairs give 31 in the title (62 units) and 127 in the body (254 units).
    const auto handed = notification_area_text(c.text, c.text);
    EXPECT_EQ(handed.title, c.title);
    EXPECT_EQ(handed.body, c.body);
    // Strictly less than the array size leaves the last unit for the terminating zero.
    EXPECT_LT(handed.title.size(), notification_area_title_units);
    EXPECT_LT(handed.body.size(), notification_area_body_units);
  }
}

}  // namespace
}  // namespace kl
