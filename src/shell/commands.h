#pragma once
// The command table: every page command and every window operation, each with the arguments it
// reads (each key written once, where it is read), where it runs and which check it makes.
#include "platform/host.h"
#include "shell/gateway.h"

namespace kl {

class PlatformServices;

// Registers the whole table with the gateway. The services outlive the gateway.
void register_commands(Gateway& gateway, DesktopHost& host, PlatformServices& services);

// The theme a page names: "dark", "light", or null for the shell's own (dark).
[[nodiscard]] Result<Theme> theme_named(const std::optional<std::string>& name);

}  // namespace kl
