#include "core/config.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kl {

namespace embedded {
extern const std::string_view config_json;
}

std::string_view embedded_config_text() {
  return embedded::config_json;
}

namespace {

std::string text_at(const nlohmann::json& doc, const char* pointer) {
  const auto* value = &doc.at(nlohmann::json::json_pointer(pointer));
  return value->get<std::string>();
}

AppConfig parse_config() {
  AppConfig config;
  try {
    const auto doc = nlohmann::json::parse(embedded_config_text());
    config.product_name = text_at(doc, "/productName");
    config.version = text_at(doc, "/version");
    config.identifier = text_at(doc, "/identifier");
    config.publisher = text_at(doc, "/publisher");
    config.default_server = text_at(doc, "/server/default");
    const nlohmann::json::json_pointer key_pointer("/plugins/updater/pubkey");
    if (doc.contains(key_pointer) && doc.at(key_pointer).is_string())
      config.update_key = doc.at(key_pointer).get<std::string>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the embedded configuration is broken: %s\n", e.what());
    std::abort();
  }
  return config;
}

}  // namespace

const AppConfig& app_config() {
  static const AppConfig config = parse_config();
  return config;
}

}  // namespace kl
