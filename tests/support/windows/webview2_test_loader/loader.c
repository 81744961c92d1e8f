// The loader's entry points and the environment: what the binding asked for (folders, options,
// the engine's switches in the process environment), answered as the runtime answers, its
// completion handlers called later on the calling thread.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "loader.h"

// The version the test runtime reports.
static const wchar_t kVersion[] = L"131.0.2903.40";

// Reads KL_TEST_ENGINE_RUNTIME on every call, so a test can change it between calls. The answer is
// TRUE only for exactly "missing". An unset or empty variable gives 0, and a value too long for 32
// characters gives the size it needs, which is 32 or more, so both of those answer FALSE.
BOOL runtime_missing(void) {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(L"KL_TEST_ENGINE_RUNTIME", value, 32);
  return length > 0 && length < 32 && wcscmp(value, L"missing") == 0;
}

// Follows the same length rule as runtime_missing, with MAX_PATH as the limit. Any non-empty value
// that fits counts as set, and the value itself is not used here.
static BOOL folder_set(void) {
  wchar_t value[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"KL_TEST_ENGINE_FOLDER", value, MAX_PATH);
  return length > 0 && length < MAX_PATH;
}

// ---- Versions ----

static HRESULT answer_version(const char* call, PCWSTR browser_folder, LPWSTR* version) {
  // The call is recorded before the arguments are checked, so a null `version` still leaves a
  // record with its E_POINTER result.
  Record* r = rec_call(call, -1);
  rec_wstr(r, "browserExecutableFolder", browser_folder);
  HRESULT result = S_OK;
  if (!version) {
    result = E_POINTER;
  } else if (runtime_missing()) {
    // The real loader's answer where no runtime is installed for this user.
    *version = NULL;
    // The same error that CreateCoreWebView2EnvironmentWithOptions answers when the runtime is
    // missing, so the binding sees one answer from both entry points.
    result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  } else {
    // The caller owns the CoTaskMemAlloc copy and frees it with CoTaskMemFree.
    result = give_text(kVersion, version);
  }
  rec_hresult(r, "result", result);
  rec_end(r);
  return result;
}

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder,
                                                    LPWSTR* versionInfo) {
  // Both version exports share answer_version and differ only in the call name they record.
  return answer_version("GetAvailableCoreWebView2BrowserVersionString", browserExecutableFolder,
                        versionInfo);
}

STDAPI GetAvailableCoreWebView2BrowserVersionStringWithOptions(
    PCWSTR browserExecutableFolder, ICoreWebView2EnvironmentOptions* environmentOptions,
    LPWSTR* versionInfo) {
  (void)environmentOptions;
  // The options are neither read nor recorded here.
  return answer_version("GetAvailableCoreWebView2BrowserVersionStringWithOptions",
                        browserExecutableFolder, versionInfo);
}

// Compares dotted version numbers part by part.
STDAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
  // Worked example for "131.0.2" against "131.0.10": 131 equals 131, then 0 equals 0, then 2 is
  // less than 10, so the result is -1. Missing trailing parts read as 0, so "1.2" equals "1.2.0".
  if (!version1 || !version2 || !result) return E_INVALIDARG;
  const wchar_t *a = version1, *b = version2;
  while (*a || *b) {
    wchar_t *a_end = NULL, *b_end = NULL;
    const unsigned long x = wcstoul(a, &a_end, 10), y = wcstoul(b, &b_end, 10);
    // A part that parses no digits while text remains, as in "1.x", makes the whole comparison
    // invalid. At the end of a string, wcstoul parses nothing, but the string has no text left, so
    // it is not an error.
    if ((a_end == a && *a) || (b_end == b && *b)) return E_INVALIDARG;
    if (x != y) {
      *result = x < y ? -1 : 1;
      return S_OK;
    }
    // Only one dot is skipped per part. At the end of a string the pointer stays put, so that side
    // keeps reading 0 until the other side ends too.
    a = *a_end == L'.' ? a_end + 1 : a_end;
    b = *b_end == L'.' ? b_end + 1 : b_end;
  }
  *result = 0;
  return S_OK;
}

// ---- The environment ----

typedef struct EnvObj {
  // `base` comes first so that an EnvObj* can be cast to Obj* and to the interface pointer,
  // because the vtable is Obj's first member.
  Obj base;
  // The index into both g_environments and g_environment_objects.
  int number;
} EnvObj;

