#pragma once
// The window title that follows the page's title: the page's own wording, then the product name,
// without doubling a product name the page already ends with.
#include <string>
#include <string_view>

namespace kl {

// page_title: the document's title as the webview reports it (UTF-8); product_name: the
// configured product name. Never fails.
[[nodiscard]] std::string window_title(std::string_view page_title, std::string_view product_name);

}  // namespace kl
