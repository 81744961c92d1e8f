// A stand-in for the programs the setup program runs and installs (tests/e2e/windows/
// test_setup.py): installed in the program's place, and served as the runtime's bootstrapper.
// It appends one JSON line to the file KL_RECORD_FILE names:
//   {"version": V, "program": its own path, "arguments": [its arguments, as the system's reader
//    splits them]}
// where V is the text after the last "KL-STAND-IN-VERSION:" in its own file (the tests append
// it to tell two builds apart), or "" without one. Then, as the environment asks:
//   KL_STAND_IN_HOLD   a file it keeps open without sharing it for deletion or writing;
//   KL_STAND_IN_UNTIL  a file whose existence ends it (looked for every 100 ms, at most 120 s).
// Without KL_STAND_IN_UNTIL it ends at once, with status 0.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
  if (length == 0 || length >= 32768) return {};
  value.resize(length);
  return value;
}

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      wsprintfA(escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), 32768);
  path.resize(length);
  return path;
}

std::string own_version(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = "KL-STAND-IN-VERSION:";
  const auto found = bytes.rfind(mark);
  if (found == std::string::npos) return {};
  std::string version = bytes.substr(found + mark.size());
  while (!version.empty() && (version.back() == '\n' || version.back() == '\0')) version.pop_back();
  return version;
}

}  // namespace

int wmain() {
  const std::wstring record = variable(L"KL_RECORD_FILE");
  if (record.empty()) return 2;
  const std::wstring program = own_path();
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string arguments = "[";
  for (int i = 1; words && i < count; ++i) {
    if (i > 1) arguments += ", ";
    arguments += json_string(utf8(words[i]));
  }
  arguments += "]";
  if (words) LocalFree(words);
  const std::string line = "{\"version\": " + json_string(own_version(program)) +
                           ", \"program\": " + json_string(utf8(program)) +
                           ", \"arguments\": " + arguments + "}\n";
  const HANDLE out =
      CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok = WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(out);
  if (!ok || written != line.size()) return 4;

  HANDLE held = INVALID_HANDLE_VALUE;
  const std::wstring hold = variable(L"KL_STAND_IN_HOLD");
  if (!hold.empty()) {
    held = CreateFileW(hold.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 5;
  }
  const std::wstring until = variable(L"KL_STAND_IN_UNTIL");
  for (int tries = 0; !until.empty() && tries < 1200; ++tries) {
    if (GetFileAttributesW(until.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(100);
  }
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
