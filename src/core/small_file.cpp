/*
 * Reads a whole file into a string under a byte bound and sorts each refusal into a SmallFileFault
 * kind with a short text. The size is checked twice: once from the file system before the file is
 * opened, and again on what was actually read, because the file may change in between.
 */
#include "core/small_file.h"

#include <fstream>
#include <system_error>

namespace kl {
namespace {

Result<std::string, SmallFileFailure> fault(SmallFileFault kind, std::string text) {
  return SmallFileFailure{std::move(text), kind};
}

}  // namespace

Result<std::string, SmallFileFailure> read_small_file(const std::filesystem::path& file,
                                                      std::uintmax_t limit) {
  std::error_code error;
  // Follows a symbolic link: what counts is what would be read.
  const auto status = std::filesystem::status(file, error);
  // This is tested before the error code, so a missing file is reported as missing whatever the
  // code holds.
  if (status.type() == std::filesystem::file_type::not_found)
    return fault(SmallFileFault::missing, "it does not exist");
  if (error)
    return fault(SmallFileFault::unreadable, "it cannot be examined (" + error.message() + ")");
  if (status.type() != std::filesystem::file_type::regular)
    return fault(SmallFileFault::not_regular, "it is not a regular file");
  const std::string too_large = "it is larger than " + std::to_string(limit) + " bytes";
  const auto size = std::filesystem::file_size(file, error);
  if (error)
    return fault(SmallFileFault::unreadable, "it cannot be examined (" + error.message() + ")");
  if (size > limit) return fault(SmallFileFault::too_large, too_large);
  std::ifstream in(file, std::ios::binary);
  if (!in) return fault(SmallFileFault::unreadable, "it cannot be read");
  // Read no further than one byte past the bound, whatever the file has become meanwhile.
  std::string text(static_cast<std::size_t>(limit) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fault(SmallFileFault::unreadable, "it cannot be read");
  // gcount gives the bytes actually read. With a limit of 10 and a file that has grown to 15
  // bytes, 11 bytes are read, 11 > 10, and the read fails as too_large.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limit) return fault(SmallFileFault::too_large, too_large);
  return text;
}

}  // namespace kl
