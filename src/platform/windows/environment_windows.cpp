#include <windows.h>

#include "platform/environment.h"
#include "platform/windows/wide_text.h"

namespace kl {

std::optional<std::string> environment_value(const std::string& name) {
  const std::wstring wide_name = windows::widen(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0) {
    // Set but empty answers 0 without an error.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(length, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
  if (written >= length) return std::nullopt;  // changed meanwhile: as good as unreadable
  value.resize(written);
  return windows::narrow(value);
}

}  // namespace kl
