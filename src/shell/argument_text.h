#pragma once
// The argument text of one call, read in place. One pass checks the whole text (JSON syntax, and
// that every string is valid text: UTF-8 without lone surrogates) and notes where the value of
// each key of the top-level object lies in the text. Nothing is copied: a command's large text
// is decoded once, in the call's own bytes, when the command reads it.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl {

// JSON.stringify writes at most six characters for one byte of a string ("\u0001"), so an
// argument text longer than six times the texts a command accepts (plus an allowance for its
// other values) is one no command accepts.
inline constexpr std::size_t kEscapeFactor = 6;
// What a command's values other than its one large text may take up: names, titles, flags.
inline constexpr std::size_t kSmallValues = 1024 * 1024;
// The longest argument text of a command whose longest text value is `largest_text` bytes.
[[nodiscard]] constexpr std::size_t argument_text_bound(std::size_t largest_text) {
  return kEscapeFactor * (largest_text + kSmallValues);
}

// What a value in the text is, judged from its first character.
enum class ValueKind { null, boolean, text, number, sequence, map };

class ArgumentText {
 public:
  // Checks `text` and finds the values of its top-level object (a text that is valid JSON but
  // not an object has no keys). `text` must outlive the result. Failures name `command`:
  // "the arguments of command {command} are not JSON" or "... are not valid text".
  [[nodiscard]] static Result<ArgumentText> read(std::string_view text, const std::string& command);

  // The raw text of the value of `key` (the last one when a key is repeated), or an empty view
  // when the key is absent.
  [[nodiscard]] std::string_view value(const std::string& key) const;
  [[nodiscard]] static ValueKind kind(std::string_view value);
  // The text a string value stands for (a checked string from this reader).
  [[nodiscard]] static std::string decode(std::string_view value);
  // The text of the string `value` of this reader, decoded in `text` itself, the text this reader
  // read, which is handed over and left empty: for a value that takes up most of the text, so
  // that it is never held twice. The values of the other keys stay readable; this value's key is
  // absent afterwards.
  [[nodiscard]] std::string take_text(std::string& text, std::string_view value);

 private:
  std::map<std::string, std::string_view, std::less<>> values_;
  // Where the other values went when a text was taken; each block keeps its place when moved.
  std::vector<std::vector<char>> apart_;
};

}  // namespace kl
