#pragma once
// Permission sets: which window, showing which kind of page, may call which command. They are
// part of the build (capabilities/*.json) and enforced before anything runs.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/url.h"

namespace kl {

// The kinds of page a set admits: the shell's own pages (the local asset origin), and pages of
// any server over https or http.
enum class PageKind { local, remote_https, remote_http };

// One set, in the words of the command table:
//   {"name": "update-window", "description": "...", "windows": ["update"], "pages": ["local"],
//    "commands": ["run_update_check"], "window_operations": ["close", "set_size"]}
// Page kinds are written "local", "remote https" and "remote http".
struct PermissionSet {
  std::string name;
  std::vector<std::string> windows;            // labels; a trailing "*" matches any rest
  std::vector<PageKind> pages;                 // the kinds of page that may call
  std::vector<std::string> commands;           // as the command table names them
  std::vector<std::string> window_operations;  // as the page's window object names them
};

// Reads one set strictly: every field but "description" is required, and an unknown field, page
// kind or a name that is not a command's is refused.
[[nodiscard]] Result<PermissionSet> parse_permission_set(std::string_view json_text);

// The sets compiled into the program. They are part of the build: a broken one is a fault of the
// build, and the first use ends the process with a line on standard error.
const std::vector<PermissionSet>& builtin_permission_sets();

bool label_matches(std::string_view pattern, std::string_view label);
// Whether any set admits `command` (a command or a window operation) from the window `label`
// showing `page`.
bool permitted(const std::vector<PermissionSet>& sets, std::string_view command,
               std::string_view label, const Url& page);

}  // namespace kl
