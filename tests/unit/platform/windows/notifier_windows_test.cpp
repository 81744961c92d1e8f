// Notices in the notification area, with a display: Wine under Xvfb with its own desktop and
// taskbar (scripts/test-windows.sh names the desktop "shell"). A launch reduced to its notices
// (show_notice.exe) shows one; the notification area is then asked, with NIM_MODIFY for that
// program's icon (its owner window and number), whether it still holds the icon: TRUE while the
// program runs, FALSE once it has ended, also by exit(). A program ended abruptly leaves its icon
// behind, which shows that the question sees an icon that was not removed.
//
// With KL_SCREENSHOTS naming a host folder, the screen is saved there (ImageMagick's import,
// run on the host) while the notice shows and after the program ended.
#include <winsock2.h>  // before windows.h (host_command.h speaks to its server)
// After winsock2.h:
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "host_command.h"
#include "platform/windows/process_support.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::beside_this_program;
using test_support::inheritable_file;
using test_support::quote;
using test_support::read_file;
using test_support::TempFolder;
using test_support::with_output;

// The notifier's owner window (a message-only window of this class) in process `pid`.
HWND owner_window_of(DWORD pid) {
  HWND found = nullptr;
  while ((found = FindWindowExW(HWND_MESSAGE, found, L"kl-notice-icon-owner", nullptr))) {
    DWORD owner = 0;
    GetWindowThreadProcessId(found, &owner);
    if (owner == pid) return found;
  }
  return nullptr;
}

// Whether the notification area holds the icon number 1 of `owner`: a modification that changes
// nothing succeeds only for an icon it holds.
bool area_holds_icon(HWND owner) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner;
  data.uID = 1;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

void screenshot(const char* name) {
  const char* folder = std::getenv("KL_SCREENSHOTS");
  const char* display = std::getenv("DISPLAY");
  if (!folder || !display) return;
  EXPECT_EQ(kl_test::run_host_command("import -display '" + std::string(display) +
                                      "' -window root '" + folder + "/" + name + "'"),
            0);
}

// show_notice.exe, started and left running until told to end.
class NoticeProgram {
 public:
  // `ending`: none, --exit or --abruptly (see show_notice.cpp).
  NoticeProgram(const TempFolder& folder, const std::wstring& title, const std::wstring& body,
                const std::wstring& ending = L"") {
    const std::wstring event_name = L"kl-notice-end-" + std::to_wstring(GetCurrentProcessId()) +
                                    L"-" + std::to_wstring(GetTickCount());
    end_ = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    output_ = folder.path() / L"notice-output.txt";
    HANDLE out = inheritable_file(output_);
    STARTUPINFOW startup = with_output(out, out);
    std::wstring line = quote(beside_this_program(L"show_notice.exe").wstring()) + L" " +
                        quote(event_name) + L" " + quote(title) + L" " + quote(body) + L" " +
                        ending;
    started_ = end_ && out != INVALID_HANDLE_VALUE &&
               CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                              folder.path().c_str(), &startup, &process_);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (started_) CloseHandle(process_.hThread);
  }
  ~NoticeProgram() {
    if (started_ && WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
      TerminateProcess(process_.hProcess, 99);
    if (started_) CloseHandle(process_.hProcess);
    if (end_) CloseHandle(end_);
  }

  bool started() const { return started_; }
  DWORD pid() const { return process_.dwProcessId; }

  // Its first line, once written (within 30 seconds).
  std::string first_line() const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
      text = read_file(output_);
      if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
      std::this_thread::sleep_for(50ms);
    }
    return text;
  }

  // Tells it to end and answers its exit status (99: it did not end within 30 seconds).
  DWORD end() {
    SetEvent(end_);
    DWORD status = 99;
    if (WaitForSingleObject(process_.hProcess, 30000) == WAIT_OBJECT_0)
      GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

 private:
  HANDLE end_ = nullptr;
  fs::path output_;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

class NotifierWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The desktop's notification area: Wine's explorer makes it as the desktop starts.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!FindWindowW(L"Shell_TrayWnd", nullptr) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    if (!FindWindowW(L"Shell_TrayWnd", nullptr))
      GTEST_SKIP() << "no notification area: this needs a display and a desktop with a taskbar";
  }
  TempFolder folder;
};

TEST_F(NotifierWindows, TheNoticeIsTakenAndTheIconGoesWhenTheProgramEnds) {
  // A title longer than the structure's 63 code units, cut between two surrogate pairs.
  std::wstring title = L"Order filled ";
  for (int i = 0; i < 40; ++i) title += L"\xD83D\xDCC8";  // U+1F4C8
  NoticeProgram program(folder, title, L"Bought 10 at 1.25\nSold 5 at 1.30");
  ASSERT_TRUE(program.started());
  ASSERT_EQ(program.first_line(), "shown");
  const HWND owner = owner_window_of(program.pid());
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(area_holds_icon(owner));
  std::this_thread::sleep_for(3s);  // the balloon comes after two seconds
  screenshot("notice-shown.png");

  EXPECT_EQ(program.end(), 0u);
  EXPECT_FALSE(area_holds_icon(owner));
  screenshot("notice-program-ended.png");
}

// Ended by exit() with its notifier still there, the program's icon goes as the process exits;
// ended abruptly, nothing of the program runs and the icon stays behind.
TEST_F(NotifierWindows, AtExitTheIconGoesAndAnAbruptEndLeavesItBehind) {
  const struct {
    const wchar_t* ending;
    DWORD status;
    bool icon_left;
  } cases[] = {{L"--exit", 0, false}, {L"--abruptly", 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(windows::narrow(c.ending));
    NoticeProgram program(folder, L"Margin call", L"", c.ending);
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.first_line(), "shown");
    const HWND owner = owner_window_of(program.pid());
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(area_holds_icon(owner));
    EXPECT_EQ(program.end(), c.status);
    EXPECT_EQ(area_holds_icon(owner), c.icon_left);
    if (!c.icon_left) continue;
    // Removed here, as nobody else will.
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = 1;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(area_holds_icon(owner));
  }
}

}  // namespace
}  // namespace kl
