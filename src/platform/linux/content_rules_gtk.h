#pragma once
// The web engine's content rule list (JSON text) that keeps a window's top-level document to a
// list of origins: every document load of the top frame is blocked, then let through again for
// each listed origin. Frames and sub-resources are left alone. Plain C++, tested on its own.
#include <string>
#include <string_view>
#include <vector>

#include "core/url.h"

namespace kl::gtk {

// The text with every character that the engine's URL filters read as a pattern escaped.
[[nodiscard]] std::string escape_url_filter(std::string_view text);

// "^scheme://host:port/", with an optional user name and password before the host, for an address
// with a host; empty for one without (it cannot be listed).
[[nodiscard]] std::string origin_url_filter(const Url& address);

[[nodiscard]] std::string top_document_rule_list(const std::vector<Url>& origins);

}  // namespace kl::gtk
