/*
 * Checks a call's JSON argument text in one pass without recursion and records, for each key of
 * the top-level object, a view of its raw value in the text. Scanner walks the text with one
 * position; each method moves past what it accepts and answers the first Problem. Strings are
 * checked eight bytes at a time, then byte by byte where a word needs attention, UTF-8 and
 * surrogate pairs included. decode_to writes no further ahead than it reads, so take_text can
 * decode the largest value inside the caller's own buffer after moving every other value into a
 * block kept in apart_.
 */
#include "shell/argument_text.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/bridge_call.h"

namespace kl {
namespace {

// not_text marks invalid UTF-8 or an unpaired surrogate, and not_json marks everything else, so
// read can name the right failure.
enum class Problem { none, not_json, not_text };

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of eight bytes is below `n` (n <= 128), or has its high bit set.
constexpr std::uint64_t any_below(std::uint64_t word, std::uint64_t n) {
  // A byte b below n borrows and sets its high bit while ~b keeps it: 0x1F - 0x20 gives 0xFF.
  return (word - kOnes * n) & ~word & kHighs;
}
constexpr std::uint64_t any_equal(std::uint64_t word, unsigned char c) {
  // XOR turns each byte equal to c into zero, which any_below with 1 then finds: '\\' ^ '\\' is 0.
  return any_below(word ^ (kOnes * c), 1);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers pass only characters is_hex accepts: hex4 checks them, and decode_to reads escapes the
// scanner already checked.
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Keys are stored decoded, and values as raw views into the text, string values with their
  // quotes; a repeated key keeps its last value through insert_or_assign.
  Problem object(std::map<std::string, std::string_view, std::less<>>& values) {
    skip_space();
    if (at_end()) return Problem::not_json;
    if (text_[pos_] != '{') {
      // Valid JSON that is not an object carries no keys.
      if (auto problem = skip_value(); problem != Problem::none) return problem;
      return finish();
    }
    ++pos_;
    skip_space();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return finish();
    }
    for (;;) {
      skip_space();
      if (at_end() || text_[pos_] != '"') return Problem::not_json;
      const std::size_t key_start = pos_;
      if (auto problem = string(); problem != Problem::none) return problem;
      const std::string_view key = text_.substr(key_start, pos_ - key_start);
      skip_space();
      if (at_end() || text_[pos_] != ':') return Problem::not_json;
      ++pos_;
      skip_space();
      const std::size_t value_start = pos_;
      if (auto problem = skip_value(); problem != Problem::none) return problem;
      values.insert_or_assign(ArgumentText::decode(key),
                              text_.substr(value_start, pos_ - value_start));
      skip_space();
      if (at_end()) return Problem::not_json;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != '}') return Problem::not_json;
      ++pos_;
      return finish();
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_space() {
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Anything but white space after the top-level value, as in "{} x", is not JSON.
  Problem finish() {
    skip_space();
    return at_end() ? Problem::none : Problem::not_json;
  }

  // Any value, nested ones included, without recursion: `open` holds the closing brackets of
  // what is still open.
  Problem skip_value() {
    std::vector<char> open;
    for (;;) {
      skip_space();
      if (at_end()) return Problem::not_json;
      const char c = text_[pos_];
      // A container not closed at once goes on the stack; for an object, its first key and colon
      // are read here, so the loop continues with the member's value.
      if (c == '{' || c == '[') {
        const char closer = c == '{' ? '}' : ']';
        ++pos_;
        skip_space();
        if (at_end() || text_[pos_] != closer) {
          open.push_back(closer);
          if (closer == '}') {
            if (auto problem = member_key(); problem != Problem::none) return problem;
          }
          continue;
        }
        ++pos_;  // empty: a complete value
      } else if (c == '"') {
        if (auto problem = string(); problem != Problem::none) return problem;
      } else if (auto problem = scalar(); problem != Problem::none) {
        return problem;
      }
      // After a complete value: close what ends here, or go on with the next element or member.
      for (;;) {
        // Closing brackets can cascade, as in [[1]]: each match pops and the loop looks again. A
        // trailing comma fails: "[1,]" reads ']' as a scalar, and {"a":1,} finds no key.
        if (open.empty()) return Problem::none;
        skip_space();
        if (at_end()) return Problem::not_json;
        if (text_[pos_] == open.back()) {
          ++pos_;
          open.pop_back();
          continue;
        }
        // A mismatched or missing separator, as in [1 2] or [1}, ends here.
        if (text_[pos_] != ',') return Problem::not_json;
        ++pos_;
        if (open.back() == '}') {
          if (auto problem = member_key(); problem != Problem::none) return problem;
        }
        break;
      }
    }
  }

  // A member's key and its colon.
  Problem member_key() {
    skip_space();
    if (at_end() || text_[pos_] != '"') return Problem::not_json;
    if (auto problem = string(); problem != Problem::none) return problem;
    skip_space();
    if (at_end() || text_[pos_] != ':') return Problem::not_json;
    ++pos_;
    return Problem::none;
  }

  // Literals match as prefixes; a following letter, as in truex, is refused by the caller, which
  // expects a separator or the end.
  Problem scalar() {
    const std::string_view rest = text_.substr(pos_);
    for (const std::string_view word : {"true", "false", "null"}) {
      if (rest.substr(0, word.size()) == word) {
        pos_ += word.size();
        return Problem::none;
      }
    }
    return number();
  }

  // Follows JSON's number form: an optional minus, then a single 0 or a run of digits, then an
  // optional fraction and exponent, each with at least one digit. "-", "1.", "1e" and "+1" fail;
  // in "01" only the 0 is taken, and the caller refuses the 1.
  Problem number() {
    const auto digits = [this] {
      const std::size_t start = pos_;
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - start;
    };
    if (!at_end() && text_[pos_] == '-') ++pos_;
    if (at_end()) return Problem::not_json;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Problem::not_json;
    }
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Problem::not_json;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Problem::not_json;
    }
    return Problem::none;
  }

