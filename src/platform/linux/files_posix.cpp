// The file operations over POSIX: O_EXCL creation, fsync, renameat2 without replacing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/path_text.h"
#include "core/random_name.h"
#include "core/text.h"
#include "platform/files.h"

namespace kl::files {
namespace {

std::string system_error(int code) {
  return std::strerror(code);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (written == 0) return fail(system_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Renames the entry `name` of the folder `dir` (or a path, with AT_FDCWD) to `to`, never over
// an existing name.
Result<Moved> move_at(int dir, const char* name, const std::filesystem::path& to) {
  if (::renameat2(dir, name, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Moved::moved;
  if (errno == EEXIST) return Moved::name_taken;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(system_error(errno));
  // A file system without no-replace renames: a hard link refuses a taken name as well.
  if (::linkat(dir, name, AT_FDCWD, to.c_str(), 0) == 0) {
    ::unlinkat(dir, name, 0);
    return Moved::moved;
  }
  if (errno == EEXIST) return Moved::name_taken;
  // No hard links either (or a folder): test, then rename. The gap between the two is the best
  // such a file system offers.
  if (exists_no_follow(to)) return Moved::name_taken;
  if (::renameat(dir, name, AT_FDCWD, to.c_str()) == 0) return Moved::moved;
  return fail(system_error(errno));
}

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder `base / inside`, opened one name at a time below `base`, none of them followed when
// it is a symbolic link. `base` itself is taken as it is (a user's Documents may be a link).
Result<Descriptor> open_no_follow(const std::filesystem::path& base,
                                  const std::filesystem::path& inside) {
  Descriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return fail(system_error(errno));
  for (const auto& part : inside) {
    const std::string name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") return fail(system_error(EINVAL));
    Descriptor next(
        ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return fail(system_error(errno));
    std::swap(folder.fd, next.fd);
  }
  return folder;
}

bool is_regular_file_at(int dir, const char* name) {
  struct stat info;
  return ::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<void> make_folders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(error.message());
  // create_directories accepts an existing folder but also says nothing when the last name is a
  // link to something that is not a folder.
  if (!std::filesystem::is_directory(folder, error)) return fail(system_error(ENOTDIR));
  return {};
}

Result<void> make_folders_no_follow(const std::filesystem::path& base,
                                    const std::filesystem::path& inside) {
  Descriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return fail(system_error(errno));
  std::filesystem::path reached = base;
  for (const auto& part : inside) {
    const std::string name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name == "/") return fail(system_error(EINVAL));
    reached /= part;
    if (::mkdirat(folder.fd, name.c_str(), 0777) != 0 && errno != EEXIST)
      return fail(system_error(errno));
    Descriptor next(
        ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      const int error = errno;
      struct stat info {};
      if (::fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode))
        return fail(path_text(reached) + " is a link, which is not followed");
      return fail(system_error(error));
    }
    std::swap(folder.fd, next.fd);
  }
  return {};
}

Result<std::vector<std::string>> list_names(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(system_error(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or an entry that cannot be read: what follows stays put
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<void> remove_folder_if_empty(const std::filesystem::path& folder) {
  if (::rmdir(folder.c_str()) == 0) return {};
  if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return {};
  return fail(system_error(errno));
}

Result<Moved> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return move_at(AT_FDCWD, from.c_str(), to);
}

Result<std::vector<std::string>> list_files_no_follow(const std::filesystem::path& base,
                                                      const std::filesystem::path& inside) {
  const auto folder = open_no_follow(base, inside);
  if (!folder) return folder.failure();
  // The listing has a descriptor of its own; the folder's stays for the examination.
  const int listed = ::dup(folder->fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!dir) {
    const int error = errno;
    if (listed >= 0) ::close(listed);
    return fail(system_error(error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    if (!is_regular_file_at(folder->fd, entry->d_name)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<Moved> move_file_no_follow(const std::filesystem::path& base,
                                  const std::filesystem::path& inside, const std::string& name,
                                  const std::filesystem::path& to) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail(system_error(EINVAL));
  const auto folder = open_no_follow(base, inside);
  if (!folder) return folder.failure();
  if (!is_regular_file_at(folder->fd, name.c_str())) return fail("not a regular file");
  return move_at(folder->fd, name.c_str(), to);
}

namespace {

// write_hidden with the new file's permissions (before the umask).
Result<std::filesystem::path> write_hidden_with_mode(const std::filesystem::path& folder,
                                                     std::string_view name_hint,
                                                     const std::vector<std::string_view>& pieces,
                                                     mode_t mode) {
  std::filesystem::path temporary;
  int fd = -1;
  // A handful of tries: a clash of random names is all but impossible; anything else fails
  // at once.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temporary = folder / ("." + std::string(name_hint) + "." + random_name_suffix(10) + ".part");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return fail(system_error(errno));
  }
  if (fd < 0) return fail(system_error(EEXIST));

  Result<void> written;
  for (const std::string_view piece : pieces) {
    written = write_all(fd, piece);
    if (!written) break;
  }
  if (written && ::fsync(fd) != 0) written = fail(system_error(errno));
  if (::close(fd) != 0 && written) written = fail(system_error(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written.failure();
  }
  return temporary;
}

}  // namespace

Result<std::filesystem::path> write_hidden(const std::filesystem::path& folder,
                                           std::string_view name_hint,
                                           const std::vector<std::string_view>& pieces) {
  return write_hidden_with_mode(folder, name_hint, pieces, 0666);
}

Result<void> replace_whole(const std::filesystem::path& file, std::string_view bytes) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  // The shell's own state: for the user alone, whatever the umask.
  auto temporary = write_hidden_with_mode(folder, file.filename().string(), {bytes}, 0600);
  if (!temporary) return temporary.failure();
  if (::rename(temporary.value().c_str(), file.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.value().c_str());
    return fail(system_error(code));
  }
  // The file is whole under its name from here on; syncing the folder only makes the rename
  // itself survive a power cut, so its failure does not undo the write.
  log_if_failed(flush_folder(folder), "the folder of " + path_text(file) + " could not be synced");
  return {};
}

Result<void> make_private_folder(const std::filesystem::path& folder) {
  if (folder.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return fail(error.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(system_error(errno));
  // Opened without following a link: what is tightened is the folder at that name itself.
  const Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.fd < 0)
    return fail(errno == ENOTDIR || errno == ELOOP ? "it is not a folder" : system_error(errno));
  struct stat info {};
  if (::fstat(opened.fd, &info) != 0) return fail(system_error(errno));
  if (info.st_uid != ::geteuid()) return fail("it belongs to another user");
  if ((info.st_mode & 07777) != 0700 && ::fchmod(opened.fd, 0700) != 0)
    return fail(system_error(errno));
  return {};
}

Result<void> remove_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0) return fail(system_error(errno));
  return {};
}

Result<void> flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(system_error(errno));
  Result<void> flushed;
  if (::fsync(fd) != 0) flushed = fail(system_error(errno));
  ::close(fd);
  return flushed;
}

}  // namespace kl::files
