#pragma once
// Strict standard base64 (RFC 4648 alphabet, "=" padding). Exactly one text decodes to a given
// byte string, so a page cannot smuggle anything past the decoder in stray bits or whitespace.
#include <string>
#include <string_view>

#include "core/result.h"

namespace kl {

// Padding is required, nothing outside the alphabet is accepted (no whitespace, no line breaks)
// and the last character may carry no stray bits. Failure texts, in the order they are checked:
//   "Invalid symbol {byte}, offset {offset}."   a byte outside the alphabet and not "=" (the byte
//                                                as a decimal number, the offset from 0)
//   "Invalid input length: {length}"            a length that no base64 text can have
//   "Invalid padding"                           missing, misplaced or superfluous "="
//   "Invalid last symbol {byte}, offset {offset}."  stray bits in the last character
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace kl
