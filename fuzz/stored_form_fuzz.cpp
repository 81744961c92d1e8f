// Any secret found in the credential store: reading it never crashes, and a record read from it
// survives being written in the stored form and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto saved = kl::read_stored_form(input);
  if (saved && kl::read_stored_form(kl::stored_form(*saved)) != saved) std::abort();
  return 0;
}
