// What the engine tells about a view, turned into the host's events, and what the host answers,
// turned back into the engine's terms. Nothing is decided here: each fact goes to the window
// (WebEngineEvents), whose verdict comes from the shell's rules. Frames' own events (their
// messages, their navigations) are never subscribed.
#include <shlwapi.h>

#include <array>
#include <ctime>
#include <map>

#include "core/log.h"
#include "platform/windows/webview2_engine.h"

namespace kl::webview2 {
namespace {

std::string web_error_words(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return "the server's certificate is for another name";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return "the server's certificate has expired or is not yet valid";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CLIENT_CERTIFICATE_CONTAINS_ERRORS:
      return "the client certificate has errors";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return "the server's certificate has been revoked";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return "the server's certificate is not trusted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_SERVER_UNREACHABLE:
      return "the server cannot be reached";
    case COREWEBVIEW2_WEB_ERROR_STATUS_TIMEOUT:
      return "the connection timed out";
    case COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE:
      return "the server's response was not valid";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED:
      return "the connection was aborted";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET:
      return "the connection was reset";
    case COREWEBVIEW2_WEB_ERROR_STATUS_DISCONNECTED:
      return "the network connection was lost";
    case COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT:
      return "the connection was refused";
    case COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED:
      return "the server's name could not be resolved";
    case COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED:
      return "the load was cancelled";
    case COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED:
      return "a redirect failed";
    case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED:
      return "the server asks for sign-in";
    case COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED:
      return "the proxy asks for sign-in";
    default:
      return "the load failed (web error status " + std::to_string(static_cast<int>(status)) + ")";
  }
}

bool certificate_status(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return true;
    default:
      return false;
  }
}

// Seconds since 1970 (the engine's certificate dates) as "2026-12-14 16:21:54 UTC".
std::string utc_text(double seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (gmtime_s(&parts, &at) != 0) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::string certificate_text(ICoreWebView2Certificate* certificate) {
  if (!certificate) return "no certificate";
  LPWSTR subject = nullptr, issuer = nullptr;
  double from = 0, to = 0;
  certificate->get_Subject(&subject);
  certificate->get_Issuer(&issuer);
  certificate->get_ValidFrom(&from);
  certificate->get_ValidTo(&to);
  return "subject \"" + take_text(subject) + "\", issuer \"" + take_text(issuer) +
         "\", valid from " + utc_text(from) + " to " + utc_text(to);
}

std::optional<MenuEntry> menu_entry_of(const std::string& name) {
  static const std::map<std::string, MenuEntry> entries{
      {"undo", MenuEntry::undo},
      {"redo", MenuEntry::redo},
      {"cut", MenuEntry::cut},
      {"copy", MenuEntry::copy},
      {"paste", MenuEntry::paste},
      {"pasteAndMatchStyle", MenuEntry::paste_as_plain_text},
      {"selectAll", MenuEntry::select_all},
      {"inspectElement", MenuEntry::inspect_element},
      {"emoji", MenuEntry::input_method},
  };
  const auto found = entries.find(name);
  if (found != entries.end()) return found->second;
  if (name.rfind("spell", 0) == 0) return MenuEntry::spelling;
  return std::nullopt;
}

// Takes out what the shell's menus do not show; a separator stays only between two entries that
// stay. Answers how many entries are left.
UINT32 filter_menu(ICoreWebView2ContextMenuItemCollection* items, bool developer_tools) {
  UINT32 count = 0;
  if (!items || FAILED(items->get_Count(&count))) return 0;
  // First the entries, from the end so that the indices hold.
  for (UINT32 i = count; i-- > 0;) {
    ComRef<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(i, item.put())) || !item) continue;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    item->get_Kind(&kind);
    if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) continue;
    bool keep = false;
    if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU) {
      ComRef<ICoreWebView2ContextMenuItemCollection> children;
      item->get_Children(children.put());
      LPWSTR name = nullptr;
      item->get_Name(&name);
      const auto entry = menu_entry_of(take_text(name));
      keep = entry && menu_keeps(*entry, developer_tools) &&
             filter_menu(children.get(), developer_tools) > 0;
    } else {
      LPWSTR name = nullptr;
      item->get_Name(&name);
      const auto entry = menu_entry_of(take_text(name));
      keep = entry && menu_keeps(*entry, developer_tools);
    }
    if (!keep) items->RemoveValueAtIndex(i);
  }
  // Then the separators: none first, last, or twice in a row.
  items->get_Count(&count);
  bool previous_separator = true;  // at the start
  for (UINT32 i = 0; i < count;) {
    ComRef<ICoreWebView2ContextMenuItem> item;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    if (SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item) item->get_Kind(&kind);
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    if (separator && (previous_separator || i + 1 == count)) {
      items->RemoveValueAtIndex(i);
      --count;
      continue;
    }
    previous_separator = separator;
    ++i;
  }
  return count;
}

