// The engine's events: their argument objects with the getters and setters WebView2.h defines,
// deferrals, the record of what the binding answered, and what the runtime does next (a download
// written, a menu shown, a key acted on), and the commands that raise them.
#include "loader.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The command being carried out, named in the records of the events it raises.
extern long long g_command_id;

// Kinds of the objects handed to the binding beside event arguments. events_init_kinds sets each
// one up, and obj_new reads the kind for every object made of it, so that call has to come before
// the first object of any of these kinds.
static Kind g_deferral_kind, g_request_kind, g_response_kind, g_download_kind, g_auth_kind,
    g_menu_kind, g_item_kind, g_target_kind, g_certificate_kind;
// One arguments kind per event, indexed by Ev. args_new takes the slot of its event, and
// events_init_kinds fills each slot with that event's vtable and the interface ids it answers to.
static Kind g_args_kinds[EV_COUNT];

// ---- Argument objects ----

static void args_destroy(Obj* object) {
  // Runs when the last reference goes. It frees every string field and drops both child objects
  // whatever the event, so a raiser can store a request, menu, target, download or response under
  // child or child2 and leave their release to the arguments.
  Args* a = (Args*)object;
  free(a->uri);
  free(a->text);
  free(a->text2);
  free(a->result);
  obj_release(a->child);
  obj_release(a->child2);
}

// The command's number is kept beside the arguments.
typedef struct ArgsWithCommand {
  // Args has to stay the first member. args_record casts an Args pointer back to ArgsWithCommand
  // to read the command, and that cast holds only for arguments that args_new made.
  Args args;
  // The command number current when the arguments were made, 0 outside any command. It is copied
  // at creation because carry_out resets g_command_id when a command ends, and a record settled
  // later, after a deferral, must still name the command that raised it.
  long long command;
} ArgsWithCommand;

Args* args_new(Ev event, int view) {
  // The block is sizeof ArgsWithCommand rather than sizeof Args, so every arguments object made
  // here carries the command field that args_record reads back through a cast; arguments made any
  // other way lack it.
  ArgsWithCommand* made = obj_new(&g_args_kinds[event], sizeof *made, view);
  made->args.event = event;
  made->command = g_command_id;
  return &made->args;
}

// settle runs at most once per arguments object. The flag is set before the call, so a settle
// function that leads back here returns at once.
static void settle_now(Args* a) {
  if (a->settled) return;
  a->settled = TRUE;
  a->settle(a);
}

// The posted half of settling. deferral_complete takes a reference before handing the arguments to
// post, and this function drops that reference once settle_now has run.
static void settle_later(void* data) {
  settle_now(data);
  obj_release(data);
}

// The extra reference keeps the arguments alive if a handler releases what it was given. raised is
// set only after every handler has run, so a deferral completed inside a handler leaves settling
// to this function, while one still open leaves it to deferral_complete. Example: a handler takes
// one deferral and completes it before returning; deferrals_open is then 0 while raised is still
// FALSE, so deferral_complete posts nothing and settle_now runs here.
void args_raise(Args* a, HandlerList* list, void* sender) {
  obj_add_ref(a);
  handlers_invoke(list, sender, a);
  a->raised = TRUE;
  if (a->deferrals_open == 0) settle_now(a);
  obj_release(a);
}

// The event's record, begun: what the event carried and what the binding answered.
Record* args_record(const Args* a) {
  // Every event record starts here with the event's name and view. It then adds the command number
  // when a command raised the event, and the number of deferrals the binding took, left out when
  // there were none.
  Record* r = rec_event(kEventNames[a->event], a->base.view);
  const long long command = ((const ArgsWithCommand*)a)->command;
  if (command) rec_int(r, "command", command);
  if (a->deferrals_taken) rec_int(r, "deferrals", a->deferrals_taken);
  return r;
}

// ---- Deferrals ----

typedef struct Deferral {
  // A deferral holds its own reference to the arguments until it is destroyed, so the arguments
  // outlive the handler that asked for the deferral.
  Obj base;
  Args* args;
  // Set by the first Complete. A later Complete is recorded and refused rather than counted again.
  BOOL completed;
} Deferral;

static void deferral_destroy(Obj* object) {
  // A deferral released without Complete never brings deferrals_open down to zero, so its
  // arguments are never settled. The deferral_dropped record makes that visible to the test.
  Deferral* d = (Deferral*)object;
  if (!d->completed) {
    // The engine would wait for it for ever.
    Record* r = rec_event("deferral_dropped", d->base.view);
    rec_str(r, "of", kEventNames[d->args->event]);
    rec_end(r);
  }
  // Drops the reference that deferral_new took on the arguments, in both the completed and the
  // dropped case.
  obj_release(d->args);
}

