// An installer is started by ShellExecuteW with the verb "open": a setup program directly, a
// package through the msiexec.exe that update::installer_package_command names.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>

#include "platform/installer_start.h"
#include "platform/windows/wide_text.h"

namespace kl {

Result<void> open_program(const std::string& program, const std::string& arguments) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = windows::widen(program);
  const std::wstring parameters = windows::widen(arguments);
  SetLastError(ERROR_SUCCESS);
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(),
                    parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL));
  const DWORD code = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (started > 32) return {};
  // ShellExecuteW answers its own small codes; the thread's last error says more when set.
  return fail(windows::error_text(code != ERROR_SUCCESS ? code : static_cast<DWORD>(started)));
}

std::optional<std::string> system_root_folder() {
  const DWORD length = GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0);
  if (length <= 1) return std::nullopt;
  std::wstring value(length, L'\0');
  const DWORD written = GetEnvironmentVariableW(L"SYSTEMROOT", value.data(), length);
  if (written == 0 || written >= length) return std::nullopt;
  value.resize(written);
  return windows::narrow(value);
}

}  // namespace kl
