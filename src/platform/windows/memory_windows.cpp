// Windows grants large pages only to memory allocated as such, by a process holding the "Lock
// pages in memory" right; memory already allocated cannot be asked for them.
#include "platform/memory.h"

namespace kl::memory {

LargePages ask_large_pages(const void*, std::size_t) {
  return LargePages::not_offered;
}

}  // namespace kl::memory
