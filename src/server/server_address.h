#pragma once
// The configured server: read once at start-up from the first source that gives a non-empty
// text (the PLATFORM_SERVER environment variable, the file server.url in the application data
// folder, the compiled-in default) and parsed as an absolute URL.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "server/url.h"

namespace kl {

// PLATFORM_SERVER's raw bytes, or nothing when it is not set.
std::optional<std::string> platform_server_from_environment();

// Reads the server address. platform_server_env is the variable's raw value (absent when
// unset); data_folder is the application data folder (absent when there is none). A source
// that is absent, unreadable, not UTF-8 or only white space is passed over in silence. Fails
// with "PLATFORM_SERVER is not a usable address: {address} ({reason})" whichever source gave
// the text.
[[nodiscard]] Result<Url> read_server_address(
    const std::optional<std::string>& platform_server_env,
    const std::optional<std::filesystem::path>& data_folder, std::string_view compiled_default);

}  // namespace kl
