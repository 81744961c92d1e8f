// What installing an update asks of Windows. The setup program and the Windows Installer are
// started by ShellExecuteW with the verb "open": a setup program directly, a package through the
// msiexec.exe that update::installer_package_command names. Their own versions are read first:
// a setup program's version resource (version.dll), a package's ProductVersion property (the
// Windows Installer's database calls). Debian packages are a Linux form: reading or starting one
// here fails.
#include <windows.h>
// After windows.h:
#include <msi.h>
#include <msiquery.h>
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>
#include <vector>

#include "core/random_name.h"
#include "platform/installer_launch.h"
#include "platform/windows/wide_text.h"

namespace kl::installer {

namespace fs = std::filesystem;

Result<fs::path> make_temporary_folder(std::string_view prefix) {
  // The length asked first: the answer counts the terminating zero.
  std::wstring base(GetTempPathW(0, nullptr), L'\0');
  // The second call answers the characters written without the zero, so a path that grew between
  // the calls shows as a length at or past the buffer's size and is treated as a failure.
  const DWORD length =
      base.empty() ? 0 : GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (length == 0 || length >= base.size()) {
    const DWORD error = GetLastError();
    return fail(windows::error_text(error));
  }
  base.resize(length);
  // Each try adds six random characters to the prefix; only a name already taken is tried again,
  // up to 16 times, and any other error ends the search at once.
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
  // CREATE_NEW refuses a file that already exists, and share mode 0 keeps others from opening it
  // while it is written, so a file deleted on failure below is one this call made.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return fail(windows::error_text(error));
  }
  Result<void> written;
  while (!bytes.empty() && written) {
    // Each write takes at most 0x10000000 bytes (256 MiB), so the count always fits a DWORD; 600
    // MiB goes out as 256, 256 and 88 MiB, or in more pieces when the system takes less per call.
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
  // A success is returned only once the bytes have been written through to the device, not just
  // handed to the system's cache.
  if (written && !FlushFileBuffers(handle)) {
    const DWORD error = GetLastError();
    written = fail(windows::error_text(error));
  }
  CloseHandle(handle);
  // A failed write or flush leaves no partial file behind.
  if (!written) DeleteFileW(file.c_str());
  return written;
}

Result<void> remove_folder(const fs::path& folder) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing; a folder that does not exist is
  // no error.
  fs::remove_all(folder, error);
  if (error) return fail(error.message());
  return {};
}

std::vector<fs::path> temporary_folders_named(std::string_view prefix) {
  std::vector<fs::path> folders;
  std::wstring base(GetTempPathW(0, nullptr), L'\0');
  const DWORD length =
      base.empty() ? 0 : GetTempPathW(static_cast<DWORD>(base.size()), base.data());
  if (length == 0 || length >= base.size()) return folders;
  base.resize(length);
  WIN32_FIND_DATAW entry{};
  const fs::path pattern = fs::path(base) / (windows::widen(prefix) + L"*");
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  // Any failure of the search, including no match at all, gives an empty list rather than an
  // error.
  if (search == INVALID_HANDLE_VALUE) return folders;
  do {
    const DWORD attributes = entry.dwFileAttributes;
    // Only real folders are kept; links and junctions to folders carry the reparse-point attribute
    // and are left out.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      folders.push_back(fs::path(base) / entry.cFileName);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return folders;
}

Result<Removal> remove_earlier_folder(const fs::path& folder) {
  // A setup program still running from it keeps its file, and the removal fails there.
  if (auto removed = remove_folder(folder); !removed) return removed.failure();
  // The folder is either fully gone here or the failure of its removal is passed on.
  return Removal::removed;
}

TargetSystem running_system() {
  return TargetSystem::windows_x86_64;
}

InstallKind install_kind() {
  auto program = own_program();
  if (!program) return InstallKind::unmarked;
  std::error_code error;
  // The program counts as installed by the setup program only when a regular file named
  // installed-by-setup sits beside it; a missing file or any error while checking gives unmarked.
  return fs::is_regular_file(program->parent_path() / L"installed-by-setup", error)
             ? InstallKind::setup_program
             : InstallKind::unmarked;
}

Result<fs::path> own_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return fail(windows::last_error_text());
    // A path that does not fit comes back cut to the buffer's full size, so only a shorter answer
    // is whole: a 300-character path in a 260-character buffer answers 260, and the buffer doubles
    // to 520.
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
  // The first word is the program itself, so only the words after it are returned.
  for (int i = 1; i < count; ++i) arguments.push_back(windows::narrow(words[i]));
  // The array is freed with LocalFree, as CommandLineToArgvW requires.
  LocalFree(words);
  return arguments;
}

