#pragma once
// Permission sets: which window, showing which kind of page, may call which command. They are
// part of the build (capabilities/*.json) and enforced before anything runs.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/url.h"

namespace kl {

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;      // labels; a trailing "*" matches any rest
  bool local = false;                    // pages of the local asset origin
  std::vector<std::string> remote_urls;  // "https://**", "http://**"
  std::vector<std::string> commands;     // command and window-operation names it allows
};

[[nodiscard]] Result<PermissionSet> parse_permission_set(std::string_view json_text);

// The sets compiled into the program. They are part of the build: a broken one is a fault of the
// build, and the first use ends the process with a line on standard error.
const std::vector<PermissionSet>& builtin_permission_sets();

bool label_matches(std::string_view pattern, std::string_view label);
// Whether any set admits `command` from the window `label` showing `page_address`.
bool permitted(const std::vector<PermissionSet>& sets, std::string_view command,
               std::string_view label, const Url& page);

}  // namespace kl