std::optional<ZoomStep> zoom_step_of(UINT key) {
  switch (key) {
    case VK_OEM_PLUS:
    case VK_ADD:
      return ZoomStep::in;
    case VK_OEM_MINUS:
    case VK_SUBTRACT:
      return ZoomStep::out;
    case '0':
    case VK_NUMPAD0:
      return ZoomStep::reset;
    default:
      return std::nullopt;
  }
}

std::string download_interruption(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  switch (reason) {
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE:
      return "the disk is full";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED:
      return "the file could not be written: access denied";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_NAME_TOO_LONG:
      return "the file's name is too long";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED:
      return "the file could not be written";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_DISCONNECTED:
      return "the network connection was lost";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT:
      return "the connection timed out";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_FAILED:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_UNEXPECTED_RESPONSE:
      return "the server failed";
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED:
    case COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_SHUTDOWN:
      return "cancelled";
    default:
      return "the download was interrupted (reason " + std::to_string(static_cast<int>(reason)) +
             ")";
  }
}

// ---- A small modal dialog with text fields (prompt, sign-in), from a template in memory ----

struct Field {
  std::wstring label;
  std::wstring value;
  bool secret = false;
};

struct FieldDialog {
  std::vector<Field>* fields;
  bool answered = false;
};

constexpr WORD kFirstEdit = 100;

class TemplateWriter {
 public:
  void word(WORD value) { words_.push_back(value); }
  void dword(DWORD value) {
    word(LOWORD(value));
    word(HIWORD(value));
  }
  void text(const std::wstring& value) {
    for (wchar_t c : value) word(static_cast<WORD>(c));
    word(0);
  }
  void align() {
    if (words_.size() % 2) word(0);
  }
  void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom,
            const std::wstring& title) {
    align();
    dword(style | WS_CHILD | WS_VISIBLE);
    dword(0);
    for (short v : {x, y, cx, cy}) word(static_cast<WORD>(v));
    word(id);
    word(0xFFFF);
    word(atom);
    text(title);
    word(0);
  }
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }
  void patch(std::size_t at, WORD value) { words_[at] = value; }
  std::size_t size() const { return words_.size(); }

 private:
  std::vector<WORD> words_;
};

