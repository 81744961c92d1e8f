/*
 * Tests read_manifest, which turns an updater response body into a version, optional notes and
 * pub_date, and either one top-level download entry (everywhere) or a per-platform map. Failures
 * fall into two kinds. A body that is not well-formed JSON is FailureKind::http_client with a
 * parse-error message. JSON of the wrong shape is FailureKind::manifest_shape with an exact
 * message naming the field. Duplicate keys are refused only in fields the reader uses, and nesting
 * past 64 levels is refused even inside ignored fields.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kl::update::FailureKind;
using kl::update::read_manifest;

// The unknown "extra" member, with its arrays, objects and null, is skipped whatever its shape.
TEST(Manifest, ReadsATopLevelEntry) {
  auto manifest = read_manifest(R"({
    "version": "v0.1.21",
    "notes": "- faster charts\nfixes",
    "pub_date": "2026-03-05T14:30:00+01:00",
    "url": "https://broker.example/desktop/setup.exe",
    "signature": "c2lnbmF0dXJl",
    "extra": {"anything": [1, 2, {"x": null}]}
  })");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The body says "v0.1.21", so a leading v is accepted but is not part of the version text.
  EXPECT_EQ(manifest->version.text(), "0.1.21");
  EXPECT_EQ(manifest->notes, "- faster charts\nfixes");
  ASSERT_TRUE(manifest->pub_date);
  // The +01:00 offset is kept as 60 minutes rather than moved to UTC.
  EXPECT_EQ(manifest->pub_date->offset_minutes, 60);
  // With no platforms key, the top-level url and signature fill everywhere instead.
  EXPECT_FALSE(manifest->platforms);
  ASSERT_TRUE(manifest->everywhere);
  EXPECT_EQ(manifest->everywhere->url.href(), "https://broker.example/desktop/setup.exe");
  EXPECT_EQ(manifest->everywhere->signature, "c2lnbmF0dXJl");
}

// "name" stands in for "version", and the prerelease and build parts survive in text(). Null notes
// and pub_date read as absent. With a platforms object, no top-level url or signature is needed,
// and entries may order their keys freely and carry extra keys such as size.
TEST(Manifest, ReadsPlatformsAndTheNameForm) {
  auto manifest = read_manifest(R"({
    "name": "1.2.3-rc.1+7",
    "notes": null,
    "pub_date": null,
    "platforms": {
      "windows-x86_64": {"url": "https://a.example/w.exe", "signature": "sw", "size": 5},
      "linux-x86_64-deb": {"signature": "sd", "url": "https://a.example/l.deb"}
    }
  })");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->version.text(), "1.2.3-rc.1+7");
  EXPECT_FALSE(manifest->notes);
  EXPECT_FALSE(manifest->pub_date);
  EXPECT_FALSE(manifest->everywhere);
  ASSERT_TRUE(manifest->platforms);
  ASSERT_EQ(manifest->platforms->size(), 2u);
  EXPECT_EQ(manifest->platforms->at("windows-x86_64").url.href(), "https://a.example/w.exe");
  EXPECT_EQ(manifest->platforms->at("linux-x86_64-deb").signature, "sd");
}

// A null platforms counts as absent, so the top-level entry is read as if the key were missing.
TEST(Manifest, NullPlatformsFallsBackToTheTopLevelEntry) {
  auto manifest = read_manifest(
      R"({"version": "1.0.0", "platforms": null, "url": "https://a.example/x", "signature": "s"})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_FALSE(manifest->platforms);
  ASSERT_TRUE(manifest->everywhere);
}

// Every body here must fail as manifest_shape with exactly the given text.
TEST(Manifest, RefusesWhatIsNotAManifest) {
  struct Case {
    const char* body;
    const char* text;
  };
  // From the table: version and name are one field, so a repeat of either or both together reports
  // `version`, except name repeated, which reports `name`. A null url counts as not set. Url is
  // reported before signature. Type errors name the full path, e.g. `platforms.k`. A non-object
  // root says "expected a manifest object".
  const Case cases[] = {
      {"{}", "missing field `version`"},
      {R"({"notes": "x", "url": "https://a/x", "signature": "s"})", "missing field `version`"},
      {R"({"version": "1.0.0"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://a/x"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "version": "1.0.1", "url": "https://a/x", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "1.0.0", "name": "1.0.0", "url": "https://a/x", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"name": "1.0.0", "version": "1.0.0", "url": "https://a/x", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"name": "1.0.0", "name": "1.0.0", "url": "https://a/x", "signature": "s"})",
       "duplicate field `name`"},
      {R"({"version": "1.0.0", "notes": "a", "notes": "b", "url": "https://a/x", "signature": "s"})",
       "duplicate field `notes`"},
      {R"({"version": "1.0.0", "url": "https://a/x", "url": "https://a/y", "signature": "s"})",
       "duplicate field `url`"},
      {R"({"version": "1.0.0", "url": "https://a/x", "signature": "s", "signature": "t"})",
       "duplicate field `signature`"},
      {R"({"version": "1.0.0", "pub_date": null, "pub_date": null, "url": "https://a/x", "signature": "s"})",
       "duplicate field `pub_date`"},
      {R"({"version": "1.0.0", "platforms": {}, "platforms": {}})", "duplicate field `platforms`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a/x", "signature": "s"},
                                              "linux-x86_64": {"url": "https://a/y", "signature": "t"}}})",
       "duplicate field `linux-x86_64`"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a/x", "url": "https://a/y", "signature": "s"}}})",
       "duplicate field `url`"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a/x", "signature": "s", "signature": "s"}}})",
       "duplicate field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"k": {"signature": "s"}}})", "missing field `url`"},
      {R"({"version": "1.0.0", "platforms": {"k": {"url": "https://a/x"}}})",
       "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": {"k": "https://a/x"}})",
       "invalid type for `platforms.k`: a string, expected an object"},
      {R"({"version": "1.0.0", "platforms": []})",
       "invalid type for `platforms`: an array, expected an object or null"},
      {R"({"version": 1, "url": "https://a/x", "signature": "s"})",
       "invalid type for `version`: a number, expected a string"},
      {R"({"version": "1.0", "url": "https://a/x", "signature": "s"})",
       "invalid value for `version`: unexpected end of input while parsing patch version number"},
      {R"({"version": "1.0.0", "notes": ["a"], "url": "https://a/x", "signature": "s"})",
       "invalid type for `notes`: an array, expected a string or null"},
      {R"({"version": "1.0.0", "pub_date": "2026-03-05T14:30:00", "url": "https://a/x", "signature": "s"})",
       "invalid value for `pub_date`: a time zone offset is required"},
      {R"({"version": "1.0.0", "pub_date": "5 March 2026", "url": "https://a/x", "signature": "s"})",
       "invalid value for `pub_date`: the year must be four digits"},
      {R"({"version": "1.0.0", "url": "setup.exe", "signature": "s"})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "1.0.0", "url": "https://a/x", "signature": 7})",
       "invalid type for `signature`: a number, expected a string or null"},
      {"[]", "invalid type: an array, expected a manifest object"},
      {"null", "invalid type: null, expected a manifest object"},
      {"\"1.0.0\"", "invalid type: a string, expected a manifest object"},
  };
  // The body is streamed into each failure so the failing case can be told apart.
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.body);
    ASSERT_FALSE(manifest.ok()) << c.body;
    EXPECT_EQ(manifest.kind(), FailureKind::manifest_shape) << c.body << ": " << manifest.error();
    EXPECT_EQ(manifest.error(), c.text) << c.body;
  }
}

// The duplicate "x", the repeat inside the unread "meta" object and the repeated "size" in a
// platform entry all pass, because the duplicate check covers only fields the reader takes.
TEST(Manifest, IgnoresRepeatsInFieldsItDoesNotRead) {
  auto manifest = read_manifest(R"({"version": "1.0.0", "x": 1, "x": 2, "meta": {"a": 1, "a": 2},
                                    "platforms": {"k": {"url": "https://a/x", "signature": "s",
                                                        "size": 1, "size": 2}}})");
  EXPECT_TRUE(manifest.ok()) << manifest.error();
}

// These are an HTML page, an empty body, a trailing comma, trailing text and a byte that is not
// valid UTF-8 inside a string. Each fails before any shape check.
TEST(Manifest, ABodyThatIsNotJsonIsAnHttpClientFailure) {
  const char* cases[] = {
      "<!doctype html><html><body>Not here</body></html>",
      "",
      "{\"version\": \"1.0.0\",}",
      "{\"version\": \"1.0.0\"} trailing",
      "{\"version\": \"\xFF\"}",
  };
  for (const char* body : cases) {
    auto manifest = read_manifest(body);
    ASSERT_FALSE(manifest.ok()) << body;
    EXPECT_EQ(manifest.kind(), FailureKind::http_client) << body;
    EXPECT_NE(manifest.error().find("parse error at line"), std::string::npos) << manifest.error();
    // The message must not begin with '['.
    EXPECT_NE(manifest.error()[0], '[') << manifest.error();
  }
}

// Even inside the ignored field "x", depth past 64 is a manifest_shape failure. The body is deep
// enough that a reader recursing once per level could run out of stack.
TEST(Manifest, RefusesDeepNestingWithoutRecursion) {
  const std::string deep =
      R"({"version": "1.0.0", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto manifest = read_manifest(deep);
  ASSERT_FALSE(manifest.ok());
  EXPECT_EQ(manifest.kind(), FailureKind::manifest_shape);
  EXPECT_EQ(manifest.error(), "the manifest nests deeper than 64 levels");
}

}  // namespace