  // A string from its opening quote to just after its closing one.
  Problem string() {
    ++pos_;
    const char* data = text_.data();
    const std::size_t size = text_.size();
    for (;;) {
      // Plain ASCII eight bytes at a time: no quote, backslash, control character or high bit.
      while (pos_ + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + pos_, 8);
        if (any_below(word, 0x20) | (word & kHighs) | any_equal(word, '"') | any_equal(word, '\\'))
          break;
        pos_ += 8;
      }
      if (pos_ >= size) return Problem::not_json;
      const auto byte = static_cast<unsigned char>(data[pos_]);
      if (byte == '"') {
        ++pos_;
        return Problem::none;
      }
      if (byte == '\\') {
        if (auto problem = escape(); problem != Problem::none) return problem;
      } else if (byte < 0x20) {
        return Problem::not_json;
      } else if (byte < 0x80) {
        ++pos_;
      } else if (!utf8_sequence()) {
        return Problem::not_text;
      }
    }
  }

  // One backslash escape; a \u escape of a surrogate must be one half of a pair.
  Problem escape() {
    ++pos_;
    if (at_end()) return Problem::not_json;
    switch (text_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return Problem::none;
      case 'u':
        break;
      default:
        return Problem::not_json;
    }
    unsigned unit = 0;
    if (!hex4(unit)) return Problem::not_json;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return Problem::not_text;
    if (unit < 0xD800 || unit > 0xDBFF) return Problem::none;
    if (text_.substr(pos_, 2) != "\\u") return Problem::not_text;
    pos_ += 2;
    unsigned low = 0;
    if (!hex4(low)) return Problem::not_json;
    if (low < 0xDC00 || low > 0xDFFF) return Problem::not_text;
    return Problem::none;
  }

  bool hex4(unsigned& unit) {
    if (pos_ + 4 > text_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      if (!is_hex(c)) return false;
      unit = unit * 16 + hex_value(c);
    }
    pos_ += 4;
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no surrogates, nothing above U+10FFFF).
  bool utf8_sequence() {
    // Reads past the end give 0, which fails every tail test, so a truncated sequence is refused.
    const auto at = [this](std::size_t i) {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0u;
    };
    const unsigned lead = at(0);
    const auto tail = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    std::size_t length = 0;
    // C0 and C1 leads are excluded, and E0 and F0 need a second byte from A0 and 90, so no shorter
    // form is encoded twice. ED stops at 9F, so surrogates (ED A0 80 and up) fail, and F4 stops at
    // 8F, so nothing passes above U+10FFFF. Leads from F5 up give length 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = tail(at(1)) ? 2 : 0;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned second = at(1);
      const bool ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                      : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                     : tail(second);
      length = ok && tail(at(2)) ? 3 : 0;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned second = at(1);
      const bool ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                      : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                     : tail(second);
      length = ok && tail(at(2)) && tail(at(3)) ? 4 : 0;
    }
    pos_ += length;
    return length != 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Where the next backslash is in text[from, size), or size: eight bytes at a time.
std::size_t next_backslash(const char* text, std::size_t from, std::size_t size) {
  while (from + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, text + from, 8);
    if (any_equal(word, '\\')) break;
    from += 8;
  }
  while (from < size && text[from] != '\\') ++from;
  return from;
}

