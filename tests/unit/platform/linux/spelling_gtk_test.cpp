// The spell-checking dictionaries chosen for the pages' languages among those installed.
#include <gtest/gtest.h>

#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

TEST(SpellingDictionaries, EachLanguageGetsItsRegionsDictionaryElseOneOfItsLanguage) {
  const std::vector<std::string> installed{"de_AT", "de_CH", "de_DE", "en_GB",
                                           "en_US", "pt_BR", "sr",    "sr_Latn_RS"};
  const struct {
    std::vector<std::string> languages;
    std::vector<std::string> chosen;
  } cases[] = {
      {{"en-US"}, {"en_US"}},
      {{"de-DE", "en-US"}, {"de_DE", "en_US"}},
      {{"de"}, {"de_AT"}},                             // the first of the language
      {{"de-LI"}, {"de_AT"}},                          // no dictionary of that region
      {{"EN-gb"}, {"en_GB"}},                          // tags in any case
      {{"en-US", "en", "en-GB"}, {"en_US", "en_GB"}},  // each dictionary once
      {{"sr-Latn-RS"}, {"sr"}},                        // the script is not a region
      {{"fr-FR", "pt-PT"}, {"pt_BR"}},                 // none for French
      {{"fr-FR"}, {}},
      {{}, {}},
      {{"e"}, {}},  // no language is a prefix of another's name
  };
  for (const auto& c : cases) {
    std::string named;
    for (const auto& tag : c.languages) named += tag + " ";
    EXPECT_EQ(spelling_dictionaries(c.languages, installed), c.chosen) << named;
  }
}

}  // namespace
}  // namespace kl::gtk
