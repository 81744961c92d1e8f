// A launch of the shell reduced to its single-instance guard: takes the guard for the identifier
// given as the first argument with the remaining arguments, and then
//   - handed over: ends with status 0 at once;
//   - alongside:   ends with status 3;
//   - first:       listens, writes "listening" to standard output, and counts handovers; ends
//                  with status 0 after as many handovers as the environment variable
//                  KL_HANDOVERS says (default 1), or with status 4 after 60 seconds.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/single_instance.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // line feeds as written
  if (argc < 2) return 1;
  std::vector<std::string> arguments;
  for (int i = 2; i < argc; ++i)
    arguments.push_back(kl::utf8_from_utf16(reinterpret_cast<const char16_t*>(argv[i])));
  const std::string identifier = kl::utf8_from_utf16(reinterpret_cast<const char16_t*>(argv[1]));
  auto instance = kl::acquire_single_instance(identifier, arguments);
  switch (instance->outcome()) {
    case kl::SingleInstance::Outcome::handed_over:
      return 0;
    case kl::SingleInstance::Outcome::alongside:
      return 3;
    case kl::SingleInstance::Outcome::first:
      break;
  }
  wchar_t wanted_text[16] = L"1";
  GetEnvironmentVariableW(L"KL_HANDOVERS", wanted_text, 16);
  const int wanted = _wtoi(wanted_text);
  int taken = 0;
  instance->listen([&taken] {
    ++taken;
    std::printf("handover %d\n", taken);
    std::fflush(stdout);
  });
  std::printf("listening\n");
  std::fflush(stdout);
  const ULONGLONG until = GetTickCount64() + 60000;
  while (taken < wanted) {
    if (GetTickCount64() >= until) return 4;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return 0;
}
