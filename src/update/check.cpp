/*
 * Makes the update check's decisions from values the caller already holds: the manifest address,
 * the package keys, what a manifest reply means, and whether a download may go ahead by its
 * address and then its status. Nothing here sends a request. evaluate_manifest_reply takes the
 * keys and the asked server through CheckContext, and the Update it returns carries that server
 * on, so judge_download_address can later compare the download's origin against it.
 */
#include "update/check.h"

#include "core/text.h"

namespace kl::update {

// Walks the headers in received order and returns the first match, so a repeated header yields its
// first value; the view points into the response's stored string and is valid only while the
// response lives unchanged.
std::optional<std::string_view> find_header(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (iequals_ascii(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// The version is appended after the slash as given, so "2.1.0" ends the agent with "/2.1.0".
std::string update_user_agent(std::string_view app_version) {
  return "kestia-lumetra-updater/" + std::string(app_version);
}

UpdateResult<Url> manifest_address(const Url& server) {
  // The path has no scheme of its own, so it takes the server's, and the https test below rejects
  // an http server before any request is built.
  auto address = parse_url("desktop/latest.json", &server);
  if (!address) return UpdateFailure{FailureKind::address, address.error()};
  if (address->scheme != "https") {
    return UpdateFailure{FailureKind::insecure_address,
                         "The configured updater endpoint must use a secure protocol like "
                         "`https`."};
  }
  return std::move(address).value();
}

// Keys run from most specific to generic, so a manifest with both a setup-program entry and a
// plain one gives the setup program its own; other install kinds try only the generic key.
std::vector<std::string> package_keys(TargetSystem system, InstallKind kind) {
  switch (system) {
    case TargetSystem::windows_x86_64:
      if (kind == InstallKind::setup_program) return {"windows-x86_64-nsis", "windows-x86_64"};
      return {"windows-x86_64"};
    case TargetSystem::linux_x86_64:
      if (kind == InstallKind::debian_package) return {"linux-x86_64-deb", "linux-x86_64"};
      return {"linux-x86_64"};
  }
  // Reached only for a value outside the enumerators; with platforms in the manifest, choose_entry
  // then fails listing "[]".
  return {};
}

UpdateResult<PlatformEntry> choose_entry(const Manifest& manifest,
                                         const std::vector<std::string>& keys) {
  if (!manifest.platforms) {
    if (manifest.everywhere) return *manifest.everywhere;
    // read_manifest never leaves both out; kept as a failure rather than an assumption.
    return UpdateFailure{FailureKind::manifest_shape,
                         "the `url` field was not set on the updater response"};
  }
  // The first key in package_keys order that is present wins, whatever order the manifest lists
  // them in.
  for (const auto& key : keys) {
    if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
      return it->second;
    }
  }
  // Keys a and b give "a", "b" inside the brackets of the text.
  std::string list;
  for (const auto& key : keys) {
    if (!list.empty()) list += ", ";
    list += '"' + key + '"';
  }
  return UpdateFailure{FailureKind::platforms_not_found,
                       "None of the fallback platforms `[" + list +
                           "]` were found in the response `platforms` object"};
}

UpdateResult<std::optional<Update>> evaluate_manifest_reply(const Result<HttpResponse>& reply,
                                                            const CheckContext& context) {
  if (!reply) return UpdateFailure{FailureKind::http_client, reply.error()};
  const int status = reply->status;
  // 204 is tested before the 2xx range, so its body is never parsed as a manifest.
  if (status == 204) return std::optional<Update>();
  if (status < 200 || status > 299) {
    return UpdateFailure{FailureKind::release_not_found,
                         "Could not fetch a valid release JSON from the remote"};
  }
  auto manifest = read_manifest(reply->body);
  if (!manifest) return manifest.failure();
  // The entry is chosen before the version comparison, so a manifest lacking this copy's platform
  // fails even when it offers nothing newer.
  auto entry = choose_entry(*manifest, context.keys);
  if (!entry) return entry.failure();
  if (!is_newer(manifest->version, context.running)) return std::optional<Update>();
  return std::optional<Update>(Update{
      .current_version = context.running.text(),
      .version = manifest->version.text(),
      .date = manifest->pub_date,
      .notes = std::move(manifest->notes),
      .download_url = std::move(entry->url),
      .signature = std::move(entry->signature),
      .server = context.server,
  });
}

namespace {

// An address as a failure text shows it: without user name and password.
std::string shown_address(Url address) {
  // The Url is taken by value, so clearing the credentials changes only this copy, not the
  // update's address.
  address.username.clear();
  address.password.clear();
  return address.href();
}

}  // namespace

UpdateResult<void> judge_download_address(const Update& update,
                                          const std::vector<Url>& trusted_servers) {
  const Url& address = update.download_url;
  // The scheme test comes first, so an http address is refused even on the offering server.
  if (address.scheme != "https")
    return UpdateFailure{FailureKind::download_address,
                         "the download address must use https: " + shown_address(address)};
  // The offering server is accepted without being in trusted_servers, so an empty list still
  // allows that one origin.
  if (same_origin(address, update.server)) return {};
  for (const Url& server : trusted_servers)
    if (same_origin(address, server)) return {};
  return UpdateFailure{
      FailureKind::download_address,
      "the download address is on none of the broker's servers: " + shown_address(address)};
}

// Returns views of string literals, valid for the whole program; an unlisted status such as 599
// gives an empty view.
std::string_view status_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

UpdateResult<void> judge_download_status(int status, std::string_view reason) {
  if (status >= 200 && status <= 299) return {};
  // The registered phrase wins over the server's, which is used only for unlisted statuses; with
  // neither, only the number remains: 599 and an empty reason give "`Download request failed with
  // status: 599`".
  std::string_view phrase = status_reason(status);
  if (phrase.empty()) phrase = reason;
  std::string text = "`Download request failed with status: " + std::to_string(status);
  if (!phrase.empty()) text += " " + std::string(phrase);
  text += "`";
  return UpdateFailure{FailureKind::network, std::move(text)};
}

}  // namespace kl::update
