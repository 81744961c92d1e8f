#pragma once
// The languages a page sees (navigator.language, navigator.languages, Accept-Language and the
// default locale of Intl), taken from the user's locale settings as the C library reads them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// The BCP 47 tag of one POSIX locale name, `language[_TERRITORY][.codeset][@modifier]`
// ("de_DE.UTF-8" → "de-DE", "sr_RS@latin" → "sr-Latn-RS"); none for "C", "POSIX" and names that
// do not read as a language.
[[nodiscard]] std::optional<std::string> language_tag_of_locale(std::string_view locale);

// The most languages a page is given: the engine sends them all in every request's
// Accept-Language, and servers refuse headers of a few kilobytes.
inline constexpr std::size_t kMostPageLanguages = 8;

// The tags for a page, most preferred first, never empty and at most kMostPageLanguages (the
// first distinct ones): the first of LANGUAGE (a list separated by colons), LC_ALL, LC_MESSAGES
// and LANG that is set and not empty decides, as in the C library (LANGUAGE only when it names a
// usable language); a locale that names none, such as "C.UTF-8", gives "en-US".
[[nodiscard]] std::vector<std::string> page_languages(
    const std::function<std::optional<std::string>(const std::string& name)>& variable);

// Where the system keeps the user's languages as a list of tags (Windows' preferred UI languages:
// `system_tags`, most preferred first), those that read as language tags decide, in order,
// without repeats and at most kMostPageLanguages; when none does, the variables as above.
[[nodiscard]] std::vector<std::string> page_languages(
    const std::vector<std::string>& system_tags,
    const std::function<std::optional<std::string>(const std::string& name)>& variable);

// A BCP 47 tag's shape: a language of two or three letters, then subtags of one to eight letters
// or digits, separated by hyphens ("en-US", "zh-Hans-CN", "sr-Latn-RS").
[[nodiscard]] bool language_tag_shape(std::string_view tag);

}  // namespace kl
