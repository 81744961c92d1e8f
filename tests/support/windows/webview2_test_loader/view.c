// A view: its controller (a child window of the parent that paints the view's number, address,
// title and last message), its web view, settings and profile. A closed view (Close(), or its
// browser process ended) answers every later call with ERROR_INVALID_STATE, as the engine does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader.h"

// Indexed by view number. Views are only appended, and a closed view keeps its slot.
View* g_views[KL_MAX_VIEWS];
int g_view_count;

// One kind per interface, shared by every view. Each object's view number ties it to its View.
static Kind g_controller_kind, g_webview_kind, g_settings_kind, g_profile_kind;

// Returns NULL for a number outside the views made so far.
View* view_of(int number) {
  return number >= 0 && number < g_view_count ? g_views[number] : NULL;
}

static View* view_from(const void* object) {
  return view_of(((const Obj*)object)->view);
}

static void record_bool_call(const char* call, const View* view, BOOL value) {
  Record* r = rec_call(call, view->number);
  rec_bool(r, "value", value);
  rec_end(r);
}

// Returns from the enclosing method with the closed-view result, and records the call as
// after-close.
#define KL_OPEN_OR_FAIL(view, This, method) \
  if ((view)->closed) return closed_call((const Obj*)(This), method)

// ---- The view's window ----

static const wchar_t kViewClass[] = L"kl-test-loader-view";

// GWLP_USERDATA holds the view number plus one. Messages that arrive before it is set read 0,
// which maps to -1, so view_of gives NULL and the default procedure handles them.
static LRESULT CALLBACK view_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  View* view = view_of((int)GetWindowLongPtrW(window, GWLP_USERDATA) - 1);
  if (view && message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    const COREWEBVIEW2_COLOR c = view->background;
    HBRUSH brush = CreateSolidBrush(RGB(c.R, c.G, c.B));
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    SetBkMode(dc, TRANSPARENT);
    // Picks the text colour from brightness. White sums to 765, above 384, so its text is dark;
    // black sums to 0, so its text is light.
    SetTextColor(dc, (c.R + c.G + c.B) > 384 ? RGB(0x20, 0x20, 0x20) : RGB(0xE8, 0xEC, 0xF0));
    wchar_t text[4096];
    // Holds the view number, address, title and last message for painting. _snwprintf leaves the
    // buffer unterminated when the text is truncated, so the last character is set by hand below.
    _snwprintf(text, 4096, L"test loader view %d\naddress: %ls\ntitle: %ls\nlast message: %ls",
               view->number, view->source ? view->source : L"", view->title ? view->title : L"",
               view->last_message ? view->last_message : L"");
    text[4095] = L'\0';
    RECT inset = {client.left + 24, client.top + 24, client.right - 24, client.bottom - 24};
    DrawTextW(dc, text, -1, &inset, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    EndPaint(window, &paint);
    return 0;
  }
  // WM_PAINT fills the whole client area, so the erase is reported as done.
  if (view && message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(window, message, wparam, lparam);
}

// Erase TRUE marks the whole window for repainting. The paint itself runs later, from the message
// loop.
void view_repaint(View* view) {
  if (view->window) InvalidateRect(view->window, NULL, TRUE);
}

// A second call does nothing. The controller and web view objects stay alive and answer later
// calls through closed_call.
void view_close(View* view, const char* why) {
  if (view->closed) return;
  view->closed = TRUE;
  if (view->window) DestroyWindow(view->window);
  view->window = NULL;
  Record* r = rec_event("view_closed", view->number);
  rec_str(r, "why", why);
  rec_end(r);
}

BOOL view_filters_match(const View* view, const wchar_t* uri) {
  for (int i = 0; i < view->filter_count; ++i) {
    const wchar_t* filter = view->filters[i];
    const wchar_t* star = wcschr(filter, L'*');
    if (star ? wcsncmp(uri, filter, (size_t)(star - filter)) == 0 : wcscmp(uri, filter) == 0)
      return TRUE;
  }
  return FALSE;
}

// ---- The controller ----

static HRESULT STDMETHODCALLTYPE controller_get_visible(ICoreWebView2Controller2* This,
                                                        BOOL* value) {
  // Getters like this one do not check closed, so they still answer after the view is closed.
  if (!value) return E_POINTER;
  *value = view_from(This)->visible;
  return S_OK;
}

// SW_SHOWNA shows the window without activating it.
static HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller2* This,
                                                        BOOL value) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "put_IsVisible");
  view->visible = value;
  if (view->window) ShowWindow(view->window, value ? SW_SHOWNA : SW_HIDE);
  record_bool_call("put_IsVisible", view, value);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_bounds(ICoreWebView2Controller2* This,
                                                       RECT* bounds) {
  if (!bounds) return E_POINTER;
  *bounds = view_from(This)->bounds;
  return S_OK;
}