// The kind is set up once, by environment_kind_init.
static Kind g_environment_kind;
static Environment g_environments[16];
static EnvObj* g_environment_objects[16];
// The count only grows. Slots are never reused, and a dead environment keeps its slot with `dead`
// set.
static int g_environment_count;

Environment* environment_of(int number) {
  // Numbers outside [0, count) answer NULL.
  return number >= 0 && number < g_environment_count ? &g_environments[number] : NULL;
}

Obj* environment_object(int number) {
  return number >= 0 && number < g_environment_count ? &g_environment_objects[number]->base : NULL;
}

typedef struct Completion {
  CompletionHandler* handler;
  HRESULT result;
  // The `object` reference comes from the caller of complete_later, which adds one before handing
  // it over.
  Obj* object;  // handed over, then released here
  // The view recorded with the completion event, or -1 when there is none.
  int view;
} Completion;

static void complete(void* data) {
  Completion* done = data;
  // The event is recorded before Invoke, so it comes ahead of any records the handler's own calls
  // make.
  Record* r = rec_event("completion", done->view);
  rec_hresult(r, "result", done->result);
  rec_end(r);
  // The handler must AddRef `object` to keep it, since the loader's reference goes just after.
  done->handler->lpVtbl->Invoke(done->handler, done->result, done->object);
  done->handler->lpVtbl->Release(done->handler);
  obj_release(done->object);
  free(done);
}

// Calls `handler` later, on this thread, as the runtime does: never inside the call that gave it.
static void complete_later(void* handler, HRESULT result, Obj* object, int view) {
  Completion* done = calloc(1, sizeof *done);
  // There is no error path for a lost completion, so a failed allocation aborts.
  if (!done) abort();
  done->handler = handler;
  // This reference keeps the handler alive until the posted task runs, even if the binding
  // releases its own on return. complete releases it.
  done->handler->lpVtbl->AddRef(done->handler);
  done->result = result;
  done->object = object;
  done->view = view;
  // complete always runs from the window thread's queue, never within the call that passed in the
  // handler.
  post(complete, done);
}

static HRESULT STDMETHODCALLTYPE
environment_create_controller(ICoreWebView2Environment* This, HWND parent,
                              ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  const EnvObj* self = (const EnvObj*)This;
  // The dead check comes before the argument checks, so a closed environment answers through
  // closed_call even when the handler is null.
  if (g_environments[self->number].dead)
    return closed_call(&self->base, "CreateCoreWebView2Controller");
  if (!handler) return E_POINTER;
  Record* r = rec_call("CreateCoreWebView2Controller", -1);
  rec_int(r, "environment", self->number);
  // An invalid parent still returns S_OK. The failure arrives later through the handler, with a
  // NULL controller.
  if (!IsWindow(parent)) {
    rec_bool(r, "parent_window", FALSE);
    rec_end(r);
    complete_later(handler, HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), NULL, -1);
    return S_OK;
  }
  View* view = view_make(self->number, parent);
  // The buffers are zero-initialised, so if reading the title or class fails, the record holds
  // empty text.
  wchar_t title[256] = L"", type[256] = L"";
  GetWindowTextW(parent, title, 256);
  GetClassNameW(parent, type, 256);
  rec_int(r, "made", view->number);
  rec_wstr(r, "parent_title", title);
  rec_wstr(r, "parent_class", type);
  rec_end(r);
  // This reference is for the handler. The view keeps its own reference.
  obj_add_ref(view->controller);
  complete_later(handler, S_OK, view->controller, view->number);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE environment_create_response(
    ICoreWebView2Environment* This, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
    ICoreWebView2WebResourceResponse** response) {
  const EnvObj* self = (const EnvObj*)This;
  if (g_environments[self->number].dead)
    return closed_call(&self->base, "CreateWebResourceResponse");
  if (!response) return E_POINTER;
  size_t length = 0;
  if (content) {
    char chunk[4096];
    ULONG read = 0;
    // Draining the stream only counts its bytes, and the content is not kept. The loop stops at a
    // failed Read or at a read of zero bytes.
    while (SUCCEEDED(content->lpVtbl->Read(content, chunk, sizeof chunk, &read)) && read > 0)
      length += read;
  }
  Record* r = rec_call("CreateWebResourceResponse", -1);
  rec_int(r, "status", status);
  rec_wstr(r, "reason", reason);
  rec_wstr(r, "headers", headers);
  rec_bool(r, "content", content != NULL);
  rec_int(r, "length", (long long)length);
  rec_end(r);
  *response = (ICoreWebView2WebResourceResponse*)response_new(-1, status, reason, headers, length);
  return S_OK;
}

