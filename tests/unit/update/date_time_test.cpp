#include "update/date_time.h"

#include <gtest/gtest.h>

namespace {

using kl::update::calendar_date_text;
using kl::update::parse_rfc3339;

TEST(DateTime, ReadsRfc3339WithItsOffset) {
  struct Case {
    const char* input;
    int year, month, day, hour, minute, second;
    unsigned nanosecond;
    int offset_minutes;
    const char* date;
  };
  const Case cases[] = {
      {"2026-03-05T14:30:00Z", 2026, 3, 5, 14, 30, 0, 0, 0, "5 March 2026"},
      {"2026-03-05t14:30:00z", 2026, 3, 5, 14, 30, 0, 0, 0, "5 March 2026"},
      {"2026-12-31T23:59:59+01:00", 2026, 12, 31, 23, 59, 59, 0, 60, "31 December 2026"},
      // Not converted to UTC: the date is the one written, in its own offset.
      {"2026-01-01T00:30:00+05:30", 2026, 1, 1, 0, 30, 0, 0, 330, "1 January 2026"},
      {"2025-12-31T23:00:00-02:00", 2025, 12, 31, 23, 0, 0, 0, -120, "31 December 2025"},
      {"2026-03-05T14:30:00.5Z", 2026, 3, 5, 14, 30, 0, 500000000, 0, "5 March 2026"},
      {"2026-03-05T14:30:00.123456789123-00:00", 2026, 3, 5, 14, 30, 0, 123456789, 0,
       "5 March 2026"},
      {"2024-02-29T00:00:00Z", 2024, 2, 29, 0, 0, 0, 0, 0, "29 February 2024"},
      {"2000-02-29T00:00:00Z", 2000, 2, 29, 0, 0, 0, 0, 0, "29 February 2000"},
      {"2016-12-31T23:59:60Z", 2016, 12, 31, 23, 59, 60, 0, 0, "31 December 2016"},
      {"0001-01-01T00:00:00+23:59", 1, 1, 1, 0, 0, 0, 0, 1439, "1 January 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->year, c.year) << c.input;
    EXPECT_EQ(parsed->month, c.month) << c.input;
    EXPECT_EQ(parsed->day, c.day) << c.input;
    EXPECT_EQ(parsed->hour, c.hour) << c.input;
    EXPECT_EQ(parsed->minute, c.minute) << c.input;
    EXPECT_EQ(parsed->second, c.second) << c.input;
    EXPECT_EQ(parsed->nanosecond, c.nanosecond) << c.input;
    EXPECT_EQ(parsed->offset_minutes, c.offset_minutes) << c.input;
    EXPECT_EQ(calendar_date_text(*parsed), c.date) << c.input;
  }
}

TEST(DateTime, RefusesWhatIsNotRfc3339) {
  struct Case {
    const char* input;
    const char* reason;
  };
  const Case cases[] = {
      {"2026-03-05T14:30:00", "a time zone offset is required"},
      {"2026-03-05", "a time is required after the date"},
      {"2026-03-05 14:30:00Z", "expected 'T' after the date"},
      {"2026-13-05T14:30:00Z", "the month is out of range"},
      {"2026-00-05T14:30:00Z", "the month is out of range"},
      {"2026-02-29T14:30:00Z", "the day is out of range for the month"},
      {"1900-02-29T14:30:00Z", "the day is out of range for the month"},
      {"2026-04-31T14:30:00Z", "the day is out of range for the month"},
      {"2026-03-00T14:30:00Z", "the day is out of range for the month"},
      {"2026-03-05T24:00:00Z", "the hour is out of range"},
      {"2026-03-05T14:60:00Z", "the minute is out of range"},
      {"2026-03-05T14:30:61Z", "the second is out of range"},
      {"2026-03-05T14:30:00.Z", "the fraction of a second must have at least one digit"},
      {"2026-03-05T14:30:00+0100", "expected ':' in the offset"},
      {"2026-03-05T14:30:00+01", "expected ':' in the offset"},
      {"2026-03-05T14:30:00+24:00", "the offset hour is out of range"},
      {"2026-03-05T14:30:00+01:60", "the offset minute is out of range"},
      {"2026-03-05T14:30:00UTC", "expected 'Z' or a '+hh:mm' or '-hh:mm' offset"},
      {"2026-03-05T14:30:00Z ", "unexpected text after the offset"},
      {" 2026-03-05T14:30:00Z", "the year must be four digits"},
      {"26-03-05T14:30:00Z", "the year must be four digits"},
      {"2026-3-05T14:30:00Z", "the month must be two digits"},
      {"2026-03-05T4:30:00Z", "the hour must be two digits"},
      {"", "the year must be four digits"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.input);
    ASSERT_FALSE(parsed.ok()) << c.input;
    EXPECT_EQ(parsed.error(), c.reason) << c.input;
  }
}

}  // namespace
