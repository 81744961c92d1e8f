#include "core/log.h"

#include <unistd.h>

#include <mutex>

namespace kl {
namespace {

std::mutex capture_lock;
std::vector<std::string>* captured = nullptr;

}  // namespace

void log_line(std::string_view line) {
  {
    std::lock_guard guard(capture_lock);
    if (captured) {
      captured->emplace_back(line);
      return;
    }
  }
  std::string whole(line);
  whole += '\n';
  const char* data = whole.data();
  std::size_t left = whole.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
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

std::string LogCapture::text() const {
  std::string all;
  for (const auto& line : lines()) all += line + '\n';
  return all;
}

}  // namespace kl
