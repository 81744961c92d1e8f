/*
 * Keeps, restores and reports the trusted servers beyond the configured one. At start-up
 * load_kept_access_points reads the two kept files and runs them through read_signed_access_list.
 * remember_access_points verifies a new list, writes both texts and swaps AccessState's list for
 * one built by build_trusted_list. measure_access_points copies that list and pairs it with
 * latencies by position. read_remembered_server and remember_page_server store an address in one
 * file and look its origin up again in the current trusted list.
 */
#include "server/access_points.h"

#include "core/log.h"
#include "core/small_file.h"
#include "core/text.h"
#include "platform/files.h"
#include "server/access_list.h"
#include "server/server_address.h"

namespace kl {
namespace {

// The remembered server's file as bytes, or none when it is missing, no regular file, longer than
// any address or cannot be read.
std::optional<std::string> read_remembered_file(const std::filesystem::path& folder) {
  // server_file_limit bounds the read, and every fault of read_small_file becomes none.
  auto text = read_small_file(folder / kRememberedFile, server_file_limit);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// A kept file of the signed list, judged before it is opened: none when it is missing or cannot
// be examined, opened or read (nothing is said); a failure when it is not a regular file (a FIFO
// would hold the start, a device never end) or longer than the bound.
Result<std::optional<std::string>> read_kept_file(const std::filesystem::path& folder,
                                                  const char* name, std::string_view what) {
  // read_small_file sorts out the file's faults; only a wrong file type or an oversized file turns
  // into a failure.
  auto read = read_small_file(folder / name, kMaxAccessListBytes);
  if (read) return std::optional<std::string>(std::move(read).value());
  switch (read.kind()) {
    case SmallFileFault::not_regular:
      return fail(std::string(name) + " is not a regular file");
    case SmallFileFault::too_large:
      return fail(larger_than_bound(what));
    case SmallFileFault::missing:
    case SmallFileFault::unreadable:
      break;
  }
  // Success holding nothing: the caller treats this as no kept file, and nothing is logged.
  return std::optional<std::string>();
}

// Returns a copy of the first entry of that origin. With the configured server listed first, it
// wins over access points of its origin.
std::optional<AccessPoint> first_of_origin(const std::vector<AccessPoint>& trusted,
                                           const Url& address) {
  for (const auto& point : trusted)
    if (same_origin(point.url, address)) return point;
  return std::nullopt;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<AccessPoint> load_kept_access_points(
    const std::optional<std::string>& update_key,
    const std::optional<std::filesystem::path>& data_folder) {
  if (!update_key || !data_folder) return {};
  const auto not_used = [](const std::string& sentence) {
    log_line("the access points kept here are not used: " + sentence);
    return std::vector<AccessPoint>();
  };
  // Both files are judged before either is used, so a faulty signature file is still logged when
  // the list file is simply missing.
  const auto list = read_kept_file(*data_folder, kKeptListFile, "the list");
  if (!list) return not_used(list.error());
  const auto signature = read_kept_file(*data_folder, kKeptSignatureFile, "the signature");
  if (!signature) return not_used(signature.error());
  // With either file absent nothing is kept, and nothing is logged.
  if (!*list || !*signature) return {};
  auto points = read_signed_access_list(**list, **signature, *update_key);
  if (!points) return not_used(points.error());
  return std::move(points).value();
}

Result<std::size_t> remember_access_points(AccessState& access, std::string_view list,
                                           std::string_view signature) {
  if (!access.update_key) return fail("this build carries no update key");
  // Verification comes before any write, so a bad list leaves both the files and the trusted list
  // untouched.
  auto points = read_signed_access_list(list, signature, *access.update_key);
  if (!points) return points.failure();
  if (access.data_folder) {
    // All writes come before the swap, so the list in memory changes only after both files are
    // stored.
    if (auto made = files::make_folders(*access.data_folder); !made) return made.failure();
    if (auto kept = files::replace_whole(*access.data_folder / kKeptListFile, list); !kept)
      return kept.failure();
    if (auto kept = files::replace_whole(*access.data_folder / kKeptSignatureFile, signature);
        !kept)
      return kept.failure();
  }
  // Rebuilt from the configured server each time, so new points replace the earlier ones rather
  // than adding to them. Three new points of distinct origins, none of them the configured one,
  // give a count of 4.
  auto trusted = build_trusted_list(access.configured, points.value());
  const std::size_t count = trusted.size();
  access.replace_trusted(std::move(trusted));
  log_line("access servers: " + std::to_string(count) + " trusted");
  return count;
}

nlohmann::ordered_json access_points_reply(const std::vector<AccessPoint>& trusted,
                                           const Measurement& measurement, const Url& page) {
  nlohmann::ordered_json points = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < trusted.size(); ++i) {
    const AccessPoint& point = trusted[i];
    nlohmann::ordered_json entry;
    entry["name"] = point.name;
    // Only the origin is sent, so any path in the configured address never reaches the page.
    entry["url"] = point.url.origin();
    entry["region"] = optional_text(point.region);
    entry["latency_ms"] = nullptr;
    // An entry beyond the measurement's end, or one that did not answer, keeps its null latency.
    if (i < measurement.size() && measurement[i].latency.has_value())
      entry["latency_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(measurement[i].latency.value())
              .count();
    entry["here"] = same_origin(point.url, page);
    points.push_back(std::move(entry));
  }
  nlohmann::ordered_json reply;
  reply["points"] = std::move(points);
  return reply;
}

nlohmann::ordered_json measure_access_points(const AccessState& access, const Url& page) {
  // Copied once so that the servers measured and the servers reported are the same, even if the
  // list is swapped meanwhile.
  const std::vector<AccessPoint> trusted = access.trusted();
  std::vector<Url> addresses;
  addresses.reserve(trusted.size());
  for (const auto& point : trusted) addresses.push_back(point.url);
  return access_points_reply(trusted, measure(addresses), page);
}

std::optional<Url> read_remembered_server(const AccessState& access) {
  if (!access.data_folder) return std::nullopt;
  const auto text = read_remembered_file(*access.data_folder);
  // The file may hold any bytes, so UTF-8 is checked before trimming and parsing.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto address = parse_url(trim_unicode_white_space(*text));
  if (!address) return std::nullopt;
  // The file only supplies an origin; the address returned comes from the current list, so a
  // server no longer trusted is not returned.
  auto server = first_of_origin(access.trusted(), address.value());
  if (!server) return std::nullopt;
  return server->url;
}

Result<void> remember_page_server(const AccessState& access, std::string_view page_address) {
  if (!access.data_folder) return {};
  auto page = parse_url(page_address);
  // A page address that cannot be parsed is not an error; nothing is remembered.
  if (!page) return {};
  auto server = first_of_origin(access.trusted(), page.value());
  if (!server) return {};
  // Never a password on disk: the file names the server without its user name and password,
  // and reading it finds the trusted entry (with them) by its origin.
  const std::string href = loggable_href(server->url);
  const auto kept = read_remembered_file(*access.data_folder);
  // The write is skipped when the file already holds exactly this text, so a repeated page load
  // costs only a read.
  if (kept && *kept == href) return {};
  if (auto made = files::make_folders(*access.data_folder); !made) return made;
  return files::replace_whole(*access.data_folder / kRememberedFile, href);
}

}  // namespace kl
