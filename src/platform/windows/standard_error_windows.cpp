/*
 * Writes text to the process's standard error, doing nothing when the process has no such handle.
 */
#include <windows.h>

#include "core/standard_error.h"

namespace kl {

void write_standard_error(std::string_view text) {
  HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE) return;  // a windows-subsystem start
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    DWORD written = 0;
    // Pieces are capped at 0x10000000 bytes so each length fits the DWORD that WriteFile takes.
    const DWORD piece = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    // A failed write or one that moves nothing ends the loop, which would otherwise never finish.
    if (!WriteFile(stream, data, piece, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

}  // namespace kl
