/*
 * Parses RFC 3339 date-times strictly with a small cursor that reads fixed counts of digits and
 * single characters, checking each field's range as soon as it is read so the failure names the
 * first wrong part. It also writes a date out in words. The day check relies on days_in_month,
 * which needs a month already checked to lie from 1 to 12.
 */
#include "update/date_time.h"

namespace kl::update {
namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, or days[month - 1] reads outside the table; parse_rfc3339 checks
  // the month before calling this.
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `count` decimal digits.
  bool digits(int count, int& out) {
    // out restarts at 0 on each call; on failure the digits already read stay consumed, and the
    // parser then fails anyway.
    out = 0;
    for (int i = 0; i < count; ++i) {
      if (at_end() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  bool literal(char c) {
    // peek gives '\0' at the end, and the at_end test keeps literal('\0') from matching there.
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader in(text);
  DateTime out;
  if (!in.digits(4, out.year)) return fail("the year must be four digits");
  if (!in.literal('-')) return fail("expected '-' after the year");
  if (!in.digits(2, out.month)) return fail("the month must be two digits");
  if (out.month < 1 || out.month > 12) return fail("the month is out of range");
  if (!in.literal('-')) return fail("expected '-' after the month");
  if (!in.digits(2, out.day)) return fail("the day must be two digits");
  if (out.day < 1 || out.day > days_in_month(out.year, out.month)) {
    return fail("the day is out of range for the month");
  }
  if (!in.literal('T') && !in.literal('t')) {
    return fail(in.at_end() ? "a time is required after the date" : "expected 'T' after the date");
  }
  if (!in.digits(2, out.hour)) return fail("the hour must be two digits");
  if (out.hour > 23) return fail("the hour is out of range");
  if (!in.literal(':')) return fail("expected ':' after the hour");
  if (!in.digits(2, out.minute)) return fail("the minute must be two digits");
  if (out.minute > 59) return fail("the minute is out of range");
  if (!in.literal(':')) return fail("expected ':' after the minute");
  if (!in.digits(2, out.second)) return fail("the second must be two digits");
  if (out.second > 60) return fail("the second is out of range");
  if (in.literal('.')) {
    int digit = 0;
    int count = 0;
    // scale starts at 10^8, so the first digit counts tenths of a second in nanoseconds: ".5"
    // gives 500000000 and ".123" gives 123000000; digits past the ninth are read but dropped, not
    // rounded.
    std::uint32_t scale = 100000000;
    while (in.digits(1, digit)) {
      if (count++ < 9) {
        out.nanosecond += static_cast<std::uint32_t>(digit) * scale;
        scale /= 10;
      }
    }
    if (count == 0) return fail("the fraction of a second must have at least one digit");
  }
  // Tested before 'Z' so a missing offset gets its own text.
  if (in.at_end()) return fail("a time zone offset is required");
  if (in.literal('Z') || in.literal('z')) {
    out.offset_minutes = 0;
  } else if (in.peek() == '+' || in.peek() == '-') {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.skip();
    int hours = 0;
    int minutes = 0;
    if (!in.digits(2, hours)) return fail("the offset hour must be two digits");
    if (hours > 23) return fail("the offset hour is out of range");
    if (!in.literal(':')) return fail("expected ':' in the offset");
    if (!in.digits(2, minutes)) return fail("the offset minute must be two digits");
    if (minutes > 59) return fail("the offset minute is out of range");
    // "+05:30" gives 330 and "-08:00" gives -480.
    out.offset_minutes = sign * (hours * 60 + minutes);
  } else {
    return fail("expected 'Z' or a '+hh:mm' or '-hh:mm' offset");
  }
  if (!in.at_end()) return fail("unexpected text after the offset");
  return out;
}

std::string calendar_date_text(const DateTime& date_time) {
  static const char* const months[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
  // month indexes the table unchecked, so it must be 1 to 12; the day has no leading zero: day 5
  // gives "5 March 2026".
  return std::to_string(date_time.day) + " " + months[date_time.month - 1] + " " +
         std::to_string(date_time.year);
}

}  // namespace kl::update
