// Two launches under Wine: the later one hands "{working directory}|{arguments}" to the running
// one over WM_COPYDATA and ends with status 0.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>

#include "process_support.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using test_support::beside_this_program;
using test_support::quote;
using test_support::run_program;
using test_support::TempFolder;

std::wstring launch_line(const std::wstring& identifier, const std::vector<std::wstring>& args) {
  std::wstring line = quote(beside_this_program(L"single_instance_launch.exe").wstring()) + L" " +
                      quote(identifier);
  for (const auto& arg : args) line += L" " + quote(arg);
  return line;
}

// A running instance written here from the names alone: the mutex and a hidden window that
// records what it is sent.
class RunningInstance {
 public:
  explicit RunningInstance(const std::wstring& identifier) : class_name_(identifier + L"-sic") {
    mutex_ = CreateMutexW(nullptr, TRUE, (identifier + L"-sim").c_str());
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &RunningInstance::procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name_.c_str();
    RegisterClassExW(&window_class);
    window_ = CreateWindowExW(0, class_name_.c_str(), (identifier + L"-siw").c_str(), WS_OVERLAPPED,
                              0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~RunningInstance() {
    DestroyWindow(window_);
    UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  bool ready() const { return mutex_ && window_; }

  // Runs the command line while this thread serves the window's messages; what the program
  // writes to standard error goes to `error_file`.
  DWORD launch(const std::wstring& line, const fs::path& folder,
               const fs::path& error_file = fs::path()) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE err =
        error_file.empty() ? INVALID_HANDLE_VALUE : test_support::inheritable_file(error_file);
    if (err != INVALID_HANDLE_VALUE) {
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdError = err;
    }
    PROCESS_INFORMATION process{};
    std::wstring writable = line;
    const bool started =
        CreateProcessW(nullptr, writable.data(), nullptr, nullptr, err != INVALID_HANDLE_VALUE, 0,
                       nullptr, folder.c_str(), &startup, &process);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (!started) return 1000;
    CloseHandle(process.hThread);
    DWORD status = 1001;
    const ULONGLONG until = GetTickCount64() + 60000;
    while (GetTickCount64() < until) {
      const DWORD woke = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 200, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &status);
        break;
      }
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    if (status == 1001) TerminateProcess(process.hProcess, 1001);
    CloseHandle(process.hProcess);
    return status;
  }

  static inline ULONG_PTR tag = 0;
  static inline std::string received;

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      tag = data->dwData;
      received.assign(static_cast<const char*>(data->lpData), data->cbData);
      return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::wstring class_name_;
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
};

TEST(SingleInstanceWindows, ALaterLaunchHandsItsFolderAndArgumentsOver) {
  TempFolder folder;
  const fs::path cwd = folder.path() / L"working \x00e9";
  fs::create_directories(cwd);
  RunningInstance running(L"com.platform.terminal.test-a");
  ASSERT_TRUE(running.ready());
  const DWORD status = running.launch(
      launch_line(L"com.platform.terminal.test-a", {L"two words", L"", L"\x00e9|x"}), cwd);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(RunningInstance::tag, 1542u);
  EXPECT_EQ(RunningInstance::received,
            path_text(cwd) + "|two words||\xC3\xA9|x" + std::string(1, '\0'));
}

TEST(SingleInstanceWindows, ALaunchWhileTheFirstHasNoWindowGoesOnAlongside) {
  TempFolder folder;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, L"com.platform.terminal.test-b-sim");
  ASSERT_TRUE(mutex);
  const auto ran = run_program(launch_line(L"com.platform.terminal.test-b", {}), folder.path());
  EXPECT_TRUE(ran.finished);
  EXPECT_EQ(ran.status, 3u);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST(SingleInstanceWindows, TheFirstInstanceTakesEachLaterLaunch) {
  TempFolder folder;
  // The first instance, built on the shell's own guard, waits for two handovers.
  SetEnvironmentVariableW(L"KL_HANDOVERS", L"2");
  const fs::path output = folder.path() / L"first.txt";
  HANDLE out = test_support::inheritable_file(output);
  STARTUPINFOW startup = test_support::with_output(out, GetStdHandle(STD_ERROR_HANDLE));
  PROCESS_INFORMATION first{};
  std::wstring line = launch_line(L"com.platform.terminal.test-c", {});
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             folder.path().c_str(), &startup, &first));
  CloseHandle(out);
  SetEnvironmentVariableW(L"KL_HANDOVERS", nullptr);
  CloseHandle(first.hThread);
  ASSERT_NE(test_support::wait_for_lines(output, 1).find("listening"), std::string::npos);

  for (const wchar_t* argument : {L"one", L"two"}) {
    const auto later =
        run_program(launch_line(L"com.platform.terminal.test-c", {argument}), folder.path());
    EXPECT_TRUE(later.finished);
    EXPECT_EQ(later.status, 0u) << "handed over";
  }
  DWORD status = 99;
  if (WaitForSingleObject(first.hProcess, 30000) == WAIT_OBJECT_0)
    GetExitCodeProcess(first.hProcess, &status);
  else
    TerminateProcess(first.hProcess, 99);
  CloseHandle(first.hProcess);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(test_support::read_file(output), "listening\nhandover 1\nhandover 2\n");
}

// The shell's own program: a later launch of it hands over to a running instance; a copy without
// the engine's loader beside it ends at start, after taking the single-instance guard, and says
// what is missing.
std::wstring program_line(const std::vector<std::wstring>& args,
                          const fs::path& program = beside_this_program(L"kestia-lumetra.exe")) {
  std::wstring line = quote(program.wstring());
  for (const auto& arg : args) line += L" " + quote(arg);
  return line;
}

