// The host half of the URL parser: percent-encode sets, IPv4 and IPv6 addresses, opaque hosts
// and domains through IDNA (core/idna.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/idna.h"
#include "core/text.h"
#include "core/url_internal.h"

namespace kl::url_detail {
namespace {

// Upper-case digits for the %XX that percent_encode_append writes.
constexpr char kHex[] = "0123456789ABCDEF";

// Sets are built from one another by recursion. special_query and path extend query, userinfo
// extends path, and component extends userinfo. So '@' stays literal in a path but becomes "%40"
// in userinfo.
bool in_set(unsigned char b, EncodeSet set) {
  // Every set holds the C0 controls and everything above U+007E, so every byte of a
  // multi-byte sequence is encoded.
  if (b < 0x20 || b > 0x7E) return true;
  const char c = static_cast<char>(b);
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(b, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(b, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::userinfo:
      return in_set(b, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
    // The range '$' to '&' covers '$', '%' and '&', so a literal '%' becomes "%25" in a component.
    case EncodeSet::component:
      return in_set(b, EncodeSet::userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  // Reached only for a value outside the enumerators, which is then encoded.
  return true;
}

// These are the characters no host may contain. Opaque hosts are checked against this set alone.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, '%' and DEL.
bool is_forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// Callers check for a hex digit first. Any other byte falls through to the upper-case formula.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Invalid escapes pass through as text: "%zz" and a trailing "%4" stay, while "%41" becomes "A".
// Unlike percent_decode_component, this never fails.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// ---- IPv4 ----

// The IPv4 number parser; values beyond 32 bits saturate, which is as good as failure for the
// range checks that follow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // The prefix chooses the radix: "0x1F" is hex, "017" is octal (15), and "0" alone is decimal.
  // "0x" alone is zero.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  // Capping at 2^40 keeps value * 16 + digit inside 64 bits and still exceeds every limit
  // parse_ipv4 checks.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : input) {
    int digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Always returns at least one part: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing dot is ignored, so "1.2.3." is judged by "3". The last label counts as a number
// when it is all digits or parses as an IPv4 number such as "0x1f". "a.0x" counts too, since "0x"
// parses as zero.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<Host> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // With n numbers the last one covers 5 - n bytes: a single number may use all 32 bits, while
  // four numbers leave it 8.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) text += '.';
  }
  return Host{HostKind::ipv4, std::move(text)};
}

// ---- IPv6 ----

Result<Host> parse_ipv6(std::string_view input) {
  // Every failure path returns this one description.
  const Failure failure{"invalid IPv6 address"};
  // Up to eight 16-bit pieces, filled from the left. compress records the piece index just after
  // "::". at() yields '\0' past the end.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto at_end = [&] { return pointer >= input.size(); };

  // A leading ':' must begin "::". Like the inner "::" below, it advances piece_index, so "::"
  // always covers at least one zero piece.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':' || pointer + 1 >= input.size()) return failure;
    pointer += 2;
    compress = ++piece_index;
  }
  while (!at_end()) {
    if (piece_index == 8) return failure;
    // A single ':' after a piece is consumed with that piece, so a ':' here is the second of "::".
    // A second "::" fails.
    if (input[pointer] == ':') {
      if (compress) return failure;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece has at most four hex digits. A fifth fails below as an unexpected character.
    while (length < 4 && !at_end() && is_ascii_hex_digit(input[pointer])) {
      value = value * 16 + hex_value(input[pointer]);
      ++pointer;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 address. The digits are read again as decimal,
    // and two pieces must remain free, so piece_index may be at most 6.
    if (!at_end() && input[pointer] == '.') {
      if (length == 0) return failure;
      pointer -= length;
      if (piece_index > 6) return failure;
      int numbers_seen = 0;
      while (!at_end()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[pointer] == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure;
          }
        }
        if (at_end() || !is_ascii_digit(input[pointer])) return failure;
        while (!at_end() && is_ascii_digit(input[pointer])) {
          const unsigned number = input[pointer] - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return failure;
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Exactly four numbers are needed, and the IPv4 part must end the address.
      if (numbers_seen != 4) return failure;
      break;
    } else if (!at_end() && input[pointer] == ':') {
      ++pointer;
      // A ':' after a piece must be followed by more input.
      if (at_end()) return failure;
    } else if (!at_end()) {
      return failure;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // The pieces after "::" move to the end. For "1::2", compress is 2 and piece_index 3, so piece 2
  // swaps into slot 7, giving 1,0,0,0,0,0,0,2. Without "::", exactly eight pieces are required.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> run_start;
  // Starting at 1 means only runs of two or more zero pieces are compressed. The strict comparison
  // keeps the first of equal runs: 1:0:0:2:0:0:3:4 prints as "1::2:0:0:3:4".
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      run_start = i;
    }
    i = j;
  }
  std::string text = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start && *run_start == i) {
      // The piece before the run has already written its ':', so one more makes "::". At the start
      // both colons are needed.
      text += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char piece[8];
    int n = 0;
    bool leading = true;
    // Each piece is written in lower-case hex without leading zeros. A zero piece outside the
    // compressed run prints as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      piece[n++] = "0123456789abcdef"[digit];
    }
    text.append(piece, n);
    if (i != 7) text += ':';
  }
  text += ']';
  return Host{HostKind::ipv6, std::move(text)};
}

// ---- Domains ----

// Whether a label begins with "xn--" in any case: its Punycode must decode, and what it decodes to
// must be a label the IDNA step writes back exactly so.
bool is_punycode_label(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--";
}

// Each "xn--" label of the domain, split at the full stops the URL parser has already mapped.
std::vector<std::string_view> punycode_labels(std::string_view domain) {
  std::vector<std::string_view> labels;
  // start <= size means the empty label after a final dot is visited too; empty labels never
  // match.
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    if (is_punycode_label(label)) labels.push_back(label);
    start = end + 1;
  }
  return labels;
}

// The domain with each "xn--" label written as the code points it decodes to, so that the IDNA
// step judges them as it would judge a name written in Unicode; fails when one does not decode,
// or decodes to nothing or to ASCII alone.
Result<std::string> with_punycode_decoded(std::string_view domain) {
  std::string out;
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    if (!is_punycode_label(label)) {
      out += label;
    } else {
      // The "xn--" prefix and the label's case are dropped before decoding. The decoded code
      // points replace the label, written as UTF-8.
      auto decoded = punycode_decode(ascii_lower(label.substr(4)));
      if (!decoded) return decoded.failure();
      bool ascii = true;
      for (const char32_t c : *decoded) ascii = ascii && c < 0x80;
      if (decoded->empty() || ascii) return fail("the label decodes to no international name");
      for (const char32_t c : *decoded) append_utf8(out, c);
    }
    // Dots are written only between labels, so the input's label boundaries are kept, including a
    // trailing dot.
    if (end < domain.size()) out += '.';
    start = end + 1;
  }
  return out;
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  const Failure invalid{"invalid international domain name"};
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  const auto encoded = punycode_labels(domain);
  std::string result;
  if (ascii && encoded.empty()) {
    // The IDNA step would only lower-case it.
    result = ascii_lower(domain);
  } else {
    auto decoded = with_punycode_decoded(domain);
    if (!decoded) return invalid;
    // Each encoded label must be the very encoding of what it decodes to: no letter the IDNA
    // step maps to another, nothing it refuses, nothing written two ways.
    for (const auto label : encoded) {
      auto alone = with_punycode_decoded(label);
      auto again = alone ? idna::to_ascii(*alone) : Result<std::string>(alone.failure());
      if (!again || *again != ascii_lower(label)) return invalid;
    }
    // The whole name goes through IDNA with its encoded labels decoded. An IDNA failure keeps its
    // own description, while the checks above report the generic one.
    auto converted = idna::to_ascii(*decoded);
    if (!converted) return converted.failure();
    result = std::move(converted.value());
  }
  // An empty result fails. Forbidden characters are checked after IDNA, so mapped characters are
  // judged in their final form.
  if (result.empty()) return invalid;
  for (const char c : result)
    if (is_forbidden_domain_code_point(c)) return fail("invalid domain character");
  return result;
}

}  // namespace