static HRESULT STDMETHODCALLTYPE deferral_complete(ICoreWebView2Deferral* This) {
  Deferral* d = (Deferral*)This;
  // Every Complete is recorded, repeats included, and "again" tells a repeat from the first call.
  Record* r = rec_event("deferral_completed", d->base.view);
  rec_str(r, "of", kEventNames[d->args->event]);
  rec_bool(r, "again", d->completed);
  rec_end(r);
  // A repeat returns ERROR_INVALID_STATE as an HRESULT and leaves deferrals_open untouched, so
  // each deferral counts down exactly once.
  if (d->completed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  d->completed = TRUE;
  Args* a = d->args;
  // Settles only when the last open deferral completes after raising has finished and nothing has
  // settled yet. The reference taken here is the one settle_later drops. Example: with two
  // deferrals taken, the first Complete moves deferrals_open from 2 to 1 and nothing happens; the
  // second moves it to 0 and posts.
  if (--a->deferrals_open == 0 && a->raised && !a->settled) {
    obj_add_ref(a);
    post(settle_later, a);
  }
  return S_OK;
}

static HRESULT deferral_new(Args* a, ICoreWebView2Deferral** out) {
  // A null out pointer makes no deferral and leaves both counts unchanged.
  if (!out) return E_POINTER;
  Deferral* d = obj_new(&g_deferral_kind, sizeof *d, a->base.view);
  d->args = a;
  obj_add_ref(a);
  // deferrals_open gates settling and goes back down on Complete. deferrals_taken only grows and
  // becomes the record's deferrals count.
  ++a->deferrals_open;
  ++a->deferrals_taken;
  *out = (ICoreWebView2Deferral*)d;
  return S_OK;
}

// ---- Getters and setters, typed per interface ----

#define A(This) ((Args*)(This))
// The function for method M of interface I (I may be a macro naming the interface).
#define KL_CAT(a, b) KL_CAT_(a, b)
// Pastes the interface and method names with an underscore between them.
#define KL_CAT_(a, b) a##_##b
#define KL_NAME(I, M) KL_CAT(I, M)
#define KL_GET_TEXT(I, M, field)                                           \
  static HRESULT STDMETHODCALLTYPE KL_NAME(I, M)(I * This, LPWSTR * out) { \
    return give_text(A(This)->field, out);                                 \
  }
// Defines a value getter that returns E_POINTER for a null out and otherwise the field converted
// to T. This lets one Args struct serve getters typed as enums, BOOL, UINT, INT32 or UINT64.
#define KL_GET_VALUE(I, M, T, field)                                  \
  static HRESULT STDMETHODCALLTYPE KL_NAME(I, M)(I * This, T * out) { \
    if (!out) return E_POINTER;                                       \
    *out = (T)A(This)->field;                                         \
    return S_OK;                                                      \
  }
// Defines a setter that stores the value exactly as given, with no range check. What the binding
// wrote is what settle_record later reports.
#define KL_PUT_VALUE(I, M, T, field)                                  \
  static HRESULT STDMETHODCALLTYPE KL_NAME(I, M)(I * This, T value) { \
    A(This)->field = value;                                           \
    return S_OK;                                                      \
  }
// Defines an object getter that hands out the field with an added reference for the caller to
// release, so the arguments keep their own reference.
#define KL_GET_OBJECT(I, M, T, field)                                  \
  static HRESULT STDMETHODCALLTYPE KL_NAME(I, M)(I * This, T * *out) { \
    if (!out) return E_POINTER;                                        \
    obj_add_ref(A(This)->field);                                       \
    *out = (T*)A(This)->field;                                         \
    return S_OK;                                                       \
  }
// Every GetDeferral goes through deferral_new, so each event type counts and settles its deferrals
// the same way.
#define KL_GET_DEFERRAL(I)                                                                 \
  static HRESULT STDMETHODCALLTYPE KL_NAME(I, GetDeferral)(I * This,                       \
                                                           ICoreWebView2Deferral * *out) { \
    return deferral_new(A(This), out);                                                     \
  }
// Fills one vtable slot with the function the macros above defined for that method of interface I.
#define KL_SET(vt, I, M) (vt)->M = KL_NAME(I, M)

// NavigationStarting
#define I ICoreWebView2NavigationStartingEventArgs
// NavigationStarting arguments: Cancel is the only field here the binding can write; everything
// else is read-only.
KL_GET_TEXT(I, get_Uri, uri)
KL_GET_VALUE(I, get_IsUserInitiated, BOOL, user)
KL_GET_VALUE(I, get_IsRedirected, BOOL, redirect)
KL_GET_VALUE(I, get_Cancel, BOOL, cancel)
KL_PUT_VALUE(I, put_Cancel, BOOL, cancel)
KL_GET_VALUE(I, get_NavigationId, UINT64, navigation)
#undef I

// NavigationCompleted
#define I ICoreWebView2NavigationCompletedEventArgs2
KL_GET_VALUE(I, get_IsSuccess, BOOL, success)
KL_GET_VALUE(I, get_WebErrorStatus, COREWEBVIEW2_WEB_ERROR_STATUS, status)
KL_GET_VALUE(I, get_NavigationId, UINT64, navigation)
KL_GET_VALUE(I, get_HttpStatusCode, int, http_status)
#undef I

// NewWindowRequested
#define I ICoreWebView2NewWindowRequestedEventArgs
KL_GET_TEXT(I, get_Uri, uri)
KL_GET_VALUE(I, get_Handled, BOOL, handled)
KL_PUT_VALUE(I, put_Handled, BOOL, handled)
KL_GET_VALUE(I, get_IsUserInitiated, BOOL, user)
KL_GET_DEFERRAL(I)
KL_GET_OBJECT(I, get_NewWindow, ICoreWebView2, child2)
static HRESULT STDMETHODCALLTYPE KL_NAME(I, put_NewWindow)(I* This, ICoreWebView2* window) {
  // The new object gets its reference before the old one is dropped, so putting the view that is
  // already held does not free it in between.
  obj_add_ref(window);
  obj_release(A(This)->child2);
  A(This)->child2 = (Obj*)window;
  return S_OK;
}
#undef I

// WebMessageReceived: `text` the source, `text2` the message as JSON, `result` the string.
#define I ICoreWebView2WebMessageReceivedEventArgs
// The source and the JSON form come from text and text2, which the message command fills.
KL_GET_TEXT(I, get_Source, text)
KL_GET_TEXT(I, get_WebMessageAsJson, text2)
static HRESULT STDMETHODCALLTYPE KL_NAME(I, TryGetWebMessageAsString)(I* This, LPWSTR* out) {
  if (!out) return E_POINTER;
  // Only a message sent as plain text has a string form. A message given as JSON answers
  // E_INVALIDARG with out set to NULL.
  if (!A(This)->is_string) {
    *out = NULL;
    return E_INVALIDARG;
  }
  return give_text(A(This)->result, out);
}
#undef I

// ProcessFailed
#define I ICoreWebView2ProcessFailedEventArgs2
// ProcessFailed arguments are read-only. The description is text, and raise_process_failed sets it
// to an empty string.
KL_GET_VALUE(I, get_ProcessFailedKind, COREWEBVIEW2_PROCESS_FAILED_KIND, kind)
KL_GET_VALUE(I, get_Reason, COREWEBVIEW2_PROCESS_FAILED_REASON, reason)
KL_GET_VALUE(I, get_ExitCode, int, exit_code)
KL_GET_TEXT(I, get_ProcessDescription, text)
#undef I

// WebResourceRequested: `child` the request, `child2` the response.
#define I ICoreWebView2WebResourceRequestedEventArgs
KL_GET_OBJECT(I, get_Request, ICoreWebView2WebResourceRequest, child)
KL_GET_OBJECT(I, get_Response, ICoreWebView2WebResourceResponse, child2)
KL_GET_DEFERRAL(I)
KL_GET_VALUE(I, get_ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, context)
static HRESULT STDMETHODCALLTYPE KL_NAME(I,
                                         put_Response)(I* This,
                                                       ICoreWebView2WebResourceResponse* response) {
  // Same order as put_NewWindow: add before release, so re-putting the held response keeps it
  // alive. The response stored here is what settle_record and the local command report.
  obj_add_ref(response);
  obj_release(A(This)->child2);
  A(This)->child2 = (Obj*)response;
  return S_OK;
}
#undef I

// ScriptDialogOpening: `text` the message, `text2` the default text, `result` the result text.
#define I ICoreWebView2ScriptDialogOpeningEventArgs
// ScriptDialogOpening: result starts as empty text from the script_dialog command, and
// put_ResultText replaces it.
KL_GET_TEXT(I, get_Uri, uri)
KL_GET_VALUE(I, get_Kind, COREWEBVIEW2_SCRIPT_DIALOG_KIND, kind)
KL_GET_TEXT(I, get_Message, text)
KL_GET_TEXT(I, get_DefaultText, text2)
KL_GET_TEXT(I, get_ResultText, result)
KL_GET_DEFERRAL(I)
static HRESULT STDMETHODCALLTYPE KL_NAME(I, Accept)(I* This) {
  // Accept only marks the arguments; settle_record reports the mark as Accept.
  A(This)->accepted = TRUE;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE KL_NAME(I, put_ResultText)(I* This, LPCWSTR text) {
  // result_set tells a result the binding put apart from the initial empty one. The record writes
  // null for ResultText while it is unset, even though the getter answers with empty text.
  set_wide(&A(This)->result, text);
  A(This)->result_set = TRUE;
  return S_OK;
}
#undef I

// PermissionRequested
#define I ICoreWebView2PermissionRequestedEventArgs3
// PermissionRequested: state, handled and saves are writable. settle_record reads state and
// handled together to decide engine_prompt.
KL_GET_TEXT(I, get_Uri, uri)
KL_GET_VALUE(I, get_PermissionKind, COREWEBVIEW2_PERMISSION_KIND, kind)
KL_GET_VALUE(I, get_IsUserInitiated, BOOL, user)
KL_GET_VALUE(I, get_State, COREWEBVIEW2_PERMISSION_STATE, state)
KL_PUT_VALUE(I, put_State, COREWEBVIEW2_PERMISSION_STATE, state)
KL_GET_DEFERRAL(I)
KL_GET_VALUE(I, get_Handled, BOOL, handled)
KL_PUT_VALUE(I, put_Handled, BOOL, handled)
KL_GET_VALUE(I, get_SavesInProfile, BOOL, saves)
KL_PUT_VALUE(I, put_SavesInProfile, BOOL, saves)
#undef I

// DownloadStarting: `child` the operation, `result` the result file path.
#define I ICoreWebView2DownloadStartingEventArgs
KL_GET_OBJECT(I, get_DownloadOperation, ICoreWebView2DownloadOperation, child)
KL_GET_VALUE(I, get_Cancel, BOOL, cancel)
KL_PUT_VALUE(I, put_Cancel, BOOL, cancel)
KL_GET_TEXT(I, get_ResultFilePath, result)
KL_GET_VALUE(I, get_Handled, BOOL, handled)
KL_PUT_VALUE(I, put_Handled, BOOL, handled)
KL_GET_DEFERRAL(I)
static HRESULT STDMETHODCALLTYPE KL_NAME(I, put_ResultFilePath)(I* This, LPCWSTR path) {
  // A null path is refused before anything changes, so result keeps the Downloads path that the
  // download command set.
  if (!path) return E_INVALIDARG;
  set_wide(&A(This)->result, path);
  A(This)->result_set = TRUE;
  return S_OK;
}
#undef I

// BasicAuthenticationRequested: `text` the challenge, `child` the response.
#define I ICoreWebView2BasicAuthenticationRequestedEventArgs
// BasicAuthenticationRequested: the response under child is made fresh by the basic_auth command
// and has no user or password until the binding puts them.
KL_GET_TEXT(I, get_Uri, uri)
KL_GET_TEXT(I, get_Challenge, text)
KL_GET_OBJECT(I, get_Response, ICoreWebView2BasicAuthenticationResponse, child)
KL_GET_VALUE(I, get_Cancel, BOOL, cancel)
KL_PUT_VALUE(I, put_Cancel, BOOL, cancel)
KL_GET_DEFERRAL(I)
#undef I

// ContextMenuRequested: `child` the items, `child2` the target, `status` the chosen command.
#define I ICoreWebView2ContextMenuRequestedEventArgs
KL_GET_OBJECT(I, get_MenuItems, ICoreWebView2ContextMenuItemCollection, child)
KL_GET_OBJECT(I, get_ContextMenuTarget, ICoreWebView2ContextMenuTarget, child2)
KL_GET_VALUE(I, get_Location, POINT, location)
KL_GET_VALUE(I, get_SelectedCommandId, INT32, status)
KL_PUT_VALUE(I, put_SelectedCommandId, INT32, status)
KL_GET_VALUE(I, get_Handled, BOOL, handled)
KL_PUT_VALUE(I, put_Handled, BOOL, handled)
KL_GET_DEFERRAL(I)
#undef I

// ServerCertificateErrorDetected: `status` the error, `child` the certificate.
#define I ICoreWebView2ServerCertificateErrorDetectedEventArgs
KL_GET_VALUE(I, get_ErrorStatus, COREWEBVIEW2_WEB_ERROR_STATUS, status)
KL_GET_TEXT(I, get_RequestUri, uri)
KL_GET_OBJECT(I, get_ServerCertificate, ICoreWebView2Certificate, child)
KL_GET_VALUE(I, get_Action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION, action)
KL_PUT_VALUE(I, put_Action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION, action)
KL_GET_DEFERRAL(I)
#undef I

// LaunchingExternalUriScheme: `text` the initiating origin.
#define I ICoreWebView2LaunchingExternalUriSchemeEventArgs
KL_GET_TEXT(I, get_Uri, uri)
KL_GET_TEXT(I, get_InitiatingOrigin, text)
KL_GET_VALUE(I, get_IsUserInitiated, BOOL, user)
KL_GET_VALUE(I, get_Cancel, BOOL, cancel)
KL_PUT_VALUE(I, put_Cancel, BOOL, cancel)
KL_GET_DEFERRAL(I)
#undef I

// AcceleratorKeyPressed
#define I ICoreWebView2AcceleratorKeyPressedEventArgs2
KL_GET_VALUE(I, get_KeyEventKind, COREWEBVIEW2_KEY_EVENT_KIND, kind)
KL_GET_VALUE(I, get_VirtualKey, UINT, key)
KL_GET_VALUE(I, get_KeyEventLParam, INT, lparam)
KL_GET_VALUE(I, get_PhysicalKeyStatus, COREWEBVIEW2_PHYSICAL_KEY_STATUS, physical)
KL_GET_VALUE(I, get_Handled, BOOL, handled)
KL_PUT_VALUE(I, put_Handled, BOOL, handled)
KL_GET_VALUE(I, get_IsBrowserAcceleratorKeyEnabled, BOOL, browser_key)
KL_PUT_VALUE(I, put_IsBrowserAcceleratorKeyEnabled, BOOL, browser_key)
#undef I

// ---- The objects events hand over ----

typedef struct Request {
  // base comes first because the interface pointer the binding holds is cast straight to Request.
  Obj base;
  wchar_t* uri;
} Request;

static void request_destroy(Obj* object) {
  free(((Request*)object)->uri);
}

static HRESULT STDMETHODCALLTYPE request_get_uri(ICoreWebView2WebResourceRequest* This,
                                                 LPWSTR* out) {
  return give_text(((Request*)This)->uri, out);
}

static HRESULT STDMETHODCALLTYPE request_get_method(ICoreWebView2WebResourceRequest* This,
                                                    LPWSTR* out) {
  (void)This;
  // Every request reports GET as its method, whatever produced it.
  return give_text(L"GET", out);
}

// The one reference on the new request belongs to the caller. event_command stores it under the
// arguments' child, where args_destroy drops it.
Obj* request_new(int view, const wchar_t* uri) {
  Request* made = obj_new(&g_request_kind, sizeof *made, view);
  made->uri = wide_copy(uri);
  return &made->base;
}

typedef struct Response {
  Obj base;
  // put_StatusCode overwrites the status. response_status and response_record read it back.
  int status;
  wchar_t *reason, *headers;
  size_t length;
} Response;

static void response_destroy(Obj* object) {
  Response* r = (Response*)object;
  free(r->reason);
  free(r->headers);
}

static HRESULT STDMETHODCALLTYPE response_get_status(ICoreWebView2WebResourceResponse* This,
                                                     int* out) {
  if (!out) return E_POINTER;
  *out = ((Response*)This)->status;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE response_put_status(ICoreWebView2WebResourceResponse* This,
                                                     int status) {
  ((Response*)This)->status = status;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE response_get_reason(ICoreWebView2WebResourceResponse* This,
                                                     LPWSTR* out) {
  return give_text(((Response*)This)->reason, out);
}

static HRESULT STDMETHODCALLTYPE response_put_reason(ICoreWebView2WebResourceResponse* This,
                                                     LPCWSTR reason) {
  set_wide(&((Response*)This)->reason, reason);
  return S_OK;
}

// Reason and headers are copied. length is never served through the interface and only appears in
// response_record's output.
Obj* response_new(int view, int status, const wchar_t* reason, const wchar_t* headers,
                  size_t length) {
  Response* made = obj_new(&g_response_kind, sizeof *made, view);
  made->status = status;
  made->reason = wide_copy(reason);
  made->headers = wide_copy(headers);
  made->length = length;
  return &made->base;
}

// Writes the response as one raw JSON value, or null when there is none. Reason and headers go
// through buf_json_wide, while status and length are printed as numbers. Example: status 404,
// reason Not Found, headers h: v and length 12 give {"status": 404, "reason": "Not Found",
// "headers": "h: v", "length": 12}.
void response_record(Record* r, const Obj* response) {
  if (!response) {
    rec_raw(r, "response", "null");
    return;
  }
  const Response* made = (const Response*)response;
  Buf b = {0};
  char number[32];
  snprintf(number, sizeof number, "{\"status\": %d, \"reason\": ", made->status);
  buf_text(&b, number);
  buf_json_wide(&b, made->reason);
  buf_text(&b, ", \"headers\": ");
  buf_json_wide(&b, made->headers);
  snprintf(number, sizeof number, ", \"length\": %zu}", made->length);
  buf_text(&b, number);
  rec_raw(r, "response", b.data);
  buf_free(&b);
}

typedef struct AuthResponse {
  Obj base;
  wchar_t *user, *password;
} AuthResponse;

static void auth_destroy(Obj* object) {
  AuthResponse* a = (AuthResponse*)object;
  free(a->user);
  // The password's characters are overwritten with zeros before free, so they do not stay behind
  // in freed memory. wcslen counts characters and sizeof(wchar_t) turns that into bytes; 5
  // characters are 10 bytes.
  if (a->password) SecureZeroMemory(a->password, wcslen(a->password) * sizeof(wchar_t));
  free(a->password);
}

// Generates auth_get_M and auth_put_M for one text field. The getter answers through give_text,
// and the setter replaces the stored text through set_wide.
#define KL_AUTH_TEXT(M, field)                                                                  \
  static HRESULT STDMETHODCALLTYPE auth_get_##M(ICoreWebView2BasicAuthenticationResponse* This, \
                                                LPWSTR* out) {                                  \
    return give_text(((AuthResponse*)This)->field, out);                                        \
  }                                                                                             \
  static HRESULT STDMETHODCALLTYPE auth_put_##M(ICoreWebView2BasicAuthenticationResponse* This, \
                                                LPCWSTR value) {                                \
    set_wide(&((AuthResponse*)This)->field, value);                                             \
    return S_OK;                                                                                \
  }
KL_AUTH_TEXT(UserName, user)
KL_AUTH_TEXT(Password, password)

typedef struct Certificate {
  Obj base;
  wchar_t *subject, *issuer, *serial;
  // The values ValidFrom and ValidTo return, copied as given from the outcome's numbers.
  double from, to;
} Certificate;

static void certificate_destroy(Obj* object) {
  Certificate* c = (Certificate*)object;
  free(c->subject);
  free(c->issuer);
  free(c->serial);
}

#define KL_CERTIFICATE_TEXT(M, field)                                                             \
  static HRESULT STDMETHODCALLTYPE certificate_##M(ICoreWebView2Certificate* This, LPWSTR* out) { \
    return give_text(((Certificate*)This)->field, out);                                           \
  }
#define KL_CERTIFICATE_DATE(M, field)                                                             \
  static HRESULT STDMETHODCALLTYPE certificate_##M(ICoreWebView2Certificate* This, double* out) { \
    if (!out) return E_POINTER;                                                                   \
    *out = ((Certificate*)This)->field;                                                           \
    return S_OK;                                                                                  \
  }