TEST(ProgramWindows, WithoutItsEngineLoaderEndsAtStartAndSaysSo) {
  TempFolder folder;
  const fs::path alone = folder.path() / L"kestia-lumetra.exe";
  ASSERT_TRUE(CopyFileW(beside_this_program(L"kestia-lumetra.exe").c_str(), alone.c_str(), TRUE));
  const auto ran = run_program(program_line({}, alone), folder.path());
  ASSERT_TRUE(ran.finished);
  EXPECT_EQ(ran.status, 1u);
  const std::string said =
      "the desktop terminal failed to start: the web engine's loader WebView2Loader.dll could not "
      "be loaded: ";
  EXPECT_EQ(ran.error.substr(0, said.size()), said) << ran.error;
  EXPECT_GT(ran.error.size(), said.size() + 1) << "a reason follows";
  EXPECT_EQ(ran.output, "");
}

TEST(ProgramWindows, ALaterLaunchHandsOverToTheRunningInstance) {
  TempFolder folder;
  RunningInstance running(L"com.platform.terminal");
  ASSERT_TRUE(running.ready());
  const fs::path error = folder.path() / L"error.txt";
  EXPECT_EQ(running.launch(program_line({L"--from", L"a link"}), folder.path(), error), 0u);
  EXPECT_EQ(RunningInstance::tag, 1542u);
  EXPECT_EQ(RunningInstance::received,
            path_text(folder.path()) + "|--from|a link" + std::string(1, '\0'));
  // Nothing else happened in the later launch: no line, no host.
  EXPECT_EQ(test_support::read_file(error), "");
}

// A failed call's error code in words: never the words of code 0, which a call that fails without
// setting a code leaves behind (Wine's are "Success.").
TEST(ErrorTextWindows, ACodeOfZeroIsNoReasonAndSaysSo) {
  EXPECT_EQ(windows::error_text(ERROR_SUCCESS), "the call failed without giving a reason");
  const std::string denied = windows::error_text(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(denied.empty());
  EXPECT_NE(denied, windows::error_text(ERROR_SUCCESS));
  EXPECT_EQ(denied.find('\n'), std::string::npos);
}

// The program on a desktop without a display driver: Wine starts a desktop's explorer with the
// driver the prefix names, and one that cannot load (x11 without DISPLAY, as in a fresh prefix on
// a machine without a display) leaves every window unmade. CreateWindowExW then fails without
// setting an error code: the guard's window is reported as failed, not in the words of success.
//
// Run alone (run_programs.sh sets KL_DESKTOP_WITHOUT_DRIVER), with a Wine server of its own: that
// desktop's explorer must not meet other tests. Wine's explorer serves the shell windows class
// that SHOpenFolderAndSelectItems asks for, and the opener's test failed with
// REGDB_E_CLASSNOTREG after this one had run in the same program.
TEST(ProgramWindows, AWindowThatCannotBeMadeIsNotReportedAsASuccess) {
  if (!std::getenv("KL_DESKTOP_WITHOUT_DRIVER"))
    GTEST_SKIP() << "runs alone (KL_DESKTOP_WITHOUT_DRIVER): the explorer of a desktop without a "
                    "display driver must not meet the other tests";
  HKEY drivers = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", 0, nullptr, 0,
                            KEY_READ | KEY_WRITE, nullptr, &drivers, nullptr),
            ERROR_SUCCESS);
  wchar_t earlier[64] = L"";
  DWORD size = sizeof earlier;
  const bool had = RegQueryValueExW(drivers, L"Graphics", nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(earlier), &size) == ERROR_SUCCESS;
  const wchar_t x11[] = L"x11";
  ASSERT_EQ(RegSetValueExW(drivers, L"Graphics", 0, REG_SZ, reinterpret_cast<const BYTE*>(x11),
                           sizeof x11),
            ERROR_SUCCESS);

  TempFolder folder;
  const fs::path error = folder.path() / L"error.txt";
  HANDLE err = test_support::inheritable_file(error);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  std::wstring desktop = L"kl-no-display-" + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = err;
  // This process's environment without DISPLAY, and with a server that is measured at once.
  std::wstring environment;
  for (const wchar_t* entry = GetEnvironmentStringsW(); *entry; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    if (text.starts_with(L"DISPLAY=") || text.starts_with(L"PLATFORM_SERVER=")) continue;
    environment.append(text).push_back(L'\0');
  }
  environment += L"PLATFORM_SERVER=http://127.0.0.1:9/";
  environment.push_back(L'\0');
  PROCESS_INFORMATION process{};
  std::wstring line = program_line({});
  const bool started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), folder.path().c_str(), &startup, &process);
  CloseHandle(err);
  DWORD status = 99;
  if (started) {
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process.hProcess, &status);
    else
      TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hProcess);
  }
  if (had)
    RegSetValueExW(drivers, L"Graphics", 0, REG_SZ, reinterpret_cast<const BYTE*>(earlier),
                   static_cast<DWORD>((wcslen(earlier) + 1) * sizeof(wchar_t)));
  else
    RegDeleteValueW(drivers, L"Graphics");
  RegCloseKey(drivers);
  ASSERT_TRUE(started);
  EXPECT_EQ(status, 1u);
  const std::string written = test_support::read_file(error);
  EXPECT_NE(written.find("later launches cannot hand over: the call failed without giving a "
                         "reason\n"),
            std::string::npos)
      << written;
  // Neither "Success." (Wine) nor "The operation completed successfully." (Windows).
  EXPECT_EQ(written.find("uccess"), std::string::npos) << written;
}

}  // namespace
}  // namespace kl
