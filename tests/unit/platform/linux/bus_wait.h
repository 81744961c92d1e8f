#pragma once
// Iterates the default GLib main context, as a program's main loop would, until `done` holds or
// the time runs out.
#include <glib.h>

#include <chrono>
#include <thread>

namespace kl::test {

template <class Done>
bool run_default_context_until(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kl::test
