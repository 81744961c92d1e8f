// The URL parser against the web-platform-tests conformance data in tests/unit/core/data/url/,
// and against every .json file in $URL_TESTDATA_DIR when that is set. Each data file is one test;
// every failing case is reported with its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/idna.h"
#include "core/url.h"

namespace {

using nlohmann::json;

// JSON strings are UTF-16 and the data holds lone surrogates on purpose; the URL API receives
// them as U+FFFD (the conversion to a scalar value string). nlohmann-json refuses them, so they
// become \uFFFD escapes before parsing.
std::string replace_lone_surrogates(const std::string& text) {
  const auto escape_at = [&](std::size_t i) -> std::optional<unsigned> {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned value = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = text[k];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        value |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        value |= c - 'A' + 10;
      } else {
        return std::nullopt;
      }
    }
    return value;
  };
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c != '\\') {
      out += c;
      ++i;
    } else if (const auto unit = escape_at(i)) {
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto next = escape_at(i + 6);
        if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
          out.append(text, i, 12);
          i += 12;
        } else {
          out += "\\uFFFD";
          i += 6;
        }
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        out += "\\uFFFD";
        i += 6;
      } else {
        out.append(text, i, 6);
        i += 6;
      }
    } else {
      out.append(text, i, 2);
      i += 2;
    }
  }
  return out;
}

json load_json(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot open " << path;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return json::parse(replace_lone_surrogates(text));
}

std::filesystem::path data_dir() {
  return std::filesystem::path(KL_SOURCE_DIR) / "tests" / "unit" / "core" / "data" / "url";
}

// ---- Cases that differ only because the IDNA step's Unicode data is older than the data's ----
//
// Debian 12's ICU 72 carries Unicode 15.0. The IDNA mapping table changed with Unicode 15.1 for
// the one non-ASCII code point of each input below. While the data is older, such a case must
// show exactly that: the IDNA step gives the code point alone its older status; the input parses
// like the input with the older mapping written in; and the input with the newer mapping written
// in gives the expected host. With newer data the case is checked like every other.
struct OlderUnicodeCase {
  const char* input;
  const char* code_point;                    // UTF-8, the code point whose status changed
  std::optional<std::string> older_mapping;  // absent: disallowed in the older table
  const char* newer_mapping;                 // "" for a code point the newer table ignores
};

const std::vector<OlderUnicodeCase>& older_unicode_cases() {
  static const std::vector<OlderUnicodeCase> cases = {
      {"look\u180Eout.net", "\u180E", std::nullopt, ""},
      {"look\u206Bout.net", "\u206B", std::nullopt, ""},
      {"\u04C0.com", "\u04C0", std::nullopt, "\u04CF"},
      {"\U0002F868.com", "\U0002F868", std::nullopt, "\u36FC"},
      {"\u2183.com", "\u2183", std::nullopt, "\u2184"},
      {"\u1E9E.com", "\u1E9E", std::string("ss"), "\u00DF"},
      {"\u1E9E.foo.com", "\u1E9E", std::string("ss"), "\u00DF"},
  };
  return cases;
}

bool idna_unicode_older_than_15_1() {
  const auto& version = kl::idna::implementation().unicode_version;
  return version && *version < std::pair(15, 1);
}

