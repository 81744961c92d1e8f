#pragma once
// Hints about memory to the operating system. A hint changes how fast memory is first filled,
// never what it holds. One backend per system, chosen in CMake (linux/memory_posix.cpp on Linux).
#include <cstddef>

namespace kl::memory {

enum class LargePages {
  asked,        // the system was asked to back the range with large pages where it can
  not_offered,  // this system takes no such request for memory already allocated
};

// For a large buffer allocated and about to be filled from start to end (a download held whole):
// asks the system to back [data, data + size) with large pages, which spares one first-touch
// fault for every small page of it. The part of the range outside whole small pages is left as
// it is. Either answer leaves the memory as usable as before, so a caller may pass it over.
LargePages ask_large_pages(const void* data, std::size_t size);

}  // namespace kl::memory
