#pragma once
// The watch: while the main window shows the unreachable page, look for a trusted server every
// few seconds and open the first one chosen.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "core/url.h"
#include "server/access.h"

namespace kl {

// The sleep before each round.
inline constexpr std::chrono::seconds watch_interval{5};

// Starts the watch on a dedicated detached thread (never a pool task, so its sleeping and waiting
// occupy nothing else). Each round sleeps 5 s, measures the trusted servers as they are then,
// and chooses with `remembered()` preferred; the first server chosen is handed to
// `navigate_main` once, and the thread ends. Called once per process, by the start-up sequence
// when its choice was none. Both functions run on the watch thread and must not throw;
// `navigate_main` posts the navigation to the UI thread and ignores its failure. Fails when
// `access` or `navigate_main` is missing or the thread cannot be started. Logs nothing.
[[nodiscard]] Result<void> start_watch(std::shared_ptr<AccessState> access,
                                       std::function<std::optional<Url>()> remembered,
                                       std::function<void(const Url&)> navigate_main);

namespace reach_internal {

// The same watch with another sleep, so tests need not wait 5 s per round.
[[nodiscard]] Result<void> start_watch(std::shared_ptr<AccessState> access,
                                       std::function<std::optional<Url>()> remembered,
                                       std::function<void(const Url&)> navigate_main,
                                       std::chrono::steady_clock::duration interval);

}  // namespace reach_internal

}  // namespace kl
