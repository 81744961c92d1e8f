#pragma once
// Reads a zip archive held in memory. One backend per platform, chosen in the build.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl {

class ZipReader {
 public:
  virtual ~ZipReader() = default;
  // The names of the archive's entries in central-directory order (folders end in "/").
  // Fails with the archive reader's description when the archive cannot be read.
  [[nodiscard]] virtual Result<std::vector<std::string>> entry_names(
      std::string_view archive) const = 0;
  // The uncompressed bytes of the entry at that position of the central directory.
  [[nodiscard]] virtual Result<std::string> read_entry(std::string_view archive,
                                                       std::size_t index) const = 0;
};

// The platform's reader.
[[nodiscard]] std::unique_ptr<ZipReader> make_zip_reader();

}  // namespace kl
