#include "core/base64.h"

#include <array>
#include <cstdint>

namespace kl {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t not_base64 = 0xFF;
constexpr std::uint8_t pad = 0xFE;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = not_base64;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  values['='] = pad;
  return values;
}
constexpr std::array<std::uint8_t, 256> values = make_values();

std::uint8_t value_at(std::string_view text, std::size_t i) {
  return values[static_cast<unsigned char>(text[i])];
}

// The value of each character already moved to its place in a group's 24 bits; a character
// outside the alphabet (or "=") sets bit 31, so one OR per group tells whether all four were good.
constexpr std::uint32_t outside = 0x80000000u;
constexpr std::array<std::uint32_t, 256> shifted(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c)
    table[c] = values[c] >= 64 ? outside : std::uint32_t{values[c]} << shift;
  return table;
}
constexpr auto at_18 = shifted(18), at_12 = shifted(12), at_6 = shifted(6), at_0 = shifted(0);

}  // namespace

namespace {

// The checks, in order, over text[from..], when text[..from] is known to hold only alphabet
// characters; answers how many characters come before the padding.
Result<std::size_t> check(std::string_view text, std::size_t from) {
  // A bad symbol is the most telling fault wherever it stands, so it is looked for first; only
  // then do length and padding mean anything.
  std::size_t first_pad = text.size();
  for (std::size_t i = from; i < text.size(); ++i) {
    const std::uint8_t v = value_at(text, i);
    if (v == not_base64) {
      return fail("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                  ", offset " + std::to_string(i) + ".");
    }
    if (v == pad && first_pad == text.size()) first_pad = i;
  }
  if (text.size() % 4 == 1) return fail("Invalid input length: " + std::to_string(text.size()));

  // Everything from the first "=" on must be "=", and exactly as many as the last group lacks.
  const std::size_t data = first_pad;
  for (std::size_t i = data; i < text.size(); ++i)
    if (value_at(text, i) != pad) return fail("Invalid padding");
  const std::size_t tail = data % 4;
  const std::size_t needed = tail == 0 ? 0 : 4 - tail;
  if (tail == 1 || text.size() - data != needed) return fail("Invalid padding");

  // The bits of the last character beyond the final byte must be zero.
  if (tail != 0) {
    const std::uint8_t last = value_at(text, data - 1);
    const std::uint8_t stray = tail == 2 ? 0x0F : 0x03;
    if ((last & stray) != 0) {
      return fail("Invalid last symbol " +
                  std::to_string(static_cast<unsigned char>(text[data - 1])) + ", offset " +
                  std::to_string(data - 1) + ".");
    }
  }
  return data;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  std::string out;
  // The common case in one pass: every group but the last decoded at once, while noting whether
  // any character was outside the alphabet. Only the last group, or a text with a fault, gets
  // the character-by-character checks.
  std::size_t body = 0;
  if (text.size() % 4 == 0 && !text.empty()) {
    body = text.size() - 4;
    out.resize(body / 4 * 3 + 3);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < body; i += 4) {
      const std::uint32_t n = at_18[in[i]] | at_12[in[i + 1]] | at_6[in[i + 2]] | at_0[in[i + 3]];
      seen |= n;
      o[0] = static_cast<unsigned char>(n >> 16);
      o[1] = static_cast<unsigned char>(n >> 8);
      o[2] = static_cast<unsigned char>(n);
      o += 3;
    }
    if (seen & outside) body = 0;
  }
  const auto checked = check(text, body);
  if (!checked) return checked.failure();
  const std::size_t data = *checked;
  const std::size_t tail = data % 4;

  out.resize(data / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  char* o = out.data() + body / 4 * 3;
  std::size_t i = body;
  for (; i + 4 <= data; i += 4) {
    const std::uint32_t n = std::uint32_t{value_at(text, i)} << 18 |
                            std::uint32_t{value_at(text, i + 1)} << 12 |
                            std::uint32_t{value_at(text, i + 2)} << 6 | value_at(text, i + 3);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8);
    *o++ = static_cast<char>(n);
  }
  if (tail >= 2) {
    std::uint32_t n = std::uint32_t{value_at(text, i)} << 18 | std::uint32_t{value_at(text, i + 1)}
                                                                   << 12;
    if (tail == 3) n |= std::uint32_t{value_at(text, i + 2)} << 6;
    *o++ = static_cast<char>(n >> 16);
    if (tail == 3) *o++ = static_cast<char>(n >> 8);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t i) {
    return std::uint32_t{static_cast<unsigned char>(bytes[i])};
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 0x3F];
    out += alphabet[(n >> 6) & 0x3F];
    out += alphabet[n & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t n = byte(i) << 16;
    if (left == 2) n |= byte(i + 1) << 8;
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 0x3F];
    out += left == 2 ? alphabet[(n >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kl
