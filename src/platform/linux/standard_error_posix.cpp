/*
 * Writes the whole text to standard error, looping over partial writes; a write returning zero or
 * an error ends it silently.
 */
#include <unistd.h>

#include "core/standard_error.h"

namespace kl {

void write_standard_error(std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace kl