// The delimiter is the last '-', so earlier hyphens belong to the basic code points. A label
// without '-' has no basic part.
Result<std::u32string> punycode_decode(std::string_view input) {
  // RFC 3492's decoder with its parameters for IDNA.
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMax = 0x7FFFFFFF;
  const Failure broken{"the label's Punycode does not decode"};
  // Letters in either case are digits 0 to 25, and decimal digits are 26 to 35.
  const auto digit_of = [](char c) -> std::optional<std::uint32_t> {
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
    return std::nullopt;
  };
  // The first delta is damped by kDamp and later ones are halved, then scaled by the number of
  // code points so far to give the next bias.
  const auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };

  std::u32string output;
  const std::size_t delimiter = input.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return broken;
      output += static_cast<char32_t>(input[i]);
    }
    pos = delimiter + 1;
  }
  // n is the next code point value, i the combined position and offset, and bias the threshold for
  // each digit. Each pass of the loop reads one variable-length integer.
  std::uint32_t n = 0x80, i = 0, bias = 72;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return broken;
      const auto digit = digit_of(input[pos++]);
      // This guard keeps i + digit * w within kMax, and the w check below does the same for w *
      // (kBase - t), so overflow fails instead of wrapping.
      if (!digit || *digit > (kMax - i) / w) return broken;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (*digit < t) break;
      if (w > kMax / (kBase - t)) return broken;
      w *= kBase - t;
    }
    // The insert position cycles through output.size() + 1 slots: n grows by i / points, and i
    // keeps the remainder.
    const auto points = static_cast<std::uint32_t>(output.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return broken;
    n += i / points;
    i %= points;
    // Surrogates and values above U+10FFFF fail, so the output holds only valid code points.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return broken;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::string utf8_decode_lossy(std::string_view bytes) {
  // The Encoding Standard's UTF-8 decoder: each maximal ill-formed subpart becomes U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t needed = 0;
    // lower and upper bound only the second byte. After E0 it must be A0..BF (no overlong forms),
    // after ED 80..9F (no surrogates), after F0 90..BF, and after F4 80..8F (nothing past
    // U+10FFFF). Later bytes take 80..BF.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t seen = 0;
    std::size_t j = i + 1;
    while (seen < needed && j < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[j]);
      if (b < lower || b > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    if (seen == needed) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// Bytes above 0x7E and C0 controls are encoded under every set, so multi-byte sequences are
// encoded byte by byte.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
}

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host is IPv6 whatever the scheme. "[" alone, or a missing ']', fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    // An opaque host's forbidden characters are reported like a domain's: one description for
    // both kinds of host.
    for (const char c : input)
      if (is_forbidden_host_code_point(c)) return fail("invalid domain character");
    // An empty opaque host is HostKind::empty. Otherwise controls and non-ASCII bytes are
    // percent-encoded, and '%' stays as written.
    Host host{input.empty() ? HostKind::empty : HostKind::opaque, {}};
    percent_encode_append(host.text, input, EncodeSet::c0_control);
    return host;
  }
  // Domains are percent-decoded first, so "%41" reads as "A". Bytes that are not UTF-8 after
  // decoding become U+FFFD before IDNA sees them.
  const std::string domain = utf8_decode_lossy(percent_decode(input));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return ascii_domain.failure();
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return Host{HostKind::domain, std::move(ascii_domain.value())};
}

}  // namespace kl::url_detail

namespace kl {

// '%' is encoded too, so percent_decode_component gives back exactly the original bytes.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  url_detail::percent_encode_append(out, text, url_detail::EncodeSet::component);
  return out;
}

std::optional<std::string> percent_decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Unlike the host's percent_decode, a '%' not followed by two hex digits fails the whole
    // decode: "50%" and "%4g" give nothing.
    if (i + 2 >= text.size() || !url_detail::is_ascii_hex_digit(text[i + 1]) ||
        !url_detail::is_ascii_hex_digit(text[i + 2]))
      return std::nullopt;
    out += static_cast<char>(url_detail::hex_value(text[i + 1]) * 16 +
                             url_detail::hex_value(text[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace kl