// The RECT's right and bottom become a width and height for MoveWindow.
static HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller2* This,
                                                       RECT bounds) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "put_Bounds");
  view->bounds = bounds;
  if (view->window)
    MoveWindow(view->window, bounds.left, bounds.top, bounds.right - bounds.left,
               bounds.bottom - bounds.top, TRUE);
  Record* r = rec_call("put_Bounds", view->number);
  rec_int(r, "left", bounds.left);
  rec_int(r, "top", bounds.top);
  rec_int(r, "right", bounds.right);
  rec_int(r, "bottom", bounds.bottom);
  rec_end(r);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_zoom(ICoreWebView2Controller2* This, double* zoom) {
  if (!zoom) return E_POINTER;
  *zoom = view_from(This)->zoom;
  return S_OK;
}

// !(zoom > 0) rejects zero, negatives and NaN. ZoomFactorChanged fires only when the value
// differs, after the call is recorded, with the controller as sender.
static HRESULT STDMETHODCALLTYPE controller_put_zoom(ICoreWebView2Controller2* This, double zoom) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "put_ZoomFactor");
  if (!(zoom > 0)) return E_INVALIDARG;
  const BOOL changed = zoom != view->zoom;
  view->zoom = zoom;
  Record* r = rec_call("put_ZoomFactor", view->number);
  rec_num(r, "value", zoom);
  rec_end(r);
  if (changed) handlers_invoke(&view->events[EV_ZoomFactorChanged], This, NULL);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller2* This,
                                                       COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "MoveFocus");
  if (view->window) SetFocus(view->window);
  Record* r = rec_call("MoveFocus", view->number);
  rec_enum(r, "reason", kl_enum_COREWEBVIEW2_MOVE_FOCUS_REASON, reason);
  rec_end(r);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_parent(ICoreWebView2Controller2* This,
                                                       HWND* parent) {
  if (!parent) return E_POINTER;
  *parent = view_from(This)->parent;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_parent_moved(ICoreWebView2Controller2* This) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "NotifyParentWindowPositionChanged");
  Record* r = rec_call("NotifyParentWindowPositionChanged", view->number);
  rec_end(r);
  return S_OK;
}

// Records whether the view was already closed; a repeated Close still returns S_OK.
static HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller2* This) {
  View* view = view_from(This);
  Record* r = rec_call("Close", view->number);
  rec_bool(r, "already_closed", view->closed);
  rec_end(r);
  view_close(view, "Close");
  return S_OK;
}

// Adds a reference for the caller. The view keeps its own.
static HRESULT STDMETHODCALLTYPE controller_get_webview(ICoreWebView2Controller2* This,
                                                        ICoreWebView2** webview) {
  if (!webview) return E_POINTER;
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "get_CoreWebView2");
  obj_add_ref(view->webview);
  *webview = (ICoreWebView2*)view->webview;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_get_background(ICoreWebView2Controller2* This,
                                                           COREWEBVIEW2_COLOR* value) {
  if (!value) return E_POINTER;
  *value = view_from(This)->background;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE controller_put_background(ICoreWebView2Controller2* This,
                                                           COREWEBVIEW2_COLOR value) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "put_DefaultBackgroundColor");
  // The engine takes an opaque colour or a fully transparent one, nothing between.
  if (value.A != 0 && value.A != 255) return E_INVALIDARG;
  view->background = value;
  view_repaint(view);
  char text[16];
  // Records the colour as #AARRGGBB.
  snprintf(text, sizeof text, "#%02x%02x%02x%02x", value.A, value.R, value.G, value.B);
  Record* r = rec_call("put_DefaultBackgroundColor", view->number);
  rec_str(r, "value", text);
  rec_end(r);
  return S_OK;
}

