// The test's commands: commands.jsonl in the folder, one JSON object a line, read every 20 ms on
// the window thread and carried out in order; each writes a result line {"event": "command",
// "do", "id", "view", ...} after what it raised.
//
// A command names its view by number ("view", in creation order) or by a part of its window's
// title ("window"); without either, the oldest view still open. Besides the events of events.c:
//   navigate_page {address, user, redirect}  the page navigates its top-level document (redirect:
//                                            the server sends it on to that address)
//   outcome {address, status | web_error | certificate (+ subject, issuer, valid_from,
//            valid_to) | redirect, title}     how loads of addresses starting with `address` end
//   state, minimize, close, move {x, y, width, height}   the view's top-level window
//   ping                                     nothing: the result says every earlier one ran
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader.h"

long long g_command_id;

static View* view_for(const JVal* command, Record* result) {
  const JVal* number = json_get(command, "view");
  if (number && number->type == J_NUMBER) {
    View* view = view_of((int)number->number);
    if (!view) rec_str(result, "error", "no such view");
    return view;
  }
  const char* window = json_string(command, "window", NULL);
  for (int i = 0; i < g_view_count; ++i) {
    View* view = g_views[i];
    if (view->closed) continue;
    if (window) {
      wchar_t title[512] = L"";
      GetWindowTextW(GetAncestor(view->parent, GA_ROOT), title, 512);
      char* text = utf8_of(title);
      const BOOL found = strstr(text, window) != NULL;
      free(text);
      if (!found) continue;
    }
    return view;
  }
  rec_str(result, "error", window ? "no open view in such a window" : "no open view");
  return NULL;
}

static void window_state(const View* view, Record* result) {
  const HWND window = GetAncestor(view->parent, GA_ROOT);
  RECT outer = {0}, client = {0};
  GetWindowRect(window, &outer);
  GetClientRect(window, &client);
  wchar_t title[512] = L"";
  GetWindowTextW(window, title, 512);
  rec_int(result, "x", outer.left);
  rec_int(result, "y", outer.top);
  rec_int(result, "width", outer.right - outer.left);
  rec_int(result, "height", outer.bottom - outer.top);
  rec_int(result, "client_width", client.right);
  rec_int(result, "client_height", client.bottom);
  rec_bool(result, "maximized", IsZoomed(window));
  rec_bool(result, "minimized", IsIconic(window));
  rec_bool(result, "visible", IsWindowVisible(window));
  rec_bool(result, "foreground", GetForegroundWindow() == window);
  rec_bool(result, "decorated", (GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION);
  rec_wstr(result, "title", title);
  rec_bool(result, "per_monitor_dpi",
           GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window)) ==
               DPI_AWARENESS_PER_MONITOR_AWARE);
  rec_int(result, "dpi", GetDpiForWindow(window));
  // The view as the engine has it.
  rec_wstr(result, "address", view->source);
  rec_wstr(result, "document_title", view->title);
  rec_bool(result, "view_visible", view->visible && view->window && IsWindowVisible(view->window));
  RECT inside = {0};
  if (view->window) GetClientRect(view->window, &inside);
  rec_int(result, "view_width", inside.right);
  rec_int(result, "view_height", inside.bottom);
  rec_num(result, "zoom", view->zoom);
  rec_enum(result, "color_scheme", kl_enum_COREWEBVIEW2_PREFERRED_COLOR_SCHEME, view->color_scheme);
  MONITORINFO monitor = {0};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
  char box[128];
  snprintf(box, sizeof box, "[%ld, %ld, %ld, %ld]", monitor.rcMonitor.left, monitor.rcMonitor.top,
           monitor.rcMonitor.right, monitor.rcMonitor.bottom);
  rec_raw(result, "monitor", box);
  snprintf(box, sizeof box, "[%ld, %ld, %ld, %ld]", monitor.rcWork.left, monitor.rcWork.top,
           monitor.rcWork.right, monitor.rcWork.bottom);
  rec_raw(result, "work_area", box);
}

