#pragma once
// The trusted servers beyond the configured one: the signed list the broker's page hands over,
// kept in the application data folder and verified again at every start; the measured list the
// page asks for; and the remembered server, the one whose page last finished loading in the main
// window.
//
// Files in the data folder, each written whole or not at all:
//   access-points.json      the list text exactly as received
//   access-points.json.sig  its signature text exactly as received
//   access.url              the remembered server's address, no line end
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "server/access.h"
#include "server/reachability.h"

namespace kl {

inline constexpr char kKeptListFile[] = "access-points.json";
inline constexpr char kKeptSignatureFile[] = "access-points.json.sig";
inline constexpr char kRememberedFile[] = "access.url";

// The access points kept here, for start-up: none without an update key or a data folder (the
// files are then not read), none when either file is missing or unreadable. A kept list that
// does not verify or read is not used, with the line "the access points kept here are not used:
// {sentence}"; the files stay as they are. So is one whose file is not a regular file ("{file
// name} is not a regular file", found before it is opened) or longer than kMaxAccessListBytes
// ("the list is larger than 65536 bytes", or the signature's, found before it is read).
[[nodiscard]] std::vector<AccessPoint> load_kept_access_points(
    const std::optional<std::string>& update_key,
    const std::optional<std::filesystem::path>& data_folder);

// `remember_access_points` after the caller check: verifies `list` with `signature` and the
// update key, reads it, keeps both texts (when there is a data folder), then replaces the
// trusted-server list with the configured server and the new points and logs "access servers:
// {count} trusted". Answers the count. Failures, with nothing changed:
//   "this build carries no update key"
//   the signature check's or the list reader's sentence (nothing written)
//   the system's words when the folder or a file cannot be written (the list is not replaced;
//   a list file already written stays written)
// Runs on the window thread; the files are small.
[[nodiscard]] Result<std::size_t> remember_access_points(AccessState& access, std::string_view list,
                                                         std::string_view signature);

// The measured reply of `access_points`: {"points": [...]}, one object per trusted server in
// list order, paired with the measurement by position, each with, in this order: name, url (the
// ASCII serialisation of its origin), region (or null), latency_ms (whole milliseconds, rounded
// down, or null when it did not answer), here (of the calling page's origin).
[[nodiscard]] nlohmann::ordered_json access_points_reply(const std::vector<AccessPoint>& trusted,
                                                         const Measurement& measurement,
                                                         const Url& page);

// `access_points` after the caller check: copies the list, measures every server at once and
// builds the reply. Blocks for up to about 3.4 s: run it on a worker.
[[nodiscard]] nlohmann::ordered_json measure_access_points(const AccessState& access,
                                                           const Url& page);

// The remembered server: the first trusted server of the origin of the address kept in
// access.url, as listed; none without a data folder, or when the file is missing, unreadable,
// not an address, or names no trusted origin.
[[nodiscard]] std::optional<Url> read_remembered_server(const AccessState& access);

// The main window's page-load handler: remembers the first trusted server of the page's origin
// in access.url, unless it is remembered already. Nothing happens for a page of no trusted
// origin or without a data folder. Fails with the system's words when the folder or the file
// cannot be written; the caller lets that be (the trader loses only a preference).
[[nodiscard]] Result<void> remember_page_server(const AccessState& access,
                                                std::string_view page_address);

}  // namespace kl