INT_PTR CALLBACK field_dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<FieldDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      state = reinterpret_cast<FieldDialog*>(lparam);
      for (std::size_t i = 0; i < state->fields->size(); ++i)
        SetDlgItemTextW(dialog, static_cast<int>(kFirstEdit + i), (*state->fields)[i].value.c_str());
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK && state) {
        for (std::size_t i = 0; i < state->fields->size(); ++i) {
          HWND edit = GetDlgItem(dialog, static_cast<int>(kFirstEdit + i));
          std::wstring value(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
          value.resize(static_cast<std::size_t>(
              GetWindowTextW(edit, value.data(), static_cast<int>(value.size()))));
          (*state->fields)[i].value = std::move(value);
        }
        state->answered = true;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// Asks for the fields' values, modal to `owner`; none when the user cancels.
bool ask_fields(HWND owner, const std::wstring& title, const std::wstring& message,
                std::vector<Field>& fields) {
  constexpr short kWidth = 240, kMargin = 7, kInner = kWidth - 2 * kMargin;
  TemplateWriter t;
  t.dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.dword(0);
  const std::size_t count_at = t.size();
  t.word(0);  // the number of items, patched below
  const std::size_t height_at = t.size() + 3;
  for (short v : {short(0), short(0), kWidth, short(0)}) t.word(static_cast<WORD>(v));
  t.word(0);  // no menu
  t.word(0);  // the standard class
  t.text(title);
  t.word(9);
  t.text(L"MS Shell Dlg");
  WORD items = 0;
  short y = kMargin;
  t.item(SS_LEFT, kMargin, y, kInner, 32, 0xFFFF, 0x0082, message);
  ++items;
  y += 36;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    t.item(SS_LEFT, kMargin, y, kInner, 9, 0xFFFF, 0x0082, fields[i].label);
    t.item(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | (fields[i].secret ? ES_PASSWORD : 0), kMargin,
           static_cast<short>(y + 10), kInner, 12, static_cast<WORD>(kFirstEdit + i), 0x0081, L"");
    items += 2;
    y += 28;
  }
  t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, kWidth - kMargin - 104, static_cast<short>(y + 4), 50, 14,
         IDOK, 0x0080, L"OK");
  t.item(BS_PUSHBUTTON | WS_TABSTOP, kWidth - kMargin - 50, static_cast<short>(y + 4), 50, 14,
         IDCANCEL, 0x0080, L"Cancel");
  items += 2;
  t.patch(count_at, items);
  t.patch(height_at, static_cast<WORD>(y + 4 + 14 + kMargin));
  FieldDialog state{&fields};
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner, &field_dialog_procedure,
                          reinterpret_cast<LPARAM>(&state));
  return state.answered;
}

