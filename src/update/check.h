#pragma once
// The update check's decisions, free of any network code: where the manifest is, what a reply
// means, which entry of the manifest this copy takes, and whether it is an update.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/url.h"
#include "platform/installer_launch.h"
#include "update/date_time.h"
#include "update/failure.h"
#include "update/manifest.h"
#include "update/version.h"

namespace kl::update {

// What the HTTP client hands over: the status line, the headers as received, the body.
struct HttpResponse {
  int status = 0;
  std::string reason;  // as the server sent it; empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The first header of that name (compared without regard to ASCII case).
[[nodiscard]] std::optional<std::string_view> find_header(const HttpResponse& response,
                                                          std::string_view name);

// The longest manifest read: a manifest is a few kilobytes. A reply that announces more, or whose
// body runs past it, fails (kind http_client).
inline constexpr std::uint64_t kLargestManifest = std::uint64_t{1} << 20;  // 1 MiB

// The User-Agent of the manifest request and the download.
[[nodiscard]] std::string update_user_agent(std::string_view app_version);

// "desktop/latest.json" resolved against the server address. An address that cannot serve as a
// base fails with kind address and the URL parser's description; a manifest address that is not
// https fails with kind insecure_address ("The configured updater endpoint must use a secure
// protocol like `https`."), before anything could be sent.
[[nodiscard]] UpdateResult<Url> manifest_address(const Url& server);

// Which system the running copy is built for, and how it was installed (the platform says).
using installer::InstallKind;
using installer::TargetSystem;

// The `platforms` keys this copy tries, in order.
[[nodiscard]] std::vector<std::string> package_keys(TargetSystem system, InstallKind kind);

// The entry this copy takes: the top-level `url` and `signature` when the manifest has no
// `platforms`, else the first of the keys present. None present fails with kind
// platforms_not_found: "None of the fallback platforms `["a", "b"]` were found in the response
// `platforms` object".
[[nodiscard]] UpdateResult<PlatformEntry> choose_entry(const Manifest& manifest,
                                                       const std::vector<std::string>& keys);

// An update on offer: what the update window shows and what the installation downloads.
struct Update {
  std::string current_version;  // the running version
  std::string version;          // the published version, normalised
  std::optional<DateTime> date;
  std::optional<std::string> notes;
  Url download_url;
  std::string signature;
  Url server;  // the server whose manifest offered it
};

struct CheckContext {
  Version running;
  std::vector<std::string> keys;  // from package_keys
  Url server;                     // the server asked
};

// The outcome of a manifest request: nothing newer (an empty optional), an update, or a failure.
//   - a transport failure (no connection, TLS, time limit): kind http_client, its own text;
//   - 204: nothing newer, the body unread;
//   - other 2xx: the body read as a manifest (read_manifest), the entry chosen even when the
//     version is not newer, then an update only when the published version is newer;
//   - any other status: kind release_not_found, "Could not fetch a valid release JSON from the
//     remote".
[[nodiscard]] UpdateResult<std::optional<Update>> evaluate_manifest_reply(
    const Result<HttpResponse>& reply, const CheckContext& context);

// Where a download may come from: over https, on the origin of the server whose manifest offered
// it or of another trusted server (same origin as same_origin decides). Anything else fails with
// kind download_address, before any request: "the download address must use https: {address}"
// or "the download address is on none of the broker's servers: {address}".
[[nodiscard]] UpdateResult<void> judge_download_address(const Update& update,
                                                        const std::vector<Url>& trusted_servers);

// A download reply's status: 2xx passes; anything else fails with kind network and
// "`Download request failed with status: 404 Not Found`" (the reason phrase the status is
// registered with, else the one the server sent).
[[nodiscard]] UpdateResult<void> judge_download_status(int status, std::string_view reason = {});

// The registered reason phrase of an HTTP status ("Not Found"), or empty for an unknown one.
[[nodiscard]] std::string_view status_reason(int status);

}  // namespace kl::update
