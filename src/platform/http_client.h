#pragma once
// An HTTP client for the self-update: one GET at a time, with exactly the headers the caller
// names, the system's certificate authorities, certificates validated as usual. Nothing relaxes
// the validation. One backend per system, chosen in the build (linux/http_client_curl.cpp on
// Linux).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kl {

struct HttpGet {
  std::string address;
  // Sent as given, and nothing else of the caller's: no cookies, no body, no compression.
  std::vector<std::pair<std::string, std::string>> headers;
  // Bounds the whole exchange: connecting, sending and reading the reply.
  std::optional<std::chrono::milliseconds> time_limit;
  // Gives up when nothing at all arrives for this long, at any point of the exchange.
  std::optional<std::chrono::seconds> stall_limit;
  // The longest body accepted, in bytes. A reply whose Content-Length announces more, or whose
  // body runs past it, fails before the piece that would pass it is handed over, and nothing more
  // is read.
  std::optional<std::uint64_t> body_limit;
  // Looked at about once a second and whenever data moves: once set, the request fails soon
  // with "the request was stopped" (for a program that is ending).
  const std::atomic<bool>* stop = nullptr;
};

// The status line and headers of the final reply (after redirects).
struct HttpHead {
  int status = 0;
  std::string reason;  // as the server sent it; empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;
};

// Told the head once it has arrived; answers whether the body is wanted. A body not wanted is
// not read: the request ends there, successfully.
using HeadSeen = std::function<bool(const HttpHead&)>;
// Each piece of the body as it arrives; answering false stops the request, which then fails
// with "the download was stopped".
using BodyPiece = std::function<bool(std::string_view)>;

// Content-Length read strictly: an optional "+" then decimal digits, nothing else (no white
// space, no sign "-", no second value), within 64 bits. Anything else announces no size.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);

// The size the head announces: its first Content-Length header, read strictly.
[[nodiscard]] std::optional<std::uint64_t> announced_length(const HttpHead& head);

// Reads one line of a reply's head, as the server sent it, into `head`: a status line starts the
// head over and gives the reason; "Name: value" adds a header, its value trimmed; anything else
// is passed over.
void read_head_line(std::string_view line, HttpHead& head);

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and hands over what arrives. Fails with the client's own description when
  // the exchange fails: no connection, TLS, a redirect refused, a limit reached, a reset while
  // reading the body. The body limit is kept here, for every backend: a body announced above it
  // fails with "the reply announces {n} bytes, more than the {limit} accepted" once its head is
  // wanted, and one that runs past it with "the reply runs past the {limit} bytes accepted".
  [[nodiscard]] Result<HttpHead> get(const HttpGet& request, const HeadSeen& head,
                                     const BodyPiece& body);

 protected:
  // The exchange itself. A backend stops reading as soon as a callback answers false.
  [[nodiscard]] virtual Result<HttpHead> get_impl(const HttpGet& request, const HeadSeen& head,
                                                  const BodyPiece& body) = 0;
};

// The system's client.
[[nodiscard]] std::unique_ptr<HttpClient> make_http_client();

}  // namespace kl