// Defines add_ and remove_ for one event on top of the view's handler list. Adding is refused once
// the view is closed, but removing still works.
#define KL_VIEW_EVENT(Iface, prefix, Name)                                                      \
  static HRESULT STDMETHODCALLTYPE prefix##_add_##Name(                                         \
      Iface* This, ICoreWebView2##Name##EventHandler* handler, EventRegistrationToken* token) { \
    View* view = view_from(This);                                                               \
    KL_OPEN_OR_FAIL(view, This, "add_" #Name);                                                  \
    return handlers_add(&view->events[EV_##Name], "add_" #Name, view->number, handler, token);  \
  }                                                                                             \
  static HRESULT STDMETHODCALLTYPE prefix##_remove_##Name(Iface* This,                          \
                                                          EventRegistrationToken token) {       \
    View* view = view_from(This);                                                               \
    return handlers_remove(&view->events[EV_##Name], "remove_" #Name, view->number, token);     \
  }
// Stores both generated methods in the vtable.
#define KL_SET_EVENT(vt, prefix, Name)    \
  (vt)->add_##Name = prefix##_add_##Name; \
  (vt)->remove_##Name = prefix##_remove_##Name

// The controller's events share the view's event lists with the web view's.
KL_VIEW_EVENT(ICoreWebView2Controller2, controller, AcceleratorKeyPressed)
KL_VIEW_EVENT(ICoreWebView2Controller2, controller, ZoomFactorChanged)
KL_VIEW_EVENT(ICoreWebView2Controller2, controller, MoveFocusRequested)

// ---- The web view ----

static HRESULT STDMETHODCALLTYPE webview_get_settings(ICoreWebView2_18* This,
                                                      ICoreWebView2Settings** settings) {
  // Each call makes a new object holding only the view number; all of them read and write the same
  // view->settings. The caller owns its only reference.
  if (!settings) return E_POINTER;
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "get_Settings");
  *settings = obj_new(&g_settings_kind, sizeof(Obj), view->number);
  return S_OK;
}

// A new view reports about:blank until a navigation commits.
static HRESULT STDMETHODCALLTYPE webview_get_source(ICoreWebView2_18* This, LPWSTR* uri) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "get_Source");
  return give_text(view->source, uri);
}

static HRESULT STDMETHODCALLTYPE webview_get_title(ICoreWebView2_18* This, LPWSTR* title) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "get_DocumentTitle");
  // Falls back to the address when no title has been set, which also holds before any title
  // arrives.
  return give_text(view->title ? view->title : view->source, title);
}

typedef struct NavigateLater {
  int view;
  wchar_t* uri;
} NavigateLater;

// Runs on the loader window's thread. If the view was closed in the meantime it skips the
// navigation, and it always frees the posted data. The navigation is marked as not started by the
// user.
static void navigate_later(void* data) {
  NavigateLater* later = data;
  View* view = view_of(later->view);
  if (!view->closed) navigation_start(view, later->uri, FALSE);
  free(later->uri);
  free(later);
}

// The call is recorded before the argument is checked, so invalid calls also show in the record.
// The copy of the address goes with the posted task.
static HRESULT STDMETHODCALLTYPE webview_navigate(ICoreWebView2_18* This, LPCWSTR uri) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "Navigate");
  Record* r = rec_call("Navigate", view->number);
  rec_wstr(r, "uri", uri);
  rec_end(r);
  if (!uri || !*uri) return E_INVALIDARG;
  // The engine starts it after the call returns.
  NavigateLater* later = calloc(1, sizeof *later);
  if (!later) abort();
  later->view = view->number;
  later->uri = wide_copy(uri);
  post(navigate_later, later);
  return S_OK;
}

// Shared by AddScriptToExecuteOnDocumentCreated and ExecuteScript. It holds the result and the
// text handed to the completion handler.
typedef struct ScriptAdded {
  CompletionHandler* handler;
  HRESULT result;
  wchar_t* id;
} ScriptAdded;

// Invokes the handler, then releases the reference taken when the call was made.
static void script_completed(void* data) {
  ScriptAdded* added = data;
  added->handler->lpVtbl->Invoke(added->handler, added->result, added->id);
  added->handler->lpVtbl->Release(added->handler);
  free(added->id);
  free(added);
}

// The whole script goes to scripts/view-{view}-{index}.js in the folder, for the tests that read
// it.
static void keep_script(const View* view, int index, const wchar_t* script) {
  // Leaving 64 characters below MAX_PATH keeps room for the scripts folder and file name that are
  // appended.
  wchar_t folder[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"KL_TEST_ENGINE_FOLDER", folder, MAX_PATH - 64);
  if (length == 0 || length >= MAX_PATH - 64) return;
  wchar_t path[MAX_PATH];
  _snwprintf(path, MAX_PATH, L"%ls\\scripts", folder);
  CreateDirectoryW(path, NULL);
  _snwprintf(path, MAX_PATH, L"%ls\\scripts\\view-%d-%d.js", folder, view->number, index);
  char* text = utf8_of(script);
  const HANDLE out =
      CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(out, text, (DWORD)strlen(text), &written, NULL);
    CloseHandle(out);
  }
  free(text);
}

