#pragma once
// Helpers for the Windows backend tests: the test programs built beside this one, running a
// program with its output in a file, temporary folders, and waiting for a file to appear.
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/path_text.h"
#include "platform/windows/wide_text.h"

namespace kl::test_support {

namespace fs = std::filesystem;

// A program built into the same folder as the running test program.
inline fs::path beside_this_program(const std::wstring& name) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / name;
}

// One argument as CommandLineToArgvW takes it back (for the tests' own command lines).
inline std::wstring quote(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder under the user's temporary folder, removed with its content at the end.
class TempFolder {
 public:
  TempFolder() {
    unsigned char raw[6];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, raw, sizeof raw, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      ADD_FAILURE() << "no random bytes";
    std::wstring name = L"kl-test-";
    for (unsigned char c : raw) name += L"0123456789abcdef"[c % 16];
    path_ = fs::temp_directory_path() / name;
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Ran {
  DWORD status = 0;
  bool finished = false;
  std::string output;  // what the program wrote to standard output
  std::string error;   // and to standard error
};

// A file a child process inherits as its standard output or error.
inline HANDLE inheritable_file(const fs::path& file) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// What a child process is started with: these handles as its standard output and error.
inline STARTUPINFOW with_output(HANDLE out, HANDLE err) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  return startup;
}

// Runs the command line (program first, quoted by the caller) in `folder`, its standard output in
// a file, and waits up to `limit` for it to end; a program still running then is ended (this
// test started it) and reported as not finished.
inline Ran run_program(const std::wstring& command_line, const fs::path& folder,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Ran ran;
  const fs::path output = folder / L"program-output.txt";
  const fs::path error = folder / L"program-error.txt";
  HANDLE out = inheritable_file(output);
  HANDLE err = inheritable_file(error);
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot make " << path_text(output);
    return ran;
  }
  STARTUPINFOW startup = with_output(out, err);
  PROCESS_INFORMATION process{};
  std::wstring line = command_line;
  const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      folder.c_str(), &startup, &process);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    ADD_FAILURE() << "cannot start " << windows::narrow(command_line) << ": "
                  << windows::last_error_text();
    return ran;
  }
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
    ran.finished = true;
    GetExitCodeProcess(process.hProcess, &ran.status);
  } else {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, 10000);
  }
  CloseHandle(process.hProcess);
  ran.output = read_file(output);
  ran.error = read_file(error);
  return ran;
}

// Waits, for a bounded time, until the file exists and holds at least `lines` line feeds.
inline std::string wait_for_lines(const fs::path& file, std::size_t lines,
                                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = read_file(file);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return text;
}

// A command line split as the system's own reader (CommandLineToArgvW) splits it, as UTF-8.
inline std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** split = CommandLineToArgvW(windows::widen(line).c_str(), &count);
  if (!split) return out;
  for (int i = 0; i < count; ++i) out.push_back(windows::narrow(split[i]));
  LocalFree(split);
  return out;
}

// Sets an environment variable of this process for the life of the object, then puts the
// earlier value back.
class EnvironmentValue {
 public:
  EnvironmentValue(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0 && length < 32768) earlier_ = std::wstring(buffer, length);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~EnvironmentValue() { SetEnvironmentVariableW(name_, earlier_ ? earlier_->c_str() : nullptr); }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> earlier_;
};

}  // namespace kl::test_support
