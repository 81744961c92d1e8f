#pragma once
// Faults in data built into the program (permission sets, embedded pages and configuration): the
// build is broken, and no window may open on it. Failures the shell goes on after are logged
// through log_if_failed (core/log.h).
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace kl {

// Ends start-up like every other start-up failure: one line and a non-zero exit status.
[[noreturn]] inline void fail_on_built_in_data(std::string_view what, const Failure& failure) {
  log_line("Failed to setup app: " + std::string(what) + " is broken: " + failure.text);
  std::exit(1);
}

}  // namespace kl