// Script indexes count up from 0 for each view, and the id is "view-index". For example, view 2's
// third script is "2-2". Only the first 120 characters are recorded, with the full length. The
// handler receives S_OK and the id through post, so it runs after this call returns.
static HRESULT STDMETHODCALLTYPE
webview_add_script(ICoreWebView2_18* This, LPCWSTR script,
                   ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "AddScriptToExecuteOnDocumentCreated");
  if (!script) return E_INVALIDARG;
  const int index = view->scripts++;
  wchar_t id[32];
  _snwprintf(id, 32, L"%d-%d", view->number, index);
  wchar_t start[121];
  // wcsncpy does not terminate a script of 120 characters or more, so the terminator is set by
  // hand.
  wcsncpy(start, script, 120);
  start[120] = L'\0';
  Record* r = rec_call("AddScriptToExecuteOnDocumentCreated", view->number);
  rec_int(r, "index", index);
  rec_wstr(r, "id", id);
  rec_int(r, "length", (long long)wcslen(script));
  rec_wstr(r, "start", start);
  rec_end(r);
  keep_script(view, index, script);
  if (handler) {
    ScriptAdded* added = calloc(1, sizeof *added);
    if (!added) abort();
    added->handler = (CompletionHandler*)handler;
    added->handler->lpVtbl->AddRef(added->handler);
    added->result = S_OK;
    added->id = wide_copy(id);
    post(script_completed, added);
  }
  return S_OK;
}

// Only records the id; no scripts are kept to remove.
static HRESULT STDMETHODCALLTYPE webview_remove_script(ICoreWebView2_18* This, LPCWSTR id) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "RemoveScriptToExecuteOnDocumentCreated");
  Record* r = rec_call("RemoveScriptToExecuteOnDocumentCreated", view->number);
  rec_wstr(r, "id", id);
  rec_end(r);
  return S_OK;
}

// The completion handler gets S_OK and the JSON text "null" as the script's result.
static HRESULT STDMETHODCALLTYPE webview_execute_script(
    ICoreWebView2_18* This, LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "ExecuteScript");
  if (!script) return E_INVALIDARG;
  wchar_t start[121];
  wcsncpy(start, script, 120);
  start[120] = L'\0';
  Record* r = rec_call("ExecuteScript", view->number);
  rec_int(r, "length", (long long)wcslen(script));
  rec_wstr(r, "start", start);
  rec_bool(r, "handler", handler != NULL);
  rec_end(r);
  if (handler) {
    ScriptAdded* ran = calloc(1, sizeof *ran);
    if (!ran) abort();
    ran->handler = (CompletionHandler*)handler;
    ran->handler->lpVtbl->AddRef(ran->handler);
    ran->result = S_OK;
    ran->id = wide_copy(L"null");
    post(script_completed, ran);
  }
  return S_OK;
}

// Records whether web messages are enabled, but stores and paints the text either way.
static HRESULT STDMETHODCALLTYPE webview_post_string(ICoreWebView2_18* This, LPCWSTR text) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "PostWebMessageAsString");
  if (!text) return E_INVALIDARG;
  Record* r = rec_call("PostWebMessageAsString", view->number);
  rec_wstr(r, "text", text);
  rec_bool(r, "web_messages_enabled", view->settings.web_message);
  rec_end(r);
  set_wide(&view->last_message, text);
  view_repaint(view);
  return S_OK;
}

// Recorded before validation. Only the address is stored; the context is not.
static HRESULT STDMETHODCALLTYPE webview_add_filter(ICoreWebView2_18* This, LPCWSTR uri,
                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "AddWebResourceRequestedFilter");
  Record* r = rec_call("AddWebResourceRequestedFilter", view->number);
  rec_wstr(r, "uri", uri);
  rec_enum(r, "context", kl_enum_COREWEBVIEW2_WEB_RESOURCE_CONTEXT, context);
  rec_end(r);
  if (!uri) return E_INVALIDARG;
  if (view->filter_count == KL_MAX_FILTERS) return E_OUTOFMEMORY;
  view->filters[view->filter_count++] = wide_copy(uri);
  return S_OK;
}

