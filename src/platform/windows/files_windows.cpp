// The file operations over Win32: CREATE_NEW creation, FlushFileBuffers, MoveFileExW without
// MOVEFILE_REPLACE_EXISTING.
#include <windows.h>

#include "core/path_text.h"
#include "core/random_name.h"
#include "platform/files.h"
#include "platform/windows/wide_text.h"

namespace kl::files {
namespace {

namespace fs = std::filesystem;
using windows::error_text;

// True only when the attributes can be read and carry the directory flag, so a missing or
// unreadable path answers false rather than failing.
bool is_folder(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Result<void> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a DWORD count, so the bytes go in pieces of at most 0x10000000: 600 MiB is
    // written as 256, 256 and 88 MiB, and a short write just loops on the rest.
    const DWORD piece = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr))
      return fail(windows::last_error_text());
    // A write that reports success but took no bytes would loop forever, so it counts as a write
    // fault.
    if (written == 0) return fail(error_text(ERROR_WRITE_FAULT));
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

Result<void> make_folders(const fs::path& folder) {
  if (is_folder(folder)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = make_folders(parent); !made) return made;
  }
  if (CreateDirectoryW(folder.c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  // Made meanwhile by someone else: fine. A file of that name stands in the way.
  if (code == ERROR_ALREADY_EXISTS) {
    if (is_folder(folder)) return {};
    return fail(error_text(ERROR_DIRECTORY));
  }
  return fail(error_text(code));
}

// Each level under `base` is created or accepted if it exists, then checked to be a real folder
// and not a link. `base` itself is not checked. ".." and rooted parts are refused so the path
// cannot leave `base`.
Result<void> make_folders_no_follow(const fs::path& base, const fs::path& inside) {
  fs::path folder = base;
  for (const fs::path& part : inside) {
    if (part.empty() || part == L".") continue;
    if (part == L".." || part.has_root_path()) return fail(error_text(ERROR_INVALID_NAME));
    folder /= part;
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return fail(error_text(code));
    }
    // The check follows the create so an existing entry is judged too, not only a new one.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(windows::last_error_text());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return fail(path_text(folder) + " is a link, which is not followed");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(error_text(ERROR_DIRECTORY));
  }
  return {};
}

Result<void> make_private_folder(const fs::path& folder) {
  // Under the user's profile, whose access list already keeps other users out.
  return make_folders(folder);
}

// Lists every entry but "." and ".."; a folder that cannot be searched fails instead of answering
// an empty list.
Result<std::vector<std::string>> list_names(const fs::path& folder) {
  WIN32_FIND_DATAW entry{};
  const fs::path pattern = folder / L"*";
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return fail(windows::last_error_text());
  std::vector<std::string> names;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    // A name with an unpaired surrogate has no UTF-8 form: it is left where it is.
    if (auto text = windows::narrow_strict(name)) names.push_back(std::move(*text));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

// A folder that still holds entries or is already gone is no failure: the call only tidies up.
Result<void> remove_folder_if_empty(const fs::path& folder) {
  if (RemoveDirectoryW(folder.c_str())) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_DIR_NOT_EMPTY || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return {};
  return fail(error_text(code));
}

Result<Moved> move_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses a taken name in the same step; with
  // MOVEFILE_WRITE_THROUGH the move is on the disk when the call returns.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return Moved::moved;
  const DWORD code = GetLastError();
  // A taken name is an answer, not a failure, so the caller can try another name.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Moved::name_taken;
  return fail(error_text(code));
}

namespace {

// Every folder from `base` down to `base / inside` is a real folder, not a link or a junction.
Result<fs::path> folder_no_follow(const fs::path& base, const fs::path& inside) {
  fs::path folder = base;
  for (const fs::path& part : inside) {
    folder /= part;
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(windows::last_error_text());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(error_text(ERROR_CANT_ACCESS_FILE));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(error_text(ERROR_DIRECTORY));
  }
  return folder;
}

// Invalid attributes also answer false, so a missing file never counts as plain.
bool is_plain_file(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // namespace

// Only plain files are listed: folders and links inside are left out, as are names with no UTF-8
// form.
Result<std::vector<std::string>> list_files_no_follow(const fs::path& base,
                                                      const fs::path& inside) {
  const auto folder = folder_no_follow(base, inside);
  if (!folder) return folder.failure();
  WIN32_FIND_DATAW entry{};
  const fs::path pattern = *folder / L"*";
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return fail(windows::last_error_text());
  std::vector<std::string> names;
  do {
    if (!is_plain_file(entry.dwFileAttributes)) continue;
    if (auto text = windows::narrow_strict(entry.cFileName)) names.push_back(std::move(*text));
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

Result<Moved> move_file_no_follow(const fs::path& base, const fs::path& inside,
                                  const std::string& name, const fs::path& to) {
  // The name must be one entry of the checked folder: a separator, a colon (drive or stream
  // syntax), "." or ".." would reach outside it.
  if (name.empty() || name.find_first_of("/\\:") != std::string::npos || name == "." ||
      name == "..")
    return fail(error_text(ERROR_INVALID_NAME));
  const auto folder = folder_no_follow(base, inside);
  if (!folder) return folder.failure();
  const fs::path from = *folder / windows::widen(name);
  // The source must be a plain file. The destination is left to move_no_replace, which refuses a
  // taken name.
  if (!is_plain_file(GetFileAttributesW(from.c_str()))) return fail("not a regular file");
  return move_no_replace(from, to);
}

Result<fs::path> write_hidden(const fs::path& folder, std::string_view name_hint,
                              const std::vector<std::string_view>& pieces) {
  fs::path temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A handful of tries: a clash of random names is all but impossible; anything else fails at
  // once.
  for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
    // The hidden name is "." + hint + "." + random suffix + ".part", in `folder` itself.
    // CREATE_NEW fails rather than open an existing file, and share mode 0 keeps others out while
    // it is written.
    temporary = folder / (L"." + windows::widen(name_hint) + L"." +
                          windows::widen(random_name_suffix(10)) + L".part");
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    // Only a name clash earns another try; any other error fails at once.
    if (file == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS)
      return fail(windows::error_text(error));
  }
  if (file == INVALID_HANDLE_VALUE) return fail(error_text(ERROR_FILE_EXISTS));

  // Starts as success, so an empty `pieces` leaves an empty, flushed file.
  Result<void> written;
  for (const std::string_view piece : pieces) {
    written = write_all(file, piece);
    if (!written) break;
  }
  if (written && !FlushFileBuffers(file)) written = fail(windows::last_error_text());
  // The handle is always closed, but its failure is reported only when nothing failed before, so
  // the first failure is kept.
  if (!CloseHandle(file) && written) written = fail(windows::last_error_text());
  if (!written) {
    // Any failure removes the partial file, so no half-written temporary stays behind.
    DeleteFileW(temporary.c_str());
    return written.failure();
  }
  return temporary;
}

Result<void> remove_file(const fs::path& file) {
  if (!DeleteFileW(file.c_str())) return fail(windows::last_error_text());
  return {};
}

Result<void> flush_folder(const fs::path& folder) {
  // Windows keeps no separate record of a folder to flush: the rename was written through by
  // move_no_replace. The folder must still be there for the rename to count.
  if (!is_folder(folder)) return fail(error_text(ERROR_PATH_NOT_FOUND));
  return {};
}

Result<void> replace_whole(const fs::path& file, std::string_view bytes) {
  // The temporary sits beside `file`, on the same volume, so the rename below needs no copy.
  // MOVEFILE_REPLACE_EXISTING puts the whole new content in place of the old in one step, written
  // through.
  auto temporary =
      write_hidden(file.parent_path(), windows::narrow(file.filename().wstring()), {bytes});
  if (!temporary) return temporary.failure();
  if (MoveFileExW(temporary->c_str(), file.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return {};
  const DWORD code = GetLastError();
  // When the rename fails, the temporary is removed and `file` keeps its old content.
  DeleteFileW(temporary->c_str());
  return fail(error_text(code));
}

}  // namespace kl::files