std::wstring window_title(HWND window) {
  std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  title.resize(
      static_cast<std::size_t>(GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
  return title;
}

}  // namespace

void View::subscribe() {
  EventRegistrationToken token{};
  ICoreWebView2* webview = webview_.get();

  auto navigations = std::make_shared<std::map<UINT64, std::string>>();
  webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [self = self_, navigations](ICoreWebView2* sender,
                                      ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            LPWSTR uri = nullptr;
            BOOL user = FALSE, redirect = FALSE;
            UINT64 id = 0;
            args->get_Uri(&uri);
            args->get_IsUserInitiated(&user);
            args->get_IsRedirected(&redirect);
            args->get_NavigationId(&id);
            EngineNavigation navigation{take_text(uri), user == TRUE, redirect == TRUE};
            (*navigations)[id] = navigation.address;
            if (!view->events_.navigation_starting(navigation)) args->put_Cancel(TRUE);
            return S_OK;
          })
          .get(),
      &token);

  webview->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [self = self_, navigations](ICoreWebView2* sender,
                                      ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            view->host_navigating_ = false;
            BOOL success = FALSE;
            COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
            UINT64 id = 0;
            int http_status = 0;
            args->get_IsSuccess(&success);
            args->get_WebErrorStatus(&status);
            args->get_NavigationId(&id);
            ComRef<ICoreWebView2NavigationCompletedEventArgs> all =
                ComRef<ICoreWebView2NavigationCompletedEventArgs>::shared(args);
            if (auto second = all.query<ICoreWebView2NavigationCompletedEventArgs2>(
                    IID_ICoreWebView2NavigationCompletedEventArgs2))
              second->get_HttpStatusCode(&http_status);
            EngineLoad load;
            const auto started = navigations->find(id);
            load.address = started != navigations->end() ? started->second : view->address();
            if (started != navigations->end()) navigations->erase(started);
            if (success || (status == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN && http_status > 0)) {
              // An answer of the server's, whatever its status, is the page to show.
              load.end = EngineLoadEnd::loaded;
              load.address = view->address();
            } else if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
              load.end = EngineLoadEnd::stopped;
            } else {
              load.end = EngineLoadEnd::failed;
              load.reason = web_error_words(status);
              load.certificate = certificate_status(status);
              if (load.certificate && view->certificate_problem_)
                load.reason += " (" + *view->certificate_problem_ + ")";
            }
            view->certificate_problem_.reset();
            view->events_.load_finished(load);
            return S_OK;
          })
          .get(),
      &token);

  webview->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [self = self_](ICoreWebView2* sender,
                         ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
            // The engine opens no window of its own, whatever the shell decides.
            args->put_Handled(TRUE);
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            LPWSTR uri = nullptr;
            BOOL user = FALSE;
            args->get_Uri(&uri);
            args->get_IsUserInitiated(&user);
            view->events_.new_window_requested({take_text(uri), user == TRUE});
            return S_OK;
          })
          .get(),
      &token);

  webview->add_DocumentTitleChanged(
      handler<ICoreWebView2DocumentTitleChangedEventHandler>(
          IID_ICoreWebView2DocumentTitleChangedEventHandler,
          [self = self_](ICoreWebView2* sender, IUnknown*) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            LPWSTR title = nullptr;
            if (SUCCEEDED(sender->get_DocumentTitle(&title)))
              view->events_.title_changed(take_text(title));
            return S_OK;
          })
          .get(),
      &token);

  // The top-level document's messages only: frames' messages are events of their own frames,
  // which are never subscribed.
  webview->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [self = self_](ICoreWebView2* sender,
                         ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            LPWSTR source = nullptr, message = nullptr;
            args->get_Source(&source);
            const std::string from = take_text(source);
            // Anything but a string is no call.
            if (FAILED(args->TryGetWebMessageAsString(&message)) || !message) return S_OK;
            const std::wstring wide(message);
            CoTaskMemFree(message);
            auto text = windows::narrow_strict(wide);
            if (!text) return S_OK;
            if (*text == "print") {
              if (view->events_.print_allowed()) view->print();
              return S_OK;
            }
            view->events_.message_received(from, *text);
            return S_OK;
          })
          .get(),
      &token);

  webview->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler>(
          IID_ICoreWebView2ProcessFailedEventHandler,
          [self = self_](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
            args->get_ProcessFailedKind(&kind);
            if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
              // The engine closed every view: each is made anew and told, once.
              view->engine_.browser_gone();
              return S_OK;
            }
            if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
            ProcessEnd end = ProcessEnd::crashed;
            auto all = ComRef<ICoreWebView2ProcessFailedEventArgs>::shared(args);
            if (auto second = all.query<ICoreWebView2ProcessFailedEventArgs2>(
                    IID_ICoreWebView2ProcessFailedEventArgs2)) {
              COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
              second->get_Reason(&reason);
              if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY)
                end = ProcessEnd::exceeded_memory;
              else if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED)
                end = ProcessEnd::terminated_by_api;
            }
            view->events_.process_gone(end);
            return S_OK;
          })
          .get(),
      &token);

  webview->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [self = self_](ICoreWebView2* sender,
                         ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender || !view->environment_) return S_OK;
            ComRef<ICoreWebView2WebResourceRequest> request;
            LPWSTR uri = nullptr;
            if (FAILED(args->get_Request(request.put())) || !request ||
                FAILED(request->get_Uri(&uri)))
              return S_OK;
            const auto answer = view->events_.local_resource(take_text(uri));
            ComRef<ICoreWebView2WebResourceResponse> response;
            if (answer) {
              ComRef<IStream> body(SHCreateMemStream(
                  reinterpret_cast<const BYTE*>(answer->bytes.data()),
                  static_cast<UINT>(answer->bytes.size())));
              const std::wstring headers = L"Content-Type: " + windows::widen(answer->content_type);
              view->environment_->CreateWebResourceResponse(body.get(), 200, L"OK",
                                                            headers.c_str(), response.put());
            } else {
              view->environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"",
                                                            response.put());
            }
            if (response) args->put_Response(response.get());
            return S_OK;
          })
          .get(),
      &token);

  webview->add_ScriptDialogOpening(
      handler<ICoreWebView2ScriptDialogOpeningEventHandler>(
          IID_ICoreWebView2ScriptDialogOpeningEventHandler,
          [self = self_](ICoreWebView2* sender,
                         ICoreWebView2ScriptDialogOpeningEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || view->webview_.get() != sender) return S_OK;
            COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
            LPWSTR uri = nullptr;
            args->get_Kind(&kind);
            args->get_Uri(&uri);
            EngineDialog dialog;
            switch (kind) {
              case COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT:
                dialog.kind = EngineDialogKind::alert;
                break;
              case COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM:
                dialog.kind = EngineDialogKind::confirm;
                break;
              case COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT:
                dialog.kind = EngineDialogKind::prompt;
                break;
              default:
                dialog.kind = EngineDialogKind::leave_page;
                break;
            }
            // A page never holds up a navigation of the shell's own: it is left at once.
            if (dialog.kind == EngineDialogKind::leave_page && view->host_navigating_) {
              args->Accept();
              return S_OK;
            }
            dialog.from_top_document = take_text(uri) == view->address();
            if (!view->events_.dialog_allowed(dialog)) {
              // Dismissed: confirm false, prompt null; leaving goes ahead.
              if (dialog.kind == EngineDialogKind::leave_page) args->Accept();
              return S_OK;
            }
            view->show_script_dialog(*args, dialog.kind);
            return S_OK;
          })
          .get(),
      &token);

  // Pages ask for no device or capability of the system.
  webview->add_PermissionRequested(
      handler<ICoreWebView2PermissionRequestedEventHandler>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
          })
          .get(),
      &token);

  if (auto downloads = webview_.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    downloads->add_DownloadStarting(
        handler<ICoreWebView2DownloadStartingEventHandler>(
            IID_ICoreWebView2DownloadStartingEventHandler,
            [self = self_](ICoreWebView2* sender,
                           ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
              // The engine's own download list never shows.
              args->put_Handled(TRUE);
              View* view = *self;
              ComRef<ICoreWebView2DownloadOperation> operation;
              if (!view || view->webview_.get() != sender ||
                  FAILED(args->get_DownloadOperation(operation.put())) || !operation) {
                args->put_Cancel(TRUE);
                return S_OK;
              }
              LPWSTR uri = nullptr, suggested = nullptr;
              operation->get_Uri(&uri);
              args->get_ResultFilePath(&suggested);
              const std::wstring suggested_path = suggested ? suggested : L"";
              if (suggested) CoTaskMemFree(suggested);
              const auto slash = suggested_path.find_last_of(L"\\/");
              const std::wstring name =
                  slash == std::wstring::npos ? suggested_path : suggested_path.substr(slash + 1);
              auto target =
                  view->events_.download_starting({take_text(uri), windows::narrow(name)});
              if (!target) {
                args->put_Cancel(TRUE);
                return S_OK;
              }
              args->put_ResultFilePath(target->temporary.wstring().c_str());
              auto finished = std::make_shared<std::function<void(const Result<void>&)>>(
                  std::move(target->finished));
              EventRegistrationToken changed{};
              operation->add_StateChanged(
                  handler<ICoreWebView2StateChangedEventHandler>(
                      IID_ICoreWebView2StateChangedEventHandler,
                      [finished](ICoreWebView2DownloadOperation* download, IUnknown*) -> HRESULT {
                        COREWEBVIEW2_DOWNLOAD_STATE state{};
                        download->get_State(&state);
                        if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS || !*finished)
                          return S_OK;
                        auto tell = std::move(*finished);
                        *finished = nullptr;  // once
                        if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
                          tell(Result<void>{});
                          return S_OK;
                        }
                        COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
                        download->get_InterruptReason(&reason);
                        tell(fail(download_interruption(reason)));
                        return S_OK;
                      })
                      .get(),
                  &changed);
              return S_OK;
            })
            .get(),
        &token);
  }

  if (auto sign_in = webview_.query<ICoreWebView2_10>(IID_ICoreWebView2_10)) {
    sign_in->add_BasicAuthenticationRequested(
        handler<ICoreWebView2BasicAuthenticationRequestedEventHandler>(
            IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
            [self = self_](ICoreWebView2* sender,
                           ICoreWebView2BasicAuthenticationRequestedEventArgs* args) -> HRESULT {
              View* view = *self;
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              if (!view || view->webview_.get() != sender ||
                  !view->events_.sign_in_allowed(take_text(uri))) {
                args->put_Cancel(TRUE);
                return S_OK;
              }
              view->ask_sign_in(*args);
              return S_OK;
            })
            .get(),
        &token);
  }

  if (auto menus = webview_.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    menus->add_ContextMenuRequested(
        handler<ICoreWebView2ContextMenuRequestedEventHandler>(
            IID_ICoreWebView2ContextMenuRequestedEventHandler,
            [self = self_](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args)
                -> HRESULT {
              View* view = *self;
              ComRef<ICoreWebView2ContextMenuItemCollection> items;
              if (FAILED(args->get_MenuItems(items.put())) || !items) return S_OK;
              const bool developer_tools = view && view->settings_.developer_tools;
              // Nothing left: no menu at all.
              if (filter_menu(items.get(), developer_tools) == 0) args->put_Handled(TRUE);
              return S_OK;
            })
            .get(),
        &token);
  }

  if (auto certificates = webview_.query<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
    certificates->add_ServerCertificateErrorDetected(
        handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
            IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
            [self = self_](ICoreWebView2* sender,
                           ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) -> HRESULT {
              // Never a way past it.
              args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
              View* view = *self;
              if (!view || view->webview_.get() != sender) return S_OK;
              ComRef<ICoreWebView2Certificate> certificate;
              args->get_ServerCertificate(certificate.put());
              view->certificate_problem_ = certificate_text(certificate.get());
              return S_OK;
            })
            .get(),
        &token);
  }

  if (auto schemes = webview_.query<ICoreWebView2_18>(IID_ICoreWebView2_18)) {
    schemes->add_LaunchingExternalUriScheme(
        handler<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
            IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
            [self = self_](ICoreWebView2* sender,
                           ICoreWebView2LaunchingExternalUriSchemeEventArgs* args) -> HRESULT {
              // The engine starts no program: the address goes to the shell like a navigation,
              // which hands it to the opener under its rules and its limit.
              args->put_Cancel(TRUE);
              View* view = *self;
              if (!view || view->webview_.get() != sender) return S_OK;
              LPWSTR uri = nullptr;
              BOOL user = FALSE;
              args->get_Uri(&uri);
              args->get_IsUserInitiated(&user);
              (void)view->events_.navigation_starting({take_text(uri), user == TRUE, false});
              return S_OK;
            })
            .get(),
        &token);
  }

  controller_->add_AcceleratorKeyPressed(
      handler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
          IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
          [self = self_](ICoreWebView2Controller*,
                         ICoreWebView2AcceleratorKeyPressedEventArgs* args) -> HRESULT {
            View* view = *self;
            if (!view || !view->settings_.zoom_keys) return S_OK;
            COREWEBVIEW2_KEY_EVENT_KIND kind{};
            UINT key = 0;
            args->get_KeyEventKind(&kind);
            args->get_VirtualKey(&key);
            if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN) return S_OK;
            const bool control = GetKeyState(VK_CONTROL) < 0;
            const bool alt = GetKeyState(VK_MENU) < 0;
            const auto step = zoom_step_of(key);
            if (!control || alt || !step) return S_OK;
            view->set_zoom(next_zoom_level(*step, view->zoom_));
            args->put_Handled(TRUE);
            return S_OK;
          })
          .get(),
      &token);
}

