#pragma once
// Pieces of the URL parser shared between its source files: the percent-encode sets and the
// host parser. Not part of the URL API.
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"

namespace kl::url_detail {

// The URL Standard's percent-encode sets, each a superset of the one before it except
// special_query, which extends query only.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

// Appends the bytes, each byte of the set written as %XX (upper-case hex). The bytes are valid
// UTF-8, so encoding byte by byte is the UTF-8 percent-encoding of the code points.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// The bytes as UTF-8 with every ill-formed subpart replaced by U+FFFD (the Encoding Standard's
// decoder), so later steps can treat bytes of 0x80 and above as parts of whole code points.
std::string utf8_decode_lossy(std::string_view bytes);

// The code points a label's Punycode (RFC 3492, the part after "xn--") stands for; fails on a
// character outside its alphabet, an overflow, a surrogate or a code point past U+10FFFF.
[[nodiscard]] Result<std::u32string> punycode_decode(std::string_view input);

inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct Host {
  HostKind kind = HostKind::none;
  std::string text;  // serialised: IPv6 in brackets, empty for HostKind::empty
};

// The host parser: an IPv6 literal in brackets, an opaque host (non-special schemes), or a
// domain that goes through IDNA and may turn out to be an IPv4 address. The input is not empty
// unless is_opaque.
[[nodiscard]] Result<Host> parse_host(std::string_view input, bool is_opaque);

}  // namespace kl::url_detail
