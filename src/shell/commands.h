#pragma once
// The command table: every page command and every window operation, each with the arguments it
// reads (each key written once, where it is read), where it runs and which check it makes.
#include "core/worker_pool.h"
#include "platform/host.h"
#include "shell/gateway.h"
#include "update/updater.h"

namespace kl {

class PlatformServices;

// Registers the whole table with the gateway. The services outlive the gateway.
void register_commands(Gateway& gateway, DesktopHost& host, PlatformServices& services);

// The self-update commands: `check_for_update` (broker pages), `run_update_check` and
// `install_update` (the update window). `before_exit` is the clean-up the shell runs before it
// ends for an installer; it runs on the window thread. The updater and the pool outlive the
// gateway.
void register_update_commands(Gateway& gateway, DesktopHost& host, WorkerPool& pool,
                              update::Updater& updater,
                              std::function<void(Window&, ProcessEnd)> process_ended,
                              std::function<void()> before_exit);

// The theme a page names: "dark", "light", or null for the shell's own (dark).
[[nodiscard]] Result<Theme> theme_named(const std::optional<std::string>& name);

}  // namespace kl
