#pragma once
// The few file operations statement exports need, each answering the system's own words on
// failure. One backend per system, chosen in CMake (export_files_posix.cpp on Linux).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl::export_files {

// Creates the folder and every missing parent.
[[nodiscard]] Result<void> make_folders(const std::filesystem::path& folder);

// The names in a folder, in listing order; fails when the folder cannot be listed. Names that
// are not valid UTF-8, and entries that vanish or cannot be examined, are left out.
[[nodiscard]] Result<std::vector<std::string>> list_names(const std::filesystem::path& folder);

// Removes a folder only when it is empty; failures are of no interest to the caller.
void remove_empty_folder(const std::filesystem::path& folder);

enum class MoveOutcome { moved, taken, failed };
struct Move {
  MoveOutcome outcome;
  std::string error;  // the system's words when failed
};

// Renames `from` to `to` (a file or a folder) only if nothing exists at `to`, atomically where
// the file system allows it; a name already taken answers `taken` and changes nothing.
[[nodiscard]] Move move_no_replace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// A new file under a hidden temporary name in `folder`, holding `pieces` one after another and
// flushed to the disk. Nothing is left behind when it fails.
[[nodiscard]] Result<std::filesystem::path> write_hidden(
    const std::filesystem::path& folder, std::string_view name_hint,
    const std::vector<std::string_view>& pieces);

// Removes a file; failures are ignored (used to take back a temporary file).
void remove_file(const std::filesystem::path& file);

// Makes a rename inside `folder` durable; failures are ignored (the file is in place already).
void flush_folder(const std::filesystem::path& folder);

}  // namespace kl::export_files
