/*
 * Runs a detached thread that sleeps for an interval, then reads the trusted addresses again,
 * measures them and chooses one with the remembered address preferred. The first address chosen is
 * handed to navigate_main, and the thread then returns. The public overload fixes the interval at
 * watch_interval, and the reach_internal overload takes the interval as an argument.
 */
#include "server/watch.h"

#include <system_error>
#include <thread>
#include <utility>

#include "server/reachability.h"

namespace kl {

namespace reach_internal {

Result<void> start_watch(std::shared_ptr<AccessState> access,
                         std::function<std::optional<Url>()> remembered,
                         std::function<void(const Url&)> navigate_main,
                         std::chrono::steady_clock::duration interval) {
  // These are checked before the thread starts because the thread calls navigate_main unguarded;
  // an empty remembered is allowed and means no preference.
  if (!access || !navigate_main)
    return fail("the watch needs the access state and the main window");
  try {
    // The lambda owns the shared pointer and both functions, so they stay alive on the detached
    // thread after this call returns.
    std::thread([access = std::move(access), remembered = std::move(remembered),
                 navigate_main = std::move(navigate_main), interval] {
      for (;;) {
        // The sleep comes first, so the first measurement is taken one interval after the start.
        std::this_thread::sleep_for(interval);
        // A round starts from the list as it is now: access points may have been kept since.
        const std::vector<Url> addresses = access->trusted_addresses();
        const std::optional<Url> preferred = remembered ? remembered() : std::nullopt;
        if (auto chosen = choose(measure(addresses), preferred)) {
          navigate_main(*chosen);
          return;
        }
      }
    }).detach();
  } catch (const std::system_error& error) {
    // std::thread's constructor throws std::system_error when no thread can be created; that error
    // becomes a failure here.
    return fail(std::string("could not start the watch: ") + error.what());
  }
  return {};
}

}  // namespace reach_internal

Result<void> start_watch(std::shared_ptr<AccessState> access,
                         std::function<std::optional<Url>()> remembered,
                         std::function<void(const Url&)> navigate_main) {
  return reach_internal::start_watch(std::move(access), std::move(remembered),
                                     std::move(navigate_main), watch_interval);
}

}  // namespace kl
