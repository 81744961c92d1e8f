/*
 * Sends log lines to standard error or, while a LogCapture exists, collects them in a list guarded
 * by one mutex.
 */
#include "core/log.h"

#include <mutex>

#include "core/standard_error.h"

namespace kl {
namespace {

std::mutex capture_lock;
std::vector<std::string>* captured = nullptr;

}  // namespace

void log_line(std::string_view line) {
  {
    std::lock_guard guard(capture_lock);
    // A captured line stays only in the list and never reaches standard error.
    if (captured) {
      captured->emplace_back(line);
      return;
    }
  }
  // Written after the lock is released, so other threads' log calls do not wait on the write.
  std::string whole(line);
  whole += '\n';
  write_standard_error(whole);
}

void log_failure(std::string_view context, std::string_view error) {
  std::string line(context);
  line += ": ";
  line += error;
  log_line(line);
}

LogCapture::LogCapture() {
  std::lock_guard guard(capture_lock);
  captured = new std::vector<std::string>();
}

LogCapture::~LogCapture() {
  std::lock_guard guard(capture_lock);
  delete captured;
  captured = nullptr;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard guard(capture_lock);
  return captured ? *captured : std::vector<std::string>{};
}

// Lines "a" and "b" give "a\nb\n"; with no capture active the text is empty.
std::string LogCapture::text() const {
  std::string all;
  for (const auto& line : lines()) all += line + '\n';
  return all;
}

}  // namespace kl
