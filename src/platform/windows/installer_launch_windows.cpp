// What installing an update asks of Windows. The setup program and the Windows Installer are
// started by ShellExecuteW with the verb "open": a setup program directly, a package through the
// msiexec.exe that update::installer_package_command names. Debian packages are a Linux form:
// starting one here fails.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>

#include "core/random_name.h"
#include "platform/installer_launch.h"
#include "platform/windows/wide_text.h"

namespace kl::installer {

namespace fs = std::filesystem;

Result<fs::path> make_temporary_folder(std::string_view prefix) {
  // The length asked first: the answer counts the terminating zero.
  std::wstring base(GetTempPathW(0, nullptr), L'\0');
  const DWORD length =
      base.empty() ? 0 : GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (length == 0 || length >= base.size()) {
    const DWORD error = GetLastError();
    return fail(windows::error_text(error));
  }
  base.resize(length);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = std::string(prefix) + random_name_suffix(6);
    const fs::path folder = fs::path(base) / windows::widen(name);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return fail(windows::error_text(error));
  }
  return fail(windows::error_text(ERROR_ALREADY_EXISTS));
}

Result<void> write_new_file(const fs::path& file, std::string_view bytes) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return fail(windows::error_text(error));
  }
  Result<void> written;
  while (!bytes.empty() && written) {
    const DWORD piece = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(handle, bytes.data(), piece, &done, nullptr)) {
      const DWORD error = GetLastError();
      written = fail(windows::error_text(error));
    } else if (done == 0) {
      written = fail(windows::error_text(ERROR_WRITE_FAULT));  // took nothing, said nothing
    } else {
      bytes.remove_prefix(done);
    }
  }
  if (written && !FlushFileBuffers(handle)) {
    const DWORD error = GetLastError();
    written = fail(windows::error_text(error));
  }
  CloseHandle(handle);
  if (!written) DeleteFileW(file.c_str());
  return written;
}

Result<void> remove_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return fail(error.message());
  return {};
}

TargetSystem running_system() {
  return TargetSystem::windows_x86_64;
}

InstallKind install_kind() {
  auto program = own_program();
  if (!program) return InstallKind::unmarked;
  std::error_code error;
  return fs::is_regular_file(program->parent_path() / L"installed-by-setup", error)
             ? InstallKind::setup_program
             : InstallKind::unmarked;
}

Result<fs::path> own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return fail(windows::last_error_text());
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

Result<std::vector<std::string>> own_arguments() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!words) return fail(windows::last_error_text());
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(windows::narrow(words[i]));
  LocalFree(words);
  return arguments;
}

Result<void> start_package_install(const fs::path&, const fs::path&,
                                   const std::vector<std::string>&) {
  return fail("Debian packages are installed on Linux only");
}

Result<void> open_program(const std::string& program, const std::string& arguments) {
  // ShellExecuteW may hand the start to a shell extension, which wants COM on this thread.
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
  return fail(windows::shell_execute_error_text(started, code));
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

}  // namespace kl::installer
