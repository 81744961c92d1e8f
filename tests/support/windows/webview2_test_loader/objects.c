// The objects' common part: vtables filled with recording stubs, IUnknown, the handlers the
// binding subscribes, and the loader's window that runs posted work and polls the commands.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader.h"

// Records which interface and method the caller reached and returns E_NOTIMPL. The method name
// comes from the kind's slot list, or "?" when the slot is past the list's end. For example, slot
// 5 on a kind whose list has 20 names is recorded as that list's sixth name.
static HRESULT not_implemented(Obj* object, unsigned slot) {
  Record* r = rec_event("not_implemented", object->view);
  rec_str(r, "interface", object->kind->name);
  rec_str(r, "method", slot < object->kind->slot_count ? object->kind->slots[slot] : "?");
  rec_end(r);
  return E_NOTIMPL;
}

// One stub a slot: each knows its slot's number. Windows x64 has one calling convention, and a
// stub reads none of its arguments, so one signature fits every slot.
#define KL_STUB(a, b)                                          \
  static HRESULT STDMETHODCALLTYPE stub_##a##_##b(Obj* This) { \
    return not_implemented(This, a * 10 + b);                  \
  }
// Expands to ten stubs for slots a*10 to a*10+9. For example, KL_STUB10(4) defines stub_4_0 to
// stub_4_9, and these report slots 40 to 49.
#define KL_STUB10(a) \
  KL_STUB(a, 0)      \
  KL_STUB(a, 1)      \
  KL_STUB(a, 2)      \
  KL_STUB(a, 3)      \
  KL_STUB(a, 4)      \
  KL_STUB(a, 5)      \
  KL_STUB(a, 6)      \
  KL_STUB(a, 7)      \
  KL_STUB(a, 8)      \
  KL_STUB(a, 9)
// Thirteen groups give 130 stubs, for slots 0 to 129. The static assertion below stops the build
// if KL_MAX_SLOTS grows past them.
KL_STUB10(0)
KL_STUB10(1)
KL_STUB10(2)
KL_STUB10(3)
KL_STUB10(4)
KL_STUB10(5)
KL_STUB10(6)
KL_STUB10(7)
KL_STUB10(8)
KL_STUB10(9)
KL_STUB10(10)
KL_STUB10(11)
KL_STUB10(12)
#define KL_REF(a, b) (void*)stub_##a##_##b,
#define KL_REF10(a) \
  KL_REF(a, 0)      \
  KL_REF(a, 1)      \
  KL_REF(a, 2)      \
  KL_REF(a, 3)      \
  KL_REF(a, 4)      \
  KL_REF(a, 5)      \
  KL_REF(a, 6)      \
  KL_REF(a, 7)      \
  KL_REF(a, 8)      \
  KL_REF(a, 9)
// clang-format off
static void* const kStubs[] = {
    KL_REF10(0) KL_REF10(1) KL_REF10(2) KL_REF10(3) KL_REF10(4) KL_REF10(5) KL_REF10(6)
    KL_REF10(7) KL_REF10(8) KL_REF10(9) KL_REF10(10) KL_REF10(11) KL_REF10(12)};
// clang-format on
_Static_assert(sizeof(kStubs) / sizeof(void*) >= KL_MAX_SLOTS, "a stub for every slot");

// Walks kl_iid_names up to the entry whose iid is null. It returns the readable name, or NULL so
// the caller falls back to printing the raw GUID.
static const char* iid_name(REFIID iid) {
  for (const KlIidName* known = kl_iid_names; known->iid; ++known)
    if (IsEqualIID(known->iid, iid)) return known->name;
  return NULL;
}

// One vtable serves every interface a kind answers, so the same pointer is handed out for IUnknown
// and for each IID added with kind_answers. Each hand-out adds the reference that COM expects the
// caller to release. Any other IID sets *out to NULL, records a no_interface event and returns
// E_NOINTERFACE.
static HRESULT STDMETHODCALLTYPE obj_query(Obj* This, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  BOOL answered = IsEqualIID(iid, &IID_IUnknown);
  for (int i = 0; !answered && This->kind->iids[i]; ++i)
    answered = IsEqualIID(iid, This->kind->iids[i]);
  if (answered) {
    obj_add_ref(This);
    *out = This;
    return S_OK;
  }
  *out = NULL;
  Record* r = rec_event("no_interface", This->view);
  rec_str(r, "interface", This->kind->name);
  const char* name = iid_name(iid);
  if (name) {
    rec_str(r, "asked", name);
  } else {
    // Holds "{", eight hex digits, two groups of four and the literal tail, 25 characters in all.
    // Only Data1 to Data3 of the GUID are shown.
    char text[40];
    snprintf(text, sizeof text, "{%08lx-%04x-%04x-...}", (unsigned long)iid->Data1, iid->Data2,
             iid->Data3);
    rec_str(r, "asked", text);
  }
  rec_end(r);
  return E_NOINTERFACE;
}

