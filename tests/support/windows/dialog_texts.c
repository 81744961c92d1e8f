// Reads a dialog another program shows, as a user sees it: waits (at most 20 s) for a visible
// top-level dialog (the system's dialog class, as message boxes and task dialogs are) titled
// TITLE, writes its title and the text of each of its controls to
// standard output (UTF-8, one a line, in the order the system keeps them), and with `press LABEL`
// clicks the button labelled LABEL.
//
// Usage: dialog_texts.exe TITLE [press LABEL]
// Exit status: 0 read (and pressed), 1 no such window, 2 no such button, 3 wrong arguments.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

typedef struct Search {
  const wchar_t* title;
  HWND found;
} Search;

static BOOL CALLBACK find_top(HWND window, LPARAM data) {
  Search* search = (Search*)data;
  wchar_t title[512], type[64];
  if (!IsWindowVisible(window) || GetWindowTextW(window, title, 512) == 0) return TRUE;
  if (wcscmp(title, search->title) != 0) return TRUE;
  if (GetClassNameW(window, type, 64) == 0 || wcscmp(type, L"#32770") != 0) return TRUE;
  search->found = window;
  return FALSE;
}

static void write_line(const wchar_t* text) {
  char utf8[8192];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  if (length > 0) printf("%s\n", utf8);
}

typedef struct Press {
  const wchar_t* label;
  HWND button;
} Press;

// A control's text without the mnemonic's ampersands.
static void plain_text(HWND control, wchar_t* text, int size) {
  GetWindowTextW(control, text, size);
  wchar_t* to = text;
  for (const wchar_t* from = text; *from; ++from)
    if (*from != L'&') *to++ = *from;
  *to = L'\0';
}

static BOOL CALLBACK each_control(HWND control, LPARAM data) {
  Press* press = (Press*)data;
  wchar_t text[4096];
  plain_text(control, text, 4096);
  if (!text[0]) return TRUE;
  write_line(text);
  wchar_t type[64];
  GetClassNameW(control, type, 64);
  if (press->label && !press->button && _wcsicmp(type, L"Button") == 0 &&
      wcscmp(text, press->label) == 0)
    press->button = control;
  return TRUE;
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && !(argc == 4 && wcscmp(argv[2], L"press") == 0)) return 3;
  Search search = {argv[1], NULL};
  const ULONGLONG until = GetTickCount64() + 20000;
  while (!search.found && GetTickCount64() < until) {
    EnumWindows(find_top, (LPARAM)&search);
    if (!search.found) Sleep(100);
  }
  if (!search.found) return 1;
  write_line(argv[1]);
  Press press = {argc == 4 ? argv[3] : NULL, NULL};
  EnumChildWindows(search.found, each_control, (LPARAM)&press);
  fflush(stdout);
  if (!press.label) return 0;
  if (!press.button) return 2;
  // As a click: the dialog's own procedure hears the button's command.
  SendMessageW(press.button, BM_CLICK, 0, 0);
  return 0;
}
