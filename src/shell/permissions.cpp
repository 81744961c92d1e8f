#include "shell/permissions.h"

#include <nlohmann/json.hpp>

#include "core/failures.h"
#include "platform/local_pages.h"

namespace kl {

namespace embedded {
extern const std::string_view terminal_capability_json;
extern const std::string_view update_capability_json;
}  // namespace embedded

namespace {

// "allow-save-export" → "save_export".
std::optional<std::string> allowed_name(const std::string& permission) {
  if (permission.rfind("allow-", 0) != 0) return std::nullopt;
  std::string name = permission.substr(6);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

bool url_pattern_matches(std::string_view pattern, const Url& address) {
  // The sets use "scheme://**": any host, any path.
  const auto end = pattern.find("://");
  if (end == std::string_view::npos || pattern.substr(end + 3) != "**") return false;
  return address.scheme == pattern.substr(0, end);
}

}  // namespace

Result<PermissionSet> parse_permission_set(std::string_view json_text) {
  const auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (!doc.is_object()) return fail("a permission set is not a JSON object");
  PermissionSet set;
  try {
    set.identifier = doc.at("identifier").get<std::string>();
    set.windows = doc.at("windows").get<std::vector<std::string>>();
    set.local = doc.value("local", false);
    if (doc.contains("remote"))
      set.remote_urls = doc.at("remote").value("urls", std::vector<std::string>{});
    for (const auto& permission : doc.at("permissions").get<std::vector<std::string>>()) {
      auto name = allowed_name(permission);
      if (!name) return fail("unknown permission " + permission);
      set.commands.push_back(*name);
    }
    // Window operations are named as the page's window object names them ("set_size").
    for (const auto& operation : doc.value("window_operations", std::vector<std::string>{}))
      set.commands.push_back(operation);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("a permission set is malformed: ") + e.what());
  }
  return set;
}

const std::vector<PermissionSet>& builtin_permission_sets() {
  static const std::vector<PermissionSet> sets = [] {
    std::vector<PermissionSet> all;
    for (auto text : {embedded::terminal_capability_json, embedded::update_capability_json}) {
      auto set = parse_permission_set(text);
      if (!set) fail_on_built_in_data("a built-in permission set", set.failure());
      all.push_back(std::move(set.value()));
    }
    return all;
  }();
  return sets;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return label.substr(0, prefix.size()) == prefix;
  }
  return pattern == label;
}

bool permitted(const std::vector<PermissionSet>& sets, std::string_view command,
               std::string_view label, const Url& page) {
  const bool local = is_local_address(page);
  for (const auto& set : sets) {
    bool window_ok = false;
    for (const auto& pattern : set.windows) window_ok = window_ok || label_matches(pattern, label);
    if (!window_ok) continue;
    bool kind_ok = local && set.local;
    if (!local)
      for (const auto& pattern : set.remote_urls)
        kind_ok = kind_ok || url_pattern_matches(pattern, page);
    if (!kind_ok) continue;
    for (const auto& name : set.commands)
      if (name == command) return true;
  }
  return false;
}

}  // namespace kl
