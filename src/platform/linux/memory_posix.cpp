// Large pages on Linux: transparent huge pages, asked for a range with madvise. Whether the
// kernel grants them (its setting, free memory, the range's alignment) is the kernel's.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/memory.h"

namespace kl::memory {

LargePages ask_large_pages(const void* data, std::size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || data == nullptr) return LargePages::not_offered;
  const auto small = static_cast<std::uintptr_t>(page);
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + small - 1) / small * small;
  const std::uintptr_t end = (start + size) / small * small;
  if (end <= first) return LargePages::not_offered;
  // The range is anonymous memory of the caller's; the advice only changes how it is backed.
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) != 0)
    return LargePages::not_offered;
  return LargePages::asked;
}

}  // namespace kl::memory
