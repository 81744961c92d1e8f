#include <windows.h>

#include "reserved_memory.h"

namespace kl::test {

// Address space only: no page is committed, so nothing counts against the commit limit, and
// nothing may read it.
ReservedMemory::ReservedMemory(std::size_t size) : size_(size) {
  memory_ = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

ReservedMemory::~ReservedMemory() {
  if (memory_ != nullptr) VirtualFree(memory_, 0, MEM_RELEASE);
}

}  // namespace kl::test
