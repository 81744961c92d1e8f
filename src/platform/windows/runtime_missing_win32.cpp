// The report of a missing engine runtime: a task dialog titled "Error" with the error icon, an OK
// button and a link to the runtime's download page (task dialogs need version 6 of the common
// controls, which the program's manifest asks for).
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include "core/log.h"
#include "platform/windows/host_win32.h"
#include "platform/windows/wide_text.h"

namespace kl::win32 {
namespace {

constexpr const wchar_t* kDownloadPage =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

HRESULT CALLBACK on_dialog(HWND, UINT notification, WPARAM, LPARAM lparam, LONG_PTR) {
  if (notification == TDN_HYPERLINK_CLICKED) {
    const auto* link = reinterpret_cast<const wchar_t*>(lparam);
    // Only the page this dialog names is opened, in the user's browser.
    if (link && std::wstring_view(link) == kDownloadPage &&
        reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", link, nullptr, nullptr, SW_SHOWNORMAL)) <= 32)
      log_failure("the runtime's download page could not be opened", windows::last_error_text());
  }
  return S_OK;
}

}  // namespace

void report_missing_runtime() {
  const std::wstring text =
      std::wstring(
          L"Could not find the WebView2 Runtime. Make sure it is installed, or download "
          L"it from Microsoft's WebView2 page: <A HREF=\"") +
      kDownloadPage + L"\">" + kDownloadPage +
      L"</A>\n\nYou may have it installed on another user account, but it is not available for "
      L"this one.";
  TASKDIALOGCONFIG dialog{};
  dialog.cbSize = sizeof dialog;
  dialog.dwFlags = TDF_ENABLE_HYPERLINKS;
  dialog.dwCommonButtons = TDCBF_OK_BUTTON;
  dialog.pszWindowTitle = L"Error";
  dialog.pszMainIcon = TD_ERROR_ICON;
  dialog.pszContent = text.c_str();
  dialog.pfCallback = &on_dialog;
  const HRESULT shown = TaskDialogIndirect(&dialog, nullptr, nullptr, nullptr);
  if (FAILED(shown))
    log_failure("the missing runtime could not be reported in a dialog",
                windows::error_text(static_cast<DWORD>(shown)));
}

}  // namespace kl::win32
