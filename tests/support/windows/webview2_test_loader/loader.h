// The test loader: a WebView2Loader.dll for the tests, answering the binding with objects that
// implement the SDK's interfaces (WebView2.h's C definitions), recording what the binding asks of
// them in calls.jsonl and raising the engine's events when a test's command says so. Everything
// runs on the thread that made the environment (the window thread), as with the engine itself.
//
// Each object is a struct whose first member is its vtable; every vtable starts out filled with
// stubs that record the slot as not implemented and answer E_NOTIMPL, then the methods the loader
// carries are set by name through the header's typed ...Vtbl structs.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <stddef.h>

#include "webview2_names.h"  // generated from WebView2.h at build time

// ---- Growing text, and records as JSON lines ----

typedef struct Buf {
  char* data;
  size_t size, capacity;
} Buf;

void buf_add(Buf* b, const char* text, size_t length);
void buf_text(Buf* b, const char* text);
void buf_free(Buf* b);
// A JSON string of UTF-8 (or of UTF-16) text, quotes included; null for none.
void buf_json_utf8(Buf* b, const char* text);
void buf_json_wide(Buf* b, const wchar_t* text);

// One record: an object written as one line of calls.jsonl when ended.
typedef struct Record {
  Buf b;
} Record;

Record* rec_call(const char* name, int view);  // {"call": name, "view": view (if >= 0)}
Record* rec_event(const char* name, int view);
void rec_str(Record* r, const char* key, const char* value);
void rec_wstr(Record* r, const char* key, const wchar_t* value);
void rec_int(Record* r, const char* key, long long value);
void rec_num(Record* r, const char* key, double value);
void rec_bool(Record* r, const char* key, BOOL value);
void rec_raw(Record* r, const char* key, const char* json);
void rec_enum(Record* r, const char* key, const KlEnumName* names, int value);  // by its name
void rec_hresult(Record* r, const char* key, HRESULT value);
void rec_end(Record* r);
// A record started elsewhere is ended by appending to the file (the folder's calls.jsonl).
void write_record_line(const char* line, size_t length);

// ---- JSON values of the commands ----

typedef enum JType { J_NULL, J_BOOL, J_NUMBER, J_STRING, J_ARRAY, J_OBJECT } JType;
typedef struct JVal {
  JType type;
  double number;
  BOOL boolean;
  char* string;  // UTF-8
  struct JVal* items;
  char** keys;  // J_OBJECT: one a member
  size_t count;
} JVal;

// Parses one JSON text; NULL when it is not one.
JVal* json_parse(const char* text, size_t length);
void json_free(JVal* value);
const JVal* json_get(const JVal* object, const char* key);
const char* json_string(const JVal* object, const char* key, const char* otherwise);
double json_number(const JVal* object, const char* key, double otherwise);
BOOL json_bool(const JVal* object, const char* key, BOOL otherwise);
// The value written back as JSON.
void json_write(Buf* b, const JVal* value);

// ---- Text ----

wchar_t* wide_of(const char* utf8);  // malloc'd; NULL stays NULL
char* utf8_of(const wchar_t* wide);  // malloc'd; NULL stays NULL
wchar_t* wide_copy(const wchar_t* text);
// A copy for the caller made with CoTaskMemAlloc (the engine's strings); an empty one for NULL.
HRESULT give_text(const wchar_t* text, LPWSTR* out);
void set_wide(wchar_t** field, const wchar_t* value);
BOOL starts_with_wide(const wchar_t* text, const wchar_t* prefix);

// An enumeration's value by its name (without the type's prefix), or `otherwise`.
int enum_value(const KlEnumName* names, const char* name, int otherwise);
const char* enum_name(const KlEnumName* names, int value);

// ---- Objects ----

#define KL_MAX_SLOTS 128

typedef struct Obj Obj;
typedef struct Kind {
  const char* name;
  const char* const* slots;
  unsigned slot_count;
  void* table[KL_MAX_SLOTS];
  const IID* iids[24];  // the interfaces answered, the newest last
  void (*destroy)(Obj* object);
} Kind;

struct Obj {
  const void* vtbl;
  LONG refs;
  Kind* kind;
  int view;  // the view it belongs to, or -1
};

// Fills `kind`'s vtable with the stubs and IUnknown; answers the vtable for setting methods.
void* kind_init(Kind* kind, const char* name, const char* const* slots, unsigned slot_count,
                void (*destroy)(Obj*));
void kind_answers(Kind* kind, const IID* iid);
void* obj_new(Kind* kind, size_t size, int view);
void obj_add_ref(void* object);
void obj_release(void* object);
// A call on an object the engine closed: recorded, answered ERROR_INVALID_STATE.
HRESULT closed_call(const Obj* object, const char* method);

