#pragma once
// The process's environment variables, as UTF-8. One backend per system: on Windows the C
// runtime's narrow environment is in the code page, so an address with letters outside it would
// arrive changed.
#include <optional>
#include <string>
#include <vector>

namespace kl {

// The variable's value; none when it is not set.
[[nodiscard]] std::optional<std::string> environment_value(const std::string& name);

// The user's languages as the system keeps them, as BCP 47 tags, most preferred first: Windows'
// preferred UI languages. Empty where the locale variables are the user's setting (Linux), or
// when the system does not say.
[[nodiscard]] std::vector<std::string> system_languages();

}  // namespace kl
