// What the engine tells about a view, turned into the host's events, and what the host answers,
// turned back into the engine's terms. Nothing is decided here: each fact goes to the window
// (WebEngineEvents), whose verdict comes from the shell's rules. Frames' own events (their
// messages, their navigations) are never subscribed.
#include <shlwapi.h>

#include <array>
#include <chrono>
#include <map>

#include "core/log.h"
#include "platform/windows/webview2_engine.h"

namespace kl::webview2 {
namespace {

// Gives the words a failed top-level load carries as its reason. Any status not listed keeps its
// number, so a status of 5 would read "the load failed (web error status 5)".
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

// What a certificate status says was wrong; none for other statuses.
std::optional<CertificateProblem> certificate_problem(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  // Only the four certificate statuses give a problem. The same four also have words in
  // web_error_words, so a certificate failure carries both a reason and a problem.
  switch (status) {
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_COMMON_NAME_IS_INCORRECT:
      return CertificateProblem::other_name;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_EXPIRED:
      return CertificateProblem::expired;
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_REVOKED:
      return CertificateProblem::revoked;
    // The engine's word for every other reason not to trust it (an unknown authority among them).
    case COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID:
      return CertificateProblem::other;
    default:
      return std::nullopt;
  }
}

// The engine's dates are seconds since 1970; none for a date it does not give.
std::optional<std::chrono::sys_seconds> certificate_time(double seconds) {
  // The negated test also turns NaN away, since NaN compares false with everything; zero and
  // negatives mean the engine gave no date. The cast cuts fractions toward zero, so 1700000000.9
  // becomes 1700000000 seconds.
  if (!(seconds > 0) || seconds > 253402300799.0) return std::nullopt;  // up to 9999-12-31
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

// A null certificate gives default facts. The text getters' results are not checked: the pointers
// start null and are handed to take_text as they are. A date is set only when its getter succeeds,
// and certificate_time may still give none for it.
CertificateFacts certificate_facts(ICoreWebView2Certificate* certificate) {
  CertificateFacts facts;
  if (!certificate) return facts;
  LPWSTR subject = nullptr, issuer = nullptr;
  double from = 0, to = 0;
  certificate->get_Subject(&subject);
  certificate->get_Issuer(&issuer);
  facts.subject = take_text(subject);
  facts.issuer = take_text(issuer);
  if (SUCCEEDED(certificate->get_ValidFrom(&from))) facts.valid_from = certificate_time(from);
  if (SUCCEEDED(certificate->get_ValidTo(&to))) facts.valid_until = certificate_time(to);
  return facts;
}

// Maps the engine's menu item names to the shell's entries. The table is built once, on the first
// call, as a function-local static. Names neither in the table nor starting with "spell" give
// none, and filter_menu removes those items.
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
  // rfind starting at 0 only matches at the start, so this is a prefix test: a name such as
  // "spellX" gives spelling.
  if (name.rfind("spell", 0) == 0) return MenuEntry::spelling;
  return std::nullopt;
}

// Takes out what the shell's menus do not show; a separator stays only between two entries that
// stay. Answers how many entries are left.
UINT32 filter_menu(ICoreWebView2ContextMenuItemCollection* items, bool developer_tools) {
  // A null collection or a failing count answers 0, which the context menu handler takes as
  // nothing left and shows no menu.
  UINT32 count = 0;
  if (!items || FAILED(items->get_Count(&count))) return 0;
  // First the entries, from the end so that the indices hold.
  for (UINT32 i = count; i-- > 0;) {
    ComRef<ICoreWebView2ContextMenuItem> item;
    // An item that cannot be read is left in the menu as it is.
    if (FAILED(items->GetValueAtIndex(i, item.put())) || !item) continue;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    item->get_Kind(&kind);
    // Separators are left for the second pass, which judges them by their neighbours once the
    // entries are settled.
    if (kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) continue;
    bool keep = false;
    // A submenu stays only if its own name maps to an entry that menu_keeps admits and, after its
    // children are filtered the same way, at least one child is left. Because && stops early, the
    // children are filtered only when the submenu's own entry is kept.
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
  // Starting as if a separator came just before makes a leading separator count as a repeat, so it
  // is removed.
  bool previous_separator = true;  // at the start
  for (UINT32 i = 0; i < count;) {
    ComRef<ICoreWebView2ContextMenuItem> item;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    if (SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item) item->get_Kind(&kind);
    const bool separator = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
    // i is not advanced after a removal, since the next item has moved into i. Traced: [sep, A,
    // sep, sep, B, sep] drops the first separator (at the start), keeps the one after A, drops the
    // next (a repeat) and drops the last (i + 1 == count), leaving [A, sep, B] and answering 3.
    if (separator && (previous_separator || i + 1 == count)) {
      items->RemoveValueAtIndex(i);
      --count;
      continue;
    }
    previous_separator = separator;
    ++i;
  }
  // The count is of top-level items, kept separators included.
  return count;
}

// Both the main-row and numeric-pad plus and minus keys zoom. '0' works as a key code because the
// virtual key codes of the digit keys equal their characters. The caller checks the modifier keys.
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

// Gives the words a failed download reports to the shell's finished callback. A user's cancel and
// a shutdown both read "cancelled", and unlisted reasons keep their number.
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
  // Shown in a static control above the field's edit box; an empty label leaves that static blank.
  std::wstring label;
  // Both the text the edit box starts with and, after OK, what the user typed.
  std::wstring value;
  // Makes the edit box a password box, hiding what is typed.
  bool secret = false;
};

// Reaches the dialog procedure as the lparam of WM_INITDIALOG and is kept in DWLP_USER. `fields`
// points at the caller's vector, which must live until the modal call returns.
struct FieldDialog {
  std::vector<Field>* fields;
  // Set only when OK is pressed. Cancel, the close box and a dialog that could not be made all
  // leave it false.
  bool answered = false;
};

// Each edit box's control id is kFirstEdit plus its field's index, so the second field's edit is
// 101. The procedure finds the edits by the same rule, and the statics all share id 0xFFFF.
constexpr WORD kFirstEdit = 100;

// Builds an in-memory dialog template as a sequence of 16-bit words, so every value is written as
// one word or a pair. get() points into the vector, so it must be taken after the last write,
// since a later push_back may move the storage.
class TemplateWriter {
 public:
  void word(WORD value) { words_.push_back(value); }
  void dword(DWORD value) {
    // The low word goes first, matching a little-endian DWORD.
    word(LOWORD(value));
    word(HIWORD(value));
  }
  void text(const std::wstring& value) {
    // wchar_t is 16 bits on Windows, so each character is one UTF-16 word, and a zero word ends
    // the string.
    for (wchar_t c : value) word(static_cast<WORD>(c));
    word(0);
  }
  void align() {
    // Each item must start on a 4-byte boundary. An even word count from the start of the buffer
    // puts it there.
    if (words_.size() % 2) word(0);
  }
  // Writes one dialog item: its style, an extended style of 0, position and size in dialog units,
  // its id, 0xFFFF followed by a predefined class atom (0x0080 button, 0x0081 edit, 0x0082
  // static), its text, and a zero word for no creation data.
  void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom,
            const std::wstring& title) {
    align();
    // Every item is a visible child whatever style the caller passes.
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
  // Used to fill in the item count and the dialog's height once every item has been written.
  void patch(std::size_t at, WORD value) { words_[at] = value; }
  std::size_t size() const { return words_.size(); }

 private:
  std::vector<WORD> words_;
};

// Before WM_INITDIALOG nothing is stored in DWLP_USER, so `state` reads as null for any earlier
// message; hence the check on OK.
INT_PTR CALLBACK field_dialog_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<FieldDialog*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      state = reinterpret_cast<FieldDialog*>(lparam);
      // Fills each edit box with its field's starting value, found by the kFirstEdit rule.
      for (std::size_t i = 0; i < state->fields->size(); ++i)
        SetDlgItemTextW(dialog, static_cast<int>(kFirstEdit + i), (*state->fields)[i].value.c_str());
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK && state) {
        for (std::size_t i = 0; i < state->fields->size(); ++i) {
          HWND edit = GetDlgItem(dialog, static_cast<int>(kFirstEdit + i));
          // The buffer holds the text plus its terminating null. The resize then keeps only as
          // many characters as GetWindowTextW copied, so a failed read gives an empty value.
          std::wstring value(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1, L'\0');
          value.resize(static_cast<std::size_t>(
              GetWindowTextW(edit, value.data(), static_cast<int>(value.size()))));
          (*state->fields)[i].value = std::move(value);
        }
        state->answered = true;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      // Esc and the close box send IDCANCEL too. Ending here leaves `answered` false and the
      // fields' values untouched.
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
  // All sizes are dialog units, and kInner is 240 - 14 = 226.
  constexpr short kWidth = 240, kMargin = 7, kInner = kWidth - 2 * kMargin;
  TemplateWriter t;
  t.dword(DS_MODALFRAME | DS_SETFONT | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
  t.dword(0);
  // Style and extended style take words 0 to 3, so the item count sits at index 4. x, y, cx and cy
  // follow at 5 to 8, which puts the height at index 8 (5 + 3).
  const std::size_t count_at = t.size();
  t.word(0);  // the number of items, patched below
  const std::size_t height_at = t.size() + 3;
  for (short v : {short(0), short(0), kWidth, short(0)}) t.word(static_cast<WORD>(v));
  t.word(0);  // no menu
  t.word(0);  // the standard class
  t.text(title);
  // DS_SETFONT makes a point size and a face name follow the title.
  t.word(9);
  t.text(L"MS Shell Dlg");
  WORD items = 0;
  short y = kMargin;
  // The message's static is 32 units high and fields start 36 below it. Each field takes 28 units:
  // a label 9 high, then its edit 12 high at 10 below. For one field, y runs 7, then 43, then 71,
  // the buttons sit at 75, the height is 71 + 4 + 14 + 7 = 96, and there are 5 items.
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
  // The buttons are 50 wide with a 4-unit gap: OK spans 129 to 179, and Cancel spans 183 to 233,
  // ending at the right margin.
  t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, kWidth - kMargin - 104, static_cast<short>(y + 4), 50, 14,
         IDOK, 0x0080, L"OK");
  t.item(BS_PUSHBUTTON | WS_TABSTOP, kWidth - kMargin - 50, static_cast<short>(y + 4), 50, 14,
         IDCANCEL, 0x0080, L"Cancel");
  items += 2;
  t.patch(count_at, items);
  t.patch(height_at, static_cast<WORD>(y + 4 + 14 + kMargin));
  // The state lives on the stack, which holds because DialogBoxIndirectParamW does not return
  // until the dialog has ended.
  FieldDialog state{&fields};
  DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner, &field_dialog_procedure,
                          reinterpret_cast<LPARAM>(&state));
  return state.answered;
}

