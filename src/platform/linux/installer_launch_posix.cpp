// Installing an update on Linux: the temporary folder with mkdtemp, the package's own version read
// by `dpkg-deb`, the package handed to `pkexec apt-get install`, and the program started again once
// the shell has gone. Setup programs and Windows Installer packages are Windows forms: reading or
// starting one here fails.
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/installer_launch.h"

extern char** environ;

namespace kl::installer {
namespace {

// Installed by the Debian package alone (never by `cmake --install`).
constexpr const char* kPackageMark = "/usr/lib/kestia-lumetra/installed-from-deb";

std::string system_error(int code) {
  return std::strerror(code);
}

// Run by /bin/sh, detached from the shell. $1 the package, $2 the program, then the program's
// arguments; descriptor 3 is a pipe whose other end only the shell holds, so reading it to its
// end waits until the shell has exited and the program can start as the one instance;
// descriptor 4 is the package's folder, locked, so that no start meanwhile removes it
// (remove_earlier_folder). Installed or not, the package is removed once the installer has ended.
// A package installer that fails or is refused leaves the installed copy as it was: it starts
// again all the same, so the user is not left without the terminal.
constexpr const char* kInstallScript = R"(package=$1
program=$2
shift 2
pkexec apt-get install "$package" </dev/null
status=$?
rm -f -- "$package"
rmdir -- "${package%/*}"
exec 4<&-
cat <&3 >/dev/null
exec 3<&-
if [ "$status" -ne 0 ]; then
  echo "update: the package installer ended with status $status; the installed copy starts again" >&2
fi
exec "$program" "$@"
)";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::filesystem::path> make_temporary_folder(std::string_view prefix) {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return fail(error.message());
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(system_error(errno));
  return std::filesystem::path(pattern);
}

Result<void> write_new_file(const std::filesystem::path& file, std::string_view bytes) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(system_error(errno));
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (written == 0) return fail(system_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd.get()) != 0) return fail(system_error(errno));
  if (::close(fd.release()) != 0) return fail(system_error(errno));
  return {};
}

Result<void> remove_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) return fail(error.message());
  return {};
}

std::vector<std::filesystem::path> temporary_folders_named(std::string_view prefix) {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return folders;
  for (std::filesystem::directory_iterator entry(base, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat info {};
    if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    folders.push_back(entry->path());
  }
  return folders;
}

Result<Removal> remove_earlier_folder(const std::filesystem::path& folder) {
  Fd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    if (errno == ENOENT) return Removal::removed;
    return fail(system_error(errno));
  }
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Removal::in_use;
    return fail(system_error(errno));
  }
  if (auto removed = remove_folder(folder); !removed) return removed.failure();
  return Removal::removed;
}

TargetSystem running_system() {
  return TargetSystem::linux_x86_64;
}

InstallKind install_kind() {
  std::error_code error;
  return std::filesystem::is_regular_file(kPackageMark, error) ? InstallKind::debian_package
                                                               : InstallKind::unmarked;
}

Result<std::filesystem::path> own_program() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return fail(error.message());
  // A program file replaced while it runs is shown with this mark; the path is what counts.
  constexpr std::string_view replaced = " (deleted)";
  if (path.size() > replaced.size() &&
      path.compare(path.size() - replaced.size(), replaced.size(), replaced) == 0)
    path.resize(path.size() - replaced.size());
  return std::filesystem::path(path);
}

Result<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return fail("the program's own arguments cannot be read");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    arguments.push_back(
        all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (arguments.empty()) return fail("the program's own arguments cannot be read");
  arguments.erase(arguments.begin());  // the program path
  return arguments;
}

Result<std::string> carried_version(const std::filesystem::path& file, InstallerFile kind) {
  if (kind != InstallerFile::debian_package)
    return fail("the version of a Windows installer is read on Windows only");
  // dpkg-deb reads the control member whatever its compression, as the package installer will.
  std::string path = file.string();
  char program[] = "dpkg-deb";
  char option[] = "--field";
  char field[] = "Version";
  char* argv[] = {program, option, path.data(), field, nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran =
      g_spawn_sync(nullptr, argv, nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
                   nullptr, nullptr, &out, &err, &status, &error);
  const std::string output = out ? out : "";
  const std::string complaint = err ? err : "";
  g_free(out);
  g_free(err);
  if (!ran) {
    const std::string text = error ? error->message : "dpkg-deb could not be run";
    g_clear_error(&error);
    return fail(text);
  }
  const auto trimmed = [](const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  if (!g_spawn_check_wait_status(status, nullptr)) {
    const std::string said = trimmed(complaint);
    return fail(said.empty() ? "dpkg-deb could not read the package" : said);
  }
  std::string version = trimmed(output);
  if (version.empty()) return fail("the package carries no version");
  return version;
}

Result<void> start_package_install(const std::filesystem::path& package,
                                   const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments) {
  // The package's folder, locked until the script has removed it; the lock is the script's once
  // it has the descriptor.
  Fd folder(::open(package.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(system_error(errno));
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return fail(system_error(errno));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_error(errno));
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  // dup2 onto itself would keep close-on-exec set, and one onto the other's number would close
  // it: both are kept clear of descriptors 3 and 4 first.
  for (Fd* fd : {&read_end, &folder}) {
    if (fd->get() > 4) continue;
    const int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 5);
    if (moved < 0) return fail(system_error(errno));
    fd->reset(moved);
  }

  std::vector<std::string> argv_text = {
      "/bin/sh", "-c", kInstallScript, "kestia-lumetra-update", package.string(), program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail(system_error(e));
  if (int e = posix_spawnattr_init(&attributes); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(system_error(e));
  }
  int e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, read_end.get(), 3);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, folder.get(), 4);
  // Its own session: the installer outlives the shell and is not stopped with its terminal.
  if (e == 0) e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  if (e == 0) e = ::posix_spawn(&child, "/bin/sh", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (e != 0) return fail(system_error(e));
  // The write end stays open, unused, until the shell exits: that is the child's signal.
  [[maybe_unused]] const int kept_open = write_end.release();
  return {};
}

Result<void> open_program(const std::string& program, const std::string&) {
  return fail("the installer " + program + " is a Windows program, started on Windows only");
}

std::optional<std::string> system_root_folder() {
  return std::nullopt;  // a Windows folder: Linux has none
}

}  // namespace kl::installer
