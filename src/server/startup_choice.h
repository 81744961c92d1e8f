#pragma once
// The start-up choice: which trusted server the main window opens, or none (the unreachable
// page).
#include <optional>

#include "core/url.h"
#include "server/access.h"
#include "server/reachability.h"

namespace kl {

// Measures the trusted servers, chooses with the remembered access point preferred, and writes
// "opens {address} of {count} trusted" (the configured server's address when none answered).
// None means the main window opens the unreachable page.
[[nodiscard]] std::optional<Url> startup_choice(const AccessState& access,
                                                const std::optional<Url>& remembered);
// The same choice from a measurement of the trusted servers already taken (start-up measures
// while the host is still being built).
[[nodiscard]] std::optional<Url> startup_choice(const AccessState& access,
                                                const Measurement& measurement,
                                                const std::optional<Url>& remembered);

}  // namespace kl