// Removes the first exact match by moving the last filter into its place, so order is not kept.
// With no match, or a NULL address, it returns E_INVALIDARG.
static HRESULT STDMETHODCALLTYPE webview_remove_filter(ICoreWebView2_18* This, LPCWSTR uri,
                                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "RemoveWebResourceRequestedFilter");
  Record* r = rec_call("RemoveWebResourceRequestedFilter", view->number);
  rec_wstr(r, "uri", uri);
  rec_enum(r, "context", kl_enum_COREWEBVIEW2_WEB_RESOURCE_CONTEXT, context);
  rec_end(r);
  for (int i = 0; uri && i < view->filter_count; ++i) {
    if (wcscmp(view->filters[i], uri) != 0) continue;
    free(view->filters[i]);
    view->filters[i] = view->filters[--view->filter_count];
    return S_OK;
  }
  return E_INVALIDARG;
}

// A new profile object on each call, tied to the view only by its number.
static HRESULT STDMETHODCALLTYPE webview_get_profile(ICoreWebView2_18* This,
                                                     ICoreWebView2Profile** profile) {
  if (!profile) return E_POINTER;
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "get_Profile");
  *profile = obj_new(&g_profile_kind, sizeof(Obj), view->number);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE webview_show_print(ICoreWebView2_18* This,
                                                    COREWEBVIEW2_PRINT_DIALOG_KIND kind) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "ShowPrintUI");
  Record* r = rec_call("ShowPrintUI", view->number);
  rec_enum(r, "kind", kl_enum_COREWEBVIEW2_PRINT_DIALOG_KIND, kind);
  rec_end(r);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE webview_open_dev_tools(ICoreWebView2_18* This) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "OpenDevToolsWindow");
  Record* r = rec_call("OpenDevToolsWindow", view->number);
  rec_bool(r, "opened", view->settings.dev_tools);
  rec_end(r);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE webview_stop(ICoreWebView2_18* This) {
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "Stop");
  Record* r = rec_call("Stop", view->number);
  rec_end(r);
  return S_OK;
}

// Reports the current process, and answers even after the view is closed.
static HRESULT STDMETHODCALLTYPE webview_process_id(ICoreWebView2_18* This, UINT32* id) {
  (void)This;
  if (!id) return E_POINTER;
  *id = GetCurrentProcessId();
  return S_OK;
}

// Adds a reference for the caller to the environment's object.
static HRESULT STDMETHODCALLTYPE webview_get_environment(ICoreWebView2_18* This,
                                                         ICoreWebView2Environment** environment) {
  if (!environment) return E_POINTER;
  View* view = view_from(This);
  KL_OPEN_OR_FAIL(view, This, "get_Environment");
  Obj* made = environment_object(view->environment);
  obj_add_ref(made);
  *environment = (ICoreWebView2Environment*)made;
  return S_OK;
}

// The web view's events. The same macro generates both their add_ and remove_ methods.
KL_VIEW_EVENT(ICoreWebView2_18, webview, NavigationStarting)
KL_VIEW_EVENT(ICoreWebView2_18, webview, NavigationCompleted)
KL_VIEW_EVENT(ICoreWebView2_18, webview, ContentLoading)
KL_VIEW_EVENT(ICoreWebView2_18, webview, SourceChanged)
KL_VIEW_EVENT(ICoreWebView2_18, webview, HistoryChanged)
KL_VIEW_EVENT(ICoreWebView2_18, webview, DOMContentLoaded)
KL_VIEW_EVENT(ICoreWebView2_18, webview, NewWindowRequested)
KL_VIEW_EVENT(ICoreWebView2_18, webview, DocumentTitleChanged)
KL_VIEW_EVENT(ICoreWebView2_18, webview, WebMessageReceived)
KL_VIEW_EVENT(ICoreWebView2_18, webview, ProcessFailed)
KL_VIEW_EVENT(ICoreWebView2_18, webview, WebResourceRequested)
KL_VIEW_EVENT(ICoreWebView2_18, webview, ScriptDialogOpening)
KL_VIEW_EVENT(ICoreWebView2_18, webview, PermissionRequested)
KL_VIEW_EVENT(ICoreWebView2_18, webview, WindowCloseRequested)
KL_VIEW_EVENT(ICoreWebView2_18, webview, ContainsFullScreenElementChanged)
KL_VIEW_EVENT(ICoreWebView2_18, webview, DownloadStarting)
KL_VIEW_EVENT(ICoreWebView2_18, webview, FrameCreated)
KL_VIEW_EVENT(ICoreWebView2_18, webview, BasicAuthenticationRequested)
KL_VIEW_EVENT(ICoreWebView2_18, webview, ContextMenuRequested)
KL_VIEW_EVENT(ICoreWebView2_18, webview, ServerCertificateErrorDetected)
KL_VIEW_EVENT(ICoreWebView2_18, webview, LaunchingExternalUriScheme)