const OlderUnicodeCase* older_unicode_case(const std::string& input) {
  if (!idna_unicode_older_than_15_1()) return nullptr;
  for (const auto& entry : older_unicode_cases()) {
    if (input == entry.input) return &entry;
  }
  return nullptr;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The IDNA step's own verdict on one code point, alone as a label.
std::string idna_status_of(const std::string& code_point) {
  const auto ascii = kl::idna::to_ascii(code_point);
  if (!ascii) return "disallowed";
  return "mapped to " + *ascii;
}

std::string check_older_unicode_case(const OlderUnicodeCase& entry, const std::string& expected) {
  std::string problems;
  const std::string want_status =
      entry.older_mapping ? "mapped to " + *entry.older_mapping : "disallowed";
  const std::string got_status = idna_status_of(entry.code_point);
  if (got_status != want_status) problems += "the IDNA step says " + got_status + "; ";

  const auto url = kl::parse_url("https://" + std::string(entry.input) + "/x");
  if (entry.older_mapping) {
    const auto older = kl::parse_url(
        "https://" + replace_all(entry.input, entry.code_point, *entry.older_mapping) + "/x");
    if (!url || !older || url->href() != older->href()) {
      problems += "does not parse like the older mapping; ";
    }
  } else if (url || url.error() != "invalid international domain name") {
    problems += "not refused as a disallowed code point; ";
  }

  const auto newer = kl::parse_url(
      "https://" + replace_all(entry.input, entry.code_point, entry.newer_mapping) + "/x");
  if (!newer || newer->hostname() != expected) {
    problems += "the newer mapping does not give " + expected + "; ";
  }
  return problems;
}

// ---- Hosts that the system's IdnToAscii gives differently ----
//
// Where Windows has no ICU of its own (before Windows 10 1903, and under Wine), the IDNA step is
// the system's IdnToAscii, which follows older rules than the URL Standard's. Each case below
// differs for the reason given and must give exactly the host written here (absent: refused as
// an invalid international domain name); a change of behaviour shows. Every case not listed is
// checked as everywhere else. Seen under Wine 8.
struct IdnApiCase {
  std::string input;
  std::optional<std::string> host;
  const char* reason;
};

const std::vector<IdnApiCase>& idn_api_cases() {
  const std::string digits50 = "01234567890123456789012345678901234567890123456789";
  const std::string label63 = "x01234567890123456789012345678901234567890123456789012345678901";
  static const char* const kDeviation =
      "a deviation character (sharp s, final sigma, zero-width joiner or non-joiner): "
      "IdnToAscii knows only transitional processing, which would turn the name into another "
      "one, so the IDNA step refuses it";
  // An "xn--" label is checked by handing what it decodes to through the same step, so the label
  // of a sharp s ("xn--zca") fares as the sharp s itself.
  static const char* const kEncodedDeviation =
      "an \"xn--\" label that decodes to a deviation character (here the sharp s): the label is "
      "checked by converting what it decodes to, which IdnToAscii refuses as above";
  static const char* const kHyphens =
      "IdnToAscii checks hyphens: a converted label with \"--\" in its third and fourth places";
  static const char* const kLength =
      "IdnToAscii checks DNS lengths: a label of more than 63 characters";
  static const char* const kBidi =
      "IdnToAscii does not apply the Bidi rule to a label mixing right-to-left and left-to-right";
  static const char* const kOlderTable =
      "IdnToAscii's mapping table predates Unicode 15.1, where this code point became valid or "
      "ignored";
  static const std::vector<IdnApiCase> cases = {
      {"https://fa\u00DF.ExAmPlE/", std::nullopt, kDeviation},
      {"-x.\u00DF", std::nullopt, kDeviation},
      {"x-.\u00DF", std::nullopt, kDeviation},
      {"xn--zca.\u00DF", std::nullopt, kDeviation},
      {"ab--c.\u00DF", std::nullopt, kDeviation},
      {"fa\u00DF.de", std::nullopt, kDeviation},
      {"\u03B2\u03CC\u03BB\u03BF\u03C2.com", std::nullopt, kDeviation},
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", std::nullopt, kDeviation},
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3.com", std::nullopt, kDeviation},
      {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", std::nullopt, kDeviation},
      {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC.com", std::nullopt, kDeviation},
      {digits50 + "." + digits50 + "." + digits50 + "." + digits50 + "." + digits50.substr(0, 49) +
           ".\u00DF",
       std::nullopt, kDeviation},
      {"x..\u00DF", std::nullopt,
       "IdnToAscii refuses an empty label (and the sharp s is a deviation character)"},
      {label63 + "x.\u00DF", std::nullopt, kLength},
      {label63 + "\u2020", std::nullopt, kLength},
      {"a\u2020--", std::nullopt, kHyphens},
      {"-x.xn--zca", std::nullopt, kEncodedDeviation},
      {"x-.xn--zca", std::nullopt, kEncodedDeviation},
      {"x..xn--zca", std::nullopt, kEncodedDeviation},
      {"xn--zca.xn--zca", std::nullopt, kEncodedDeviation},
      {"ab--c.xn--zca", std::nullopt, kEncodedDeviation},
      {label63 + "x.xn--zca", std::nullopt, kEncodedDeviation},
      {digits50 + "." + digits50 + "." + digits50 + "." + digits50 + "." + digits50.substr(0, 49) +
           ".xn--zca",
       std::nullopt, kEncodedDeviation},
      {"xn--a-yoc", "xn--a-yoc", kBidi},
      {"\u064Aa", "xn--a-yoc", kBidi},
      {"look\u05BEout.net", "xn--lookout-40i.net", kBidi},
      {"look\u180Eout.net", std::nullopt, kOlderTable},
      {"look\u206Bout.net", std::nullopt, kOlderTable},
      {"\u04C0.com", std::nullopt, kOlderTable},
      {"\U0002F868.com", std::nullopt, kOlderTable},
      {"\u2183.com", std::nullopt, kOlderTable},
      {"\u1E9E.com", "ss.com",
       "IdnToAscii's table predates Unicode 15.1 and maps capital sharp s to \"ss\"; the newer "
       "mapping, sharp s, is a deviation character it cannot process"},
      {"\u1E9E.foo.com", "ss.foo.com",
       "IdnToAscii's table predates Unicode 15.1 and maps capital sharp s to \"ss\"; the newer "
       "mapping, sharp s, is a deviation character it cannot process"},
  };
  return cases;
}

const IdnApiCase* idn_api_case(const std::string& input) {
  if (kl::idna::implementation().engine != kl::idna::Engine::windows_idn_api) return nullptr;
  for (const auto& entry : idn_api_cases()) {
    if (input == entry.input) return &entry;
  }
  return nullptr;
}

std::string check_idn_api_case(const IdnApiCase& entry, const kl::Result<kl::Url>& url) {
  const std::string listed = std::string(" (listed for IdnToAscii: ") + entry.reason + ")";
  if (!entry.host) {
    if (url) return "parsed as " + url->href() + " but must be refused" + listed;
    if (url.error() != "invalid international domain name") {
      return "refused with \"" + url.error() + "\"" + listed;
    }
    return {};
  }
  if (!url) return "failed with \"" + url.error() + "\" but must give " + *entry.host + listed;
  if (url->hostname() != *entry.host) {
    return "host " + url->hostname() + " instead of " + *entry.host + listed;
  }
  return {};
}

// ---- ASCII "xn--" labels that this copy of the data takes as written ----
//
// The URL Standard's "domain to ASCII" runs UTS #46 ToASCII on every domain with a label that
// begins with "xn--" (only a domain of ASCII without one is merely lower-cased), so such a label
// whose Punycode does not decode, or decodes to what is no valid label (a lone joiner, U+FFFD, a
// right-to-left letter beside a Latin one), is refused. This copy of the data expects the hosts
// below taken as written; the web-platform-tests data has each of these cases refused ("Domain is
// ASCII, but a label is invalid IDNA"). Each must be refused as an invalid international domain
// name; every case not listed is checked as the data says.
const std::vector<std::string>& ascii_punycode_cases() {
  static const std::vector<std::string> cases = {
      "http://a.b.c.xn--pokxncvks",
      "http://10.0.0.xn--pokxncvks",
      "http://a.b.c.XN--pokxncvks",
      "http://a.b.c.Xn--pokxncvks",
      "http://10.0.0.XN--pokxncvks",
      "http://10.0.0.xN--pokxncvks",
      "file://xn--/p",
      "https://xn--/",
      "xn--a",
      "xn--a.xn--zca",
      "xn--ls8h=",
      "xn--1ug.example",
      "xn--a-yoc",
      "xn--zn7c.com",
      "xn--0.com",
  };
  return cases;
}

// Empty when `input` is not listed above, or is refused as it must be.
std::optional<std::string> check_ascii_punycode_case(const std::string& input,
                                                     const kl::Result<kl::Url>& url) {
  const auto& cases = ascii_punycode_cases();
  if (std::find(cases.begin(), cases.end(), input) == cases.end()) return std::nullopt;
  if (url) return "parsed as " + url->href() + " but its \"xn--\" label must be refused";
  if (url.error() != "invalid international domain name")
    return "refused with \"" + url.error() + "\"";
  return std::string();
}

// ---- URL cases ----

std::optional<std::string> string_member(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Tally {
  int cases = 0;
  int failed = 0;
};

// Checks one URL case; returns a description of every difference, empty when it passes.
std::string check_url_case(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  const auto base_text = string_member(test, "base");

  std::optional<kl::Url> base;
  if (base_text) {
    auto parsed = kl::parse_url(*base_text);
    if (!parsed) return "the base " + *base_text + " does not parse: " + parsed.error();
    base = std::move(parsed.value());
  }
  auto url = kl::parse_url(input, base ? &*base : nullptr);
  if (const auto* listed = idn_api_case(input)) return check_idn_api_case(*listed, url);
  if (auto problems = check_ascii_punycode_case(input, url)) return *problems;

  if (test.value("failure", false)) {
    if (url) return "parsed as " + url->href() + " but must fail";
    return {};
  }
  if (!url) return "failed with \"" + url.error() + "\"";

  const std::pair<const char*, std::string> parts[] = {
      {"href", url->href()},         {"origin", url->origin()},   {"protocol", url->protocol()},
      {"username", url->username},   {"password", url->password}, {"host", url->host_and_port()},
      {"hostname", url->hostname()}, {"port", url->port_text()},  {"pathname", url->pathname()},
      {"search", url->search()},     {"hash", url->hash()},
  };
  std::string differences;
  for (const auto& [name, actual] : parts) {
    const auto expected = string_member(test, name);
    if (expected && *expected != actual) {
      differences += std::string(name) + ": got " + json(actual).dump() + ", want " +
                     json(*expected).dump() + "; ";
    }
  }
  // The serialisation is a fixed point: parsing the href again gives the same href.
  if (differences.empty()) {
    auto again = kl::parse_url(url->href());
    if (!again || again->href() != url->href()) differences += "href does not parse to itself; ";
  }
  return differences;
}

// A case marked relativeTo fails without a base but parses against a hierarchical base (and,
// for "any-base", against an opaque-path one too).
std::string check_relative_to(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  const std::string kind = test.at("relativeTo").get<std::string>();
  std::string problems;
  bool hierarchical_ok = false;
  for (const char* base_text : {"http://example.org/dir/file", "https://example.org/dir/file"}) {
    auto base = kl::parse_url(base_text);
    if (!base) return std::string("base does not parse: ") + base_text;
    hierarchical_ok = hierarchical_ok || kl::parse_url(input, &base.value()).ok();
  }
  if (!hierarchical_ok) problems += "fails against every hierarchical base; ";
  if (kind == "any-base") {
    auto base = kl::parse_url("sc:opaque?q");
    if (!base) return "opaque base does not parse";
    if (!kl::parse_url(input, &base.value())) problems += "fails against an opaque-path base; ";
  } else if (kind != "non-opaque-path-base") {
    problems += "unknown relativeTo " + kind + "; ";
  }
  return problems;
}

// ---- Host cases ----

std::string check_host_case(const json& test) {
  const std::string input = test.at("input").get<std::string>();
  const auto expected = string_member(test, "output");
  auto url = kl::parse_url("https://" + input + "/x");

  if (const auto* listed = idn_api_case(input)) return check_idn_api_case(*listed, url);
  if (auto problems = check_ascii_punycode_case(input, url)) return *problems;
  if (const auto* older = older_unicode_case(input)) {
    if (!expected) return "listed as older Unicode but the data refuses it";
    return check_older_unicode_case(*older, *expected);
  }

  if (!expected) {
    if (url) return "parsed as " + url->href() + " but must fail";
    return {};
  }
  if (!url) return "failed with \"" + url.error() + "\"";
  std::string differences;
  if (url->hostname() != *expected || url->host_and_port() != *expected) {
    differences +=
        "host: got " + json(url->hostname()).dump() + ", want " + json(*expected).dump() + "; ";
  }
  if (url->pathname() != "/x") differences += "pathname: got " + url->pathname() + "; ";
  if (url->href() != "https://" + *expected + "/x") differences += "href: " + url->href() + "; ";
  return differences;
}

// Runs every object of a data file; host cases are the objects with an "output" member.
Tally run_file(const json& data, bool with_base_only, bool without_base_only) {
  Tally tally;
  EXPECT_TRUE(data.is_array());
  for (const auto& test : data) {
    if (test.is_string()) continue;
    if (!test.is_object() || !test.contains("input")) {
      ADD_FAILURE() << "not a test case: " << test.dump();
      continue;
    }
    const std::string input = test.at("input").get<std::string>();
    std::string problems;
    if (test.contains("output")) {
      problems = check_host_case(test);
    } else {
      const bool has_base = string_member(test, "base").has_value();
      if ((with_base_only && !has_base) || (without_base_only && has_base)) continue;
      problems = check_url_case(test);
      if (test.contains("relativeTo")) problems += check_relative_to(test);
    }
    ++tally.cases;
    if (!problems.empty()) {
      ++tally.failed;
      ADD_FAILURE() << "input " << json(input).dump()
                    << (test.contains("base") && test["base"].is_string()
                            ? " base " + test["base"].dump()
                            : std::string())
                    << ": " << problems;
    }
  }
  return tally;
}

TEST(UrlConformance, UrlTestDataWithoutBase) {
  const Tally tally = run_file(load_json(data_dir() / "urltestdata.json"), false, true);
  EXPECT_GT(tally.cases, 500);
  EXPECT_EQ(tally.failed, 0) << "of " << tally.cases;
}

TEST(UrlConformance, UrlTestDataWithBase) {
  const Tally tally = run_file(load_json(data_dir() / "urltestdata.json"), true, false);
  EXPECT_GT(tally.cases, 300);
  EXPECT_EQ(tally.failed, 0) << "of " << tally.cases;
}

TEST(UrlConformance, ToAscii) {
  std::cout << "the IDNA step: " << kl::idna::implementation().description << "\n";
  const json data = load_json(data_dir() / "toascii.json");
  const Tally tally = run_file(data, false, false);
  EXPECT_GT(tally.cases, 80);
  EXPECT_EQ(tally.failed, 0) << "of " << tally.cases;

  // Every entry of the older-Unicode list is a case of the data that expects a host.
  for (const auto& entry : older_unicode_cases()) {
    const bool listed = std::any_of(data.begin(), data.end(), [&](const json& test) {
      return test.is_object() && test.value("input", "") == entry.input &&
             test["output"].is_string();
    });
    EXPECT_TRUE(listed) << entry.input << " is not a host case of toascii.json";
  }
}

TEST(UrlConformance, IdnApiListNamesCasesOfTheData) {
  // Every input listed for IdnToAscii is an input of the data, so the list cannot hide a case
  // that is not there (checked on every system, not only where IdnToAscii answers).
  std::vector<std::string> inputs;
  for (const char* file : {"urltestdata.json", "toascii.json"}) {
    for (const auto& test : load_json(data_dir() / file)) {
      if (test.is_object() && test.contains("input")) inputs.push_back(test["input"]);
    }
  }
  for (const auto& entry : idn_api_cases()) {
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), entry.input), inputs.end())
        << entry.input << " is not an input of the data";
  }
}

TEST(UrlConformance, AsciiPunycodeListNamesCasesOfTheData) {
  std::vector<std::string> inputs;
  for (const char* file : {"urltestdata.json", "toascii.json"}) {
    for (const auto& test : load_json(data_dir() / file)) {
      if (test.is_object() && test.contains("input")) inputs.push_back(test["input"]);
    }
  }
  for (const auto& input : ascii_punycode_cases()) {
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), input), inputs.end())
        << input << " is not an input of the data";
  }
}

TEST(UrlConformance, LoneSurrogatesBecomeReplacementCharacters) {
  // The loader's own conversion, checked because the data depends on it.
  const json parsed = json::parse(replace_lone_surrogates(
      R"(["\uD800x", "\uDC00", "\uD83D\uDCA9", "\\uD800", "\uD800\uD800\uDC00"])"));
  EXPECT_EQ(parsed[0], "\xEF\xBF\xBDx");
  EXPECT_EQ(parsed[1], "\xEF\xBF\xBD");
  EXPECT_EQ(parsed[2], "\xF0\x9F\x92\xA9");
  EXPECT_EQ(parsed[3], "\\uD800");
  EXPECT_EQ(parsed[4], "\xEF\xBF\xBD\xF0\x90\x80\x80");
}

TEST(UrlConformance, ExtraDataDirectory) {
  const char* dir = std::getenv("URL_TESTDATA_DIR");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "URL_TESTDATA_DIR is not set";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no .json file in " << dir;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const Tally tally = run_file(load_json(file), false, false);
    EXPECT_EQ(tally.failed, 0) << "of " << tally.cases << " in " << file;
  }
}

}  // namespace
