#pragma once
// Address space reserved and never touched, for tests that hand a parser an input longer than
// any real one: only its length is read. One implementation per system, chosen by the build.
#include <cstddef>

namespace kl::test {

class ReservedMemory {
 public:
  explicit ReservedMemory(std::size_t size);
  ~ReservedMemory();
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;

  // Null when the reservation failed.
  [[nodiscard]] const char* data() const { return static_cast<const char*>(memory_); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kl::test
