// The web engine of a Windows build configured without an engine binding (KL_WEB_ENGINE_BINDING,
// docs/windows.md): there is none, so building the host fails with one text and the process ends
// before any window, as for any host that cannot be built.
#include "platform/web_engine.h"

namespace kl {

Result<std::unique_ptr<WebEngine>> make_web_engine(const WebEngineSettings&) {
  return fail("this build has no web engine");
}

}  // namespace kl