#define KL_INIT_KIND(kind, Iface, destroy)                    \
  ((Iface##Vtbl*)kind_init(&(kind), #Iface, kl_slots_##Iface, \
                           sizeof(kl_slots_##Iface) / sizeof(char*), (destroy)))

// ---- Handlers the binding hands over ----

// Every completion handler: Invoke(This, HRESULT, result).
typedef struct CompletionHandler {
  struct {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(void*, HRESULT, void*);
  } * lpVtbl;
} CompletionHandler;

// Every event handler: Invoke(This, sender, args).
typedef struct EventHandler {
  struct {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(void*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(void*);
    ULONG(STDMETHODCALLTYPE* Release)(void*);
    HRESULT(STDMETHODCALLTYPE* Invoke)(void*, void*, void*);
  } * lpVtbl;
} EventHandler;

// Runs `task(data)` later on the window thread (the loader's message-only window).
typedef void (*Task)(void* data);
void post(Task task, void* data);
// The loader's message-only window, made on the calling thread at the first environment.
BOOL loader_window_ready(void);

// ---- Events ----

typedef enum Ev {
  EV_NavigationStarting,
  EV_NavigationCompleted,
  EV_NewWindowRequested,
  EV_DocumentTitleChanged,
  EV_WebMessageReceived,
  EV_ProcessFailed,
  EV_WebResourceRequested,
  EV_ScriptDialogOpening,
  EV_PermissionRequested,
  EV_DownloadStarting,
  EV_FrameCreated,
  EV_BasicAuthenticationRequested,
  EV_ContextMenuRequested,
  EV_ServerCertificateErrorDetected,
  EV_LaunchingExternalUriScheme,
  EV_AcceleratorKeyPressed,
  EV_ContentLoading,
  EV_SourceChanged,
  EV_HistoryChanged,
  EV_DOMContentLoaded,
  EV_WindowCloseRequested,
  EV_ContainsFullScreenElementChanged,
  EV_ZoomFactorChanged,
  EV_GotFocus,
  EV_LostFocus,
  EV_MoveFocusRequested,
  EV_COUNT
} Ev;
extern const char* const kEventNames[EV_COUNT];

#define KL_MAX_HANDLERS 8
typedef struct HandlerList {
  EventHandler* handlers[KL_MAX_HANDLERS];
  INT64 tokens[KL_MAX_HANDLERS];
  int count;
} HandlerList;

HRESULT handlers_add(HandlerList* list, const char* name, int view, void* handler,
                     EventRegistrationToken* token);
HRESULT handlers_remove(HandlerList* list, const char* name, int view,
                        EventRegistrationToken token);
// Invokes every handler of the list (a copy: handlers may come and go meanwhile).
void handlers_invoke(const HandlerList* list, void* sender, void* args);

// ---- Views and environments ----

#define KL_MAX_VIEWS 64
#define KL_MAX_SCRIPTS 64
#define KL_MAX_FILTERS 16

typedef struct Settings {
  BOOL script, web_message, default_dialogs, status_bar, dev_tools, default_menus, host_objects,
      zoom_control, error_page, browser_keys, password_autosave, autofill, pinch_zoom, swipe,
      reputation_checking;
} Settings;

typedef struct View {
  int number;
  int environment;
  BOOL closed;  // by Close(), or with its browser process
  HWND parent, window;
  RECT bounds;
  BOOL visible;
  double zoom;
  COREWEBVIEW2_COLOR background;
  Settings settings;
  COREWEBVIEW2_PREFERRED_COLOR_SCHEME color_scheme;
  wchar_t *source, *title, *last_message, *user_agent;
  HandlerList events[EV_COUNT];
  int scripts;  // added so far
  wchar_t* filters[KL_MAX_FILTERS];
  int filter_count;
  UINT64 next_navigation;
  Obj *controller, *webview;  // the objects handed out (one reference kept by the loader)
} View;

typedef struct Environment {
  int number;
  BOOL dead;  // its browser process ended
} Environment;

extern View* g_views[KL_MAX_VIEWS];
extern int g_view_count;

View* view_of(int number);
// Makes the view's controller for `parent` (view.c).
View* view_make(int environment, HWND parent);
void view_repaint(View* view);
// Closes the view as the engine does (its window goes); `why` is recorded.
void view_close(View* view, const char* why);
BOOL view_filters_match(const View* view, const wchar_t* uri);
void views_init_kinds(void);

// The environment's objects (loader.c).
Obj* environment_object(int number);
Environment* environment_of(int number);

// ---- Navigation (navigation.c) ----

// The page (`user`) or the binding starts a navigation of the view's top-level document.
UINT64 navigation_start(View* view, const wchar_t* uri, BOOL user);
// A test's outcome for addresses starting with `prefix`.
void outcome_set(const char* prefix, const JVal* outcome);

// ---- Event arguments (events.c) ----

typedef struct Args Args;
typedef void (*Settle)(Args* args);

struct Args {
  Obj base;
  Ev event;
  wchar_t *uri, *text, *text2, *result;
  BOOL user, redirect, cancel, handled, success, accepted, saves, browser_key, result_set;
  BOOL is_string;
  UINT64 navigation;
  int kind, reason, state, status, action, http_status, exit_code, context;
  UINT key;
  INT lparam;
  COREWEBVIEW2_PHYSICAL_KEY_STATUS physical;
  Obj *child, *child2;
  POINT location;
  int deferrals_open, deferrals_taken;
  BOOL raised, settled;
  Settle settle;
  void* flow;
};

void events_init_kinds(void);
Args* args_new(Ev event, int view);
// Raises the event on the view's handlers; settles now, or when the last deferral completes.
void args_raise(Args* args, HandlerList* list, void* sender);
// The event's record, begun: the event, its view, the command that raised it, its deferrals.
Record* args_record(const Args* args);

// Objects an event hands over.
Obj* request_new(int view, const wchar_t* uri);
Obj* response_new(int view, int status, const wchar_t* reason, const wchar_t* headers,
                  size_t length);
void response_record(Record* r, const Obj* response);
// A server certificate as a test's outcome describes it (subject, issuer, valid_from, valid_to).
Obj* certificate_new(int view, const JVal* outcome);
// The status of a response the binding made.
int response_status(const Obj* response);

// The test's commands that raise engine events (events.c); fills the result record.
BOOL event_command(View* view, const char* what, const JVal* command, Record* result);

// ---- Loader state ----

BOOL runtime_missing(void);
HINSTANCE loader_module(void);
// Reads the test's new commands and carries them out (commands.c).
void commands_poll(void);
