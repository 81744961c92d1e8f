// Spell-checking in the pages' languages, with the system's Hunspell dictionaries (Debian's
// hunspell-* packages): each language as a dictionary of the system names it, its own region's
// first ("de-DE": de_DE), else the first of its language ("de": de_AT, de_CH, de_DE ...).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/text.h"
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

constexpr const char* kDictionaryFolder = "/usr/share/hunspell";

// The dictionaries in the folder, by name ("de_DE"), in order.
std::vector<std::string> installed_dictionaries(const char* folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto& path = entry->path();
    if (path.extension() == ".dic") names.push_back(path.stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> spelling_dictionaries(const std::vector<std::string>& languages,
                                               const std::vector<std::string>& installed) {
  std::vector<std::string> chosen;
  const auto add = [&chosen](const std::string& name) {
    if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) chosen.push_back(name);
  };
  for (const auto& tag : languages) {
    // "de-DE" and "sr-Latn-RS": the language, and a region of two letters if there is one.
    const auto dash = tag.find('-');
    const std::string language = ascii_lower(tag.substr(0, dash));
    std::string region;
    for (std::size_t at = dash; at != std::string::npos;) {
      const auto next = tag.find('-', at + 1);
      const std::string part = tag.substr(at + 1, next == std::string::npos ? next : next - at - 1);
      if (part.size() == 2) region = part;
      at = next;
    }
    for (auto& c : region) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string exact = region.empty() ? language : language + "_" + region;
    if (std::find(installed.begin(), installed.end(), exact) != installed.end()) {
      add(exact);
      continue;
    }
    const auto same_language = std::find_if(installed.begin(), installed.end(), [&](const auto& n) {
      return n == language || n.rfind(language + "_", 0) == 0;
    });
    if (same_language != installed.end()) add(*same_language);
  }
  return chosen;
}

void start_spell_checking(WebKitWebContext* context, const std::vector<std::string>& languages) {
  const auto dictionaries =
      spelling_dictionaries(languages, installed_dictionaries(kDictionaryFolder));
  if (dictionaries.empty()) {
    std::string named;
    for (const auto& tag : languages) named += (named.empty() ? "" : ", ") + tag;
    log_line("spell-checking is off: " + std::string(kDictionaryFolder) +
             " has no dictionary for " +
             (named.empty() ? std::string("the pages' languages") : named));
    return;
  }
  std::vector<const char*> names;
  for (const auto& name : dictionaries) names.push_back(name.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

}  // namespace kl::gtk
