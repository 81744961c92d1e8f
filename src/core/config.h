#pragma once
// The embedded configuration: one JSON document compiled into the program.
#include <optional>
#include <string>
#include <string_view>

namespace kl {

struct AppConfig {
  std::string product_name;    // "Kestia Lumetra"
  std::string version;         // "0.1.20"
  std::string identifier;      // "com.platform.terminal"
  std::string publisher;       // "Kestia"
  std::string default_server;  // the broker's https origin
  // The text at "/plugins/updater/pubkey"; absent when that value is not a string.
  std::optional<std::string> update_key;
};

// The embedded document as compiled in.
std::string_view embedded_config_text();

// Parsed once, on first use; the document is part of the build, so a malformed one is a build
// fault and ends the process with a message.
const AppConfig& app_config();

}  // namespace kl