// ---- Settings: every put_ recorded with its value ----

#define KL_SETTING(Name, field)                                                                    \
  static HRESULT STDMETHODCALLTYPE settings_get_##Name(ICoreWebView2Settings8* This,               \
                                                       BOOL* value) {                              \
    if (!value) return E_POINTER;                                                                  \
    *value = view_from(This)->settings.field;                                                      \
    return S_OK;                                                                                   \
  }                                                                                                \
  static HRESULT STDMETHODCALLTYPE settings_put_##Name(ICoreWebView2Settings8* This, BOOL value) { \
    View* view = view_from(This);                                                                  \
    view->settings.field = value;                                                                  \
    record_bool_call("put_" #Name, view, value);                                                   \
    return S_OK;                                                                                   \
  }
#define KL_SET_SETTING(vt, Name)          \
  (vt)->get_##Name = settings_get_##Name; \
  (vt)->put_##Name = settings_put_##Name

KL_SETTING(IsScriptEnabled, script)
KL_SETTING(IsWebMessageEnabled, web_message)
KL_SETTING(AreDefaultScriptDialogsEnabled, default_dialogs)
KL_SETTING(IsStatusBarEnabled, status_bar)
KL_SETTING(AreDevToolsEnabled, dev_tools)
KL_SETTING(AreDefaultContextMenusEnabled, default_menus)
KL_SETTING(AreHostObjectsAllowed, host_objects)
KL_SETTING(IsZoomControlEnabled, zoom_control)
KL_SETTING(IsBuiltInErrorPageEnabled, error_page)
KL_SETTING(AreBrowserAcceleratorKeysEnabled, browser_keys)
KL_SETTING(IsPasswordAutosaveEnabled, password_autosave)
KL_SETTING(IsGeneralAutofillEnabled, autofill)
KL_SETTING(IsPinchZoomEnabled, pinch_zoom)
KL_SETTING(IsSwipeNavigationEnabled, swipe)
KL_SETTING(IsReputationCheckingRequired, reputation_checking)

static HRESULT STDMETHODCALLTYPE settings_get_user_agent(ICoreWebView2Settings8* This,
                                                         LPWSTR* value) {
  // Returns the fixed string until put_UserAgent sets one. Like the BOOL settings, it does not
  // check whether the view is closed.
  const View* view = view_from(This);
  return give_text(view->user_agent ? view->user_agent : L"Mozilla/5.0 (test loader)", value);
}

static HRESULT STDMETHODCALLTYPE settings_put_user_agent(ICoreWebView2Settings8* This,
                                                         LPCWSTR value) {
  View* view = view_from(This);
  set_wide(&view->user_agent, value);
  Record* r = rec_call("put_UserAgent", view->number);
  rec_wstr(r, "value", value);
  rec_end(r);
  return S_OK;
}

// ---- The profile ----

static HRESULT STDMETHODCALLTYPE profile_get_scheme(ICoreWebView2Profile* This,
                                                    COREWEBVIEW2_PREFERRED_COLOR_SCHEME* value) {
  if (!value) return E_POINTER;
  *value = view_from(This)->color_scheme;
  return S_OK;
}

// Preferred colour scheme belongs to the profile, so every view made from the same environment
// takes the new value.
static HRESULT STDMETHODCALLTYPE profile_put_scheme(ICoreWebView2Profile* This,
                                                    COREWEBVIEW2_PREFERRED_COLOR_SCHEME value) {
  View* view = view_from(This);
  // The profile's setting: every view of the environment takes it.
  for (int i = 0; i < g_view_count; ++i)
    if (g_views[i]->environment == view->environment) g_views[i]->color_scheme = value;
  Record* r = rec_call("put_PreferredColorScheme", view->number);
  rec_enum(r, "value", kl_enum_COREWEBVIEW2_PREFERRED_COLOR_SCHEME, value);
  rec_end(r);
  return S_OK;
}

// Always names the profile Default.
static HRESULT STDMETHODCALLTYPE profile_get_name(ICoreWebView2Profile* This, LPWSTR* value) {
  (void)This;
  return give_text(L"Default", value);
}

