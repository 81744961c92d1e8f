#include "platform/linux/content_rules_gtk.h"

#include <nlohmann/json.hpp>

namespace kl::gtk {
namespace {

nlohmann::json top_document_trigger(const std::string& filter) {
  return {{"url-filter", filter},
          {"resource-type", nlohmann::json::array({"document"})},
          {"load-context", nlohmann::json::array({"top-frame"})}};
}

}  // namespace

std::string escape_url_filter(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string origin_url_filter(const Url& address) {
  if (address.host.empty()) return {};
  // The engine matches the address as it will request it, with any user name and password in
  // it; in its serialisation they hold neither "/" nor "@", and one "@" ends them.
  return "^" + escape_url_filter(address.scheme + "://") + "([^/@]*@)?" +
         escape_url_filter(address.host_and_port() + "/");
}

std::string top_document_rule_list(const std::vector<Url>& origins) {
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back({{"trigger", top_document_trigger(".*")}, {"action", {{"type", "block"}}}});
  for (const auto& origin : origins) {
    const std::string filter = origin_url_filter(origin);
    if (filter.empty()) continue;
    rules.push_back({{"trigger", top_document_trigger(filter)},
                     {"action", {{"type", "ignore-previous-rules"}}}});
  }
  return rules.dump();
}

}  // namespace kl::gtk
