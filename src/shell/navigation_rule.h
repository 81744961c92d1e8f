#pragma once
// Where a shell window may navigate, and what its pages may show over it. The backend reports each
// navigation and each dialog as a neutral request; these rules give the verdict, and the caller
// does what the verdict asks (the opener hand-off).
#include <vector>

#include "platform/window.h"
#include "server/access.h"

namespace kl {

// The main window's rule: a trusted server or a local page loads; a web address of anywhere else
// is handed to the system opener and the navigation refused. Before the engine knows which frame
// navigates, web addresses load (the host stops a top-level load of any other origin before it is
// sent, and they are judged again at their response, for the top document only), the engine's
// own documents (about:, data:, blob:) load in frames, and an address for another program is
// handed over only when the user asked for it. A top document that committed to an address that
// is neither trusted nor local (about:blank, say) is refused: the window goes back.
[[nodiscard]] NavigationVerdict main_window_verdict(const AccessState& access,
                                                    const NavigationRequest& request);

// The origins the main window's top document may load from: the trusted servers of this moment
// and the local asset origin. The host is given this list at start and again whenever the
// trusted-server list is replaced.
[[nodiscard]] std::vector<Url> top_document_origins(const AccessState& access);

// Dialogs over the main window and the secondary windows alike: script dialogs and the print
// dialog only for the top document of a trusted server (its own window.print(); the keys that
// print are taken away by the page conditioning); sign-in only when a trusted server asks while
// the window shows a trusted page (a frame of another origin never gets a dialog with a realm of
// its choosing); a proxy's own sign-in always. The question before leaving a page that asks for it
// (`beforeunload`): when its window closes and when it navigates itself, never when the shell
// navigates the window (a refused question leaves the page without asking).
[[nodiscard]] bool window_dialog_allowed(const AccessState& access, const DialogRequest& request);

}  // namespace kl