// Interlocked, so a count changed from another thread stays consistent. It returns the new count.
static ULONG STDMETHODCALLTYPE obj_add_ref_slot(Obj* This) {
  return (ULONG)InterlockedIncrement(&This->refs);
}

// At zero, the kind's destroy hook frees whatever the object owns before the block itself is
// freed. The returned 0 tells the caller the pointer is now dead.
static ULONG STDMETHODCALLTYPE obj_release_slot(Obj* This) {
  const LONG left = InterlockedDecrement(&This->refs);
  if (left == 0) {
    if (This->kind->destroy) This->kind->destroy(This);
    free(This);
  }
  return (ULONG)left;
}

// Null-tolerant wrapper, so callers can pass an optional object without checking it first.
void obj_add_ref(void* object) {
  if (object) obj_add_ref_slot(object);
}

void obj_release(void* object) {
  if (object) obj_release_slot(object);
}

// Clears the kind, which also null-terminates its iids list. It then gives every slot up to
// slot_count its numbered stub, so any method the caller does not assign records not_implemented.
// Slots 0 to 2 are finally overwritten with QueryInterface, AddRef and Release. The returned table
// is then filled with real methods through the interface's vtable type. More slots than
// KL_MAX_SLOTS aborts.
void* kind_init(Kind* kind, const char* name, const char* const* slots, unsigned slot_count,
                void (*destroy)(Obj*)) {
  if (slot_count > KL_MAX_SLOTS) abort();
  memset(kind, 0, sizeof *kind);
  kind->name = name;
  kind->slots = slots;
  kind->slot_count = slot_count;
  kind->destroy = destroy;
  for (unsigned i = 0; i < slot_count; ++i) kind->table[i] = kStubs[i];
  kind->table[0] = (void*)obj_query;
  kind->table[1] = (void*)obj_add_ref_slot;
  kind->table[2] = (void*)obj_release_slot;
  return kind->table;
}

// Appends an IID to the list QueryInterface scans. The abort fires before the last entry would be
// used, so a null terminator always remains for obj_query's loop.
void kind_answers(Kind* kind, const IID* iid) {
  int i = 0;
  while (kind->iids[i]) ++i;
  if (i + 1 >= (int)(sizeof kind->iids / sizeof kind->iids[0])) abort();
  kind->iids[i] = iid;
}

// size may exceed sizeof(Obj) for structs that begin with an Obj. calloc zeroes the rest. The
// object starts with one reference, owned by the caller.
void* obj_new(Kind* kind, size_t size, int view) {
  Obj* object = calloc(1, size);
  if (!object) abort();
  object->vtbl = kind->table;
  object->refs = 1;
  object->kind = kind;
  object->view = view;
  return object;
}

// Used once a view is closed. It records the attempted method and returns ERROR_INVALID_STATE as
// an HRESULT.
HRESULT closed_call(const Obj* object, const char* method) {
  Record* r = rec_event("call_after_close", object->view);
  rec_str(r, "interface", object->kind->name);
  rec_str(r, "method", method);
  rec_end(r);
  return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
}

// ---- Event handlers ----

const char* const kEventNames[EV_COUNT] = {
    "NavigationStarting",
    "NavigationCompleted",
    "NewWindowRequested",
    "DocumentTitleChanged",
    "WebMessageReceived",
    "ProcessFailed",
    "WebResourceRequested",
    "ScriptDialogOpening",
    "PermissionRequested",
    "DownloadStarting",
    "FrameCreated",
    "BasicAuthenticationRequested",
    "ContextMenuRequested",
    "ServerCertificateErrorDetected",
    "LaunchingExternalUriScheme",
    "AcceleratorKeyPressed",
    "ContentLoading",
    "SourceChanged",
    "HistoryChanged",
    "DOMContentLoaded",
    "WindowCloseRequested",
    "ContainsFullScreenElementChanged",
    "ZoomFactorChanged",
    "GotFocus",
    "LostFocus",
    "MoveFocusRequested",
};

// Shared by every handler list, so a token is unique across all events and views. Tokens start at
// 1.
static INT64 g_next_token = 1;

