#pragma once
// The configured server: read once at start-up from the first source that gives a non-empty
// text (the PLATFORM_SERVER environment variable, the file server.url in the application data
// folder, the compiled-in default) and parsed as an absolute URL.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"

namespace kl {

// The most of server.url that is read: an address is never longer than a few kilobytes, so a
// longer file is not an address.
inline constexpr std::size_t server_file_limit = 8 * 1024;

// PLATFORM_SERVER's raw bytes, or nothing when it is not set.
std::optional<std::string> platform_server_from_environment();

// Reads the server address. platform_server_env is the variable's raw value (absent when
// unset); data_folder is the application data folder (absent when there is none). A source
// that is absent, unreadable, not UTF-8 or only white space is passed over in silence; a
// server.url that is not a regular file (a FIFO, a device) is passed over with the line "the
// server address kept here is not used: server.url is not a regular file". Fails with
// "PLATFORM_SERVER is not a usable address: {address} ({reason})" whichever source gave the
// text, with any user name and password cut out of {address}; an address that holds a user name
// or password fails so with the reason "credentials do not belong in the server's address". A
// server.url longer than `server_file_limit` fails with "server.url is not a usable address:
// {path} (the file is longer than 8192 bytes)".
[[nodiscard]] Result<Url> read_server_address(
    const std::optional<std::string>& platform_server_env,
    const std::optional<std::filesystem::path>& data_folder, std::string_view compiled_default);

}  // namespace kl
