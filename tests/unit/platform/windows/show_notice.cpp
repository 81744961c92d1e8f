// A launch of the shell reduced to its notices: makes the platform services as the program does,
// hands one notice (title and body from the arguments) to their notifier through the notice
// service, and writes "shown" or "failed: {text}" to standard output. Then waits, at most 60
// seconds, until the named event given first is set, and ends:
//   - normally (status 0 once shown), as the program ends, its services going with it;
//   - with --exit, by std::exit(0) with the services still there: only what runs at the
//     process's exit runs;
//   - with --abruptly, by TerminateProcess (status 7): nothing of the program's own runs.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "platform/services.h"
#include "services/notices.h"

namespace {

std::string utf8(const wchar_t* text) {
  return kl::utf8_from_utf16(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // line feeds as written
  if (argc < 4) return 1;
  const std::wstring ending = argc > 4 ? argv[4] : L"";
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, argv[1]);
  if (!go) return 2;
  int status = 0;
  {
    auto services = kl::make_platform_services({"com.platform.terminal", "Kestia Lumetra"});
    const auto shown = kl::show_notice(*services->notifier, utf8(argv[2]), utf8(argv[3]));
    std::printf("%s\n", shown ? "shown" : ("failed: " + shown.error()).c_str());
    std::fflush(stdout);
    status = shown ? 0 : 5;
    WaitForSingleObject(go, 60000);
    if (ending == L"--exit") std::exit(status);
    if (ending == L"--abruptly") TerminateProcess(GetCurrentProcess(), 7);
  }
  CloseHandle(go);
  return status;
}
