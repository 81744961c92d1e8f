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

// GetUserPreferredUILanguages: a list of names, each ended by a zero, the whole by another.
std::vector<std::string> system_languages() {
  ULONG count = 0, length = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0)
    return {};
  std::wstring names(length, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length)) return {};
  std::vector<std::string> tags;
  for (std::size_t at = 0; at < names.size() && names[at] != L'\0';) {
    const std::size_t end = names.find(L'\0', at);
    tags.push_back(windows::narrow(std::wstring_view(names).substr(at, end - at)));
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  return tags;
}

}  // namespace kl