// Records the add_ call. A null handler or token gives E_POINTER, and a full list gives
// E_OUTOFMEMORY. The HRESULT is written to the record only on failure. On success the list keeps
// its own reference until handlers_remove.
HRESULT handlers_add(HandlerList* list, const char* name, int view, void* handler,
                     EventRegistrationToken* token) {
  Record* r = rec_call(name, view);
  HRESULT result = S_OK;
  if (!handler || !token) {
    result = E_POINTER;
  } else if (list->count == KL_MAX_HANDLERS) {
    result = E_OUTOFMEMORY;
  } else {
    EventHandler* added = handler;
    added->lpVtbl->AddRef(added);
    list->handlers[list->count] = added;
    list->tokens[list->count] = g_next_token;
    token->value = g_next_token++;
    ++list->count;
  }
  if (FAILED(result)) rec_hresult(r, "result", result);
  rec_end(r);
  return result;
}

// Removes the entry for the token, shifting later entries down so subscription order, and so call
// order, is kept. The list's reference is released only after the list is consistent. An unknown
// token still returns S_OK but is marked in the record.
HRESULT handlers_remove(HandlerList* list, const char* name, int view,
                        EventRegistrationToken token) {
  Record* r = rec_call(name, view);
  for (int i = 0; i < list->count; ++i) {
    if (list->tokens[i] != token.value) continue;
    EventHandler* removed = list->handlers[i];
    memmove(&list->handlers[i], &list->handlers[i + 1],
            (size_t)(list->count - i - 1) * sizeof(EventHandler*));
    memmove(&list->tokens[i], &list->tokens[i + 1], (size_t)(list->count - i - 1) * sizeof(INT64));
    --list->count;
    removed->lpVtbl->Release(removed);
    rec_end(r);
    return S_OK;
  }
  rec_bool(r, "unknown_token", TRUE);
  rec_end(r);
  return S_OK;
}

// Snapshots the list and adds a reference to each handler before calling any of them. A handler
// that removes itself or another during Invoke therefore frees nothing in use and does not shift
// the loop. Handlers added during the loop wait for the next raise.
void handlers_invoke(const HandlerList* list, void* sender, void* args) {
  EventHandler* copy[KL_MAX_HANDLERS];
  const int count = list->count;
  for (int i = 0; i < count; ++i) {
    copy[i] = list->handlers[i];
    copy[i]->lpVtbl->AddRef(copy[i]);
  }
  for (int i = 0; i < count; ++i) {
    copy[i]->lpVtbl->Invoke(copy[i], sender, args);
    copy[i]->lpVtbl->Release(copy[i]);
  }
}

// ---- The loader's window: posted work and the commands' timer ----

#define KL_POSTED (WM_APP + 17)
// Timer id on the loader window. The window's handle and the module handle are kept below for the
// whole process.
#define KL_COMMANDS_TIMER 1
static HWND g_window;
static HINSTANCE g_module;

// Keeps the module handle, which is needed to register window classes. Thread attach and detach
// notifications are turned off.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = module;
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}

HINSTANCE loader_module(void) {
  return g_module;
}

// post() packs the Task in wparam and its data in lparam, and the task runs here on the window's
// thread. The timer message drives commands_poll.
static LRESULT CALLBACK loader_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == KL_POSTED) {
    ((Task)wparam)((void*)lparam);
    return 0;
  }
  if (message == WM_TIMER && wparam == KL_COMMANDS_TIMER) {
    commands_poll();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Creates the window once; later calls return TRUE at once. HWND_MESSAGE makes it a message-only
// window, which is never shown but still receives posted messages and timers.
BOOL loader_window_ready(void) {
  if (g_window) return TRUE;
  WNDCLASSEXW type = {0};
  type.cbSize = sizeof type;
  type.lpfnWndProc = loader_procedure;
  type.hInstance = g_module;
  type.lpszClassName = L"kl-test-loader-posts";
  RegisterClassExW(&type);
  g_window = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                             g_module, NULL);
  if (!g_window) return FALSE;
  // The test's commands, read every 20 ms on this thread.
  SetTimer(g_window, KL_COMMANDS_TIMER, 20, NULL);
  return TRUE;
}

// Queues the task to run later, on the loader window's thread, after the current call has
// returned. If there is no window or the post fails, the task never runs and only a post_failed
// event, with no view, is recorded.
void post(Task task, void* data) {
  if (!g_window || !PostMessageW(g_window, KL_POSTED, (WPARAM)task, (LPARAM)data)) {
    Record* r = rec_event("post_failed", -1);
    rec_end(r);
  }
}
