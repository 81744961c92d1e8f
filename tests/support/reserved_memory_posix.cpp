/*
 * Reserves read-only anonymous address space with mmap and MAP_NORESERVE; a failed map leaves
 * data() null.
 */
#include <sys/mman.h>

#include "reserved_memory.h"

namespace kl::test {

ReservedMemory::ReservedMemory(std::size_t size) : size_(size) {
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  memory_ = memory == MAP_FAILED ? nullptr : memory;
}

ReservedMemory::~ReservedMemory() {
  if (memory_ != nullptr) munmap(memory_, size_);
}

}  // namespace kl::test
