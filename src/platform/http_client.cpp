#include "platform/http_client.h"

namespace kl {
namespace {

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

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
