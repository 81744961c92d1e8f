#pragma once
// What every Windows backend needs to meet the system: UTF-8 to UTF-16 and back, and the
// system's own words for an error code. Included by the Windows backends only.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <optional>
#include <string>
#include <string_view>

namespace kl::windows {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
[[nodiscard]] inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                      nullptr, nullptr);
  return out;
}

// UTF-16 to UTF-8, refusing an unpaired surrogate: none.
[[nodiscard]] inline std::optional<std::string> narrow_strict(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int length =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), length, nullptr, nullptr);
  return out;
}

// What a failed call's error code says: for a failure, never the words of code 0
// (ERROR_SUCCESS, "The operation completed successfully."), which a call can leave behind when it
// fails without setting a code of its own.
inline constexpr char kFailedWithoutReason[] = "the call failed without giving a reason";

// The system's description of an error code, without the line break it ends with; the number
// when the system has no words for it. The code is the one the failed call set: read it with
// GetLastError() right after that call, before any other call can change it.
[[nodiscard]] inline std::string error_text(DWORD code) {
  if (code == ERROR_SUCCESS) return kFailedWithoutReason;
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length && buffer ? std::wstring(buffer, length) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "Windows error code " + std::to_string(code);
  return narrow(text);
}

// Why ShellExecuteW failed: the thread's error code when the call set one (read right after it,
// having been cleared before it), else the call's own answer, one of its small codes (0 and the
// SE_ERR_ values), each told in the words of the system error it stands for.
[[nodiscard]] inline std::string shell_execute_error_text(INT_PTR answer, DWORD last_error) {
  if (last_error != ERROR_SUCCESS) return error_text(last_error);
  switch (answer) {
    case 0:
      return error_text(ERROR_NOT_ENOUGH_MEMORY);
    case SE_ERR_SHARE:
      return error_text(ERROR_SHARING_VIOLATION);
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return error_text(ERROR_NO_ASSOCIATION);
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return error_text(ERROR_DDE_FAIL);
    case SE_ERR_DLLNOTFOUND:
      return error_text(ERROR_DLL_NOT_FOUND);
    default:  // the file, path, access, memory and format codes are the system's own
      return error_text(static_cast<DWORD>(answer));
  }
}

// The words of the calling thread's last error code: call it right after the failed call.
[[nodiscard]] inline std::string last_error_text() {
  return error_text(GetLastError());
}

}  // namespace kl::windows