std::wstring window_title(HWND window) {
  // Same reading as the edit boxes: the length plus one for the null, then trimmed to what was
  // copied.
  std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  title.resize(
      static_cast<std::size_t>(GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
  return title;
}

}  // namespace

// True only for the webview the view holds now. A webview made anew has a different pointer, so
// events of the old one fail this test.
bool View::current(ICoreWebView2* sender) const {
  return sender && webview_.get() == sender;
}
// The controller's counterpart, used for the accelerator key event, which comes from the
// controller.
bool View::current(ICoreWebView2Controller* sender) const {
  return sender && controller_.get() == sender;
}

// Subscribes to one of the engine's events: `first` runs for every event (what must be answered
// whatever becomes of the view), `body` only while the view lives and the event is its present
// page's (a view made anew after the browser process ended hears nothing of the old one).
template <typename Handler, typename Target, typename Add, typename First, typename Body>
void View::listen(Target* target, Add add, const IID& iid, First first, Body body) {
  // With no target, nothing is subscribed, and neither `first` nor `body` ever runs for that
  // event.
  if (!target) return;
  EventRegistrationToken token{};
  auto subscribed = handler<Handler>(
      iid, [self = self_, first, body](auto* sender, auto* args) -> HRESULT {
        first(*args);
        View* view = *self;
        // `sender` picks the matching `current` overload, a webview or a controller.
        if (view && view->current(sender)) body(*view, *args);
        return S_OK;
      });
  (target->*add)(subscribed.get(), &token);
}

void View::subscribe() {
  ICoreWebView2* webview = webview_.get();
  // The `first` of events that need no answer when the view is gone.
  const auto nothing = [](auto&) {};

  // The address each top-level navigation started with, by its id, for its end.
  auto navigations = std::make_shared<std::map<UINT64, std::string>>();
  listen<ICoreWebView2NavigationStartingEventHandler>(
      webview, &ICoreWebView2::add_NavigationStarting,
      IID_ICoreWebView2NavigationStartingEventHandler, nothing,
      [navigations](View& view, ICoreWebView2NavigationStartingEventArgs& args) {
        LPWSTR uri = nullptr;
        BOOL user = FALSE, redirect = FALSE;
        UINT64 id = 0;
        args.get_Uri(&uri);
        args.get_IsUserInitiated(&user);
        args.get_IsRedirected(&redirect);
        args.get_NavigationId(&id);
        EngineNavigation navigation{take_text(uri), user == TRUE, redirect == TRUE};
        (*navigations)[id] = navigation.address;
        // The address is recorded before the window is asked, so a cancelled navigation keeps its
        // entry too.
        if (!view.events_.navigation_starting(navigation)) args.put_Cancel(TRUE);
      });

  listen<ICoreWebView2NavigationCompletedEventHandler>(
      webview, &ICoreWebView2::add_NavigationCompleted,
      IID_ICoreWebView2NavigationCompletedEventHandler, nothing,
      [navigations](View& view, ICoreWebView2NavigationCompletedEventArgs& args) {
        // Cleared at every top-level completion, whatever its outcome. The script dialog handler
        // reads it to let a leave-page dialog through.
        view.host_navigating_ = false;
        BOOL success = FALSE;
        COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
        UINT64 id = 0;
        int http_status = 0;
        args.get_IsSuccess(&success);
        args.get_WebErrorStatus(&status);
        args.get_NavigationId(&id);
        // The HTTP status needs the second args interface. Without it, http_status stays 0 and
        // only IsSuccess can mark the page as loaded.
        if (auto second = ComRef<ICoreWebView2NavigationCompletedEventArgs>::shared(&args)
                              .query<ICoreWebView2NavigationCompletedEventArgs2>(
                                  IID_ICoreWebView2NavigationCompletedEventArgs2))
          second->get_HttpStatusCode(&http_status);
        EngineLoad load;
        const auto started = navigations->find(id);
        // Falls back to the view's address when no start was seen for this id.
        load.address = started != navigations->end() ? started->second : view.address();
        if (started != navigations->end()) navigations->erase(started);
        // A server's error page counts as loaded: for a 404, IsSuccess is false but the status is
        // unknown and http_status is 404 > 0. An unresolved host name has its own status and fails
        // with that status's words.
        if (success || (status == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN && http_status > 0)) {
          // An answer of the server's, whatever its status, is the page to show.
          load.end = EngineLoadEnd::loaded;
          // What the view now shows, in place of the address the navigation started with.
          load.address = view.address();
        } else if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
          load.end = EngineLoadEnd::stopped;
        } else {
          load.end = EngineLoadEnd::failed;
          load.reason = web_error_words(status);
          if (const auto problem = certificate_problem(status)) {
            load.failure = LoadFailure::certificate;
            // certificate_ is filled by the certificate error handler before the load ends. When
            // none was recorded, the facts are default ones.
            load.certificate = view.certificate_.value_or(CertificateFacts{});
            // An expired status for a certificate whose time has not come yet.
            if (*problem == CertificateProblem::expired && load.certificate.valid_from &&
                std::chrono::system_clock::now() < *load.certificate.valid_from)
              load.certificate.problems.push_back(CertificateProblem::not_yet_valid);
            else
              load.certificate.problems.push_back(*problem);
          }
        }
        // Reset at every completion, so one load's certificate facts never reach the next.
        view.certificate_.reset();
        view.events_.load_finished(load);
      });

  // The engine opens no window of its own, whatever the shell decides.
  listen<ICoreWebView2NewWindowRequestedEventHandler>(
      webview, &ICoreWebView2::add_NewWindowRequested,
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2NewWindowRequestedEventArgs& args) { args.put_Handled(TRUE); },
      [](View& view, ICoreWebView2NewWindowRequestedEventArgs& args) {
        LPWSTR uri = nullptr;
        BOOL user = FALSE;
        args.get_Uri(&uri);
        args.get_IsUserInitiated(&user);
        view.events_.new_window_requested({take_text(uri), user == TRUE});
      });

  listen<ICoreWebView2DocumentTitleChangedEventHandler>(
      webview, &ICoreWebView2::add_DocumentTitleChanged,
      IID_ICoreWebView2DocumentTitleChangedEventHandler, nothing, [](View& view, IUnknown&) {
        // The args carry nothing here, so the title is read from the webview itself.
        LPWSTR title = nullptr;
        if (SUCCEEDED(view.webview_->get_DocumentTitle(&title)))
          view.events_.title_changed(take_text(title));
      });

  // The top-level document's messages only: frames' messages are events of their own frames,
  // which are never subscribed.
  listen<ICoreWebView2WebMessageReceivedEventHandler>(
      webview, &ICoreWebView2::add_WebMessageReceived,
      IID_ICoreWebView2WebMessageReceivedEventHandler, nothing,
      [](View& view, ICoreWebView2WebMessageReceivedEventArgs& args) {
        LPWSTR source = nullptr, message = nullptr;
        args.get_Source(&source);
        // Read before the message, so the sender is known even when the message is dropped.
        const std::string from = take_text(source);
        // Anything but a string is no call.
        if (FAILED(args.TryGetWebMessageAsString(&message)) || !message) return;
        const std::wstring wide(message);
        // The engine's string is freed once it has been copied.
        CoTaskMemFree(message);
        // A message that does not convert is dropped, not passed on.
        auto text = windows::narrow_strict(wide);
        if (!text) return;
        // Only the exact text "print" is taken here. It never reaches message_received, and it
        // prints only when the window allows it.
        if (*text == "print") {
          if (view.events_.print_allowed()) view.print();
          return;
        }
        view.events_.message_received(from, *text);
      });

  listen<ICoreWebView2ProcessFailedEventHandler>(
      webview, &ICoreWebView2::add_ProcessFailed, IID_ICoreWebView2ProcessFailedEventHandler,
      nothing, [](View& view, ICoreWebView2ProcessFailedEventArgs& args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        args.get_ProcessFailedKind(&kind);
        // The engine closed every view: each is made anew and told, once.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
          return view.engine_.browser_gone();
        // Process kinds other than these two are not reported.
        if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return;
        // Stays crashed when the second args interface is missing or the reason is neither of the
        // two below.
        ProcessEnd end = ProcessEnd::crashed;
        if (auto second = ComRef<ICoreWebView2ProcessFailedEventArgs>::shared(&args)
                              .query<ICoreWebView2ProcessFailedEventArgs2>(
                                  IID_ICoreWebView2ProcessFailedEventArgs2)) {
          COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
          second->get_Reason(&reason);
          if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY)
            end = ProcessEnd::exceeded_memory;
          else if (reason == COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED)
            end = ProcessEnd::terminated_by_api;
        }
        view.events_.process_gone(end);
      });

  listen<ICoreWebView2WebResourceRequestedEventHandler>(
      webview, &ICoreWebView2::add_WebResourceRequested,
      IID_ICoreWebView2WebResourceRequestedEventHandler, nothing,
      [](View& view, ICoreWebView2WebResourceRequestedEventArgs& args) {
        ComRef<ICoreWebView2WebResourceRequest> request;
        LPWSTR uri = nullptr;
        // Without an environment no response can be made, so the request gets none from here. The
        // same holds when the request or its address cannot be read.
        if (!view.environment_ || FAILED(args.get_Request(request.put())) || !request ||
            FAILED(request->get_Uri(&uri)))
          return;
        // The window answers with bytes and a content type, or none, which becomes an empty 404
        // with no headers.
        const auto answer = view.events_.local_resource(take_text(uri));
        ComRef<ICoreWebView2WebResourceResponse> response;
        if (answer) {
          // SHCreateMemStream copies the bytes into a new stream, so `answer` need not outlive the
          // response.
          ComRef<IStream> body(SHCreateMemStream(reinterpret_cast<const BYTE*>(answer->bytes.data()),
                                                 static_cast<UINT>(answer->bytes.size())));
          const std::wstring headers = L"Content-Type: " + windows::widen(answer->content_type);
          view.environment_->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(),
                                                       response.put());
        } else {
          view.environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"",
                                                       response.put());
        }
        // When the engine could not make a response, nothing is put.
        if (response) args.put_Response(response.get());
      });

  listen<ICoreWebView2ScriptDialogOpeningEventHandler>(
      webview, &ICoreWebView2::add_ScriptDialogOpening,
      IID_ICoreWebView2ScriptDialogOpeningEventHandler, nothing,
      [](View& view, ICoreWebView2ScriptDialogOpeningEventArgs& args) {
        COREWEBVIEW2_SCRIPT_DIALOG_KIND kind{};
        LPWSTR uri = nullptr;
        args.get_Kind(&kind);
        args.get_Uri(&uri);
        EngineDialog dialog;
        // Every kind other than alert, confirm and prompt is taken as a leave-page dialog.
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
        if (dialog.kind == EngineDialogKind::leave_page && view.host_navigating_) {
          args.Accept();
          return;
        }
        // A plain string comparison: the dialog counts as the top document's only when its address
        // equals the view's exactly.
        dialog.from_top_document = take_text(uri) == view.address();
        // An allowed dialog is answered later through a deferral in show_script_dialog, and this
        // handler returns without accepting.
        if (view.events_.dialog_allowed(dialog)) return view.show_script_dialog(args, dialog.kind);
        // Dismissed: confirm false, prompt null; leaving goes ahead.
        if (dialog.kind == EngineDialogKind::leave_page) args.Accept();
      });

  // Pages ask for no device or capability of the system.
  listen<ICoreWebView2PermissionRequestedEventHandler>(
      webview, &ICoreWebView2::add_PermissionRequested,
      IID_ICoreWebView2PermissionRequestedEventHandler,
      [](ICoreWebView2PermissionRequestedEventArgs& args) {
        // Denied in `first`, for every request, whether or not the view lives; the body adds
        // nothing.
        args.put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
      },
      [](View&, ICoreWebView2PermissionRequestedEventArgs&) {});

  // Cancelled unless the window's view admits it and names where it goes; the engine's own
  // download list never shows.
  listen<ICoreWebView2DownloadStartingEventHandler>(
      webview_.query<ICoreWebView2_4>(IID_ICoreWebView2_4).get(),
      &ICoreWebView2_4::add_DownloadStarting, IID_ICoreWebView2DownloadStartingEventHandler,
      [](ICoreWebView2DownloadStartingEventArgs& args) {
        // Handled and cancelled up front. start_download lifts the cancel only when the window
        // names a target.
        args.put_Handled(TRUE);
        args.put_Cancel(TRUE);
      },
      [](View& view, ICoreWebView2DownloadStartingEventArgs& args) { view.start_download(args); });

  listen<ICoreWebView2BasicAuthenticationRequestedEventHandler>(
      webview_.query<ICoreWebView2_10>(IID_ICoreWebView2_10).get(),
      &ICoreWebView2_10::add_BasicAuthenticationRequested,
      IID_ICoreWebView2BasicAuthenticationRequestedEventHandler,
      [](ICoreWebView2BasicAuthenticationRequestedEventArgs& args) { args.put_Cancel(TRUE); },
      [](View& view, ICoreWebView2BasicAuthenticationRequestedEventArgs& args) {
        LPWSTR uri = nullptr;
        args.get_Uri(&uri);
        if (view.events_.sign_in_allowed(take_text(uri))) view.ask_sign_in(args);
      });

  // Nothing left of the engine's menu: no menu at all.
  listen<ICoreWebView2ContextMenuRequestedEventHandler>(
      webview_.query<ICoreWebView2_11>(IID_ICoreWebView2_11).get(),
      &ICoreWebView2_11::add_ContextMenuRequested, IID_ICoreWebView2ContextMenuRequestedEventHandler,
      nothing, [](View& view, ICoreWebView2ContextMenuRequestedEventArgs& args) {
        ComRef<ICoreWebView2ContextMenuItemCollection> items;
        if (FAILED(args.get_MenuItems(items.put())) || !items) return;
        // The items are filtered in place. Only when none is left is the event marked handled;
        // otherwise the filtered menu is the one shown.
        if (filter_menu(items.get(), view.settings_.developer_tools) == 0) args.put_Handled(TRUE);
      });

  // Never a way past a certificate that cannot be trusted.
  listen<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
      webview_.query<ICoreWebView2_14>(IID_ICoreWebView2_14).get(),
      &ICoreWebView2_14::add_ServerCertificateErrorDetected,
      IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
      [](ICoreWebView2ServerCertificateErrorDetectedEventArgs& args) {
        // Cancelled in `first` whatever happens. The body only records the certificate's facts for
        // the NavigationCompleted that ends this load.
        args.put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
      },
      [](View& view, ICoreWebView2ServerCertificateErrorDetectedEventArgs& args) {
        ComRef<ICoreWebView2Certificate> certificate;
        args.get_ServerCertificate(certificate.put());
        view.certificate_ = certificate_facts(certificate.get());
      });

  // The engine starts no program: the address goes to the shell like a navigation, which hands
  // it to the opener under its rules and its limit.
  listen<ICoreWebView2LaunchingExternalUriSchemeEventHandler>(
      webview_.query<ICoreWebView2_18>(IID_ICoreWebView2_18).get(),
      &ICoreWebView2_18::add_LaunchingExternalUriScheme,
      IID_ICoreWebView2LaunchingExternalUriSchemeEventHandler,
      [](ICoreWebView2LaunchingExternalUriSchemeEventArgs& args) { args.put_Cancel(TRUE); },
      [](View& view, ICoreWebView2LaunchingExternalUriSchemeEventArgs& args) {
        LPWSTR uri = nullptr;
        BOOL user = FALSE;
        args.get_Uri(&uri);
        args.get_IsUserInitiated(&user);
        (void)view.events_.navigation_starting({take_text(uri), user == TRUE, false});
      });

  listen<ICoreWebView2AcceleratorKeyPressedEventHandler>(
      controller_.get(), &ICoreWebView2Controller::add_AcceleratorKeyPressed,
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler, nothing,
      [](View& view, ICoreWebView2AcceleratorKeyPressedEventArgs& args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT key = 0;
        args.get_KeyEventKind(&kind);
        args.get_VirtualKey(&key);
        // Only key-down events count, and only when the window's settings turn zoom keys on.
        if (!view.settings_.zoom_keys || kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN) return;
        // GetKeyState sets the high bit, making the SHORT negative, while a key is down. Ctrl with
        // Alt (as AltGr sends) does not zoom, and Shift is not checked.
        const bool control = GetKeyState(VK_CONTROL) < 0;
        const bool alt = GetKeyState(VK_MENU) < 0;
        const auto step = zoom_step_of(key);
        if (!control || alt || !step) return;
        view.set_zoom(next_zoom_level(*step, view.zoom_));
        // Handled only when a zoom step was applied; any other key is left to the engine.
        args.put_Handled(TRUE);
      });
}

