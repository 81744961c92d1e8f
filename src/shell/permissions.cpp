/*
 * Reads permission sets from JSON text and answers whether a command may run in a given window
 * showing a given page. parse_permission_set checks the whole object: known fields only, a
 * non-empty name, lists of text, known page kinds, and command names made of lower-case letters
 * and "_". It stops at the first problem and prefixes it with the set's name.
 * builtin_permission_sets parses the two embedded sets once, on first call. permitted tries the
 * sets in order and grants when one of them matches the window label, admits the page's kind and
 * lists the command.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/failures.h"
#include "platform/local_pages.h"

namespace kl {

namespace embedded {
extern const std::string_view terminal_capability_json;
extern const std::string_view update_capability_json;
}  // namespace embedded

namespace {

using nlohmann::json;

// Any other top-level key makes parsing fail, so a misspelled field is reported rather than
// ignored.
constexpr std::string_view kFields[] = {"name",  "description", "windows",
                                        "pages", "commands",    "window_operations"};

// The match is exact and case-sensitive: "Local" or "remote  https" fail.
Result<PageKind> page_kind(const std::string& word) {
  if (word == "local") return PageKind::local;
  if (word == "remote https") return PageKind::remote_https;
  if (word == "remote http") return PageKind::remote_http;
  return fail("unknown page kind \"" + word + "\"");
}

// A command's or window operation's name: lower-case letters and "_", as the table has them.
bool is_command_name(std::string_view name) {
  // "open_window" passes; an empty name, "open-window" or "Open" do not.
  if (name.empty()) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// The field is required: a missing field, a value that is not a list, or any element that is not a
// string fails the whole set. An empty list is accepted.
Result<std::vector<std::string>> texts(const json& doc, const char* field) {
  const auto found = doc.find(field);
  if (found == doc.end()) return fail(std::string("missing field `") + field + "`");
  if (!found->is_array()) return fail(std::string("`") + field + "` is not a list");
  std::vector<std::string> out;
  for (const auto& item : *found) {
    if (!item.is_string())
      return fail(std::string("`") + field + "` holds a value that is not text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<std::string>> names(const json& doc, const char* field) {
  auto list = texts(doc, field);
  // A failure from texts passes through unchanged.
  if (!list) return list;
  for (const auto& name : *list)
    if (!is_command_name(name))
      return fail(std::string("`") + field + "` holds \"" + name + "\", which names nothing");
  return list;
}

// The kind of the calling page; none for any other scheme.
std::optional<PageKind> kind_of(const Url& page) {
  // The local check comes first, so a local address counts as local whatever its scheme.
  if (is_local_address(page)) return PageKind::local;
  if (page.scheme == "https") return PageKind::remote_https;
  if (page.scheme == "http") return PageKind::remote_http;
  return std::nullopt;
}

bool page_admitted(const PermissionSet& set, const Url& page) {
  const auto kind = kind_of(page);
  // A page of any other scheme has no kind and is never admitted.
  return kind && std::find(set.pages.begin(), set.pages.end(), *kind) != set.pages.end();
}

bool names_it(const std::vector<std::string>& names, std::string_view command) {
  return std::find(names.begin(), names.end(), command) != names.end();
}

}  // namespace

Result<PermissionSet> parse_permission_set(std::string_view json_text) {
  // Parsing without exceptions turns invalid JSON into a discarded value, which is not an object
  // and so fails here.
  const auto doc = json::parse(json_text, nullptr, false);
  if (!doc.is_object()) return fail("a permission set is not a JSON object");
  for (const auto& [key, value] : doc.items())
    if (std::find(std::begin(kFields), std::end(kFields), key) == std::end(kFields))
      return fail("a permission set has an unknown field `" + key + "`");
  PermissionSet set;
  // The name is read before the other fields so that every later failure can name the set.
  const auto name = doc.find("name");
  if (name == doc.end() || !name->is_string() || name->get<std::string>().empty())
    return fail("a permission set needs a name");
  set.name = name->get<std::string>();
  // Example: a set named "terminal" without pages fails with "the permission set terminal: missing
  // field `pages`".
  const auto failed = [&set](const Failure& failure) {
    return fail("the permission set " + set.name + ": " + failure.text);
  };
  // The description is optional, but if present it must be text; its value is not kept.
  if (const auto description = doc.find("description");
      description != doc.end() && !description->is_string())
    return failed(fail("`description` is not text"));

  auto windows = texts(doc, "windows");
  if (!windows) return failed(windows.failure());
  set.windows = std::move(*windows);
  auto pages = texts(doc, "pages");
  if (!pages) return failed(pages.failure());
  // Kinds are kept in list order, duplicates included; the first unknown word fails the set.
  for (const auto& word : *pages) {
    auto kind = page_kind(word);
    if (!kind) return failed(kind.failure());
    set.pages.push_back(*kind);
  }
  auto commands = names(doc, "commands");
  if (!commands) return failed(commands.failure());
  set.commands = std::move(*commands);
  auto operations = names(doc, "window_operations");
  if (!operations) return failed(operations.failure());
  set.window_operations = std::move(*operations);
  return set;
}

const std::vector<PermissionSet>& builtin_permission_sets() {
  // A function-local static is initialised once, even with concurrent first calls. A set that
  // fails to parse is handed to fail_on_built_in_data before value() is reached.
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
  // Example: "extra-*" matches "extra-3" and "extra-" but not "extra", and a lone "*" matches
  // every label. A pattern without a trailing star must equal the label exactly.
  if (!pattern.empty() && pattern.back() == '*') {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return label.substr(0, prefix.size()) == prefix;
  }
  return pattern == label;
}

bool permitted(const std::vector<PermissionSet>& sets, std::string_view command,
               std::string_view label, const Url& page) {
  for (const auto& set : sets) {
    bool window_ok = false;
    // Once any pattern matches, window_ok stays true.
    for (const auto& pattern : set.windows) window_ok = window_ok || label_matches(pattern, label);
    if (!window_ok || !page_admitted(set, page)) continue;
    // A name in either list permits. The first set that allows the command returns true, and no
    // set can take away what another allows.
    if (names_it(set.commands, command) || names_it(set.window_operations, command)) return true;
  }
  return false;
}

}  // namespace kl
