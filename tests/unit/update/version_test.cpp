/*
 * Exercises the version helpers: parse_version turns text into a Version with an optional single
 * leading v, compare_versions gives a strong ordering, and is_newer decides whether a published
 * version should be offered over the running one. Parsing is checked on valid inputs, refused
 * inputs and the wording of failure texts. The ordering tests rank semantic-version precedence
 * first and build metadata after it.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include <compare>
#include <string>

namespace {

using kl::update::compare_versions;
using kl::update::is_newer;
using kl::update::parse_version;
using kl::update::Version;

// Parses a version the test expects to be valid. A failure is recorded without stopping the test,
// and a default Version is returned so the caller can go on.
Version version(const char* text) {
  auto parsed = parse_version(text);
  // error() is read only when parsing failed, so the conditional keeps it from being called on a
  // success.
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : Version{};
}

TEST(Version, ParsesAndNormalises) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"0.1.20", "0.1.20"},
      {"v0.1.21", "0.1.21"},
      {"1.0.0-alpha", "1.0.0-alpha"},
      {"1.0.0-alpha.1", "1.0.0-alpha.1"},
      {"1.0.0-0.3.7", "1.0.0-0.3.7"},
      {"1.0.0-x.7.z.92", "1.0.0-x.7.z.92"},
      {"1.0.0-x-y-z.--", "1.0.0-x-y-z.--"},
      {"1.0.0+20130313144700", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta+exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", "1.0.0+21AF26D3----117B344092BD"},
      {"1.0.0+001", "1.0.0+001"},  // leading zeros are allowed in build metadata
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_version(c.input);
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error();
    // The normalised text drops only the leading v and keeps everything else, including build
    // metadata, exactly as written.
    EXPECT_EQ(parsed->text(), c.text) << c.input;
  }
  // Pre-release and build parts are split at dots into separate identifiers, and the v is not part
  // of the major number.
  const Version parts = version("v2.13.4-rc.1+b.7");
  EXPECT_EQ(parts.major, 2u);
  EXPECT_EQ(parts.minor, 13u);
  EXPECT_EQ(parts.patch, 4u);
  EXPECT_EQ(parts.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(parts.build, (std::vector<std::string>{"b", "7"}));
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  const char* cases[] = {
      "",
      "v",
      "1",
      "1.2",
      "1.2.",
      "1.2.3.4",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1.2.3-01",
      "1.2.3-",
      "1.2.3-a..b",
      "1.2.3+",
      "1.2.3+a..b",
      "1.2.3+a+b",
      "1.2.3-a_b",
      " 1.2.3",
      "1.2.3 ",
      "V1.2.3",    // only the letter v is removed
      "vv0.1.21",  // and only one of it
      "vvv1.2.3",
      "1.2.3v",
      "-1.2.3",
      "+1.2.3",
      "1.2.x",
      "18446744073709551616.0.0",  // one above the largest 64-bit number
      "1.2.3-\xC3\xA9",
  };
  for (const char* input : cases) {
    EXPECT_FALSE(parse_version(input).ok()) << "'" << input << "'";
  }
  // The explicit length keeps the trailing NUL inside the input. A plain C string would end before
  // it and parse as a valid version.
  EXPECT_FALSE(parse_version(std::string_view("1.2.3\0", 6)).ok());
  EXPECT_FALSE(parse_version(std::string_view("1.2.3+a\0", 8)).ok());
}

TEST(Version, FailureTextsSayWhatIsWrong) {
  // Failure texts name the component being parsed and, where there is one, the offending
  // character.
  EXPECT_EQ(parse_version("1.2").error(),
            "unexpected end of input while parsing patch version number");
  EXPECT_EQ(parse_version("01.2.3").error(), "invalid leading zero in major version number");
  EXPECT_EQ(parse_version("1.2.3 ").error(), "unexpected character ' ' after patch version number");
  EXPECT_EQ(parse_version("vv0.1.21").error(),
            "unexpected character 'v' while parsing major version number");
}

TEST(Version, OrdersBySemanticVersionPrecedenceThenBuildMetadata) {
  // Each entry ranks strictly above the one before it.
  const char* ascending[] = {
      "0.1.19",         "0.1.20-alpha",
      "0.1.20-alpha.1", "0.1.20-alpha.beta",
      "0.1.20-beta",    "0.1.20-beta.2",
      "0.1.20-beta.11", "0.1.20-rc.1",
      "0.1.20",         "0.1.20+1",
      "0.1.20+2",       "0.1.20+10",
      "0.1.20+10.1",    "0.1.20+a",
      "0.1.21-0",       "0.1.21",
      "0.2.0",          "0.10.0",
      "1.0.0",          "2.0.0",
      "10.0.0",         "18446744073709551615.0.0",
  };
  // Every pair is compared, including each entry with itself. Because the list ascends, i <=> j is
  // the expected result. For example, i=8 ("0.1.20") against j=9 ("0.1.20+1") must be less.
  // Numeric build identifiers compare as numbers, so +2 ranks below +10, and a numeric identifier
  // ranks below an alphanumeric one, so +10.1 ranks below +a.
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const auto expected = i <=> j;
      EXPECT_EQ(compare_versions(version(ascending[i]), version(ascending[j])), expected)
          << ascending[i] << " vs " << ascending[j];
    }
  }
}

TEST(Version, EqualOnlyWhenTheTextsAreEqual) {
  EXPECT_EQ(compare_versions(version("v1.2.3+7"), version("1.2.3+7")), std::strong_ordering::equal);
  // Same value, other text: still ordered, never equal, so neither is taken for the other.
  EXPECT_NE(compare_versions(version("1.2.3+01"), version("1.2.3+1")), std::strong_ordering::equal);
  // Whichever way "01" and "1" are ranked, swapping the arguments must give the opposite result.
  EXPECT_EQ(compare_versions(version("1.2.3+01"), version("1.2.3+1")),
            compare_versions(version("1.2.3+1"), version("1.2.3+01")) == std::strong_ordering::less
                ? std::strong_ordering::greater
                : std::strong_ordering::less);
}

TEST(Version, OffersOnlyNewerVersions) {
  const Version running = version("0.1.20");
  struct Case {
    const char* published;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.20", false}, {"v0.1.20", false}, {"0.1.19", false},     {"0.1.20-rc.1", false},
      {"0.0.99", false}, {"v0.1.21", true},  {"0.1.21-beta", true}, {"0.1.20+1", true},
      {"1.0.0", true},   {"0.2.0", true},
  };
  for (const auto& c : cases) {
    // The published version comes first. A pre-release of the running version is not newer, but
    // higher build metadata is.
    EXPECT_EQ(is_newer(version(c.published), running), c.newer) << c.published;
  }
  // Build metadata alone can make one version newer than another with the same precedence.
  EXPECT_TRUE(is_newer(version("0.1.20+2"), version("0.1.20+1")));
  EXPECT_FALSE(is_newer(version("0.1.20+1"), version("0.1.20+2")));
}

}  // namespace
