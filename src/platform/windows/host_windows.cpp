// The web view host of the Windows build. The WebView2 backend (planned in docs/windows.md) is
// not part of this build, so building the host fails with one text and the process ends before
// any window, as for any host that cannot be built.
#include "platform/host.h"

namespace kl {

Result<std::unique_ptr<DesktopHost>> make_host(const AppNames&, const HostSettings&) {
  return fail("this build has no web view host");
}

}  // namespace kl
