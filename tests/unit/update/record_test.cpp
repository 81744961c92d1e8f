/*
 * Tests the update record, the data handed to the update page. It is built from a RecordContext
 * (name, current version, optional publisher, theme, logo bytes) together with either a state or
 * an offered Update. record_json writes the members in a fixed order and can fail. record_script
 * wraps that JSON in an assignment to window.__UPDATE__ after script_safe_json escapes what could
 * end a script element or break JavaScript. prepare_notes trims, drops or shortens release notes,
 * and a record_json failure makes record_script emit an empty object.
 */
#include "update/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/base64.h"
#include "test_url.h"

namespace {

using namespace kl::update;

using kl::test_support::url;

// The record embeds these bytes base64-encoded in a data:image/png URL.
const std::string logo_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "logo";

// The defaults are a dark theme and a publisher. A nullopt publisher turns into a null member.
RecordContext context(bool light = false, std::optional<std::string> publisher = "Kestia") {
  return RecordContext{"Kestia Lumetra", *parse_version("0.1.20"), std::move(publisher),
                       light ? kl::Theme::light : kl::Theme::dark, logo_bytes};
}

// The date string is dereferenced after parsing, so callers must pass valid RFC 3339 text.
Update update(std::optional<std::string> notes, std::optional<std::string> date) {
  Update u;
  u.current_version = "0.1.20";
  u.version = "0.1.21";
  if (date) u.date = *parse_rfc3339(*date);
  u.notes = std::move(notes);
  u.download_url = url("https://broker.example/setup.exe");
  u.signature = "sig";
  return u;
}

// In a state record, version repeats current, and date, notes and error are null. The server
// member is host plus the non-default port 8443.
TEST(Record, ForAStateWritesAllThirteenMembersInOrder) {
  const UpdateRecord record =
      record_for_state(context(), url("https://broker.example:8443/t/"), UpdateState::checking);
  auto json = record_json(record);
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(*json,
            "{\"name\":\"Kestia Lumetra\",\"product\":\"trader\",\"state\":\"checking\","
            "\"current\":\"0.1.20\",\"version\":\"0.1.20\",\"date\":null,\"publisher\":\"Kestia\","
            "\"server\":\"broker.example:8443\",\"notes\":null,\"error\":null,\"theme\":\"dark\","
            "\"width\":520,\"logo\":\"data:image/png;base64," +
                kl::base64_encode(logo_bytes) + "\"}");
}

// The port is shown only when it is not the default, so :443 gives just "broker.example". IPv6
// keeps its brackets. File and mailto URLs have no host, so server becomes null.
TEST(Record, ServerThemeAndPublisherFollowTheirInputs) {
  struct Case {
    const char* server;
    bool light;
    std::optional<std::string> publisher;
    nlohmann::json server_member;
    const char* theme;
  };
  const Case cases[] = {
      {"https://broker.example/", true, "Kestia", "broker.example", "light"},
      {"https://broker.example:443/", false, "Kestia", "broker.example", "dark"},
      {"https://127.0.0.1:9443/", false, std::nullopt, "127.0.0.1:9443", "dark"},
      {"https://[::1]:8443/", true, std::nullopt, "[::1]:8443", "light"},
      {"file:///srv/x", false, "Kestia", nullptr, "dark"},
      {"mailto:desk@broker.example", false, "Kestia", nullptr, "dark"},
  };
  for (const auto& c : cases) {
    const auto record =
        record_for_state(context(c.light, c.publisher), url(c.server), UpdateState::current);
    const auto json = nlohmann::json::parse(*record_json(record));
    EXPECT_EQ(json["server"], c.server_member) << c.server;
    EXPECT_EQ(json["theme"], c.theme) << c.server;
    EXPECT_EQ(json["publisher"], c.publisher ? nlohmann::json(*c.publisher) : nullptr);
  }
}

// The offset is kept. 23:30 at -05:00 stays 5 March, where UTC would give 6 March.
TEST(Record, AnOfferCarriesTheUpdate) {
  const auto record = record_for_offer(context(), url("https://broker.example/"),
                                       update("- faster\nfixes", "2026-03-05T23:30:00-05:00"));
  EXPECT_EQ(record.state, UpdateState::offer);
  EXPECT_EQ(record.current, "0.1.20");
  EXPECT_EQ(record.version, "0.1.21");
  EXPECT_EQ(record.date, "5 March 2026");  // the date as written, not moved to UTC
  EXPECT_EQ(record.notes, "- faster\nfixes");
  EXPECT_FALSE(record.error);

  const auto bare = record_for_offer(context(), url("https://broker.example/"),
                                     update(std::nullopt, std::nullopt));
  EXPECT_FALSE(bare.date);
  EXPECT_FALSE(bare.notes);
}

// Trimming removes Unicode spaces too. Text left empty becomes nullopt, as does the stock "Version
// X of the Windows terminal." where X is the second argument. Markup stays as written. Over 4000
// characters keeps 4000 plus an ellipsis, while exactly 4000 is left alone.
TEST(Record, NotesArePreparedForThePage) {
  const std::string long_notes(4001, 'a');
  // This is 4001 characters but 4004 bytes, so a character cut keeps é and drops €.
  const std::string long_wide = std::string(3999, 'a') + "\xC3\xA9\xE2\x82\xAC";  // é € at the end
  struct Case {
    std::string notes;
    std::optional<std::string> prepared;
  };
  const Case cases[] = {
      {"  fixes \n", "fixes"},
      {"\u00A0\u2003fixes\u3000", "fixes"},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"Version 0.1.21 of the Windows terminal.", std::nullopt},
      {"  Version 0.1.21 of the Windows terminal.\n", std::nullopt},
      {"Version 0.1.22 of the Windows terminal.", "Version 0.1.22 of the Windows terminal."},
      {"<b>bold</b>", "<b>bold</b>"},
      {long_notes, std::string(4000, 'a') + "\u2026"},
      {std::string(4000, 'a'), std::string(4000, 'a')},
      {long_wide, std::string(3999, 'a') + "\xC3\xA9\u2026"},  // cut by characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_notes(c.notes, "0.1.21"), c.prepared) << c.notes.substr(0, 40);
  }
}

