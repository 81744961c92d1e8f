#pragma once
// The local asset origin: the shell's embedded pages are served as kestia://localhost/<page>.
#include <string>

#include "core/url.h"

namespace kl {

inline constexpr const char* kLocalScheme = "kestia";
inline constexpr const char* kLocalHost = "localhost";

// "/index.html" → "kestia://localhost/index.html".
[[nodiscard]] std::string local_page_address(const std::string& page);
// Whether an address is on the local asset origin (each scheme the host serves it under counts).
[[nodiscard]] bool is_local_address(const Url& address);

}  // namespace kl
