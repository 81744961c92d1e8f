/*
 * Checks the built-in application configuration and the JSON reader behind it. The built-in text
 * must parse, and app_config() must hand back the very object inside built_in_config().
 * parse_app_config must read a complete document and treat the updater key as optional. Each fault
 * must come back as a failure sentence that starts with the JSON path of the bad member, or with
 * the parser's own message.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

TEST(BuiltInConfig, ReadsWhatTheProgramUses) {
  const auto& config = built_in_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->product_name, "Kestia Lumetra");
  EXPECT_EQ(config->version, "0.1.20");
  EXPECT_EQ(config->identifier, "com.platform.terminal");
  EXPECT_FALSE(config->default_server.empty());
  ASSERT_TRUE(config->update_key.has_value());
  EXPECT_FALSE(config->update_key->empty());
  // Addresses are compared, not values: app_config() must return the object stored inside
  // built_in_config()'s result, not an equal one.
  EXPECT_EQ(&app_config(), &config.value());
}

TEST(ParseAppConfig, FaultsAreFailuresWithTheirPlace) {
  const std::string whole =
      R"({"product_name":"P","version":"1","identifier":"i","server":{"default":"https://s"},)"
      R"("plugins":{"updater":{"pubkey":"k"}}})";
  const auto read = parse_app_config(whole);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->product_name, "P");
  EXPECT_EQ(read->default_server, "https://s");
  EXPECT_EQ(read->update_key, "k");

  // With no "plugins" member the read still succeeds and update_key is left empty rather than
  // failing.
  const auto without_key = parse_app_config(
      R"({"product_name":"P","version":"1","identifier":"i","server":{"default":"https://s"}})");
  ASSERT_TRUE(without_key.ok()) << without_key.error();
  EXPECT_FALSE(without_key->update_key.has_value());

  struct Case {
    const char* text;
    std::string failure;  // the start of the failure text
  };
  // Each failure names the member it looked for, even when its parent is the wrong type:
  // "server":"s" is reported at /server/default.
  const std::vector<Case> cases = {
      {R"({"version":"1","identifier":"i","server":{"default":"s"}})",
       "/product_name is not a text"},
      {R"({"product_name":"P","version":1,"identifier":"i","server":{"default":"s"}})",
       "/version is not a text"},
      {R"({"product_name":"P","version":"1","identifier":"i","server":"s"})",
       "/server/default is not a text"},
      {R"(["product_name"])", "the document is not a JSON object"},
      {R"({"product_name":)", "[json.exception.parse_error"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto failed = parse_app_config(test.text);
    ASSERT_FALSE(failed.ok());
    // rfind(prefix, 0) can only match at position 0, so comparing with 0 is a starts-with test;
    // the parser's own message only needs to begin with its exception tag.
    EXPECT_EQ(failed.error().rfind(test.failure, 0), 0u) << failed.error();
  }
}

}  // namespace
}  // namespace kl
