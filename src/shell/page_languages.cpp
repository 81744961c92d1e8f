/*
 * Derives the page's preferred language tags. The system's tags are used first when any is
 * well-shaped. Otherwise the POSIX locale variables are converted: first the LANGUAGE list, then
 * the first set one of LC_ALL, LC_MESSAGES and LANG. The list is capped at kMostPageLanguages,
 * duplicates are removed, and the fallback is en-US.
 */
#include "shell/page_languages.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kl {
namespace {

constexpr const char* kFallbackLanguage = "en-US";

bool all_of_kind(std::string_view text, bool (*kind)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), kind);
}
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The script subtag a locale's modifier stands for; other modifiers ("euro", "valencia") name no
// script and are left out of the tag.
std::optional<std::string_view> script_of_modifier(std::string_view modifier) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> scripts{{
      {"latin", "Latn"},
      {"cyrillic", "Cyrl"},
      {"devanagari", "Deva"},
      {"arabic", "Arab"},
  }};
  const std::string name = lower(modifier);
  for (const auto& [known, script] : scripts)
    if (name == known) return script;
  return std::nullopt;
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result always has a front.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

// Example: "sr_RS.UTF-8@latin" loses its charset, gives language "sr", territory "RS" and script
// Latn, and becomes "sr-Latn-RS". "de_DE@euro" becomes "de-DE", since euro names no script.
std::optional<std::string> language_tag_of_locale(std::string_view locale) {
  std::string_view modifier;
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (const auto dot = locale.find('.'); dot != std::string_view::npos)
    locale = locale.substr(0, dot);
  std::string_view language = locale;
  std::optional<std::string_view> territory;
  if (const auto at = locale.find_first_of("_-"); at != std::string_view::npos) {
    language = locale.substr(0, at);
    territory = locale.substr(at + 1);
  }
  // Two or three letters: "C" and "POSIX" are no language.
  if (language.size() < 2 || language.size() > 3 || !all_of_kind(language, ascii_letter))
    return std::nullopt;
  std::string tag = lower(language);
  if (auto script = script_of_modifier(modifier)) {
    tag += '-';
    tag += *script;
  }
  if (territory) {
    // A region is two letters or three digits, so "es_419" gives "es-419". "en_" (an empty
    // territory) and "en_USA" give no tag at all.
    const bool region = (territory->size() == 2 && all_of_kind(*territory, ascii_letter)) ||
                        (territory->size() == 3 && all_of_kind(*territory, ascii_digit));
    if (!region) return std::nullopt;
    tag += '-';
    tag += upper(*territory);
  }
  return tag;
}

std::vector<std::string> page_languages(
    const std::function<std::optional<std::string>(const std::string& name)>& variable) {
  std::vector<std::string> tags;
  const auto add = [&tags](std::string_view locale) {
    auto tag = language_tag_of_locale(locale);
    if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end())
      tags.push_back(std::move(*tag));
  };
  if (auto list = variable("LANGUAGE"); list && !list->empty())
    for (const auto entry : split(*list, ':')) {
      // The cap counts only the tags kept, so unreadable or repeated entries do not use up places.
      if (tags.size() == kMostPageLanguages) break;
      add(entry);
    }
  if (tags.empty()) {
    // Only the first of these that is set and non-empty is tried. With LC_ALL=C and LANG=de_DE,
    // "C" gives no tag, the loop stops, and the result is en-US.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      auto value = variable(name);
      if (!value || value->empty()) continue;
      add(*value);
      break;
    }
  }
  if (tags.empty()) tags.emplace_back(kFallbackLanguage);
  return tags;
}

// Checks the shape only: "zh-Hant-TW" passes. "x-private" fails because its first part has one
// letter, and "en--US" fails because of its empty part.
bool language_tag_shape(std::string_view tag) {
  const auto parts = split(tag, '-');
  if (parts.front().size() < 2 || parts.front().size() > 3 ||
      !all_of_kind(parts.front(), ascii_letter))
    return false;
  return std::all_of(parts.begin() + 1, parts.end(), [](std::string_view part) {
    return part.size() <= 8 &&
           all_of_kind(part, [](char c) { return ascii_letter(c) || ascii_digit(c); });
  });
}

std::vector<std::string> page_languages(
    const std::vector<std::string>& system_tags,
    const std::function<std::optional<std::string>(const std::string& name)>& variable) {
  std::vector<std::string> tags;
  // System tags are kept as given, not case-normalized, and only when well-shaped. When none is
  // kept, the environment decides.
  for (const auto& tag : system_tags) {
    if (tags.size() == kMostPageLanguages) break;
    if (language_tag_shape(tag) && std::find(tags.begin(), tags.end(), tag) == tags.end())
      tags.push_back(tag);
  }
  if (tags.empty()) return page_languages(variable);
  return tags;
}

}  // namespace kl
