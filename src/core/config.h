#pragma once
// The built-in configuration: one JSON document compiled into the program (config.json).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kl {

struct AppConfig {
  std::string product_name;    // "Kestia Lumetra"
  std::string version;         // "0.1.20"
  std::string identifier;      // "com.platform.terminal"
  std::string default_server;  // the broker's https origin
  // The text at "/plugins/updater/pubkey"; absent when that value is not a string.
  std::optional<std::string> update_key;
  // "/developer_tools": true in a build configured with -DKL_DEVTOOLS=ON; absent or anything
  // else is false.
  bool developer_tools = false;
};

// The embedded document as compiled in.
std::string_view embedded_config_text();

// Reads a configuration document. Fails with "{pointer} is not a text" for a missing or
// mistyped member, or with the JSON reader's words (line and column) for text that is not JSON.
[[nodiscard]] Result<AppConfig> parse_app_config(std::string_view text);

// The built-in document, read once, on first use, safely across threads. A broken one is a
// fault of the build, and like every fault in built-in data it fails start-up: main checks this
// first and ends with "Failed to setup app: the built-in configuration: {error}".
[[nodiscard]] const Result<AppConfig>& built_in_config();

// The built-in configuration, for code that runs after main's check of built_in_config().
const AppConfig& app_config();

}  // namespace kl
