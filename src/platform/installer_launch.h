#pragma once
// What installing an update asks of the operating system: a folder of its own under the user's
// temporary folder, the installer written there, the running program's own path and arguments,
// and the installer started detached from the shell. One backend per system, chosen in the build
// (linux/installer_launch_posix.cpp, windows/installer_launch_windows.cpp); what a system does
// not install this way fails there with a sentence saying so.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kl::installer {

// A new folder under the user's temporary folder, named `prefix` followed by 6 random
// characters, readable only by the user. Fails with the system's words.
[[nodiscard]] Result<std::filesystem::path> make_temporary_folder(std::string_view prefix);

// Writes a new file (it must not exist) and flushes it. Fails with the system's words.
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& file,
                                          std::string_view bytes);

// Removes a folder and what it holds; a folder already gone is not a failure.
[[nodiscard]] Result<void> remove_folder(const std::filesystem::path& folder);

// The folders directly under the user's temporary folder whose names begin with `prefix`, that
// are this user's own and not links: what earlier attempts may have left.
[[nodiscard]] std::vector<std::filesystem::path> temporary_folders_named(std::string_view prefix);

// Removes an earlier attempt's folder, unless an installer still works from it: on Linux the
// package installer's script holds a lock on its folder until it is done with the package
// (start_package_install); on Windows a program that runs cannot be removed (that fails).
enum class Removal { removed, in_use };
[[nodiscard]] Result<Removal> remove_earlier_folder(const std::filesystem::path& folder);

// Which system the running copy is built for, and which installer put it there: each installer
// of the application's own marks the copies it installs with a file, and only it does (the Debian
// package beside the program's data, the setup program beside the program as "installed-by-setup").
enum class TargetSystem { windows_x86_64, linux_x86_64 };
enum class InstallKind {
  unmarked,        // no installer marked this copy
  setup_program,   // installed by the application's own setup program (Windows)
  debian_package,  // installed from the application's Debian package (Linux)
};
[[nodiscard]] TargetSystem running_system();
[[nodiscard]] InstallKind install_kind();

// The running program's own path, and its arguments after the program path.
[[nodiscard]] Result<std::filesystem::path> own_program();
[[nodiscard]] Result<std::vector<std::string>> own_arguments();

// The installer files whose own version is read before one is started.
enum class InstallerFile { setup_program, installer_package, debian_package };

// The version an installer file itself carries, as the file writes it: a Debian package's control
// field Version; a setup program's version resource (its ProductVersion text, else its fixed
// product version as four numbers "a.b.c.d"); a Windows Installer package's property
// ProductVersion. Fails with the system's words, or saying that the file carries none; a form
// this system does not install fails saying so.
[[nodiscard]] Result<std::string> carried_version(const std::filesystem::path& file,
                                                  InstallerFile kind);

// Starts, detached from the shell, the system's package installer through its authorisation
// agent on `package`; once the installer has ended, the package and its folder are removed
// (installed or not, it is not needed again), and once the shell has exited, `program` is
// started again with `arguments`. Returns as soon as that has started; what the installer does
// later is no longer the shell's.
[[nodiscard]] Result<void> start_package_install(const std::filesystem::path& package,
                                                 const std::filesystem::path& program,
                                                 const std::vector<std::string>& arguments);

// Starts `program` the way the system's shell "opens" a program: with one command-line text
// (built by src/update/install.h), no working folder, the window shown normally. The process
// that asked does not wait for it. Fails with the system's words when it could not be started.
[[nodiscard]] Result<void> open_program(const std::string& program, const std::string& arguments);

// The folder the SYSTEMROOT environment variable names; none when it is unset or empty, and on
// a system that has no such folder.
[[nodiscard]] std::optional<std::string> system_root_folder();

}  // namespace kl::installer
