/*
 * Reads the JSON document compiled into the program into an AppConfig. parse_app_config requires
 * an object holding four texts, then takes an optional update key and flag; built_in_config parses
 * the embedded text once into a static, and app_config takes its value, so it must run only after
 * that result is known to hold a configuration.
 */
#include "core/config.h"

#include <nlohmann/json.hpp>

namespace kl {

namespace embedded {
extern const std::string_view config_json;
}

std::string_view embedded_config_text() {
  return embedded::config_json;
}

namespace {

// A missing member and a member of another type fail alike, with the pointer named.
Result<std::string> text_at(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  if (!doc.contains(at) || !doc.at(at).is_string())
    return fail(std::string(pointer) + " is not a text");
  return doc.at(at).get<std::string>();
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(error.what());
  }
  if (!doc.is_object()) return fail("the document is not a JSON object");
  AppConfig config;
  const struct {
    const char* pointer;
    std::string* field;
  } texts[] = {{"/product_name", &config.product_name},
               {"/version", &config.version},
               {"/identifier", &config.identifier},
               {"/server/default", &config.default_server}};
  // Stops at the first missing text, so a document lacking both /version and /identifier reports
  // only /version.
  for (const auto& [pointer, field] : texts) {
    auto value = text_at(doc, pointer);
    if (!value) return value.failure();
    *field = std::move(value).value();
  }
  // The update key lives here by definition; without it nothing is verified and nothing trusted.
  if (auto key = text_at(doc, "/plugins/updater/pubkey"))
    config.update_key = std::move(key).value();
  const nlohmann::json::json_pointer developer_tools("/developer_tools");
  // Only a JSON true turns the tools on: the string "true", the number 1 or a missing member give
  // false.
  config.developer_tools = doc.contains(developer_tools) && doc.at(developer_tools).is_boolean() &&
                           doc.at(developer_tools).get<bool>();
  return config;
}

const Result<AppConfig>& built_in_config() {
  static const Result<AppConfig> config = parse_app_config(embedded_config_text());
  return config;
}

const AppConfig& app_config() {
  return built_in_config().value();
}

}  // namespace kl
