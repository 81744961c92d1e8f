// Any input: decoding never crashes; whatever decodes encodes back to the very same text (the
// decoder accepts one text per byte string); and every byte string survives encode then decode.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto decoded = kl::base64_decode(input);
  if (decoded && kl::base64_encode(*decoded) != input) std::abort();

  const auto round = kl::base64_decode(kl::base64_encode(input));
  if (!round || *round != input) std::abort();
  return 0;
}
