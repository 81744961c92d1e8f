#pragma once
// Where a shell window may navigate. The backend reports each navigation as a neutral request;
// these rules give the verdict, and the caller does what the verdict asks (the opener hand-off).
#include "platform/window.h"
#include "server/access.h"

namespace kl {

// The main window's rule: a trusted server or a local page loads; any other address that the
// system opener takes is handed to it, and the navigation refused. Before the engine knows which
// frame navigates, web addresses load (they are judged again at their response, for the top
// document only), the engine's own documents (about:, data:, blob:) load, and an address for
// another program is handed over only when the user asked for it.
[[nodiscard]] NavigationVerdict main_window_verdict(const AccessState& access,
                                                    const NavigationRequest& request);

}  // namespace kl
