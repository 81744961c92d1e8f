#include "platform/http_client.h"

#include <limits>

#include "core/text.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed before a request fails.
constexpr int kRedirectLimit = 10;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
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
    if (size > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    size = size * 10 + digit;
  }
  return size;
}

std::optional<std::uint64_t> announced_length(const HttpHead& head) {
  const auto value = header_value(head, "Content-Length");
  if (!value) return std::nullopt;
  return parse_content_length(*value);
}

std::optional<std::string> header_value(const HttpHead& head, std::string_view name) {
  for (const auto& [key, value] : head.headers)
    if (iequals_ascii(key, name)) return value;
  return std::nullopt;
}

std::string time_limit_failure(std::chrono::milliseconds limit) {
  return "the request took longer than its limit of " + std::to_string(limit.count()) +
         " milliseconds";
}

Result<HttpHead> HttpClient::get(const HttpGet& request, const HeadSeen& head,
                                 const BodyPiece& body) {
  auto address = parse_url(request.address);
  if (!address) return fail("the address cannot be requested: " + address.error());
  if (address->scheme != "https" && address->scheme != "http")
    return fail("the address cannot be requested: only http and https are spoken here");
  std::optional<Clock::time_point> deadline;
  if (request.time_limit) deadline = Clock::now() + *request.time_limit;

  for (int redirects = 0;; ++redirects) {
    HttpExchange exchange{*address, request, std::nullopt};
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return fail(time_limit_failure(*request.time_limit));
      exchange.time_left = left;
    }
    if (request.stop && request.stop->load()) return fail("the request was stopped");
    auto hop = exchange_once(exchange, head, body);
    if (!hop) return hop.failure();
    if (!hop->redirect) return std::move(hop->head);
    if (redirects == kRedirectLimit)
      return fail("the server redirected more than " + std::to_string(kRedirectLimit) + " times");
    if (hop->redirect->scheme != "https")
      return fail("a redirect to " + hop->redirect->href() +
                  " was refused: only https is followed");
    address = std::move(*hop->redirect);
  }
}

Result<HttpClient::Hop> HttpClient::exchange_once(const HttpExchange& exchange,
                                                  const HeadSeen& head, const BodyPiece& body) {
  std::optional<Result<Url>> next;  // the Location of a redirect, read against this address
  const std::optional<std::uint64_t> limit = exchange.request.body_limit;
  std::uint64_t received = 0;
  std::optional<std::string> refused;
  bool body_stopped = false;
  const HeadSeen watched_head = [&](const HttpHead& seen) {
    // A redirect is followed by get(); its head is nobody's business.
    if (is_redirect(seen.status))
      if (const auto location = header_value(seen, "Location")) {
        next = parse_url(*location, &exchange.address);
        return false;
      }
    if (!head(seen)) return false;  // a body not wanted is not measured
    if (const auto announced = announced_length(seen); limit && announced && *announced > *limit) {
      refused = "the reply announces " + std::to_string(*announced) + " bytes, more than the " +
                std::to_string(*limit) + " accepted";
      return false;
    }
    return true;
  };
  const BodyPiece watched_body = [&](std::string_view piece) {
    if (limit && piece.size() > *limit - received) {
      refused = "the reply runs past the " + std::to_string(*limit) + " bytes accepted";
      return false;
    }
    received += piece.size();
    if (body(piece)) return true;
    body_stopped = true;
    return false;
  };
  auto result = get_impl(exchange, watched_head, watched_body);
  if (refused) return fail(std::move(*refused));
  if (body_stopped) return fail("the download was stopped");
  if (!result && exchange.request.stop && exchange.request.stop->load())
    return fail("the request was stopped");
  if (!result) return result.failure();
  if (!next) return Hop{std::move(*result), std::nullopt};
  if (!*next) return fail("the server redirected to an unusable address: " + next->error());
  return Hop{std::move(*result), std::move(next->value())};
}

void read_head_line(std::string_view line, HttpHead& head) {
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
