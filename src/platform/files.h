#pragma once
// The file operations that keep a user's files whole: write under a hidden name, flush, and give
// the file its name only when that name is free. Each answers the system's own words on
// failure. One backend per system, chosen in CMake (linux/files_posix.cpp on Linux).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl::files {

// Creates the folder and every missing parent.
[[nodiscard]] Result<void> make_folders(const std::filesystem::path& folder);

// Makes the folder `base / inside` and every missing folder on the way below `base`, none of them
// followed when it is a link: a name on the way that is a symbolic link (or, on Windows, any
// reparse point) fails with "{path} is a link, which is not followed", so nothing lands outside
// `base` through it. `base` itself is taken as it is (a user's Documents may be a link).
[[nodiscard]] Result<void> make_folders_no_follow(const std::filesystem::path& base,
                                                  const std::filesystem::path& inside);

// The names in a folder, in listing order; fails when the folder cannot be listed. Names that
// are not valid UTF-8, and entries that vanish or cannot be examined, are left out.
[[nodiscard]] Result<std::vector<std::string>> list_names(const std::filesystem::path& folder);

// Removes a folder when it is empty. A folder that still holds something, or is gone already,
// is not a failure.
[[nodiscard]] Result<void> remove_folder_if_empty(const std::filesystem::path& folder);

enum class Moved { moved, name_taken };

// Renames `from` to `to` (a file or a folder) only if nothing exists at `to`, atomically where
// the file system allows it; a name already taken answers `name_taken` and changes nothing.
[[nodiscard]] Result<Moved> move_no_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

// The names of the regular files in the folder `base / inside`, in listing order. No symbolic
// link is followed below `base`: when `inside` passes through one, or names one, the folder
// cannot be listed and this fails. Links, folders and other entries in it are left out, as are
// names that are not valid UTF-8.
[[nodiscard]] Result<std::vector<std::string>> list_files_no_follow(
    const std::filesystem::path& base, const std::filesystem::path& inside);

// Moves the regular file `name` of the folder `base / inside`, reached as `list_files_no_follow`
// reaches it, to `to` as `move_no_replace` does. An entry that is not a regular file (a link, a
// folder) is not moved: that fails.
[[nodiscard]] Result<Moved> move_file_no_follow(const std::filesystem::path& base,
                                                const std::filesystem::path& inside,
                                                const std::string& name,
                                                const std::filesystem::path& to);

// A new file, created exclusively under a hidden random name in `folder` (".{name_hint}.{random}
// .part"), holding `pieces` one after another and flushed to the disk. Nothing is left behind
// when it fails.
[[nodiscard]] Result<std::filesystem::path> write_hidden(
    const std::filesystem::path& folder, std::string_view name_hint,
    const std::vector<std::string_view>& pieces);

// Replaces the file `file` with `bytes`, whole or not at all: the bytes go to a hidden temporary
// file in the same folder (see write_hidden; on POSIX readable and writable by the user alone,
// 0600), which is then renamed over `file`. A crash at any
// moment leaves either the old file or the new one, never a part of either. The folder must
// exist. Fails with the system's own words, leaving the old file as it was.
[[nodiscard]] Result<void> replace_whole(const std::filesystem::path& file, std::string_view bytes);

// Makes the folder (its missing parents as usual) and keeps it to the user alone: on POSIX its
// permissions become 0700, also when it exists already with others'. Fails with the system's
// words, "it is not a folder" (a file or a symbolic link at its place) or "it belongs to another
// user". On Windows the user's own profile folders keep others out already: the folder is made
// and left as it is.
[[nodiscard]] Result<void> make_private_folder(const std::filesystem::path& folder);

// Removes a file (used to take back a temporary file).
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& file);

// Makes a rename inside `folder` durable.
[[nodiscard]] Result<void> flush_folder(const std::filesystem::path& folder);

}  // namespace kl::files
