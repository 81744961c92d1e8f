#pragma once
// The process's environment variables, as UTF-8. One backend per system: on Windows the C
// runtime's narrow environment is in the code page, so an address with letters outside it would
// arrive changed.
#include <optional>
#include <string>

namespace kl {

// The variable's value; none when it is not set.
[[nodiscard]] std::optional<std::string> environment_value(const std::string& name);

}  // namespace kl