// The window sees only the last part of the engine's suggested path, split at either slash.
// "D:\files\report.pdf" gives "report.pdf", and a path with no slash is used whole.
void View::start_download(ICoreWebView2DownloadStartingEventArgs& args) {
  ComRef<ICoreWebView2DownloadOperation> operation;
  if (FAILED(args.get_DownloadOperation(operation.put())) || !operation) return;
  LPWSTR uri = nullptr, suggested = nullptr;
  operation->get_Uri(&uri);
  args.get_ResultFilePath(&suggested);
  const std::wstring suggested_path = suggested ? suggested : L"";
  if (suggested) CoTaskMemFree(suggested);
  const auto slash = suggested_path.find_last_of(L"\\/");
  const std::wstring name =
      slash == std::wstring::npos ? suggested_path : suggested_path.substr(slash + 1);
  auto target = events_.download_starting({take_text(uri), windows::narrow(name)});
  // No target leaves the download cancelled, as `first` set it.
  if (!target) return;
  args.put_ResultFilePath(target->temporary.wstring().c_str());
  // Undoes the cancel that `first` put; the download is written to the temporary path the window
  // named.
  args.put_Cancel(FALSE);
  auto finished =
      std::make_shared<std::function<void(const Result<void>&)>>(std::move(target->finished));
  EventRegistrationToken changed{};
  operation->add_StateChanged(
      handler<ICoreWebView2StateChangedEventHandler>(
          IID_ICoreWebView2StateChangedEventHandler,
          [finished](ICoreWebView2DownloadOperation* download, IUnknown*) -> HRESULT {
            COREWEBVIEW2_DOWNLOAD_STATE state{};
            download->get_State(&state);
            // A download still in progress waits for a later change, and one already reported is
            // ignored.
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS || !*finished) return S_OK;
            // Moved out and set to null before the call. A moved-from std::function need not be
            // empty, and an outcome arriving while `tell` runs then finds nothing to call.
            auto tell = std::move(*finished);
            *finished = nullptr;  // once
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
              tell(Result<void>{});
              return S_OK;
            }
            COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
            download->get_InterruptReason(&reason);
            // An interrupted download reports the words for its reason as a failure.
            tell(fail(download_interruption(reason)));
            return S_OK;
          })
          .get(),
      &changed);
}