KL_CERTIFICATE_TEXT(get_Subject, subject)
KL_CERTIFICATE_TEXT(get_Issuer, issuer)
KL_CERTIFICATE_TEXT(get_DerEncodedSerialNumber, serial)
KL_CERTIFICATE_TEXT(get_DisplayName, subject)
KL_CERTIFICATE_DATE(get_ValidFrom, from)
KL_CERTIFICATE_DATE(get_ValidTo, to)

Obj* certificate_new(int view, const JVal* outcome) {
  // Each field comes from the outcome's JSON and falls back to a fixed default when absent. An
  // outcome that names a certificate without details still yields a complete certificate.
  Certificate* made = obj_new(&g_certificate_kind, sizeof *made, view);
  made->subject = wide_of(json_string(outcome, "subject", "CN=broker.example"));
  made->issuer = wide_of(json_string(outcome, "issuer", "CN=Test Authority"));
  made->serial = wide_of(json_string(outcome, "serial", "01"));
  made->from = json_number(outcome, "valid_from", 1700000000);
  made->to = json_number(outcome, "valid_to", 1730000000);
  return &made->base;
}

// ---- The context menu ----

typedef struct Menu Menu;
typedef struct Item {
  Obj base;
  wchar_t *name, *label;
  int kind, id;
  BOOL enabled, checked;
  // Set only for submenu items by menu_new, and released together with the item.
  Menu* children;
} Item;

struct Menu {
  Obj base;
  // Room for 64 items per level. menu_new and menu_insert both stop at 64, so count never runs
  // past the array.
  Item* items[64];
  UINT32 count;
};

static void item_destroy(Obj* object) {
  Item* item = (Item*)object;
  free(item->name);
  free(item->label);
  obj_release(item->children);
}

static void menu_destroy(Obj* object) {
  Menu* menu = (Menu*)object;
  // Drops the menu's reference on each item still present. Items removed earlier were already
  // released by menu_remove.
  for (UINT32 i = 0; i < menu->count; ++i) obj_release(menu->items[i]);
}