TEST(Record, ScriptIsSafeInsideAScriptElement) {
  auto record =
      record_for_state(context(), url("https://broker.example/"), UpdateState::unreachable);
  record.error = std::string("</script><script>alert(1)</script>\u2028\u2029\u00e9");
  const std::string script = record_script(record);
  EXPECT_EQ(script.rfind("window.__UPDATE__ = {\"name\":\"Kestia Lumetra\"", 0), 0u);
  EXPECT_EQ(script.back(), ';');
  EXPECT_EQ(script.find('<'), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find("\u2029"), std::string::npos);
  EXPECT_NE(script.find("\\u003C/script>\\u003Cscript>alert(1)\\u003C/script>\\u2028\\u2029\u00e9"),
            std::string::npos);
  // The escaped text is still the same JSON value.
  const std::string json = script.substr(20, script.size() - 21);
  EXPECT_EQ(nlohmann::json::parse(json)["error"], *record.error);
}

// '>' and the nearby U+202A stay raw, and a truncated UTF-8 sequence passes through untouched.
TEST(Record, ScriptSafeJsonEscapesOnlyWhatItMust) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"{\"a\":\"<<>\"}", "{\"a\":\"\\u003C\\u003C>\"}"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9x", "\\u2029x"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // U+202A stays
      {"\xE2\x80", "\xE2\x80"},          // a cut sequence stays as it is
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(script_safe_json(c.in), c.out) << c.in;
}

// An error text that is not valid UTF-8 makes record_json fail. record_script then emits an empty
// object rather than partial data.
TEST(Record, TextThatIsNotUtf8GivesAnEmptyRecordScript) {
  auto record =
      record_for_state(context(), url("https://broker.example/"), UpdateState::unreachable);
  record.error = std::string("bad \xFF byte");
  EXPECT_FALSE(record_json(record).ok());
  EXPECT_EQ(record_script(record), "window.__UPDATE__ = {};");
}

}  // namespace