// ---- Kinds ----

void views_init_kinds(void) {
  // Every controller slot not assigned below keeps its recording stub.
  ICoreWebView2Controller2Vtbl* controller =
      KL_INIT_KIND(g_controller_kind, ICoreWebView2Controller2, NULL);
  controller->get_IsVisible = controller_get_visible;
  controller->put_IsVisible = controller_put_visible;
  controller->get_Bounds = controller_get_bounds;
  controller->put_Bounds = controller_put_bounds;
  controller->get_ZoomFactor = controller_get_zoom;
  controller->put_ZoomFactor = controller_put_zoom;
  controller->MoveFocus = controller_move_focus;
  controller->get_ParentWindow = controller_get_parent;
  controller->NotifyParentWindowPositionChanged = controller_parent_moved;
  controller->Close = controller_close;
  controller->get_CoreWebView2 = controller_get_webview;
  controller->get_DefaultBackgroundColor = controller_get_background;
  controller->put_DefaultBackgroundColor = controller_put_background;
  KL_SET_EVENT(controller, controller, AcceleratorKeyPressed);
  KL_SET_EVENT(controller, controller, ZoomFactorChanged);
  KL_SET_EVENT(controller, controller, MoveFocusRequested);
  // QueryInterface answers only IUnknown and the IIDs added here.
  kind_answers(&g_controller_kind, &IID_ICoreWebView2Controller);
  kind_answers(&g_controller_kind, &IID_ICoreWebView2Controller2);

  ICoreWebView2_18Vtbl* webview = KL_INIT_KIND(g_webview_kind, ICoreWebView2_18, NULL);
  webview->get_Settings = webview_get_settings;
  webview->get_Source = webview_get_source;
  webview->get_DocumentTitle = webview_get_title;
  webview->Navigate = webview_navigate;
  webview->AddScriptToExecuteOnDocumentCreated = webview_add_script;
  webview->RemoveScriptToExecuteOnDocumentCreated = webview_remove_script;
  webview->ExecuteScript = webview_execute_script;
  webview->PostWebMessageAsString = webview_post_string;
  webview->AddWebResourceRequestedFilter = webview_add_filter;
  webview->RemoveWebResourceRequestedFilter = webview_remove_filter;
  webview->get_Profile = webview_get_profile;
  webview->ShowPrintUI = webview_show_print;
  webview->OpenDevToolsWindow = webview_open_dev_tools;
  webview->Stop = webview_stop;
  webview->get_BrowserProcessId = webview_process_id;
  webview->get_Environment = webview_get_environment;
  KL_SET_EVENT(webview, webview, NavigationStarting);
  KL_SET_EVENT(webview, webview, NavigationCompleted);
  KL_SET_EVENT(webview, webview, ContentLoading);
  KL_SET_EVENT(webview, webview, SourceChanged);
  KL_SET_EVENT(webview, webview, HistoryChanged);
  KL_SET_EVENT(webview, webview, DOMContentLoaded);
  KL_SET_EVENT(webview, webview, NewWindowRequested);
  KL_SET_EVENT(webview, webview, DocumentTitleChanged);
  KL_SET_EVENT(webview, webview, WebMessageReceived);
  KL_SET_EVENT(webview, webview, ProcessFailed);
  KL_SET_EVENT(webview, webview, WebResourceRequested);
  KL_SET_EVENT(webview, webview, ScriptDialogOpening);
  KL_SET_EVENT(webview, webview, PermissionRequested);
  KL_SET_EVENT(webview, webview, WindowCloseRequested);
  KL_SET_EVENT(webview, webview, ContainsFullScreenElementChanged);
  KL_SET_EVENT(webview, webview, DownloadStarting);
  KL_SET_EVENT(webview, webview, FrameCreated);
  KL_SET_EVENT(webview, webview, BasicAuthenticationRequested);
  KL_SET_EVENT(webview, webview, ContextMenuRequested);
  KL_SET_EVENT(webview, webview, ServerCertificateErrorDetected);
  KL_SET_EVENT(webview, webview, LaunchingExternalUriScheme);
  // One vtable answers every version from ICoreWebView2 to _18, since each later interface's
  // vtable begins with the earlier one's methods.
  kind_answers(&g_webview_kind, &IID_ICoreWebView2);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_2);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_3);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_4);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_5);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_6);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_7);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_8);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_9);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_10);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_11);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_12);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_13);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_14);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_15);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_16);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_17);
  kind_answers(&g_webview_kind, &IID_ICoreWebView2_18);

  ICoreWebView2Settings8Vtbl* settings =
      KL_INIT_KIND(g_settings_kind, ICoreWebView2Settings8, NULL);
  KL_SET_SETTING(settings, IsScriptEnabled);
  KL_SET_SETTING(settings, IsWebMessageEnabled);
  KL_SET_SETTING(settings, AreDefaultScriptDialogsEnabled);
  KL_SET_SETTING(settings, IsStatusBarEnabled);
  KL_SET_SETTING(settings, AreDevToolsEnabled);
  KL_SET_SETTING(settings, AreDefaultContextMenusEnabled);
  KL_SET_SETTING(settings, AreHostObjectsAllowed);
  KL_SET_SETTING(settings, IsZoomControlEnabled);
  KL_SET_SETTING(settings, IsBuiltInErrorPageEnabled);
  KL_SET_SETTING(settings, AreBrowserAcceleratorKeysEnabled);
  KL_SET_SETTING(settings, IsPasswordAutosaveEnabled);
  KL_SET_SETTING(settings, IsGeneralAutofillEnabled);
  KL_SET_SETTING(settings, IsPinchZoomEnabled);
  KL_SET_SETTING(settings, IsSwipeNavigationEnabled);
  KL_SET_SETTING(settings, IsReputationCheckingRequired);
  settings->get_UserAgent = settings_get_user_agent;
  settings->put_UserAgent = settings_put_user_agent;
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings2);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings3);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings4);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings5);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings6);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings7);
  kind_answers(&g_settings_kind, &IID_ICoreWebView2Settings8);

  ICoreWebView2ProfileVtbl* profile = KL_INIT_KIND(g_profile_kind, ICoreWebView2Profile, NULL);
  profile->get_PreferredColorScheme = profile_get_scheme;
  profile->put_PreferredColorScheme = profile_put_scheme;
  profile->get_ProfileName = profile_get_name;
  kind_answers(&g_profile_kind, &IID_ICoreWebView2Profile);

  // Registered once here, so each later view_make can create its window with this class.
  WNDCLASSEXW type = {0};
  type.cbSize = sizeof type;
  type.lpfnWndProc = view_procedure;
  type.hInstance = loader_module();
  type.hCursor = LoadCursorW(NULL, IDC_ARROW);
  type.lpszClassName = kViewClass;
  RegisterClassExW(&type);
}

