// Single instance on Windows: the named mutex "{identifier}-sim" held for the life of the process,
// and a hidden window of class "{identifier}-sic", title "{identifier}-siw", to which a later
// launch sends its WM_COPYDATA handover. Both names are local to the user's logon session.
#include <windows.h>

#include <vector>

#include "core/log.h"
#include "platform/single_instance.h"
#include "platform/windows/wide_text.h"

namespace kl {
namespace {

// The COPYDATASTRUCT tag of a handover; another tag is some other program's message.
constexpr ULONG_PTR kHandoverTag = 1542;
// The handover is taken on the UI thread after the sender has been released.
constexpr UINT kHandoverTaken = WM_APP + 1;
// A running instance that does not take the message within this time is treated as ending.
constexpr UINT kSendTimeoutMs = 10000;

std::string working_directory() {
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  if (length == 0) return {};
  std::wstring folder(length, L'\0');
  const DWORD written = GetCurrentDirectoryW(length, folder.data());
  folder.resize(written < length ? written : 0);
  return windows::narrow(folder);
}

class WindowsSingleInstance final : public SingleInstance {
 public:
  WindowsSingleInstance(Outcome outcome, HANDLE mutex) : outcome_(outcome), mutex_(mutex) {}
  ~WindowsSingleInstance() override {
    if (window_) DestroyWindow(window_);
    if (!class_name_.empty()) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
    if (mutex_) {
      if (outcome_ == Outcome::first) ReleaseMutex(mutex_);
      CloseHandle(mutex_);
    }
  }
  Outcome outcome() const override { return outcome_; }
  void listen(std::function<void()> on_handover) override { on_handover_ = std::move(on_handover); }

  // Makes the hidden window on the calling thread, which must be the UI thread: messages to the
  // window are taken there. Without it later launches start alongside this one.
  void open_window(const std::string& identifier) {
    class_name_ = windows::widen(identifier + "-sic");
    const std::wstring title = windows::widen(identifier + "-siw");
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowsSingleInstance::procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name_.c_str();
    if (!RegisterClassExW(&window_class)) {
      const DWORD error = GetLastError();
      log_failure("later launches cannot hand over", windows::error_text(error));
      class_name_.clear();
      return;
    }
    // A top-level window that is never shown (not a message-only window, which FindWindowW
    // does not find).
    window_ = CreateWindowExW(0, class_name_.c_str(), title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window_) {
      const DWORD error = GetLastError();
      log_failure("later launches cannot hand over", windows::error_text(error));
      return;
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowsSingleInstance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // The message is read and confirmed; its directory and arguments are not used.
      const bool handover = data && data->dwData == kHandoverTag && data->cbData > 0 &&
                            data->lpData &&
                            static_cast<const char*>(data->lpData)[data->cbData - 1] == '\0';
      if (!handover) return FALSE;
      PostMessageW(window, kHandoverTaken, 0, 0);
      return TRUE;
    }
    if (message == kHandoverTaken && self) {
      if (self->on_handover_) self->on_handover_();
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  Outcome outcome_;
  HANDLE mutex_;
  std::wstring class_name_;
  HWND window_ = nullptr;
  std::function<void()> on_handover_;
};

}  // namespace

std::unique_ptr<SingleInstance> acquire_single_instance(const std::string& identifier,
                                                        const std::vector<std::string>& arguments) {
  const std::wstring mutex_name = windows::widen(identifier + "-sim");
  HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  const DWORD created = GetLastError();
  if (!mutex) {
    // No mutex at all: this process runs as the only one it can know of.
    log_failure("could not make the single-instance mutex " + identifier + "-sim",
                windows::error_text(created));
  }
  if (mutex && created == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    const std::wstring class_name = windows::widen(identifier + "-sic");
    const std::wstring title = windows::widen(identifier + "-siw");
    if (HWND running = FindWindowW(class_name.c_str(), title.c_str())) {
      const std::string message = handover_message(working_directory(), arguments);
      COPYDATASTRUCT data{};
      data.dwData = kHandoverTag;
      data.cbData = static_cast<DWORD>(message.size());
      data.lpData = const_cast<char*>(message.data());
      DWORD_PTR taken = FALSE;
      if (SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                              SMTO_ABORTIFHUNG | SMTO_BLOCK, kSendTimeoutMs, &taken) &&
          taken == TRUE)
        return std::make_unique<WindowsSingleInstance>(SingleInstance::Outcome::handed_over,
                                                       nullptr);
    }
    // The first instance is still starting or already ending: go on beside it.
    return std::make_unique<WindowsSingleInstance>(SingleInstance::Outcome::alongside, nullptr);
  }
  auto instance = std::make_unique<WindowsSingleInstance>(SingleInstance::Outcome::first, mutex);
  instance->open_window(identifier);
  return instance;
}

}  // namespace kl