// Writes `point` as UTF-8 at `out`; answers the number of bytes written.
std::size_t put_utf8(char* out, unsigned point) {
  // Writes one to four bytes, chosen by range: U+00E9 gives 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 |
  // (0xE9 & 0x3F) = 0xA9.
  if (point < 0x80) {
    out[0] = static_cast<char>(point);
    return 1;
  }
  if (point < 0x800) {
    out[0] = static_cast<char>(0xC0 | (point >> 6));
    out[1] = static_cast<char>(0x80 | (point & 0x3F));
    return 2;
  }
  if (point < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (point >> 12));
    out[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (point & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (point >> 18));
  out[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (point & 0x3F));
  return 4;
}

// Decodes a checked string value (quotes included) to `out`; answers the number of bytes
// written. `out` may be the value's own memory or anywhere before it in the same buffer: every
// escape is longer than the bytes it stands for, so nothing is written ahead of what is read.
std::size_t decode_to(std::string_view value, char* out) {
  // Drops the quotes; the scanner has checked every escape, so each one is complete.
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::size_t written = 0;
  std::size_t pos = 0;
  while (pos < inner.size()) {
    const std::size_t slash = next_backslash(inner.data(), pos, inner.size());
    // memmove, since out may overlap the bytes being read.
    std::memmove(out + written, inner.data() + pos, slash - pos);
    written += slash - pos;
    if (slash == inner.size()) break;
    const char c = inner[slash + 1];
    pos = slash + 2;
    switch (c) {
      case 'b':
        out[written++] = '\b';
        break;
      case 'f':
        out[written++] = '\f';
        break;
      case 'n':
        out[written++] = '\n';
        break;
      case 'r':
        out[written++] = '\r';
        break;
      case 't':
        out[written++] = '\t';
        break;
      case 'u': {
        const auto hex = [&inner](std::size_t at) {
          unsigned unit = 0;
          for (std::size_t i = 0; i < 4; ++i) unit = unit * 16 + hex_value(inner[at + i]);
          return unit;
        };
        unsigned point = hex(pos);
        pos += 4;
        if (point >= 0xD800 && point <= 0xDBFF) {
          point = 0x10000 + ((point - 0xD800) << 10) + (hex(pos + 2) - 0xDC00);
          pos += 6;
        }
        written += put_utf8(out + written, point);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out[written++] = c;
    }
  }
  return written;
}

}  // namespace

Result<ArgumentText> ArgumentText::read(std::string_view text, const std::string& command) {
  ArgumentText read;
  switch (Scanner(text).object(read.values_)) {
    case Problem::none:
      return read;
    case Problem::not_text:
      return fail(arguments_failure(kArgumentsNotText, command));
    case Problem::not_json:
      break;
  }
  return fail(arguments_failure(kArgumentsNotJson, command));
}

std::string_view ArgumentText::value(const std::string& key) const {
  const auto found = values_.find(key);
  // An absent key answers an empty view, which kind reads as null.
  return found == values_.end() ? std::string_view() : found->second;
}

ValueKind ArgumentText::kind(std::string_view value) {
  // Only the first character is looked at, which is enough for values the scanner checked; digits
  // and '-' fall to number.
  switch (value.empty() ? 'n' : value.front()) {
    case 'n':
      return ValueKind::null;
    case 't':
    case 'f':
      return ValueKind::boolean;
    case '"':
      return ValueKind::text;
    case '[':
      return ValueKind::sequence;
    case '{':
      return ValueKind::map;
    default:
      return ValueKind::number;
  }
}

std::string ArgumentText::decode(std::string_view value) {
  // Decoding never lengthens, so the value less its two quotes bounds the output: a\nb in quotes
  // is six bytes, gets four and keeps three.
  std::string out(value.size() - 2, '\0');
  out.resize(decode_to(value, out.data()));
  return out;
}

std::string ArgumentText::take_text(std::string& text, std::string_view value) {
  // The other values move out of the way first, since the decoded text is written over them.
  std::size_t others = 0;
  // value must be a view into the text this reader read; its entry is found by data pointer.
  for (const auto& [key, other] : values_)
    if (other.data() != value.data()) others += other.size();
  std::vector<char> apart(others);
  std::size_t at = 0;
  for (auto found = values_.begin(); found != values_.end();) {
    if (found->second.data() == value.data()) {
      found = values_.erase(found);
      continue;
    }
    // Each other value is copied into the block, and its view is pointed there before text is
    // overwritten.
    std::memcpy(apart.data() + at, found->second.data(), found->second.size());
    found->second = std::string_view(apart.data() + at, found->second.size());
    at += found->second.size();
    ++found;
  }
  apart_.push_back(std::move(apart));
  // The value lies inside text, so decoding to text's start writes at or before what it reads.
  text.resize(decode_to(value, text.data()));
  std::string taken = std::move(text);
  // clear leaves the caller's string empty for certain after the move.
  text.clear();
  return taken;
}

}  // namespace kl
