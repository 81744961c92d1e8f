#include <cstdlib>

#include "platform/environment.h"

namespace kl {

std::optional<std::string> environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The C library's locale variables are the user's setting here; the shell reads them itself.
std::vector<std::string> system_languages() {
  return {};
}

}  // namespace kl
