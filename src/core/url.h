#pragma once
// A URL parser following the WHATWG URL Standard: parsing with and without a base, the
// serialisation, the host kinds, IDNA (UTS #46 through ICU) and the origin. The failure texts
// are the descriptions the shell shows people ("relative URL without a base", "empty host", ...).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;  // serialised host; IPv6 in brackets; empty when host_kind is none or empty
  std::optional<std::uint16_t> port;  // absent when none is written or it is the default
  bool opaque_path = false;
  std::vector<std::string> path;  // segments; a single entry when opaque_path
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const { return host_kind != HostKind::none; }
  bool is_special() const;
  // The explicit port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp), else none.
  std::optional<std::uint16_t> port_or_default() const;

  // The serialisation ("href"), and the accessors of the URL API as the conformance data names
  // them.
  std::string href() const;
  std::string protocol() const;       // "https:"
  std::string host_and_port() const;  // "host" in the URL API: host, then ":port" when present
  std::string hostname() const;       // host (IPv6 keeps its brackets)
  // The host as a socket or the system's network calls take it: an IPv6 address without its
  // brackets, any other host as it is.
  std::string connect_host() const;
  std::string port_text() const;  // "" or the number
  std::string pathname() const;
  std::string search() const;  // "" or "?query" (an empty query gives "")
  std::string hash() const;    // "" or "#fragment" (an empty fragment gives "")
  // ASCII serialisation of the origin; "null" for opaque origins.
  std::string origin() const;
};

// The parser's default port for a scheme: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses input against an optional base. Failure texts: "relative URL without a base",
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "URLs more than 4 GB are not supported", and, with a base, "relative URL against an opaque
// base". A forbidden character in an opaque host (non-special schemes) is an "invalid domain
// character" too.
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Same origin for the shell: equal schemes, equal hosts (two hostless addresses are equal; an
// empty host, as in "file:///x", counts as hostless), and equal ports, a missing port counting
// as the scheme's default port. A scheme without a default port and without an explicit port
// only matches another such address.
bool same_origin(const Url& a, const Url& b);

// Text as one component of an address, as encodeURIComponent writes it: every byte but ASCII
// letters, digits and - _ . ! ~ * ' ( ) as %XX (the URL Standard's component percent-encode set).
[[nodiscard]] std::string percent_encode_component(std::string_view text);
// The bytes a component stands for; nothing when a "%" is not followed by two hex digits.
[[nodiscard]] std::optional<std::string> percent_decode_component(std::string_view text);

// An address as log lines and failure texts show it: its serialisation without user name and
// password.
[[nodiscard]] std::string loggable_href(const Url& address);
// The same for a text that may not parse: what stands before the last "@" of the part after the
// scheme (the user name and password, when the text was meant as an address) is cut out.
[[nodiscard]] std::string without_user_info(std::string_view text);
// An address given as text, as a log line shows it: without user name and password (its
// serialisation without them where it parses and has them, without_user_info where it does not
// parse, and as given otherwise), and cut after 200 characters with "...".
[[nodiscard]] std::string loggable_address(std::string_view address);

}  // namespace kl