// A dialog answered later, once the engine's handler has returned: the page waits on the
// deferral meanwhile, and `job` runs on the window thread with the view (none when it closed),
// after which the deferral completes. Without a deferral nothing is shown.
template <typename Args, typename Job>
bool View::answer_later(Args& from_engine, Job job) {
  // The args and the deferral are captured by the posted job, so they are still there when it runs
  // after the handler has returned.
  auto args = ComRef<Args>::shared(&from_engine);
  ComRef<ICoreWebView2Deferral> deferral;
  // With no deferral, or no way to post to the window thread, nothing is scheduled, and the
  // caller's default answer stands.
  if (FAILED(args->GetDeferral(deferral.put())) || !deferral || !engine_.settings().post)
    return false;
  // The posted job may run after the view has closed, in which case `*self` is null. The deferral
  // is completed after the job in every case.
  engine_.settings().post([self = self_, args, deferral, job] {
    job(*self, *args);
    deferral->Complete();
  });
  return true;
}

void View::show_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs& opening,
                              EngineDialogKind kind) {
  answer_later(opening, [kind](View* view, ICoreWebView2ScriptDialogOpeningEventArgs& args) {
    // With the view gone, nothing is accepted before the deferral completes.
    if (!view) return;
    // The dialog is owned by the root window of the view's parent and takes that window's title.
    HWND owner = GetAncestor(reinterpret_cast<HWND>(view->settings_.parent), GA_ROOT);
    const std::wstring title = window_title(owner);
    LPWSTR message_text = nullptr, default_text = nullptr;
    args.get_Message(&message_text);
    args.get_DefaultText(&default_text);
    const std::wstring message = message_text ? message_text : L"";
    const std::wstring initial = default_text ? default_text : L"";
    if (message_text) CoTaskMemFree(message_text);
    if (default_text) CoTaskMemFree(default_text);
    switch (kind) {
      case EngineDialogKind::alert:
        // An alert has only OK, so it is accepted whatever the user does.
        MessageBoxW(owner, message.c_str(), title.c_str(), MB_OK);
        args.Accept();
        break;
      case EngineDialogKind::confirm:
        if (MessageBoxW(owner, message.c_str(), title.c_str(), MB_OKCANCEL) == IDOK) args.Accept();
        break;
      case EngineDialogKind::leave_page:
        // Shows words of the shell's own in place of the page's message.
        if (MessageBoxW(owner, L"Leave this page? Changes you made may not be saved.",
                        title.c_str(), MB_OKCANCEL | MB_ICONQUESTION) == IDOK)
          args.Accept();
        break;
      case EngineDialogKind::prompt: {
        // A single field, starting with the page's default text, under the message.
        std::vector<Field> fields{{L"", initial, false}};
        if (ask_fields(owner, title, message, fields)) {
          // The typed text is put before Accept. A cancelled prompt is never accepted.
          args.put_ResultText(fields[0].value.c_str());
          args.Accept();
        }
        break;
      }
    }
  });
}