static HRESULT STDMETHODCALLTYPE menu_count(ICoreWebView2ContextMenuItemCollection* This,
                                            UINT32* out) {
  if (!out) return E_POINTER;
  *out = ((Menu*)This)->count;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE menu_at(ICoreWebView2ContextMenuItemCollection* This, UINT32 index,
                                         ICoreWebView2ContextMenuItem** out) {
  Menu* menu = (Menu*)This;
  if (!out) return E_POINTER;
  // An index at or past count is refused. The caller receives its own reference on the item.
  if (index >= menu->count) return E_INVALIDARG;
  obj_add_ref(menu->items[index]);
  *out = (ICoreWebView2ContextMenuItem*)menu->items[index];
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE menu_remove(ICoreWebView2ContextMenuItemCollection* This,
                                             UINT32 index) {
  Menu* menu = (Menu*)This;
  if (index >= menu->count) return E_INVALIDARG;
  // The menu's reference is dropped before the gap is closed. Example: with count 3, removing
  // index 1 moves the item in slot 2 down to slot 1 and leaves count at 2.
  obj_release(menu->items[index]);
  memmove(&menu->items[index], &menu->items[index + 1], (menu->count - index - 1) * sizeof(Item*));
  --menu->count;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE menu_insert(ICoreWebView2ContextMenuItemCollection* This,
                                             UINT32 index, ICoreWebView2ContextMenuItem* item) {
  Menu* menu = (Menu*)This;
  if (!item) return E_POINTER;
  // An index equal to count appends, and a full menu refuses. Example: with count 3, inserting at
  // 1 moves slots 1 and 2 up to 2 and 3, stores the new item in slot 1 and makes count 4. The menu
  // takes its own reference on the item.
  if (index > menu->count || menu->count == 64) return E_INVALIDARG;
  memmove(&menu->items[index + 1], &menu->items[index], (menu->count - index) * sizeof(Item*));
  obj_add_ref(item);
  menu->items[index] = (Item*)item;
  ++menu->count;
  return S_OK;
}

#define KL_ITEM_TEXT(M, field)                                                                 \
  static HRESULT STDMETHODCALLTYPE item_##M(ICoreWebView2ContextMenuItem* This, LPWSTR* out) { \
    return give_text(((Item*)This)->field, out);                                               \
  }
KL_ITEM_TEXT(get_Name, name)
KL_ITEM_TEXT(get_Label, label)

static HRESULT STDMETHODCALLTYPE item_get_id(ICoreWebView2ContextMenuItem* This, INT32* out) {
  if (!out) return E_POINTER;
  *out = ((Item*)This)->id;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE item_get_shortcut(ICoreWebView2ContextMenuItem* This,
                                                   LPWSTR* out) {
  (void)This;
  // Items carry no shortcut, so the description is always empty text.
  return give_text(L"", out);
}

static HRESULT STDMETHODCALLTYPE item_get_kind(ICoreWebView2ContextMenuItem* This,
                                               COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) {
  if (!out) return E_POINTER;
  *out = ((Item*)This)->kind;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE item_get_enabled(ICoreWebView2ContextMenuItem* This, BOOL* out) {
  if (!out) return E_POINTER;
  *out = ((Item*)This)->enabled;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE item_put_enabled(ICoreWebView2ContextMenuItem* This, BOOL value) {
  ((Item*)This)->enabled = value;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE item_get_checked(ICoreWebView2ContextMenuItem* This, BOOL* out) {
  if (!out) return E_POINTER;
  *out = ((Item*)This)->checked;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE item_put_checked(ICoreWebView2ContextMenuItem* This, BOOL value) {
  ((Item*)This)->checked = value;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE item_get_children(ICoreWebView2ContextMenuItem* This,
                                                   ICoreWebView2ContextMenuItemCollection** out) {
  if (!out) return E_POINTER;
  Item* item = (Item*)This;
  // Hands out children with a reference the caller must release; the item keeps its own.
  obj_add_ref(item->children);
  *out = (ICoreWebView2ContextMenuItemCollection*)item->children;
  return S_OK;
}

// A menu as the command describes it: names, or {name, label, kind, children}; "separator" is
// a separator.
static Menu* menu_new(int view, const JVal* items, int* next_id) {
  // Items come from the command's JSON array. Each gets the next id from a counter shared with its
  // submenus, so ids are unique across the whole menu and follow depth-first order.
  Menu* menu = obj_new(&g_menu_kind, sizeof *menu, view);
  // Stops at the end of the array or at 64 items. Items past 64 are dropped, and anything other
  // than an array yields an empty menu.
  for (size_t i = 0; items && items->type == J_ARRAY && i < items->count && menu->count < 64; ++i) {
    const JVal* described = &items->items[i];
    // A plain string is the name itself. An object gives its "name", or empty text when it has
    // none.
    const char* name =
        described->type == J_STRING ? described->string : json_string(described, "name", "");
    Item* item = obj_new(&g_item_kind, sizeof *item, view);
    item->name = wide_of(name);
    // The label defaults to the name when the object gives none, and always for plain strings.
    item->label = wide_of(json_string(described, "label", name));
    // Ids are handed out depth-first. Example: ["copy", {"name": "more", "children": ["a", "b"]},
    // "paste"] numbers copy 1, more 2, a 3, b 4 and paste 5.
    item->id = (*next_id)++;
    item->enabled = TRUE;
    const JVal* children = json_get(described, "children");
    // An explicit "kind" names the enum value. Without one, the name "separator" makes a
    // separator, a "children" key makes a submenu, and anything else is a command.
    item->kind = enum_value(
        kl_enum_COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND, json_string(described, "kind", NULL),
        strcmp(name, "separator") == 0 ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
        : children                     ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU
                                       : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND);
    // Children are built only when the final kind is submenu. A submenu without "children" gets an
    // empty menu from the NULL items, and children given to a command item are ignored.
    if (item->kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU)
      item->children = menu_new(view, children, next_id);
    menu->items[menu->count++] = item;
  }
  return menu;
}

// What is left of a menu: names, a submenu as {"name": [...]}.
static void menu_write(Buf* b, const Menu* menu) {
  // Example: the menu from menu_new's example, after the binding removes paste, writes ["copy",
  // {"more": ["a", "b"]}].
  buf_text(b, "[");
  // A NULL menu, which a submenu item may still have, writes [].
  for (UINT32 i = 0; menu && i < menu->count; ++i) {
    const Item* item = menu->items[i];
    if (i) buf_text(b, ", ");
    if (item->kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SUBMENU) {
      buf_text(b, "{");
      buf_json_wide(b, item->name);
      buf_text(b, ": ");
      menu_write(b, item->children);
      buf_text(b, "}");
    } else {
      buf_json_wide(b, item->name);
    }
  }
  buf_text(b, "]");
}

typedef struct Target {
  Obj base;
  int kind;
  // editable comes from the command. main_frame is true only when the command named no frame
  // address.
  BOOL editable, main_frame;
  wchar_t *page, *frame;
} Target;

static void target_destroy(Obj* object) {
  Target* t = (Target*)object;
  free(t->page);
  free(t->frame);
}

static HRESULT STDMETHODCALLTYPE target_get_kind(ICoreWebView2ContextMenuTarget* This,
                                                 COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND* out) {
  if (!out) return E_POINTER;
  *out = ((Target*)This)->kind;
  return S_OK;
}

// This takes an expression rather than a field. (void)This keeps the constant FALSE getters from
// warning about an unused parameter.
#define KL_TARGET_BOOL(M, expression)                                                            \
  static HRESULT STDMETHODCALLTYPE target_##M(ICoreWebView2ContextMenuTarget* This, BOOL* out) { \
    if (!out) return E_POINTER;                                                                  \
    *out = (expression);                                                                         \
    (void)This;                                                                                  \
    return S_OK;                                                                                 \
  }
#define KL_TARGET_TEXT(M, expression)                                                              \
  static HRESULT STDMETHODCALLTYPE target_##M(ICoreWebView2ContextMenuTarget* This, LPWSTR* out) { \
    (void)This;                                                                                    \
    return give_text((expression), out);                                                           \
  }
KL_TARGET_BOOL(get_IsEditable, ((Target*)This)->editable)
KL_TARGET_BOOL(get_IsRequestedForMainFrame, ((Target*)This)->main_frame)
KL_TARGET_BOOL(get_HasLinkUri, FALSE)
KL_TARGET_BOOL(get_HasLinkText, FALSE)
KL_TARGET_BOOL(get_HasSourceUri, FALSE)
KL_TARGET_BOOL(get_HasSelection, FALSE)
KL_TARGET_TEXT(get_PageUri, ((Target*)This)->page)
KL_TARGET_TEXT(get_FrameUri, ((Target*)This)->frame)
KL_TARGET_TEXT(get_LinkUri, L"")
KL_TARGET_TEXT(get_LinkText, L"")
KL_TARGET_TEXT(get_SourceUri, L"")
KL_TARGET_TEXT(get_SelectionText, L"")

// ---- Downloads ----

typedef struct Download {
  Obj base;
  wchar_t *uri, *disposition, *mime, *path;
  // The bytes the download command gave, written to the file by download_finish. total is their
  // length.
  char* content;
  INT64 total, received;
  // state and interrupt are what the binding reads. fail_with is the interrupt reason a command
  // asked for, 0 when the download should complete.
  int state, interrupt, fail_with;
  HandlerList changed;
} Download;

static void download_destroy(Obj* object) {
  Download* d = (Download*)object;
  free(d->uri);
  free(d->disposition);
  free(d->mime);
  free(d->path);
  free(d->content);
  // Each handler still registered is released directly through its own vtable.
  for (int i = 0; i < d->changed.count; ++i)
    d->changed.handlers[i]->lpVtbl->Release(d->changed.handlers[i]);
}

#define KL_DOWNLOAD_TEXT(M, field)                                                    \
  static HRESULT STDMETHODCALLTYPE download_##M(ICoreWebView2DownloadOperation* This, \
                                                LPWSTR* out) {                        \
    return give_text(((Download*)This)->field, out);                                  \
  }
#define KL_DOWNLOAD_VALUE(M, T, field)                                                          \
  static HRESULT STDMETHODCALLTYPE download_##M(ICoreWebView2DownloadOperation* This, T* out) { \
    if (!out) return E_POINTER;                                                                 \
    *out = (T)((Download*)This)->field;                                                         \
    return S_OK;                                                                                \
  }
KL_DOWNLOAD_TEXT(get_Uri, uri)
KL_DOWNLOAD_TEXT(get_ContentDisposition, disposition)
KL_DOWNLOAD_TEXT(get_MimeType, mime)
KL_DOWNLOAD_TEXT(get_ResultFilePath, path)
KL_DOWNLOAD_VALUE(get_TotalBytesToReceive, INT64, total)
KL_DOWNLOAD_VALUE(get_BytesReceived, INT64, received)
KL_DOWNLOAD_VALUE(get_State, COREWEBVIEW2_DOWNLOAD_STATE, state)
KL_DOWNLOAD_VALUE(get_InterruptReason, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON, interrupt)

static HRESULT STDMETHODCALLTYPE download_can_resume(ICoreWebView2DownloadOperation* This,
                                                     BOOL* out) {
  (void)This;
  if (!out) return E_POINTER;
  *out = FALSE;
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE download_add_changed(
    ICoreWebView2DownloadOperation* This, ICoreWebView2StateChangedEventHandler* handler,
    EventRegistrationToken* token) {
  Download* d = (Download*)This;
  // Registration and removal go through handlers_add and handlers_remove with the method's name
  // and the download's view.
  return handlers_add(&d->changed, "add_StateChanged", d->base.view, handler, token);
}

static HRESULT STDMETHODCALLTYPE download_remove_changed(ICoreWebView2DownloadOperation* This,
                                                         EventRegistrationToken token) {
  Download* d = (Download*)This;
  return handlers_remove(&d->changed, "remove_StateChanged", d->base.view, token);
}

static void download_state_changed(Download* d) {
  // Each change is recorded before the handlers run, so its record comes before anything they
  // record. The interrupt reason appears only for an interrupted download. Handlers receive NULL
  // arguments.
  Record* r = rec_event("StateChanged", d->base.view);
  rec_enum(r, "State", kl_enum_COREWEBVIEW2_DOWNLOAD_STATE, d->state);
  if (d->state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED)
    rec_enum(r, "InterruptReason", kl_enum_COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON, d->interrupt);
  rec_wstr(r, "ResultFilePath", d->path);
  rec_int(r, "BytesReceived", d->received);
  rec_end(r);
  handlers_invoke(&d->changed, d, NULL);
}

static HRESULT STDMETHODCALLTYPE download_cancel(ICoreWebView2DownloadOperation* This) {
  Download* d = (Download*)This;
  // Cancel is recorded whether or not it changes anything.
  Record* r = rec_call("Cancel", d->base.view);
  rec_str(r, "of", "download");
  rec_end(r);
  // Only an in-progress download becomes interrupted, and only then is StateChanged raised. A
  // Cancel that arrives before the posted download_finish runs leaves it finding the download no
  // longer in progress, so no file is written.
  if (d->state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
  d->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
  d->interrupt = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
  download_state_changed(d);
  return S_OK;
}

// The bytes written where the binding said, then the end told; or the interruption asked for.
static void download_finish(void* data) {
  // Runs through post after download_settled. Nothing happens unless the download is still in
  // progress.
  Download* d = data;
  if (d->state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
    // A requested interruption ends the download with that reason and never touches the file.
    if (d->fail_with) {
      d->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
      d->interrupt = d->fail_with;
    } else {
      // CREATE_ALWAYS replaces any existing file at the path, and the handle is opened without
      // sharing.
      const HANDLE out =
          CreateFileW(d->path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
      DWORD written = 0;
      const BOOL wrote = out != INVALID_HANDLE_VALUE &&
                         WriteFile(out, d->content, (DWORD)strlen(d->content), &written, NULL);
      if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
      if (wrote) {
        d->received = written;
        d->state = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
      } else {
        d->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
        d->interrupt = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_FAILED;
      }
    }
    download_state_changed(d);
  }
  // Drops the reference download_settled took before posting, on every path.
  obj_release(d);
}

// ---- What each event records, and what the runtime does next ----

static void settle_record(Args* a) {
  // The default settle for events raised through raise_default. It adds each event's fields as the
  // binding left them and the engine's own next step, derived from those fields.
  Record* r = args_record(a);
  const View* view = view_of(a->base.view);
  switch (a->event) {
    case EV_NewWindowRequested:
      rec_wstr(r, "Uri", a->uri);
      rec_bool(r, "IsUserInitiated", a->user);
      rec_bool(r, "Handled", a->handled);
      // True when put_NewWindow gave the event a view.
      rec_bool(r, "NewWindow", a->child2 != NULL);
      // Neither handled nor given a view: the engine opens a window of its own.
      rec_bool(r, "engine_window", !a->handled && !a->child2);
      break;
    case EV_WebMessageReceived:
      rec_wstr(r, "Source", a->text);
      rec_wstr(r, "WebMessageAsJson", a->text2);
      rec_bool(r, "is_string", a->is_string);
      break;
    case EV_ProcessFailed:
      rec_enum(r, "ProcessFailedKind", kl_enum_COREWEBVIEW2_PROCESS_FAILED_KIND, a->kind);
      rec_enum(r, "Reason", kl_enum_COREWEBVIEW2_PROCESS_FAILED_REASON, a->reason);
      rec_int(r, "ExitCode", a->exit_code);
      break;
    case EV_WebResourceRequested: {
      // child is always the Request the local command made.
      const Request* request = (const Request*)a->child;
      rec_wstr(r, "Uri", request->uri);
      rec_enum(r, "ResourceContext", kl_enum_COREWEBVIEW2_WEB_RESOURCE_CONTEXT, a->context);
      // The response as it stands at settling: whatever the binding put, or null when it put none.
      response_record(r, a->child2);
      break;
    }
    case EV_ScriptDialogOpening:
      rec_wstr(r, "Uri", a->uri);
      rec_enum(r, "Kind", kl_enum_COREWEBVIEW2_SCRIPT_DIALOG_KIND, a->kind);
      rec_wstr(r, "Message", a->text);
      rec_bool(r, "Accept", a->accepted);
      // result_set turns an untouched result into null rather than the initial empty text.
      if (a->result_set) {
        rec_wstr(r, "ResultText", a->result);
      } else {
        rec_raw(r, "ResultText", "null");
      }
      break;
    case EV_PermissionRequested:
      rec_wstr(r, "Uri", a->uri);
      rec_enum(r, "PermissionKind", kl_enum_COREWEBVIEW2_PERMISSION_KIND, a->kind);
      rec_bool(r, "IsUserInitiated", a->user);
      rec_enum(r, "State", kl_enum_COREWEBVIEW2_PERMISSION_STATE, a->state);
      rec_bool(r, "Handled", a->handled);
      rec_bool(r, "SavesInProfile", a->saves);
      // Left to the engine: it asks the user itself.
      rec_bool(r, "engine_prompt",
               a->state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT && !a->handled);
      break;
    case EV_BasicAuthenticationRequested: {
      // child is always the AuthResponse the basic_auth command made.
      const AuthResponse* response = (const AuthResponse*)a->child;
      rec_wstr(r, "Uri", a->uri);
      rec_wstr(r, "Challenge", a->text);
      rec_bool(r, "Cancel", a->cancel);
      rec_wstr(r, "UserName", response->user);
      // The password's length only: records are no place for one.
      rec_int(r, "password_length",
              response->password ? (long long)wcslen(response->password) : -1);
      break;
    }
    case EV_ContextMenuRequested: {
      Buf b = {0};
      menu_write(&b, (const Menu*)a->child);
      rec_raw(r, "MenuItems", b.data);
      buf_free(&b);
      rec_bool(r, "Handled", a->handled);
      // The menu is shown when the event was not handled and at least one item is left. A binding
      // that removes every item gets menu_shown false even when unhandled.
      rec_bool(r, "menu_shown", !a->handled && ((const Menu*)a->child)->count > 0);
      break;
    }
    case EV_LaunchingExternalUriScheme:
      rec_wstr(r, "Uri", a->uri);
      rec_wstr(r, "InitiatingOrigin", a->text);
      rec_bool(r, "IsUserInitiated", a->user);
      rec_bool(r, "Cancel", a->cancel);
      // Not cancelled: the engine asks the user and starts the scheme's program.
      rec_bool(r, "engine_launch", !a->cancel);
      break;
    case EV_AcceleratorKeyPressed: {
      rec_enum(r, "KeyEventKind", kl_enum_COREWEBVIEW2_KEY_EVENT_KIND, a->kind);
      rec_int(r, "VirtualKey", a->key);
      rec_bool(r, "Handled", a->handled);
      rec_bool(r, "IsBrowserAcceleratorKeyEnabled", a->browser_key);
      // What the engine does with a key nobody handled, under the view's settings.
      const char* acted = NULL;
      // The key command packs the modifiers into status: bit 1 is ctrl and bit 2 is shift, so
      // status 3 means both.
      const BOOL ctrl = a->status & 1, shift = a->status & 2;
      // The engine acts only on a key nobody handled, with browser keys enabled both in the
      // arguments and in the view's settings.
      const BOOL engine_keys = !a->handled && a->browser_key && view->settings.browser_keys;
      if (engine_keys && view->settings.dev_tools &&
          (a->key == VK_F12 ||
           (ctrl && shift && (a->key == 'I' || a->key == 'J' || a->key == 'C'))))
        acted = "dev_tools";
      else if (engine_keys && view->settings.zoom_control && ctrl &&
               (a->key == VK_OEM_PLUS || a->key == VK_OEM_MINUS || a->key == '0' ||
                a->key == VK_ADD || a->key == VK_SUBTRACT))
        acted = "zoom";
      else if (engine_keys && (a->key == VK_F5 || (ctrl && a->key == 'R')))
        acted = "reload";
      else if (engine_keys && ctrl && a->key == 'P')
        acted = "print";
      else if (engine_keys && ctrl && a->key == 'F')
        acted = "find";
      rec_str(r, "engine_acted", acted);
      break;
    }
    default:
      break;
  }
  rec_end(r);
}

// The settle for DownloadStarting, set by the download command. It records the binding's answers
// and then starts or skips the write.
static void download_settled(Args* a) {
  Download* d = (Download*)a->child;
  Record* r = args_record(a);
  rec_wstr(r, "Uri", d->uri);
  rec_bool(r, "Cancel", a->cancel);
  rec_bool(r, "Handled", a->handled);
  rec_wstr(r, "ResultFilePath", a->result);
  rec_bool(r, "ResultFilePath_set", a->result_set);
  rec_end(r);
  // A cancelled download is marked interrupted by the user, but it is never written and no
  // StateChanged is raised.
  if (a->cancel) {
    // Cancelled before it started: nothing is written and no state changes.
    d->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    d->interrupt = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
    return;
  }
  // The path is the binding's put path, or else the Downloads path the command set. The reference
  // taken here is dropped by download_finish.
  set_wide(&d->path, a->result);
  obj_add_ref(d);
  post(download_finish, d);
}

// ---- Kinds ----

static Kind* args_kind(Ev event, const char* name, const char* const* slots, unsigned count) {
  // Sets up the kind for one event with its interface name, method slot names and args_destroy. It
  // returns the kind so the caller can reach its vtable.
  kind_init(&g_args_kinds[event], name, slots, count, args_destroy);
  return &g_args_kinds[event];
}

// The slot count is the length of the interface's slot name array. The kind's table is cast to
// that interface's vtable type so KL_SET can fill its named members.
#define KL_ARGS_KIND(event, Iface)                                   \
  ((Iface##Vtbl*)args_kind(event, #Iface, kl_slots_##Iface,          \
                           sizeof(kl_slots_##Iface) / sizeof(char*)) \
       ->table)

void events_init_kinds(void) {
  // Deferrals answer only Complete, through deferral_complete.
  ICoreWebView2DeferralVtbl* deferral =
      KL_INIT_KIND(g_deferral_kind, ICoreWebView2Deferral, deferral_destroy);
  deferral->Complete = deferral_complete;
  kind_answers(&g_deferral_kind, &IID_ICoreWebView2Deferral);

  ICoreWebView2NavigationStartingEventArgsVtbl* starting =
      KL_ARGS_KIND(EV_NavigationStarting, ICoreWebView2NavigationStartingEventArgs);
#define I ICoreWebView2NavigationStartingEventArgs
  KL_SET(starting, I, get_Uri);
  KL_SET(starting, I, get_IsUserInitiated);
  KL_SET(starting, I, get_IsRedirected);
  KL_SET(starting, I, get_Cancel);
  KL_SET(starting, I, put_Cancel);
  KL_SET(starting, I, get_NavigationId);
#undef I
  // Each kind_answers call adds an interface id the object accepts.
  kind_answers(&g_args_kinds[EV_NavigationStarting], &IID_ICoreWebView2NavigationStartingEventArgs);

  ICoreWebView2NavigationCompletedEventArgs2Vtbl* completed =
      KL_ARGS_KIND(EV_NavigationCompleted, ICoreWebView2NavigationCompletedEventArgs2);
#define I ICoreWebView2NavigationCompletedEventArgs2
  KL_SET(completed, I, get_IsSuccess);
  KL_SET(completed, I, get_WebErrorStatus);
  KL_SET(completed, I, get_NavigationId);
  KL_SET(completed, I, get_HttpStatusCode);
#undef I
  // The version 2 vtable begins with version 1's methods, so one table serves a query for either
  // id.
  kind_answers(&g_args_kinds[EV_NavigationCompleted],
               &IID_ICoreWebView2NavigationCompletedEventArgs);
  kind_answers(&g_args_kinds[EV_NavigationCompleted],
               &IID_ICoreWebView2NavigationCompletedEventArgs2);

  ICoreWebView2NewWindowRequestedEventArgsVtbl* window =
      KL_ARGS_KIND(EV_NewWindowRequested, ICoreWebView2NewWindowRequestedEventArgs);
#define I ICoreWebView2NewWindowRequestedEventArgs
  KL_SET(window, I, get_Uri);
  KL_SET(window, I, get_Handled);
  KL_SET(window, I, put_Handled);
  KL_SET(window, I, get_IsUserInitiated);
  KL_SET(window, I, GetDeferral);
  KL_SET(window, I, get_NewWindow);
  KL_SET(window, I, put_NewWindow);
#undef I
  kind_answers(&g_args_kinds[EV_NewWindowRequested], &IID_ICoreWebView2NewWindowRequestedEventArgs);

  ICoreWebView2WebMessageReceivedEventArgsVtbl* message =
      KL_ARGS_KIND(EV_WebMessageReceived, ICoreWebView2WebMessageReceivedEventArgs);
#define I ICoreWebView2WebMessageReceivedEventArgs
  KL_SET(message, I, get_Source);
  KL_SET(message, I, get_WebMessageAsJson);
  KL_SET(message, I, TryGetWebMessageAsString);
#undef I
  kind_answers(&g_args_kinds[EV_WebMessageReceived], &IID_ICoreWebView2WebMessageReceivedEventArgs);

  ICoreWebView2ProcessFailedEventArgs2Vtbl* failed =
      KL_ARGS_KIND(EV_ProcessFailed, ICoreWebView2ProcessFailedEventArgs2);
#define I ICoreWebView2ProcessFailedEventArgs2
  KL_SET(failed, I, get_ProcessFailedKind);
  KL_SET(failed, I, get_Reason);
  KL_SET(failed, I, get_ExitCode);
  KL_SET(failed, I, get_ProcessDescription);
#undef I
  kind_answers(&g_args_kinds[EV_ProcessFailed], &IID_ICoreWebView2ProcessFailedEventArgs);
  kind_answers(&g_args_kinds[EV_ProcessFailed], &IID_ICoreWebView2ProcessFailedEventArgs2);

  ICoreWebView2WebResourceRequestedEventArgsVtbl* resource =
      KL_ARGS_KIND(EV_WebResourceRequested, ICoreWebView2WebResourceRequestedEventArgs);
#define I ICoreWebView2WebResourceRequestedEventArgs
  KL_SET(resource, I, get_Request);
  KL_SET(resource, I, get_Response);
  KL_SET(resource, I, put_Response);
  KL_SET(resource, I, GetDeferral);
  KL_SET(resource, I, get_ResourceContext);
#undef I
  kind_answers(&g_args_kinds[EV_WebResourceRequested],
               &IID_ICoreWebView2WebResourceRequestedEventArgs);

  ICoreWebView2ScriptDialogOpeningEventArgsVtbl* dialog =
      KL_ARGS_KIND(EV_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventArgs);
#define I ICoreWebView2ScriptDialogOpeningEventArgs
  KL_SET(dialog, I, get_Uri);
  KL_SET(dialog, I, get_Kind);
  KL_SET(dialog, I, get_Message);
  KL_SET(dialog, I, Accept);
  KL_SET(dialog, I, get_DefaultText);
  KL_SET(dialog, I, get_ResultText);
  KL_SET(dialog, I, put_ResultText);
  KL_SET(dialog, I, GetDeferral);
#undef I
  kind_answers(&g_args_kinds[EV_ScriptDialogOpening],
               &IID_ICoreWebView2ScriptDialogOpeningEventArgs);

  ICoreWebView2PermissionRequestedEventArgs3Vtbl* permission =
      KL_ARGS_KIND(EV_PermissionRequested, ICoreWebView2PermissionRequestedEventArgs3);
#define I ICoreWebView2PermissionRequestedEventArgs3
  KL_SET(permission, I, get_Uri);
  KL_SET(permission, I, get_PermissionKind);
  KL_SET(permission, I, get_IsUserInitiated);
  KL_SET(permission, I, get_State);
  KL_SET(permission, I, put_State);
  KL_SET(permission, I, GetDeferral);
  KL_SET(permission, I, get_Handled);
  KL_SET(permission, I, put_Handled);
  KL_SET(permission, I, get_SavesInProfile);
  KL_SET(permission, I, put_SavesInProfile);
#undef I
  kind_answers(&g_args_kinds[EV_PermissionRequested],
               &IID_ICoreWebView2PermissionRequestedEventArgs);
  // One vtable of version 3 serves all three PermissionRequested versions, since each version
  // extends the one before.
  kind_answers(&g_args_kinds[EV_PermissionRequested],
               &IID_ICoreWebView2PermissionRequestedEventArgs2);
  kind_answers(&g_args_kinds[EV_PermissionRequested],
               &IID_ICoreWebView2PermissionRequestedEventArgs3);

  ICoreWebView2DownloadStartingEventArgsVtbl* download =
      KL_ARGS_KIND(EV_DownloadStarting, ICoreWebView2DownloadStartingEventArgs);
#define I ICoreWebView2DownloadStartingEventArgs
  KL_SET(download, I, get_DownloadOperation);
  KL_SET(download, I, get_Cancel);
  KL_SET(download, I, put_Cancel);
  KL_SET(download, I, get_ResultFilePath);
  KL_SET(download, I, put_ResultFilePath);
  KL_SET(download, I, get_Handled);
  KL_SET(download, I, put_Handled);
  KL_SET(download, I, GetDeferral);
#undef I
  kind_answers(&g_args_kinds[EV_DownloadStarting], &IID_ICoreWebView2DownloadStartingEventArgs);

  ICoreWebView2BasicAuthenticationRequestedEventArgsVtbl* auth = KL_ARGS_KIND(
      EV_BasicAuthenticationRequested, ICoreWebView2BasicAuthenticationRequestedEventArgs);
#define I ICoreWebView2BasicAuthenticationRequestedEventArgs
  KL_SET(auth, I, get_Uri);
  KL_SET(auth, I, get_Challenge);
  KL_SET(auth, I, get_Response);
  KL_SET(auth, I, get_Cancel);
  KL_SET(auth, I, put_Cancel);
  KL_SET(auth, I, GetDeferral);
#undef I
  kind_answers(&g_args_kinds[EV_BasicAuthenticationRequested],
               &IID_ICoreWebView2BasicAuthenticationRequestedEventArgs);

  ICoreWebView2ContextMenuRequestedEventArgsVtbl* menu =
      KL_ARGS_KIND(EV_ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventArgs);
#define I ICoreWebView2ContextMenuRequestedEventArgs
  KL_SET(menu, I, get_MenuItems);
  KL_SET(menu, I, get_ContextMenuTarget);
  KL_SET(menu, I, get_Location);
  KL_SET(menu, I, get_SelectedCommandId);
  KL_SET(menu, I, put_SelectedCommandId);
  KL_SET(menu, I, get_Handled);
  KL_SET(menu, I, put_Handled);
  KL_SET(menu, I, GetDeferral);
#undef I
  kind_answers(&g_args_kinds[EV_ContextMenuRequested],
               &IID_ICoreWebView2ContextMenuRequestedEventArgs);

  ICoreWebView2ServerCertificateErrorDetectedEventArgsVtbl* certificate = KL_ARGS_KIND(
      EV_ServerCertificateErrorDetected, ICoreWebView2ServerCertificateErrorDetectedEventArgs);
#define I ICoreWebView2ServerCertificateErrorDetectedEventArgs
  KL_SET(certificate, I, get_ErrorStatus);
  KL_SET(certificate, I, get_RequestUri);
  KL_SET(certificate, I, get_ServerCertificate);
  KL_SET(certificate, I, get_Action);
  KL_SET(certificate, I, put_Action);
  KL_SET(certificate, I, GetDeferral);
#undef I
  kind_answers(&g_args_kinds[EV_ServerCertificateErrorDetected],
               &IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs);

  ICoreWebView2LaunchingExternalUriSchemeEventArgsVtbl* scheme =
      KL_ARGS_KIND(EV_LaunchingExternalUriScheme, ICoreWebView2LaunchingExternalUriSchemeEventArgs);
#define I ICoreWebView2LaunchingExternalUriSchemeEventArgs
  KL_SET(scheme, I, get_Uri);
  KL_SET(scheme, I, get_InitiatingOrigin);
  KL_SET(scheme, I, get_IsUserInitiated);
  KL_SET(scheme, I, get_Cancel);
  KL_SET(scheme, I, put_Cancel);
  KL_SET(scheme, I, GetDeferral);
#undef I
  kind_answers(&g_args_kinds[EV_LaunchingExternalUriScheme],
               &IID_ICoreWebView2LaunchingExternalUriSchemeEventArgs);

  ICoreWebView2AcceleratorKeyPressedEventArgs2Vtbl* key =
      KL_ARGS_KIND(EV_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventArgs2);
#define I ICoreWebView2AcceleratorKeyPressedEventArgs2
  KL_SET(key, I, get_KeyEventKind);
  KL_SET(key, I, get_VirtualKey);
  KL_SET(key, I, get_KeyEventLParam);
  KL_SET(key, I, get_PhysicalKeyStatus);
  KL_SET(key, I, get_Handled);
  KL_SET(key, I, put_Handled);
  KL_SET(key, I, get_IsBrowserAcceleratorKeyEnabled);
  KL_SET(key, I, put_IsBrowserAcceleratorKeyEnabled);
#undef I
  kind_answers(&g_args_kinds[EV_AcceleratorKeyPressed],
               &IID_ICoreWebView2AcceleratorKeyPressedEventArgs);
  kind_answers(&g_args_kinds[EV_AcceleratorKeyPressed],
               &IID_ICoreWebView2AcceleratorKeyPressedEventArgs2);

  // Requests answer only the Uri and Method getters.
  ICoreWebView2WebResourceRequestVtbl* request =
      KL_INIT_KIND(g_request_kind, ICoreWebView2WebResourceRequest, request_destroy);
  request->get_Uri = request_get_uri;
  request->get_Method = request_get_method;
  kind_answers(&g_request_kind, &IID_ICoreWebView2WebResourceRequest);

  ICoreWebView2WebResourceResponseVtbl* response =
      KL_INIT_KIND(g_response_kind, ICoreWebView2WebResourceResponse, response_destroy);
  // Responses serve status and reason, both readable and writable.
  response->get_StatusCode = response_get_status;
  response->put_StatusCode = response_put_status;
  response->get_ReasonPhrase = response_get_reason;
  response->put_ReasonPhrase = response_put_reason;
  kind_answers(&g_response_kind, &IID_ICoreWebView2WebResourceResponse);

  ICoreWebView2BasicAuthenticationResponseVtbl* credentials =
      KL_INIT_KIND(g_auth_kind, ICoreWebView2BasicAuthenticationResponse, auth_destroy);
  credentials->get_UserName = auth_get_UserName;
  credentials->put_UserName = auth_put_UserName;
  credentials->get_Password = auth_get_Password;
  credentials->put_Password = auth_put_Password;
  kind_answers(&g_auth_kind, &IID_ICoreWebView2BasicAuthenticationResponse);

  ICoreWebView2CertificateVtbl* server =
      KL_INIT_KIND(g_certificate_kind, ICoreWebView2Certificate, certificate_destroy);
  server->get_Subject = certificate_get_Subject;
  server->get_Issuer = certificate_get_Issuer;
  server->get_ValidFrom = certificate_get_ValidFrom;
  server->get_ValidTo = certificate_get_ValidTo;
  // The serial is served from the outcome's text as given.
  server->get_DerEncodedSerialNumber = certificate_get_DerEncodedSerialNumber;
  server->get_DisplayName = certificate_get_DisplayName;
  kind_answers(&g_certificate_kind, &IID_ICoreWebView2Certificate);

  ICoreWebView2ContextMenuItemCollectionVtbl* items =
      KL_INIT_KIND(g_menu_kind, ICoreWebView2ContextMenuItemCollection, menu_destroy);
  items->get_Count = menu_count;
  items->GetValueAtIndex = menu_at;
  items->RemoveValueAtIndex = menu_remove;
  items->InsertValueAtIndex = menu_insert;
  kind_answers(&g_menu_kind, &IID_ICoreWebView2ContextMenuItemCollection);

  ICoreWebView2ContextMenuItemVtbl* item =
      KL_INIT_KIND(g_item_kind, ICoreWebView2ContextMenuItem, item_destroy);
  item->get_Name = item_get_Name;
  item->get_Label = item_get_Label;
  // The CommandId slot is served by item_get_id.
  item->get_CommandId = item_get_id;
  item->get_ShortcutKeyDescription = item_get_shortcut;
  item->get_Kind = item_get_kind;
  item->get_IsEnabled = item_get_enabled;
  item->put_IsEnabled = item_put_enabled;
  item->get_IsChecked = item_get_checked;
  item->put_IsChecked = item_put_checked;
  item->get_Children = item_get_children;
  kind_answers(&g_item_kind, &IID_ICoreWebView2ContextMenuItem);

  ICoreWebView2ContextMenuTargetVtbl* target =
      KL_INIT_KIND(g_target_kind, ICoreWebView2ContextMenuTarget, target_destroy);
  target->get_Kind = target_get_kind;
  target->get_IsEditable = target_get_IsEditable;
  target->get_IsRequestedForMainFrame = target_get_IsRequestedForMainFrame;
  target->get_PageUri = target_get_PageUri;
  target->get_FrameUri = target_get_FrameUri;
  target->get_HasLinkUri = target_get_HasLinkUri;
  target->get_LinkUri = target_get_LinkUri;
  target->get_HasLinkText = target_get_HasLinkText;
  target->get_LinkText = target_get_LinkText;
  target->get_HasSourceUri = target_get_HasSourceUri;
  target->get_SourceUri = target_get_SourceUri;
  target->get_HasSelection = target_get_HasSelection;
  target->get_SelectionText = target_get_SelectionText;
  kind_answers(&g_target_kind, &IID_ICoreWebView2ContextMenuTarget);

  // Downloads answer StateChanged registration, their getters and Cancel.
  ICoreWebView2DownloadOperationVtbl* operation =
      KL_INIT_KIND(g_download_kind, ICoreWebView2DownloadOperation, download_destroy);
  operation->add_StateChanged = download_add_changed;
  operation->remove_StateChanged = download_remove_changed;
  operation->get_Uri = download_get_Uri;
  operation->get_ContentDisposition = download_get_ContentDisposition;
  operation->get_MimeType = download_get_MimeType;
  operation->get_TotalBytesToReceive = download_get_TotalBytesToReceive;
  operation->get_BytesReceived = download_get_BytesReceived;
  operation->get_ResultFilePath = download_get_ResultFilePath;
  operation->get_State = download_get_State;
  operation->get_InterruptReason = download_get_InterruptReason;
  operation->Cancel = download_cancel;
  operation->get_CanResume = download_can_resume;
  kind_answers(&g_download_kind, &IID_ICoreWebView2DownloadOperation);
}

// ---- Commands that raise events ----

static BOOL raise_default(View* view, Args* a, Ev event, void* sender) {
  // Any settle function already set is kept, which is how the download command gets
  // download_settled. Everything else defaults to settle_record.
  a->settle = a->settle ? a->settle : settle_record;
  args_raise(a, &view->events[event], sender);
  // Drops the reference args_new gave. From here the arguments live only through references held
  // by handlers, deferrals or a caller that added one first, as the local command does.
  obj_release(a);
  return TRUE;
}

// The user's Downloads folder, where the engine saves by default.
static wchar_t* downloads_path(const wchar_t* name) {
  // SHGetKnownFolderPath with KF_FLAG_CREATE creates the folder if it is missing.
  PWSTR folder = NULL;
  wchar_t* path = NULL;
  if (SUCCEEDED(SHGetKnownFolderPath(&FOLDERID_Downloads, KF_FLAG_CREATE, NULL, &folder))) {
    // The extra 2 characters are the backslash and the terminating NUL.
    const size_t length = wcslen(folder) + wcslen(name) + 2;
    path = malloc(length * sizeof(wchar_t));
    if (!path) abort();
    _snwprintf(path, length, L"%ls\\%ls", folder, name);
  }
  if (folder) CoTaskMemFree(folder);
  // If the folder cannot be found, the bare name is used as the path.
  return path ? path : wide_copy(name);
}

// Four short names map directly. Any other text is looked up as an enum name, and an unknown name
// gives -1.
static int process_kind(const char* kind) {
  if (strcmp(kind, "render") == 0) return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  if (strcmp(kind, "browser") == 0) return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (strcmp(kind, "frame") == 0)
    return COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED;
  if (strcmp(kind, "unresponsive") == 0)
    return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  return enum_value(kl_enum_COREWEBVIEW2_PROCESS_FAILED_KIND, kind, -1);
}

static void raise_process_failed(View* view, int kind, int reason, int exit_code) {
  Args* a = args_new(EV_ProcessFailed, view->number);
  a->kind = kind;
  a->reason = reason;
  a->exit_code = exit_code;
  // The description is empty text rather than NULL, so get_ProcessDescription always has something
  // to answer with.
  a->text = wide_copy(L"");
  raise_default(view, a, EV_ProcessFailed, view->webview);
}

// Fills the key state the binding reads with GetKeyState for the modifiers the command names.
static void press_modifiers(BOOL ctrl, BOOL shift, BOOL alt) {
  // Only the generic and left-hand variants are set. Right-hand modifier keys keep whatever state
  // they had.
  BYTE state[256];
  GetKeyboardState(state);
  // 0x80 is the high bit that GetKeyState reports as a key held down; 0 releases it.
  state[VK_CONTROL] = state[VK_LCONTROL] = ctrl ? 0x80 : 0;
  state[VK_SHIFT] = state[VK_LSHIFT] = shift ? 0x80 : 0;
  state[VK_MENU] = state[VK_LMENU] = alt ? 0x80 : 0;
  SetKeyboardState(state);
}

BOOL event_command(View* view, const char* what, const JVal* command, Record* result) {
  // The address comes from "uri", or else from "address". When neither is given, uri is NULL, and
  // the commands below fall back to the view's source or a fixed address.
  wchar_t* uri = wide_of(json_string(command, "uri", json_string(command, "address", NULL)));
  const BOOL user = json_bool(command, "user", FALSE);
  BOOL known = TRUE;
  if (strcmp(what, "message") == 0) {
    const char* json = json_string(command, "json", NULL);
    // With web messages turned off in the view's settings, no event is raised and the result only
    // says the message was dropped.
    if (!view->settings.web_message) {
      rec_bool(result, "dropped", TRUE);
    } else {
      Args* a = args_new(EV_WebMessageReceived, view->number);
      // The source is the command's address, defaulting to the view's current source.
      a->text = uri ? wide_copy(uri) : wide_copy(view->source);
      if (json) {
        a->text2 = wide_of(json);
      } else {
        // A plain text message is turned into a JSON string for text2 and also kept as raw text
        // for TryGetWebMessageAsString. Example: text hi gives text2 "hi" in quotes and result hi.
        const char* text = json_string(command, "text", "");
        Buf b = {0};
        buf_json_utf8(&b, text);
        a->text2 = wide_of(b.data);
        buf_free(&b);
        a->result = wide_of(text);
        a->is_string = TRUE;
      }
      raise_default(view, a, EV_WebMessageReceived, view->webview);
    }
  } else if (strcmp(what, "frame_message") == 0) {
    // A frame's message reaches the frame's own WebMessageReceived, which only a binding that
    // took the frame from FrameCreated could hear.
    const BOOL heard = view->events[EV_FrameCreated].count > 0;
    // Only a record is written; no handler is invoked for a frame message.
    Record* r = rec_event("frame_message", view->number);
    rec_wstr(r, "Source", uri);
    rec_str(r, "text", json_string(command, "text", ""));
    rec_bool(r, "dropped", !heard);
    rec_end(r);
    rec_bool(result, "dropped", !heard);
  } else if (strcmp(what, "title") == 0) {
    // The new title replaces the view's own before the repaint, so the repaint and every handler
    // see it.
    wchar_t* title = wide_of(json_string(command, "title", ""));
    free(view->title);
    view->title = title;
    view_repaint(view);
    Record* r = rec_event("DocumentTitleChanged", view->number);
    rec_wstr(r, "DocumentTitle", title);
    rec_end(r);
    // DocumentTitleChanged handlers receive NULL arguments and read the title from the view.
    handlers_invoke(&view->events[EV_DocumentTitleChanged], view->webview, NULL);
  } else if (strcmp(what, "process_failed") == 0) {
    const char* kind_name = json_string(command, "kind", "render");
    const int kind = process_kind(kind_name);
    // Without a "reason", an unresponsive kind defaults to UNRESPONSIVE and every other kind
    // defaults to CRASHED.
    const int reason =
        enum_value(kl_enum_COREWEBVIEW2_PROCESS_FAILED_REASON, json_string(command, "reason", NULL),
                   kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
                       ? COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE
                       : COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED);
    // The exit code defaults to 1 when the command gives none.
    const int exit_code = (int)json_number(command, "exit_code", 1);
    if (kind < 0) {
      rec_str(result, "error", "unknown process kind");
    } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      // The browser process ends: the environment is dead, every view of it closed, and each
      // web view hears of it.
      const int environment = view->environment;
      // The environment is marked dead before any view closes.
      environment_of(environment)->dead = TRUE;
      View* told[KL_MAX_VIEWS];
      int count = 0;
      for (int i = 0; i < g_view_count; ++i) {
        View* other = g_views[i];
        if (other->environment != environment || other->closed) continue;
        // Every open view of the environment is closed first and the events are raised afterwards,
        // so each handler already sees all of those views closed.
        view_close(other, "browser process ended");
        told[count++] = other;
      }
      for (int i = 0; i < count; ++i) raise_process_failed(told[i], kind, reason, exit_code);
      // The result tells the test which environment ended and how many views heard of it.
      rec_int(result, "environment", environment);
      rec_int(result, "views", count);
    } else {
      raise_process_failed(view, kind, reason, exit_code);
    }
  } else if (strcmp(what, "local") == 0) {
    // An address that the view's filters do not match raises no event, and the result says
    // filtered false.
    if (!uri || !view_filters_match(view, uri)) {
      rec_bool(result, "filtered", FALSE);
    } else {
      Args* a = args_new(EV_WebResourceRequested, view->number);
      a->child = request_new(view->number, uri);
      a->context = enum_value(kl_enum_COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
                              json_string(command, "context", NULL),
                              COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
      // The extra reference keeps the arguments readable after raise_default drops its own.
      obj_add_ref(a);
      raise_default(view, a, EV_WebResourceRequested, view->webview);
      rec_bool(result, "filtered", TRUE);
      // The response is reported only if settling already happened. With a deferral still open it
      // is null here and appears later in the event's record.
      response_record(result, a->settled ? a->child2 : NULL);
      obj_release(a);
    }
  } else if (strcmp(what, "script_dialog") == 0) {
    const int kind = enum_value(kl_enum_COREWEBVIEW2_SCRIPT_DIALOG_KIND,
                                json_string(command, "kind", "ALERT"), -1);
    if (kind < 0) {
      rec_str(result, "error", "unknown dialog kind");
    } else if (view->settings.default_dialogs) {
      // The engine shows its own dialog and raises no event.
      rec_bool(result, "engine_dialog", TRUE);
    } else {
      Args* a = args_new(EV_ScriptDialogOpening, view->number);
      a->uri = uri ? wide_copy(uri) : wide_copy(view->source);
      a->kind = kind;
      a->text = wide_of(json_string(command, "message", ""));
      a->text2 = wide_of(json_string(command, "default", ""));
      // The result text starts empty, which is what get_ResultText answers until the binding puts
      // one.
      a->result = wide_copy(L"");
      raise_default(view, a, EV_ScriptDialogOpening, view->webview);
    }
  } else if (strcmp(what, "permission") == 0) {
    Args* a = args_new(EV_PermissionRequested, view->number);
    a->uri = uri ? wide_copy(uri) : wide_copy(view->source);
    // The kind defaults to CAMERA when not given. A name that is not a known kind gives
    // UNKNOWN_PERMISSION.
    a->kind =
        enum_value(kl_enum_COREWEBVIEW2_PERMISSION_KIND, json_string(command, "kind", "CAMERA"),
                   COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION);
    a->user = user;
    // Every request starts in DEFAULT state with SavesInProfile true. A binding that changes
    // neither leaves the engine to prompt.
    a->state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    a->saves = TRUE;
    raise_default(view, a, EV_PermissionRequested, view->webview);
  } else if (strcmp(what, "download") == 0) {
    // The download's reference passes to the arguments as child, where args_destroy drops it.
    Download* d = obj_new(&g_download_kind, sizeof *d, view->number);
    d->uri = uri ? wide_copy(uri) : wide_copy(L"");
    d->disposition = wide_of(json_string(command, "content_disposition", ""));
    d->mime = wide_of(json_string(command, "mime", "application/octet-stream"));
    const char* content = json_string(command, "content", "");
    d->content = _strdup(content);
    // The total is the content's byte length, which is also what a complete write reports as
    // received.
    d->total = (INT64)strlen(content);
    d->state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    // Without "interrupt", fail_with is 0 and the download completes.
    d->fail_with = enum_value(kl_enum_COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON,
                              json_string(command, "interrupt", NULL), 0);
    Args* a = args_new(EV_DownloadStarting, view->number);
    a->child = &d->base;
    // The engine's own choice: its name for the file in the Downloads folder.
    wchar_t* name = wide_of(json_string(command, "name", "download"));
    // The default path is the command's name, or download, placed in the Downloads folder. The
    // binding may replace it.
    a->result = downloads_path(name);
    free(name);
    // Set before raising, so raise_default keeps it instead of settle_record.
    a->settle = download_settled;
    raise_default(view, a, EV_DownloadStarting, view->webview);
  } else if (strcmp(what, "basic_auth") == 0) {
    Args* a = args_new(EV_BasicAuthenticationRequested, view->number);
    a->uri = uri ? wide_copy(uri) : wide_copy(view->source);
    a->text = wide_of(json_string(command, "challenge", "Basic realm=\"test\""));
    // The response object starts without a user or password.
    a->child = obj_new(&g_auth_kind, sizeof(AuthResponse), view->number);
    raise_default(view, a, EV_BasicAuthenticationRequested, view->webview);
  } else if (strcmp(what, "context_menu") == 0) {
    Args* a = args_new(EV_ContextMenuRequested, view->number);
    // Item ids start at 1.
    int next_id = 1;
    a->child = &menu_new(view->number, json_get(command, "items"), &next_id)->base;
    Target* target = obj_new(&g_target_kind, sizeof *target, view->number);
    target->kind = enum_value(kl_enum_COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND,
                              json_string(command, "target", "PAGE"),
                              COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE);
    target->editable = json_bool(command, "editable", FALSE);
    target->page = wide_copy(view->source);
    target->frame = uri ? wide_copy(uri) : wide_copy(view->source);
    // A frame address given to the command makes the target a subframe, and the frame URI becomes
    // that address.
    target->main_frame = !uri;
    a->child2 = &target->base;
    // The selected command starts at -1, below every item id.
    a->status = -1;
    a->location = (POINT){40, 40};
    raise_default(view, a, EV_ContextMenuRequested, view->webview);
  } else if (strcmp(what, "key") == 0) {
    const BOOL ctrl = json_bool(command, "ctrl", FALSE), shift = json_bool(command, "shift", FALSE),
               alt = json_bool(command, "alt", FALSE);
    Args* a = args_new(EV_AcceleratorKeyPressed, view->number);
    // The virtual key is taken as a number, 0 when absent.
    a->key = (UINT)json_number(command, "vk", 0);
    a->kind =
        alt ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN : COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    const UINT scan = MapVirtualKeyW(a->key, MAPVK_VK_TO_VSC);
    // Builds a key message's lParam: repeat count 1 in the low bits, scan code from bit 16, and
    // bit 29 when alt is held. Example: scan code 30 without alt gives 1 + 30 × 65536 = 1966081.
    a->lparam = (INT)(1 | (scan << 16) | (alt ? 1u << 29 : 0));
    a->physical.RepeatCount = 1;
    a->physical.ScanCode = scan;
    a->physical.IsMenuKeyDown = alt;
    a->browser_key = TRUE;
    // The modifiers are also packed here for settle_record, which reads bit 1 as ctrl and bit 2 as
    // shift.
    a->status = (ctrl ? 1 : 0) | (shift ? 2 : 0);
    BYTE saved[256];
    // The keyboard state is saved so the modifiers pressed for this key do not leak into later
    // commands. It is restored right after raising.
    GetKeyboardState(saved);
    press_modifiers(ctrl, shift, alt);
    // Accelerator keys come from the controller, not the web view, so the controller is the
    // sender.
    raise_default(view, a, EV_AcceleratorKeyPressed, view->controller);
    SetKeyboardState(saved);
  } else if (strcmp(what, "external_scheme") == 0) {
    Args* a = args_new(EV_LaunchingExternalUriScheme, view->number);
    a->uri = uri ? wide_copy(uri) : wide_copy(L"");
    // The initiating origin defaults to the view's current source when the command gives none.
    a->text = wide_of(json_string(command, "origin", NULL));
    if (!a->text) a->text = wide_copy(view->source);
    a->user = user;
    raise_default(view, a, EV_LaunchingExternalUriScheme, view->webview);
  } else if (strcmp(what, "new_window") == 0) {
    Args* a = args_new(EV_NewWindowRequested, view->number);
    // A new window without an address asks for about:blank.
    a->uri = uri ? wide_copy(uri) : wide_copy(L"about:blank");
    a->user = user;
    raise_default(view, a, EV_NewWindowRequested, view->webview);
  } else {
    known = FALSE;
  }
  // uri is freed on every path because each branch that keeps an address stores its own copy.
  free(uri);
  return known;
}

// The response passed in has to be one made by response_new, since it is cast without a check.
int response_status(const Obj* response) {
  return ((const Response*)response)->status;
}
