#pragma once
// The two initialisation scripts of the shell's windows: the page globals (which server, which
// trusted servers, which version, which machine) and the fixed page-conditioning script.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"

namespace kl {

// The page-globals script: one line, no line end. server gives window.__SERVER__, trusted gives
// window.__SERVERS__ in list order; device and mac are left out when absent. Built once per
// window; the same text runs in every document the window loads.
[[nodiscard]] std::string page_globals_script(const Url& server, const std::vector<Url>& trusted,
                                              std::string_view version,
                                              const std::optional<std::string>& device,
                                              const std::optional<std::string>& mac);

// The page-conditioning script (src/scripts/conditioning.js, compiled in). Runs in the top-level
// document of every shell window before the page's own scripts.
[[nodiscard]] std::string_view conditioning_script();

}  // namespace kl
