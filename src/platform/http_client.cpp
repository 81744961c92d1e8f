/*
 * Holds what HttpClient keeps for every backend: a strict reading of Content-Length, the parsing
 * of head lines into an HttpHead, and the body limit. get wraps the caller's two callbacks in
 * bounded ones before handing them to get_impl, and a refusal recorded by either replaces the
 * backend's own answer.
 */
#include "platform/http_client.h"

#include <limits>

#include "core/text.h"

namespace kl {
namespace {

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Only the back loses CR and LF, so a raw line's ending is dropped.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses before size * 10 + digit could pass 64 bits: with size 1844674407370955161, digit 6
    // is refused while digit 5 still gives the maximum.
    if (size > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  return size;
}

std::optional<std::uint64_t> announced_length(const HttpHead& head) {
  // Only the first Content-Length counts; if it is malformed, later ones are not tried.
  for (const auto& [name, value] : head.headers)
    if (iequals_ascii(name, "Content-Length")) return parse_content_length(value);
  return std::nullopt;
}

Result<HttpHead> HttpClient::get(const HttpGet& request, const HeadSeen& head,
                                 const BodyPiece& body) {
  if (!request.body_limit) return get_impl(request, head, body);
  const std::uint64_t limit = *request.body_limit;
  std::uint64_t received = 0;
  std::optional<std::string> refused;
  const HeadSeen bounded_head = [&](const HttpHead& seen) {
    // The caller decides first.
    if (!head(seen)) return false;  // a body not wanted is not measured
    if (const auto announced = announced_length(seen); announced && *announced > limit) {
      refused = "the reply announces " + std::to_string(*announced) + " bytes, more than the " +
                std::to_string(limit) + " accepted";
      return false;
    }
    return true;
  };
  const BodyPiece bounded_body = [&](std::string_view piece) {
    // Subtracting avoids overflow, and received never exceeds limit: with limit 100 and 90
    // received, an 11-byte piece is refused and never reaches body.
    if (piece.size() > limit - received) {
      refused = "the reply runs past the " + std::to_string(limit) + " bytes accepted";
      return false;
    }
    received += piece.size();
    return body(piece);
  };
  auto result = get_impl(request, bounded_head, bounded_body);
  // Needed because a head answered false ends successfully, and a refused body may fail in the
  // backend's own words.
  if (refused) return fail(std::move(*refused));
  return result;
}

void read_head_line(std::string_view line, HttpHead& head) {
  // This is a prefix test.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new reply (after a redirect or an interim 1xx): start over. "HTTP/1.1 200 OK": the
    // reason is everything after the second space.
    head.headers.clear();
    head.reason.clear();
    const auto first_space = line.find(' ');
    const auto second_space =
        first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space != std::string_view::npos)
      head.reason = std::string(trim_white(line.substr(second_space + 1)));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trim_white(line.substr(colon + 1))));
  }
}

}  // namespace kl