void View::ask_sign_in(ICoreWebView2BasicAuthenticationRequestedEventArgs& requested) {
  // Cancelled unless the user gives a name and a password.
  const bool asked = answer_later(
      requested, [](View* view, ICoreWebView2BasicAuthenticationRequestedEventArgs& args) {
        bool given = false;
        if (view) {
          HWND owner = GetAncestor(reinterpret_cast<HWND>(view->settings_.parent), GA_ROOT);
          LPWSTR uri = nullptr;
          args.get_Uri(&uri);
          const std::wstring asker = windows::widen(take_text(uri));
          // The password field is a secret one, so its edit box hides what is typed.
          std::vector<Field> fields{{L"User name", L"", false}, {L"Password", L"", true}};
          // The dialog's message is the address that asks, followed by " asks you to sign in".
          if (ask_fields(owner, window_title(owner), asker + L" asks you to sign in", fields)) {
            ComRef<ICoreWebView2BasicAuthenticationResponse> response;
            if (SUCCEEDED(args.get_Response(response.put())) && response) {
              response->put_UserName(fields[0].value.c_str());
              response->put_Password(fields[1].value.c_str());
              given = true;
            }
          }
          // The password leaves this function only to the engine.
          SecureZeroMemory(fields[1].value.data(), fields[1].value.size() * sizeof(wchar_t));
        }
        args.put_Cancel(given ? FALSE : TRUE);
      });
  // The cancel from `first` is lifted only when a deferral is held, so the request waits for the
  // posted job, which sets the final answer.
  if (asked) requested.put_Cancel(FALSE);
}

}  // namespace kl::webview2