namespace {

std::wstring trimmed(std::wstring text) {
  while (!text.empty() && (text.back() == L'\0' || text.back() == L' ')) text.pop_back();
  const auto first = text.find_first_not_of(L' ');
  return first == std::wstring::npos ? std::wstring() : text.substr(first);
}

// The version resource: the ProductVersion text of its first language, else the fixed product
// version.
Result<std::string> setup_program_version(const fs::path& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) {
    const DWORD error = GetLastError();
    return fail("the setup program carries no version resource (" + windows::error_text(error) +
                ")");
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
    const DWORD error = GetLastError();
    return fail(windows::error_text(error));
  }
  struct Translation {
    WORD language;
    WORD code_page;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translations), &length) &&
      translations && length >= sizeof(Translation)) {
    wchar_t key[64];
    // Each word is written as four hex digits, so language 0x0409 with code page 0x04b0 asks for
    // \StringFileInfo\040904b0\ProductVersion.
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translations[0].language,
                  translations[0].code_page);
    wchar_t* text = nullptr;
    UINT characters = 0;
    if (VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &characters) && text &&
        characters > 0) {
      // The count may include the terminating zero, which trimmed removes with the spaces; a blank
      // ProductVersion falls through to the fixed version.
      const std::wstring version = trimmed(std::wstring(text, characters));
      if (!version.empty()) return windows::narrow(version);
    }
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != 0xFEEF04BD)
    return fail("the setup program's version resource holds no version");
  return std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwProductVersionLS));
}

// A handle of the Windows Installer's, closed with the scope.
class MsiHandle {
 public:
  MsiHandle() = default;
  ~MsiHandle() {
    if (handle_) MsiCloseHandle(handle_);
  }
  // Copies are forbidden so each handle is closed once, by the one object that holds it.
  MsiHandle(const MsiHandle&) = delete;
  MsiHandle& operator=(const MsiHandle&) = delete;
  // The Windows Installer's calls write a new handle through this address, which the destructor
  // then closes.
  MSIHANDLE* out() { return &handle_; }
  MSIHANDLE get() const { return handle_; }

 private:
  MSIHANDLE handle_ = 0;
};

Result<std::string> installer_package_version(const fs::path& file) {
  MsiHandle database;
  if (const UINT error = MsiOpenDatabaseW(file.c_str(), MSIDBOPEN_READONLY, database.out());
      error != ERROR_SUCCESS)
    return fail(windows::error_text(error));
  MsiHandle view;
  if (const UINT error = MsiDatabaseOpenViewW(
          database.get(), L"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductVersion'",
          view.out());
      error != ERROR_SUCCESS)
    return fail(windows::error_text(error));
  if (const UINT error = MsiViewExecute(view.get(), 0); error != ERROR_SUCCESS)
    return fail(windows::error_text(error));
  MsiHandle record;
  const UINT fetched = MsiViewFetch(view.get(), record.out());
  // A package whose Property table has no ProductVersion row yields no record.
  if (fetched == ERROR_NO_MORE_ITEMS) return fail("the package carries no version");
  if (fetched != ERROR_SUCCESS) return fail(windows::error_text(fetched));
  wchar_t none[1] = {L'\0'};
  DWORD characters = 0;
  // Asked with room for nothing, the call reports the length without its terminating zero, usually
  // with ERROR_MORE_DATA; the next buffer adds one unit for the zero.
  UINT error = MsiRecordGetStringW(record.get(), 1, none, &characters);
  if (error != ERROR_MORE_DATA && error != ERROR_SUCCESS) return fail(windows::error_text(error));
  std::wstring value(characters + 1, L'\0');
  characters = static_cast<DWORD>(value.size());
  error = MsiRecordGetStringW(record.get(), 1, value.data(), &characters);
  if (error != ERROR_SUCCESS) return fail(windows::error_text(error));
  // The second call sets characters to the length written, without the zero.
  value.resize(characters);
  const std::wstring version = trimmed(value);
  if (version.empty()) return fail("the package carries no version");
  return windows::narrow(version);
}

}  // namespace

Result<std::string> carried_version(const fs::path& file, InstallerFile kind) {
  switch (kind) {
    case InstallerFile::setup_program:
      return setup_program_version(file);
    case InstallerFile::installer_package:
      return installer_package_version(file);
    case InstallerFile::debian_package:
      break;
  }
  // Reached for debian_package and for any value the switch does not name.
  return fail("the version of a Debian package is read on Linux only");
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
  // The last error is cleared first so that a code left by earlier calls is not read as
  // ShellExecuteW's.
  SetLastError(ERROR_SUCCESS);
  const auto started = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", file.c_str(),
                    parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL));
  // Read before CoUninitialize, which may set the thread's last error itself.
  const DWORD code = GetLastError();
  // S_FALSE, COM already set up on this thread, also succeeds and needs its own CoUninitialize; a
  // failure such as another apartment model gets none.
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean the program started; 32 and below are ShellExecuteW's error codes, turned
  // into text together with the last error.
  if (started > 32) return {};
  return fail(windows::shell_execute_error_text(started, code));
}

std::optional<std::string> system_root_folder() {
  const DWORD length = GetEnvironmentVariableW(L"SYSTEMROOT", nullptr, 0);
  // The first call counts the terminating zero, so 0 means the variable is unset and 1 that it is
  // empty.
  if (length <= 1) return std::nullopt;
  std::wstring value(length, L'\0');
  const DWORD written = GetEnvironmentVariableW(L"SYSTEMROOT", value.data(), length);
  // The second call counts without the zero; an answer at or past the buffer's size means the
  // value grew between the calls.
  if (written == 0 || written >= length) return std::nullopt;
  value.resize(written);
  return windows::narrow(value);
}

}  // namespace kl::installer
