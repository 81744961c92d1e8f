#pragma once
// RFC 3339 date-times, as a manifest publishes them ("2026-03-05T14:30:00+01:00").
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kl::update {

struct DateTime {
  int year = 0;  // 0 to 9999
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC; "Z" and "-00:00" give 0
};

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second, then "Z" or "+hh:mm"/"-hh:mm".
// "T" and "Z" may be written in lower case; nothing else is accepted (no missing offset, no space
// instead of "T", no white space around). The day must exist in its month (leap years
// counted). The failure text names the part that is wrong ("the day is out of range for the
// month", "a time zone offset is required").
[[nodiscard]] Result<DateTime> parse_rfc3339(std::string_view text);

// The calendar date as written, in the date-time's own offset: "5 March 2026".
[[nodiscard]] std::string calendar_date_text(const DateTime& date_time);

}  // namespace kl::update
