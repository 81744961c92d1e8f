#pragma once
// Small text helpers shared by the core: UTF-8 walking, Unicode white space, quoting.
#include <cstddef>
#include <string>
#include <string_view>

namespace kl {

bool is_valid_utf8(std::string_view text);

// Decodes the code point at pos and advances pos. Malformed input gives U+FFFD and advances one
// byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t code_point);
// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);
// UTF-8 as UTF-16, at most `limit` code units: the characters that fit whole, in order, so that a
// surrogate pair is never split. Malformed bytes become U+FFFD.
std::u16string utf16_prefix(std::string_view text, std::size_t limit);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);
// Removes Unicode white space at both ends of valid UTF-8 text.
std::string trim_unicode_white_space(std::string_view text);
// The same without a copy: looks only at the white space at either end, so it suits large texts.
std::string_view trim_unicode_white_space_view(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);

// The text as a JSON string literal in double quotes (a quote as \", a backslash as \\, control
// characters as escapes).
std::string quoted(std::string_view text);

}  // namespace kl
