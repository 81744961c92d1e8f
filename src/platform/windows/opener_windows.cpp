// The system opener: the shell's "open" verb for addresses and files, Explorer for showing a file
// in its folder.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/windows/backends.h"
#include "platform/windows/wide_text.h"

namespace kl::windows {
namespace {

// COM for the calling thread, for as long as the call needs it.
class ComScope {
 public:
  // The result is kept so that only a successful start, including S_FALSE on a thread that already
  // had COM, is balanced by CoUninitialize in the destructor.
  ComScope()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

class WindowsOpener final : public Opener {
 protected:
  Result<void> open_address_impl(const std::string& address) override {
    ComScope com;
    const std::wstring wide = widen(address);
    // Cleared first so that the code read after the call belongs to this call alone.
    SetLastError(ERROR_SUCCESS);
    const auto started = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    const DWORD error = GetLastError();
    // ShellExecuteW signals failure with a value of 32 or less, which is passed on together with
    // the thread's last error.
    if (started <= 32) return fail(shell_execute_error_text(started, error));
    return {};
  }

  Result<void> open_path_impl(const std::filesystem::path& file) override {
    ComScope com;
    const std::wstring wide = file.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Waits until the launch is done, while COM is still up, and reports failure through
    // GetLastError instead of a dialog.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = wide.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      const DWORD error = GetLastError();
      return fail(error_text(error));
    }
    return {};
  }

  Result<void> show_in_folder_impl(const std::filesystem::path& file) override {
    ComScope com;
    const std::wstring wide = file.wstring();
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(wide.c_str());
    if (!item) return fail(error_text(ERROR_FILE_NOT_FOUND));
    // With no child items the shell opens the item's parent folder and selects the item; the item
    // is freed before the result is checked, so neither path leaks it.
    const HRESULT shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ILFree(item);
    if (FAILED(shown)) return fail(error_text(static_cast<DWORD>(shown)));
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<WindowsOpener>();
}

}  // namespace kl::windows