// The view's number is its index in g_views, and making more than KL_MAX_VIEWS views aborts. The
// window is a visible child of zero size until put_Bounds. The controller and web view each start
// with one reference, held by the view.
View* view_make(int environment, HWND parent) {
  if (g_view_count == KL_MAX_VIEWS) abort();
  View* view = calloc(1, sizeof *view);
  if (!view) abort();
  view->number = g_view_count;
  view->environment = environment;
  view->parent = parent;
  view->visible = TRUE;
  view->zoom = 1.0;
  // Colour fields are A, R, G, B, so this is opaque white.
  view->background = (COREWEBVIEW2_COLOR){255, 255, 255, 255};
  // The engine's defaults.
  view->settings = (Settings){.script = TRUE,
                              .web_message = TRUE,
                              .default_dialogs = TRUE,
                              .status_bar = TRUE,
                              .dev_tools = TRUE,
                              .default_menus = TRUE,
                              .host_objects = TRUE,
                              .zoom_control = TRUE,
                              .error_page = TRUE,
                              .browser_keys = TRUE,
                              .password_autosave = FALSE,
                              .autofill = TRUE,
                              .pinch_zoom = TRUE,
                              .swipe = TRUE,
                              .reputation_checking = TRUE};
  view->color_scheme = COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
  view->source = wide_copy(L"about:blank");
  // Navigation ids for each view start at 1.
  view->next_navigation = 1;
  view->window = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                 0, 0, parent, NULL, loader_module(), NULL);
  // Stores number plus one, so a zero means no view (see view_procedure).
  if (view->window) SetWindowLongPtrW(view->window, GWLP_USERDATA, view->number + 1);
  // The view is stored before its objects are made, so view_of can find it by number from any of
  // them.
  g_views[g_view_count++] = view;
  view->controller = obj_new(&g_controller_kind, sizeof(Obj), view->number);
  view->webview = obj_new(&g_webview_kind, sizeof(Obj), view->number);
  return view;
}
