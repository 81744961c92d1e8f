/*
 * Parses semver text, with an optional leading "v", into a Version, writes a Version back as text,
 * and orders two versions. parse_version reads the major, minor and patch numbers with
 * read_number, then the pre-release and build lists with read_identifiers. Every error gives a
 * message that names the part and the offending character. compare_versions applies semver
 * precedence and then compares build metadata as a last tie-break, and is_newer is its strict
 * "greater" case.
 */
#include "update/version.h"

#include <algorithm>

namespace kl::update {
namespace {

// Checks ASCII digits only, with no locale involved.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty string is not all digits, so an empty identifier never counts as numeric.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Printable ASCII is quoted, e.g. "'x'"; any other byte is shown in hex, e.g. a tab as "byte
// 0x09".
std::string describe(char c) {
  if (c >= 0x20 && c <= 0x7e) return std::string("'") + c + "'";
  static const char hex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("byte 0x") + hex[byte >> 4] + hex[byte & 15];
}

// Reads one version number at pos: digits, no leading zero, within 64 bits.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* which) {
  const std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tests for overflow before multiplying. Near the top, value 1844674407370955161 with digit 5
    // passes, since (UINT64_MAX - 5) / 10 equals it, and yields exactly UINT64_MAX; digit 6 gives
    // (UINT64_MAX - 6) / 10 = 1844674407370955160, which value exceeds, so it fails.
    if (value > (UINT64_MAX - digit) / 10) {
      return fail(std::string("value of ") + which + " version number is too large");
    }
    value = value * 10 + digit;
    ++pos;
  }
  // Not a single digit was read: the message tells apart the end of the text from some other
  // character.
  if (pos == start) {
    if (pos == text.size()) return fail(std::string("missing ") + which + " version number");
    return fail("unexpected character " + describe(text[pos]) + " while parsing " + which +
                " version number");
  }
  // "0" alone is allowed, while "01" is refused, and only after the whole number has been read.
  if (pos - start > 1 && text[start] == '0') {
    return fail(std::string("invalid leading zero in ") + which + " version number");
  }
  return value;
}

// Reads dot-separated identifiers up to the end or the stop character.
Result<std::vector<std::string>> read_identifiers(std::string_view text, std::size_t& pos,
                                                  char stop, bool pre_release) {
  const char* which = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  while (true) {
    const std::size_t start = pos;
    while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
    const std::string_view identifier = text.substr(start, pos - start);
    // Catches a trailing "-" or "+", an empty part such as "a..b", and any character outside the
    // identifier set at the start of a part.
    if (identifier.empty()) return fail(std::string("empty identifier segment in ") + which);
    // Leading zeros are refused only in numeric pre-release identifiers; build metadata may keep
    // "007".
    if (pre_release && all_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return fail("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(identifier);
    // For the pre-release list the stop is '+', and pos is left on it for the caller. The build
    // list passes '\0', so only a NUL byte stops it early, and the caller's end check then refuses
    // that byte.
    if (pos == text.size() || text[pos] == stop) return out;
    if (text[pos] != '.') {
      return fail("unexpected character " + describe(text[pos]) + " in " + which);
    }
    ++pos;
  }
}

// Orders the lists part by part: numeric parts by value, numeric before alphanumeric, and
// alphanumeric parts by byte order. When one list is a prefix of the other, the shorter one is
// lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a[i];
    const std::string& y = b[i];
    const bool x_numeric = all_digits(x);
    const bool y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // By value without converting: drop leading zeros, then the longer is larger.
      const std::string_view xv =
          std::string_view(x).substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view yv =
          std::string_view(y).substr(std::min(y.find_first_not_of('0'), y.size()));
      // Once leading zeros are dropped, the longer digit string is the larger value: "10" against
      // "9" gives 2 digits against 1, so "10" is greater.
      if (xv.size() != yv.size()) return xv.size() <=> yv.size();
      if (auto c = xv.compare(yv); c != 0) return c <=> 0;
      // Equal values such as "01" and "1" are then ordered by their raw text ('0' sorts before
      // '1'), so different texts never compare equal.
      if (auto c = x.compare(y); c != 0) return c <=> 0;  // "01" and "1": equal value
      continue;
    }
    if (x_numeric != y_numeric)
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = x.compare(y); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

// An empty list writes nothing, not even its lead character, so "1.2.3" gets no trailing "-" or
// "+".
void append_identifiers(std::string& out, char lead, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  out += lead;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += '.';
    out += ids[i];
  }
}

}  // namespace

// The output parses back to an equal Version; a leading "v" in the parsed text is not written
// again.
std::string Version::text() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_identifiers(out, '-', pre_release);
  append_identifiers(out, '+', build);
  return out;
}

Result<Version> parse_version(std::string_view text) {
  // One leading "v" ("v1.2.3"), as versions are often tagged; a second one is no version.
  std::size_t pos = text.starts_with('v') ? 1 : 0;
  // Refuses both "" and a bare "v".
  if (pos == text.size()) return fail("empty string, expected a semver version");
  Version version;
  auto major = read_number(text, pos, "major");
  if (!major) return major.failure();
  version.major = *major;
  const char* const names[] = {"minor", "patch"};
  std::uint64_t* const slots[] = {&version.minor, &version.patch};
  // Reads minor and then patch, each after a required '.'; the message names the number after
  // which the '.' was missing.
  for (int i = 0; i < 2; ++i) {
    if (pos == text.size()) {
      return fail(std::string("unexpected end of input while parsing ") + names[i] +
                  " version number");
    }
    if (text[pos] != '.') {
      return fail("unexpected character " + describe(text[pos]) + " after " +
                  (i == 0 ? "major" : "minor") + " version number, expected '.'");
    }
    ++pos;
    auto number = read_number(text, pos, names[i]);
    if (!number) return number.failure();
    *slots[i] = *number;
  }
  // The pre-release part reads up to a '+', which the build part below may then take.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto ids = read_identifiers(text, pos, '+', true);
    if (!ids) return ids.failure();
    version.pre_release = std::move(*ids);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    auto ids = read_identifiers(text, pos, '\0', false);
    if (!ids) return ids.failure();
    if (pos != text.size()) {
      return fail("unexpected character " + describe(text[pos]) + " in build metadata");
    }
    version.build = std::move(*ids);
  }
  // Anything left over, such as a space after "1.2.3", fails here.
  if (pos != text.size()) {
    return fail("unexpected character " + describe(text[pos]) + " after patch version number");
  }
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Having a pre-release lowers precedence: 1.0.0-alpha is below 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata breaks the last tie, so 1.0.0+2 counts as greater than 1.0.0+1 here.
  return compare_identifiers(a.build, b.build);
}

bool is_newer(const Version& published, const Version& running) {
  // Only strictly greater counts; an equal version is not newer.
  return compare_versions(published, running) == std::strong_ordering::greater;
}

}  // namespace kl::update
