#pragma once
// Failures the shell chooses not to stop on get one line on standard error, never a bare (void);
// faults in data built into the program end it at once with a line.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace kl {

// "{context}: {failure}" when the result failed; nothing otherwise.
template <class T>
void log_failure(std::string_view context, const Result<T>& result) {
  if (!result) log_line(std::string(context) + ": " + result.error());
}

// Built-in data (permission sets, embedded pages and configuration) is part of the build: when it
// is broken the build is, and no window may open on it.
[[noreturn]] inline void fail_on_built_in_data(std::string_view what, const Failure& failure) {
  log_line(std::string(what) + " is broken: " + failure.text);
  std::abort();
}

}  // namespace kl
