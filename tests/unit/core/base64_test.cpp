/*
 * Tests base64_decode and base64_encode through table-driven cases. The decode table pairs each
 * input with its bytes or its exact error text. The encode table checks padded output. A round
 * trip checks every length from 0 to 256 bytes. The tables also fix the order of the decoder's
 * checks: the alphabet is checked first, then the length, then the padding.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kl {
namespace {

using namespace std::string_literals;

// One decode expectation; `fails` picks which branch of the loop checks it.
struct DecodeCase {
  std::string input;
  std::string expected;  // the bytes, or the failure text when `fails`
  // Defaults to false, so success rows give only input and bytes.
  bool fails = false;
};

TEST(Base64, DecodesAndRefusesExactly) {
  // Rows with an embedded NUL use the `s` literal so the string keeps its full length. Error
  // offsets are zero-based byte positions, and the symbol is the unsigned byte value, so "\xc3"
  // reports 195. In "Zh==", 'h' is index 33 (100001); only its top 2 bits fit the single output
  // byte, so the nonzero low bits 0001 are refused.
  const DecodeCase cases[] = {
      // RFC 4648 section 10 vectors.
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAECAwQF", "\x00\x01\x02\x03\x04\x05"s},
      // Outside the alphabet, wherever it stands, even where length or padding is also wrong.
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4.", true},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8.", true},
      {" Zm9v", "Invalid symbol 32, offset 0.", true},
      {"Zm9v-_", "Invalid symbol 45, offset 4.", true},
      {"Zm9v_w==", "Invalid symbol 95, offset 4.", true},  // the URL-safe alphabet's "/"
      {"Zg=\xc3\xa9", "Invalid symbol 195, offset 3.", true},
      {"Zm9vY\x00"s, "Invalid symbol 0, offset 5.", true},
      {"Zg==\r\n", "Invalid symbol 13, offset 4.", true},
      // The same faults after whole groups of good characters.
      {"Zm9v\nYmF", "Invalid symbol 10, offset 4.", true},
      {"Zm9vYm-y", "Invalid symbol 45, offset 6.", true},
      {"Zm9vYmFy\xff===", "Invalid symbol 255, offset 8.", true},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5.", true},
      {"Zm9v=m9v", "Invalid padding", true},
      {"Z-9vZm9vYmFy", "Invalid symbol 45, offset 1.", true},
      {"Zg==Zm9vYmFy", "Invalid padding", true},
      {"Zm9vYmFyZm9vYmE=", "foobarfooba"},
      // No base64 text is 1 more than a multiple of 4 long.
      {"Z", "Invalid input length: 1", true},
      {"Zm9vY", "Invalid input length: 5", true},
      {"=", "Invalid input length: 1", true},
      {"Zm9v=", "Invalid input length: 5", true},
      // Missing, misplaced or superfluous padding.
      {"Zg", "Invalid padding", true},
      {"Zm8", "Invalid padding", true},
      {"Zg=", "Invalid padding", true},
      {"Zg===", "Invalid input length: 5", true},
      {"Zm8==", "Invalid input length: 5", true},
      {"Zm9v====", "Invalid padding", true},
      {"Zm9vY===", "Invalid padding", true},
      {"====", "Invalid padding", true},
      {"==", "Invalid padding", true},
      {"Zg==Zg==", "Invalid padding", true},
      {"Z=g=", "Invalid padding", true},
      {"Zm=v", "Invalid padding", true},
      // Stray bits: the last character before the padding must end in zero bits.
      {"Zh==", "Invalid last symbol 104, offset 1.", true},
      {"Zm9=", "Invalid last symbol 57, offset 2.", true},
  };
  for (const auto& c : cases) {
    // Names the failing input, since every case shares one test body.
    SCOPED_TRACE("input: " + c.input);
    const auto result = base64_decode(c.input);
    if (c.fails) {
      // ASSERT stops the test here, so result.error() and *result are read only in the matching
      // state.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.expected);
    } else {
      // Prints the decoder's error text when a good input is refused.
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"\xfb\xff\xbf", "+/+/"},
      {"\x00"s, "AA=="}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text);
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  // Byte values above 127 wrap to negative chars, but each keeps its bit pattern.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    // Taking suffixes covers every length 0..256 and every padding remainder; length 256 holds all
    // byte values.
    const std::string part = bytes.substr(bytes.size() - length);
    const auto decoded = base64_decode(base64_encode(part));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(*decoded, part) << "length " << length;
  }
}

}  // namespace
}  // namespace kl