static HRESULT STDMETHODCALLTYPE environment_version(ICoreWebView2Environment* This,
                                                     LPWSTR* version) {
  (void)This;
  // Answers the version even after the environment's browser process is dead.
  return give_text(kVersion, version);
}

static void environment_kind_init(void) {
  // The static flag makes this run only once, at the first environment that succeeds. It also
  // prepares the view and event kinds that controllers and event arguments need later.
  static BOOL ready = FALSE;
  if (ready) return;
  ready = TRUE;
  ICoreWebView2EnvironmentVtbl* vt =
      KL_INIT_KIND(g_environment_kind, ICoreWebView2Environment, NULL);
  vt->CreateCoreWebView2Controller = environment_create_controller;
  vt->CreateWebResourceResponse = environment_create_response;
  vt->get_BrowserVersionString = environment_version;
  // Registers the interface's IID so that QueryInterface answers for it.
  kind_answers(&g_environment_kind, &IID_ICoreWebView2Environment);
  views_init_kinds();
  events_init_kinds();
}

// ---- The options and the process environment, as the loader sees them ----

static void record_text_option(Record* r, const char* key, HRESULT got, LPWSTR value) {
  // A getter that failed is recorded by its HRESULT under the same key. Any string it returned is
  // freed in both cases.
  if (SUCCEEDED(got)) {
    rec_wstr(r, key, value);
  } else {
    rec_hresult(r, key, got);
  }
  if (value) CoTaskMemFree(value);
}

static void record_schemes(Record* r, ICoreWebView2EnvironmentOptions* options) {
  ICoreWebView2EnvironmentOptions4* fourth = NULL;
  // Custom schemes need the fourth options interface. Options without it record null, which sets
  // them apart from an empty "[]".
  if (FAILED(options->lpVtbl->QueryInterface(options, &IID_ICoreWebView2EnvironmentOptions4,
                                             (void**)&fourth)) ||
      !fourth) {
    rec_raw(r, "schemes", "null");
    return;
  }
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = NULL;
  Buf b = {0};
  buf_text(&b, "[");
  // If GetCustomSchemeRegistrations fails, the record gets "[]".
  if (SUCCEEDED(fourth->lpVtbl->GetCustomSchemeRegistrations(fourth, &count, &schemes))) {
    for (UINT32 i = 0; i < count; ++i) {
      ICoreWebView2CustomSchemeRegistration* scheme = schemes[i];
      LPWSTR name = NULL;
      BOOL secure = FALSE, authority = FALSE;
      UINT32 origin_count = 0;
      LPWSTR* origins = NULL;
      scheme->lpVtbl->get_SchemeName(scheme, &name);
      scheme->lpVtbl->get_TreatAsSecure(scheme, &secure);
      scheme->lpVtbl->get_HasAuthorityComponent(scheme, &authority);
      scheme->lpVtbl->GetAllowedOrigins(scheme, &origin_count, &origins);
      // Every entry after the first is preceded by a comma. For example, two schemes give
      // [{"name": ...}, {"name": ...}].
      buf_text(&b, i ? ", {\"name\": " : "{\"name\": ");
      buf_json_wide(&b, name);
      buf_text(&b, secure ? ", \"TreatAsSecure\": true" : ", \"TreatAsSecure\": false");
      buf_text(&b, authority ? ", \"HasAuthorityComponent\": true"
                             : ", \"HasAuthorityComponent\": false");
      buf_text(&b, ", \"AllowedOrigins\": [");
      for (UINT32 j = 0; j < origin_count; ++j) {
        if (j) buf_text(&b, ", ");
        buf_json_wide(&b, origins[j]);
        // Each origin string is freed once it is written, then the array, the name and the
        // registration itself, since the getters hand ownership to the caller.
        CoTaskMemFree(origins[j]);
      }
      buf_text(&b, "]}");
      if (origins) CoTaskMemFree(origins);
      if (name) CoTaskMemFree(name);
      scheme->lpVtbl->Release(scheme);
    }
    if (schemes) CoTaskMemFree(schemes);
  }
  buf_text(&b, "]");
  rec_raw(r, "schemes", b.data);
  buf_free(&b);
  fourth->lpVtbl->Release(fourth);
}

