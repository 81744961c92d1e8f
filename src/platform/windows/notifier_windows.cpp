// Desktop notices on Windows: the balloon of an icon in the notification area (Shell_NotifyIconW
// with NIF_INFO), which Windows 10 and 11 show as a toast and Wine as a balloon. The icon is the
// program's own (its first icon resource; the system's application icon when it has none) and
// belongs to a message-only window on a thread of the notifier's. It is added with the first
// notice and removed (NIM_DELETE) when the notifier ends, or at the latest when the process exits.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/notification_area.h"
#include "platform/windows/backends.h"
#include "platform/windows/wide_text.h"

namespace kl::windows {
namespace {

static_assert(std::size(NOTIFYICONDATAW{}.szInfoTitle) == notification_area_title_units);
static_assert(std::size(NOTIFYICONDATAW{}.szInfo) == notification_area_body_units);

// The icon's owner window: class, and the icon's number among the window's icons.
constexpr wchar_t kOwnerClass[] = L"kl-notice-icon-owner";
constexpr UINT kIconId = 1;

// The program's first icon resource, else the system's application icon.
HICON product_icon() {
  const HMODULE self = GetModuleHandleW(nullptr);
  const wchar_t* first = nullptr;
  EnumResourceNamesW(
      self, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        *reinterpret_cast<const wchar_t**>(found) = name;
        return FALSE;  // the first is enough
      },
      reinterpret_cast<LONG_PTR>(&first));
  HICON icon = nullptr;
  if (first)
    icon = static_cast<HICON>(LoadImageW(self, first, IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                         GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

// Copies UTF-16 text into one of the structure's arrays, which holds it with its terminating zero.
template <std::size_t N>
void copy_into(wchar_t (&array)[N], const std::u16string& text) {
  const std::size_t length = text.size() < N ? text.size() : N - 1;
  for (std::size_t i = 0; i < length; ++i) array[i] = static_cast<wchar_t>(text[i]);
  array[length] = L'\0';
}

// Icons still in the notification area when the process exits are removed then: the owner
// windows go with the process, and the notification area would keep the icons of dead windows.
class IconsAtExit {
 public:
  static IconsAtExit& instance() {
    static IconsAtExit icons;
    return icons;
  }
  void added(HWND owner) {
    std::lock_guard guard(lock_);
    if (std::find(owners_.begin(), owners_.end(), owner) == owners_.end()) owners_.push_back(owner);
  }
  void removed(HWND owner) {
    std::lock_guard guard(lock_);
    owners_.erase(std::remove(owners_.begin(), owners_.end(), owner), owners_.end());
  }
  ~IconsAtExit() {
    for (const HWND owner : owners_) {
      NOTIFYICONDATAW data{};
      data.cbSize = sizeof data;
      data.hWnd = owner;
      data.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &data);
    }
  }

 private:
  std::mutex lock_;
  std::vector<HWND> owners_;
};

class NotificationAreaNotifier final : public Notifier {
 public:
  explicit NotificationAreaNotifier(std::string product_name)
      : product_name_(std::move(product_name)) {}

  ~NotificationAreaNotifier() override {
    std::lock_guard guard(lock_);
    if (owner_ && added_) {
      NOTIFYICONDATAW data = base();
      Shell_NotifyIconW(NIM_DELETE, &data);
      IconsAtExit::instance().removed(owner_);
    }
    if (owner_) PostMessageW(owner_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
    if (icon_) DestroyIcon(icon_);
  }

  Result<void> show(const std::string& title, const std::string& body) override {
    std::lock_guard guard(lock_);
    if (!owner_) {
      auto started = start();
      if (!started) return started;
    }
    const NotificationAreaText text = notification_area_text(title, body);
    NOTIFYICONDATAW data = base();
    data.uFlags = NIF_INFO;
    copy_into(data.szInfoTitle, text.title);
    copy_into(data.szInfo, text.body);
    // The program's icon in the notice, and no sound of the notice's own.
    data.dwInfoFlags = NIIF_USER | NIIF_NOSOUND;
    data.hBalloonIcon = icon_;
    // The icon may be gone although it was added (the notification area was restarted): then it
    // is added again with this notice.
    if (added_ && Shell_NotifyIconW(NIM_MODIFY, &data)) return {};
    data.uFlags |= NIF_ICON | NIF_TIP;
    data.hIcon = icon_;
    copy_into(data.szTip, utf16_prefix(product_name_, std::size(data.szTip) - 1));
    if (added_) Shell_NotifyIconW(NIM_DELETE, &data);
    added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!added_) {
      IconsAtExit::instance().removed(owner_);
      return fail("desktop notices cannot be shown: the notification area did not take the icon");
    }
    IconsAtExit::instance().added(owner_);
    return {};
  }

 private:
  NOTIFYICONDATAW base() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner_;
    data.uID = kIconId;
    return data;
  }

  // Starts the owner window's thread and waits until the window exists or could not be made.
  Result<void> start() {
    if (thread_.joinable()) thread_.join();  // an earlier start that failed
    std::mutex started_lock;
    std::condition_variable started;
    std::optional<DWORD> outcome;  // 0: the window exists; else the error code of its failure
    thread_ = std::thread([&] {
      HWND window = nullptr;
      DWORD error = 0;
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = &NotificationAreaNotifier::procedure;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = kOwnerClass;
      // A second notifier of the process finds the class registered.
      if (!RegisterClassExW(&window_class)) error = GetLastError();
      if (error == 0 || error == ERROR_CLASS_ALREADY_EXISTS) {
        const std::wstring title = widen(product_name_);
        window = CreateWindowExW(0, kOwnerClass, title.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        error = window ? 0 : GetLastError();
      }
      {
        std::lock_guard guard(started_lock);
        owner_ = window;
        outcome = window ? 0 : error;
      }
      started.notify_one();
      if (!window) return;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    });
    std::unique_lock wait(started_lock);
    started.wait(wait, [&] { return outcome.has_value(); });
    if (!owner_)
      return fail("desktop notices cannot be shown: the notice icon's window could not be made: " +
                  error_text(*outcome));
    if (!icon_) icon_ = product_icon();
    return {};
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
      DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  std::string product_name_;
  std::mutex lock_;
  std::thread thread_;
  HWND owner_ = nullptr;
  HICON icon_ = nullptr;
  bool added_ = false;
};

}  // namespace

std::unique_ptr<Notifier> make_notifier(const std::string& product_name) {
  // Made before any notice: its end comes after every notifier's.
  IconsAtExit::instance();
  return std::make_unique<NotificationAreaNotifier>(product_name);
}

}  // namespace kl::windows