void View::show_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs& opening,
                              EngineDialogKind kind) {
  // Shown once the engine's handler has returned, modal to the window; the page waits on the
  // deferral meanwhile.
  auto args = ComRef<ICoreWebView2ScriptDialogOpeningEventArgs>::shared(&opening);
  ComRef<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.put())) || !deferral || !engine_.settings().post) return;
  engine_.settings().post([self = self_, args, deferral, kind] {
    View* view = *self;
    if (!view) {
      deferral->Complete();
      return;
    }
    HWND owner = GetAncestor(reinterpret_cast<HWND>(view->settings_.parent), GA_ROOT);
    const std::wstring title = window_title(owner);
    LPWSTR message_text = nullptr, default_text = nullptr;
    args->get_Message(&message_text);
    args->get_DefaultText(&default_text);
    const std::wstring message = message_text ? message_text : L"";
    const std::wstring initial = default_text ? default_text : L"";
    if (message_text) CoTaskMemFree(message_text);
    if (default_text) CoTaskMemFree(default_text);
    switch (kind) {
      case EngineDialogKind::alert:
        MessageBoxW(owner, message.c_str(), title.c_str(), MB_OK);
        args->Accept();
        break;
      case EngineDialogKind::confirm:
        if (MessageBoxW(owner, message.c_str(), title.c_str(), MB_OKCANCEL) == IDOK) args->Accept();
        break;
      case EngineDialogKind::leave_page:
        if (MessageBoxW(owner, L"Leave this page? Changes you made may not be saved.",
                        title.c_str(), MB_OKCANCEL | MB_ICONQUESTION) == IDOK)
          args->Accept();
        break;
      case EngineDialogKind::prompt: {
        std::vector<Field> fields{{L"", initial, false}};
        if (ask_fields(owner, title, message, fields)) {
          args->put_ResultText(fields[0].value.c_str());
          args->Accept();
        }
        break;
      }
    }
    deferral->Complete();
  });
}

