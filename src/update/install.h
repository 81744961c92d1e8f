#pragma once
// The installation's decisions, free of any network or process code: the announced size, how
// often progress is reported, what the page is told, which form a download has, and the command
// lines that start an installer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/zip_reader.h"
#include "update/check.h"
#include "update/failure.h"
#include "update/version.h"

namespace kl::update {

// The largest package the updater accepts: a download that announces more, or whose body runs
// past it, fails (kind http_client) and nothing of it is kept.
inline constexpr std::uint64_t kLargestPackage = std::uint64_t{512} << 20;  // 512 MiB

// A download's announced size: Content-Length read strictly, by the HTTP client's own rule.
using ::kl::parse_content_length;

// Decides when a download progress call is due: for the first piece, for the piece that reaches
// the announced size, and otherwise at most once per 100 milliseconds of the injected monotonic
// clock.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ProgressThrottle(std::optional<std::uint64_t> total,
                            Clock clock = &std::chrono::steady_clock::now);

  // Counts a piece of the body (the count saturates at the largest 64-bit value); true when a
  // progress call is to be sent now.
  [[nodiscard]] bool add(std::uint64_t length);

  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] std::optional<std::uint64_t> total() const { return total_; }

 private:
  std::optional<std::uint64_t> total_;
  Clock clock_;
  std::uint64_t received_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

// The progress objects, without white space: {"stage":"download","received":R,"total":T|null},
// {"stage":"verify"}, {"stage":"install"}.
[[nodiscard]] std::string download_progress_json(std::uint64_t received,
                                                 std::optional<std::uint64_t> total);
[[nodiscard]] std::string verify_progress_json();
[[nodiscard]] std::string install_progress_json();
// The script run in the update page: "window.updateProgress && window.updateProgress({json})",
// the JSON made script-safe.
[[nodiscard]] std::string progress_script(std::string_view progress_json);

// The forms a download can have, told by its first bytes.
enum class PackageForm {
  setup_program,      // "MZ": a Windows executable
  installer_package,  // D0 CF 11 E0 A1 B1 1A E1: a Windows Installer package
  zip_archive,        // "PK" 03 04, 05 06, 07 08, or "PK00PK" 03 04
  debian_package,     // an ar archive ("!<arch>\n") whose first member is debian-binary
};

[[nodiscard]] std::optional<PackageForm> recognise_form(std::string_view bytes);

// The form of a download this system installs: on Windows a setup program, an installer package
// or a zip archive; on Linux a Debian package. Anything else fails with kind installer_format,
// "invalid updater binary format".
[[nodiscard]] UpdateResult<PackageForm> installable_form(std::string_view bytes,
                                                         TargetSystem system);

// The installer inside a zip archive: the first entry in central-directory order whose file name
// ends in ".exe" or ".msi" (in any case), folders skipped.
struct ArchiveInstaller {
  std::size_t index = 0;
  std::string name;
  PackageForm form = PackageForm::setup_program;
};

// Chooses among the entry names; none fails with kind no_installer_in_archive, "binary for the
// current target not found in the archive".
[[nodiscard]] UpdateResult<ArchiveInstaller> choose_installer(
    const std::vector<std::string>& entry_names);

// Lists the archive, chooses its installer and reads it out. A damaged archive fails with kind
// archive and the reader's description.
struct ExtractedInstaller {
  ArchiveInstaller entry;
  std::string bytes;
};
[[nodiscard]] UpdateResult<ExtractedInstaller> extract_installer(const ZipReader& reader,
                                                                 std::string_view archive);

// Whether the version an installer carries (installer::carried_version) is the version offered:
// the carried text read as a semantic version is the offered one; or it is four numbers
// "a.b.c.0", as a Windows version resource or installer package writes a.b.c, and the offered
// version is a.b.c with neither pre-release nor build metadata. Otherwise it fails with kind
// package_version: "the package carries version {carried}, not version {offered} as offered".
[[nodiscard]] UpdateResult<void> judge_carried_version(std::string_view carried,
                                                       const Version& offered);

// The temporary folder's name before its 6 random characters, "{name}-{version}-updater-", and
// the installer's file name in it, "{name}-{version}-installer" with ".exe", ".msi" or ".deb".
[[nodiscard]] std::string updater_folder_prefix(std::string_view name, std::string_view version);
// Whether a folder's name is one an installation of the product `name` makes: the prefix above
// for a version that reads as a semantic version, then 6 letters or digits.
[[nodiscard]] bool is_updater_folder_name(std::string_view folder_name, std::string_view name);
[[nodiscard]] std::string installer_file_name(std::string_view name, std::string_view version,
                                              PackageForm form);

// One argument as the Windows command-line reader takes it back: in double quotes when it is
// empty or holds a space, a tab or "/"; a double quote escaped with a backslash, and the
// backslashes right before a double quote or before the closing quote doubled.
[[nodiscard]] std::string quote_argument(std::string_view argument);

struct InstallerCommand {
  std::string program;
  std::string arguments;  // one command-line text
};

// The setup program: "/P /UPDATE /R /ARGS" followed by the shell's own arguments (after its
// program path), each quoted, joined by single spaces.
[[nodiscard]] InstallerCommand setup_program_command(std::string program,
                                                     const std::vector<std::string>& shell_args);

// The Windows Installer: "{SYSTEMROOT}\System32\msiexec.exe" (or "msiexec.exe" when SYSTEMROOT is
// unset or empty) with "/i", the package path (quoted as above), "/passive", "/promptrestart",
// "AUTOLAUNCHAPP=True" and LAUNCHAPPARGS="…": the shell's arguments quoted as above, joined by
// spaces, every double quote then doubled for the installer's property syntax.
[[nodiscard]] InstallerCommand installer_package_command(
    std::optional<std::string_view> system_root, std::string_view package_path,
    const std::vector<std::string>& shell_args);

}  // namespace kl::update
