#include "shell/page_languages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct LocaleCase {
  const char* locale;
  const char* tag;  // nullptr: no language
};

TEST(PageLanguages, LocaleNamesGiveTheseTags) {
  const LocaleCase cases[] = {
      {"de_DE.UTF-8", "de-DE"},
      {"de_DE", "de-DE"},
      {"de", "de"},
      {"pt_BR@euro", "pt-BR"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"sr_RS.UTF-8@latin", "sr-Latn-RS"},
      {"uz_UZ@cyrillic", "uz-Cyrl-UZ"},
      {"ca_ES@valencia", "ca-ES"},
      {"fil_PH.UTF-8", "fil-PH"},
      {"es_419.UTF-8", "es-419"},
      {"EN_us", "en-US"},
      {"en-GB", "en-GB"},
      {"C", nullptr},
      {"C.UTF-8", nullptr},
      {"POSIX", nullptr},
      {"", nullptr},
      {"de_DEU", nullptr},
      {"d3_DE", nullptr},
      {"de_", nullptr},
      {"/usr/share/locale", nullptr},
      {"de_D1", nullptr},
  };
  for (const auto& c : cases) {
    const auto tag = kl::language_tag_of_locale(c.locale);
    if (c.tag)
      EXPECT_EQ(tag, std::optional<std::string>(c.tag)) << c.locale;
    else
      EXPECT_EQ(tag, std::nullopt) << c.locale << " gave " << tag.value_or("");
  }
}

struct EnvironmentCase {
  std::map<std::string, std::string> variables;
  std::vector<std::string> languages;
};

TEST(PageLanguages, TheCLibrarysOrderDecides) {
  const EnvironmentCase cases[] = {
      {{{"LANG", "C.UTF-8"}}, {"en-US"}},
      {{}, {"en-US"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANGUAGE", "fr:de"}}, {"fr", "de"}},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "de_DE.UTF-8"}}, {"fr", "de"}},
      {{{"LANGUAGE", "pt_BR:pt:pt_BR"}}, {"pt-BR", "pt"}},
      // A LANGUAGE that names nothing usable leaves the choice to the locale.
      {{{"LANGUAGE", "C"}, {"LANG", "it_IT.UTF-8"}}, {"it-IT"}},
      {{{"LANGUAGE", ""}, {"LANG", "it_IT.UTF-8"}}, {"it-IT"}},
      // The first variable set decides; one that names no language gives the default.
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, {"en-US"}},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, {"ja-JP"}},
      {{{"LC_MESSAGES", "nl_NL"}, {"LANG", "fr_FR"}}, {"nl-NL"}},
      {{{"LC_ALL", ""}, {"LANG", "sv_SE.UTF-8"}}, {"sv-SE"}},
      {{{"LANG", "POSIX"}}, {"en-US"}},
  };
  for (const auto& c : cases) {
    const auto variable = [&c](const std::string& name) -> std::optional<std::string> {
      auto found = c.variables.find(name);
      if (found == c.variables.end()) return std::nullopt;
      return found->second;
    };
    std::string described;
    for (const auto& [name, value] : c.variables) described += name + "=" + value + " ";
    EXPECT_EQ(kl::page_languages(variable), c.languages) << described;
  }
}

// A LANGUAGE of thousands of entries gives the first few distinct tags, not a header of kilobytes
// on every request.
TEST(PageLanguages, AreBoundedToAHandful) {
  std::string list = "de:de:C";
  for (int i = 0; i < 3000; ++i) {
    list += ':';
    list += static_cast<char>('a' + i % 26);
    list += static_cast<char>('a' + i / 26 % 26);
    list += "_DE";
  }
  const auto languages = kl::page_languages([&list](const std::string& name) {
    return name == "LANGUAGE" ? std::optional<std::string>(list) : std::nullopt;
  });
  EXPECT_EQ(languages, (std::vector<std::string>{"de", "aa-DE", "ba-DE", "ca-DE", "da-DE", "ea-DE",
                                                 "fa-DE", "ga-DE"}));
  EXPECT_EQ(languages.size(), kl::kMostPageLanguages);
}

}  // namespace

namespace {

// Windows keeps the user's languages as a list of tags: every usable one, in order, decides; the
// locale variables only when none reads as a tag.
TEST(PageLanguages, TheSystemsListOfTagsDecidesWhereItReads) {
  const auto variable = [](const std::string& name) -> std::optional<std::string> {
    if (name == "LANG") return "it_IT.UTF-8";
    return std::nullopt;
  };
  struct Case {
    std::vector<std::string> system;
    std::vector<std::string> languages;
  };
  const Case cases[] = {
      {{"de-DE", "en-US", "fr"}, {"de-DE", "en-US", "fr"}},
      {{"zh-Hans-CN", "sr-Latn-RS"}, {"zh-Hans-CN", "sr-Latn-RS"}},
      // Repeats and what is no tag (a command-line switch, a list, an empty name) are left out.
      {{"en-US", "en-US", "--remote-debugging-port=1", "de,fr", "", "x", "pt-BR"},
       {"en-US", "pt-BR"}},
      {{}, {"it-IT"}},
      {{"", "a b"}, {"it-IT"}},
      // A list longer than any page needs is cut after the first eight tags.
      {{"de", "en", "fr", "it", "es", "pt", "nl", "sv", "da", "fi"},
       {"de", "en", "fr", "it", "es", "pt", "nl", "sv"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kl::page_languages(c.system, variable), c.languages);
}

}  // namespace
