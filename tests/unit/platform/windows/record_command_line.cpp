// A stand-in for a program the shell starts (a setup program, msiexec, a browser): appends its
// whole command line, as UTF-8 and followed by a line feed, to the file named by the environment
// variable KL_RECORD_FILE, then ends with status 0.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t file[32768];
  const DWORD length = GetEnvironmentVariableW(L"KL_RECORD_FILE", file, 32768);
  if (length == 0 || length >= 32768) return 2;
  const std::wstring line = std::wstring(GetCommandLineW()) + L"\n";
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), size,
                      nullptr, nullptr);
  // Appended in one write; the file is made for it when missing.
  const HANDLE out = CreateFileW(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok = WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(out);
  return ok && written == bytes.size() ? 0 : 4;
}