static void record_options(Record* r, ICoreWebView2EnvironmentOptions* options) {
  // Without options, the record holds "options": null. Otherwise each option is written as its own
  // top-level key.
  if (!options) {
    rec_raw(r, "options", "null");
    return;
  }
  LPWSTR text = NULL;
  HRESULT got = options->lpVtbl->get_AdditionalBrowserArguments(options, &text);
  record_text_option(r, "AdditionalBrowserArguments", got, text);
  // Reset so that a getter which leaves `text` untouched does not cause the previous string to be
  // freed twice.
  text = NULL;
  got = options->lpVtbl->get_Language(options, &text);
  record_text_option(r, "Language", got, text);
  text = NULL;
  got = options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &text);
  record_text_option(r, "TargetCompatibleBrowserVersion", got, text);
  BOOL single_sign_on = FALSE;
  got = options->lpVtbl->get_AllowSingleSignOnUsingOSPrimaryAccount(options, &single_sign_on);
  if (SUCCEEDED(got)) {
    rec_bool(r, "AllowSingleSignOnUsingOSPrimaryAccount", single_sign_on);
  } else {
    rec_hresult(r, "AllowSingleSignOnUsingOSPrimaryAccount", got);
  }
  record_schemes(r, options);
}

// The engine's own switches as this process's environment holds them now.
static void record_engine_switches(Record* r) {
  static const wchar_t* const names[] = {
      L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
      L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
      L"WEBVIEW2_USER_DATA_FOLDER",
      L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
  };
  Buf b = {0};
  buf_text(&b, "{");
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    wchar_t value[1024];
    const DWORD length = GetEnvironmentVariableW(names[i], value, 1024);
    if (i) buf_text(&b, ", ");
    buf_json_wide(&b, names[i]);
    buf_text(&b, ": ");
    // An unset variable is recorded as null. Set variables, empty ones included, are recorded as
    // strings.
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      buf_text(&b, "null");
    } else {
      // A value of 1024 characters or more does not fit, so it is recorded as an empty string
      // instead of the buffer's contents.
      if (length >= 1024) value[0] = L'\0';
      buf_json_wide(&b, value);
    }
  }
  buf_text(&b, "}");
  rec_raw(r, "environment_variables", b.data);
  buf_free(&b);
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
    ICoreWebView2EnvironmentOptions* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  // The arguments, the options and the switches are recorded before any check, so failed attempts
  // leave the same record.
  Record* r = rec_call("CreateCoreWebView2EnvironmentWithOptions", -1);
  rec_wstr(r, "browserExecutableFolder", browserExecutableFolder);
  rec_wstr(r, "userDataFolder", userDataFolder);
  record_options(r, environmentOptions);
  record_engine_switches(r);
  HRESULT result = S_OK;
  // Checks run in this order: null handler, missing runtime, unset folder, then a full table or a
  // window that is not ready. Each failure is returned at once, and the handler is never called.
  if (!environmentCreatedHandler) {
    result = E_POINTER;
  } else if (runtime_missing()) {
    result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  } else if (!folder_set()) {
    // Nothing could be recorded: the tests name the folder.
    result = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  } else if (g_environment_count == (int)(sizeof g_environments / sizeof g_environments[0]) ||
             !loader_window_ready()) {
    result = E_FAIL;
  }
  if (SUCCEEDED(result)) {
    environment_kind_init();
    // The number equals the slot index, which is what environment_of and environment_object rely
    // on.
    const int number = g_environment_count++;
    g_environments[number].number = number;
    EnvObj* made = obj_new(&g_environment_kind, sizeof *made, -1);
    made->number = number;
    g_environment_objects[number] = made;  // the loader keeps one reference
    rec_int(r, "environment", number);
    // The handler gets its own reference, and the table keeps the other.
    obj_add_ref(made);
    // S_OK is returned now, and the environment reaches the handler later through the window
    // thread.
    complete_later(environmentCreatedHandler, S_OK, &made->base, -1);
  }
  rec_hresult(r, "result", result);
  rec_end(r);
  return result;
}

STDAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler) {
  // Forwards with null folders and options, so the record holds "options": null.
  return CreateCoreWebView2EnvironmentWithOptions(NULL, NULL, NULL, environmentCreatedHandler);
}