// Carries out one command; a command that sets an outcome keeps its parsed text.
static void carry_out(const char* line, size_t length) {
  JVal* command = json_parse(line, length);
  Record* result = rec_event("command", -1);
  const char* what = json_string(command, "do", NULL);
  BOOL keep = FALSE;
  if (!what) {
    char* text = malloc(length + 1);
    if (!text) abort();
    memcpy(text, line, length);
    text[length] = '\0';
    rec_str(result, "error", "not a command");
    rec_str(result, "line", text);
    free(text);
    rec_end(result);
    json_free(command);
    return;
  }
  rec_str(result, "do", what);
  const JVal* id = json_get(command, "id");
  if (id) {
    Buf b = {0};
    json_write(&b, id);
    rec_raw(result, "id", b.data);
    buf_free(&b);
  }
  g_command_id = id && id->type == J_NUMBER ? (long long)id->number : 0;
  if (strcmp(what, "ping") == 0) {
    // Nothing to do.
  } else if (strcmp(what, "outcome") == 0) {
    const char* address = json_string(command, "address", NULL);
    if (address) {
      outcome_set(address, command);
      keep = TRUE;
    } else {
      rec_str(result, "error", "an outcome needs an address");
    }
  } else {
    View* view = view_for(command, result);
    if (view) {
      rec_int(result, "view", view->number);
      const HWND top = GetAncestor(view->parent, GA_ROOT);
      if (strcmp(what, "navigate_page") == 0) {
        const char* address = json_string(command, "address", "");
        const char* redirect = json_string(command, "redirect", NULL);
        if (redirect) {
          Buf b = {0};
          buf_text(&b, "{\"redirect\": ");
          buf_json_utf8(&b, redirect);
          buf_text(&b, "}");
          outcome_set(address, json_parse(b.data, b.size));  // kept for the run
          buf_free(&b);
        }
        wchar_t* uri = wide_of(address);
        rec_int(result, "navigation",
                (long long)navigation_start(view, uri, json_bool(command, "user", FALSE)));
        free(uri);
      } else if (strcmp(what, "state") == 0) {
        window_state(view, result);
      } else if (strcmp(what, "minimize") == 0) {
        ShowWindow(top, SW_MINIMIZE);
      } else if (strcmp(what, "close") == 0) {
        PostMessageW(top, WM_CLOSE, 0, 0);
      } else if (strcmp(what, "move") == 0) {
        SetWindowPos(top, NULL, (int)json_number(command, "x", 0),
                     (int)json_number(command, "y", 0), (int)json_number(command, "width", 800),
                     (int)json_number(command, "height", 600), SWP_NOZORDER | SWP_NOACTIVATE);
      } else if (!event_command(view, what, command, result)) {
        rec_str(result, "error", "unknown command");
      }
    }
  }
  g_command_id = 0;
  rec_end(result);
  if (!keep) json_free(command);
}

void commands_poll(void) {
  static wchar_t read_from[MAX_PATH + 32];
  static LONGLONG offset;
  static Buf partial;
  static BOOL busy;
  // A command whose handler runs a modal loop must not see the next one start inside it.
  if (busy) return;
  wchar_t path[MAX_PATH + 32];
  const DWORD length = GetEnvironmentVariableW(L"KL_TEST_ENGINE_FOLDER", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  wcscat(path, L"\\commands.jsonl");
  if (wcscmp(path, read_from) != 0) {
    // Another folder: its commands from the start.
    wcscpy(read_from, path);
    offset = 0;
    partial.size = 0;
  }
  const HANDLE in =
      CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (in == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER at;
  at.QuadPart = offset;
  SetFilePointerEx(in, at, NULL, FILE_BEGIN);
  char chunk[4096];
  DWORD read = 0;
  while (ReadFile(in, chunk, sizeof chunk, &read, NULL) && read > 0) {
    offset += read;
    buf_add(&partial, chunk, read);
  }
  CloseHandle(in);
  busy = TRUE;
  while (partial.size > 0) {
    char* end = memchr(partial.data, '\n', partial.size);
    if (!end) break;
    const size_t line = (size_t)(end - partial.data);
    char* text = malloc(line + 1);
    if (!text) abort();
    memcpy(text, partial.data, line);
    text[line] = '\0';
    memmove(partial.data, end + 1, partial.size - line - 1);
    partial.size -= line + 1;
    partial.data[partial.size] = '\0';
    if (line > 0) carry_out(text, line);
    free(text);
  }
  busy = FALSE;
}
