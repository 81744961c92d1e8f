#pragma once
// Standard error is the shell's only log: one plain line per event, no timestamps or levels.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl {

// Writes the line and a line feed to standard error in one write, so that lines from several
// threads never interleave.
void log_line(std::string_view line);

// A failure the caller goes on after: the line "{context}: {error}". Every failure that is not
// stopped on goes through here (or through a line of its own), never a bare (void) on a result.
void log_failure(std::string_view context, std::string_view error);
template <class T>
void log_if_failed(const Result<T>& result, std::string_view context) {
  if (!result) log_failure(context, result.error());
}

// While one exists, lines go to it instead of standard error (tests read what was logged).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const;
  std::string text() const;  // all lines, each followed by a line feed
};

}  // namespace kl
