#pragma once
// Small files read whole and bounded: the state files the shell keeps in its data folder, and the
// address a trader may put there. Nothing beyond the bound is ever read, whatever the file has
// become meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace kl {

enum class SmallFileFault { missing, not_regular, too_large, unreadable };

struct SmallFileFailure {
  std::string text;  // "it does not exist", "it is not a regular file", ...
  SmallFileFault kind = SmallFileFault::unreadable;
};

// The whole file, read only when it is a regular file (a symbolic link counts as what it names)
// of at most `limit` bytes. Fails, by kind, with "it does not exist", "it is not a regular file",
// "it is larger than {limit} bytes", "it cannot be examined ({reason})" or "it cannot be read".
[[nodiscard]] Result<std::string, SmallFileFailure> read_small_file(
    const std::filesystem::path& file, std::uintmax_t limit);

}  // namespace kl