void View::ask_sign_in(ICoreWebView2BasicAuthenticationRequestedEventArgs& requested) {
  auto args = ComRef<ICoreWebView2BasicAuthenticationRequestedEventArgs>::shared(&requested);
  ComRef<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.put())) || !deferral || !engine_.settings().post) {
    args->put_Cancel(TRUE);
    return;
  }
  engine_.settings().post([self = self_, args, deferral] {
    View* view = *self;
    bool given = false;
    if (view) {
      HWND owner = GetAncestor(reinterpret_cast<HWND>(view->settings_.parent), GA_ROOT);
      LPWSTR uri = nullptr;
      args->get_Uri(&uri);
      const std::wstring asker = windows::widen(take_text(uri));
      std::vector<Field> fields{{L"User name", L"", false}, {L"Password", L"", true}};
      if (ask_fields(owner, window_title(owner), asker + L" asks you to sign in", fields)) {
        ComRef<ICoreWebView2BasicAuthenticationResponse> response;
        if (SUCCEEDED(args->get_Response(response.put())) && response) {
          response->put_UserName(fields[0].value.c_str());
          response->put_Password(fields[1].value.c_str());
          given = true;
        }
      }
      // The password leaves this function only to the engine.
      SecureZeroMemory(fields[1].value.data(), fields[1].value.size() * sizeof(wchar_t));
    }
    if (!given) args->put_Cancel(TRUE);
    deferral->Complete();
  });
}

}  // namespace kl::webview2
