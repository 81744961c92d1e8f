/*
 * Turns the facts of an installation into decisions and texts, with no network or process code of
 * its own. A throttle counts body pieces and says when a progress call is due, and the progress
 * JSON is wrapped into a page script. Downloaded bytes are classified by their leading bytes, then
 * accepted or refused for the target system; for a zip archive, the names are listed, the first
 * .exe or .msi entry is chosen and read through the given ZipReader. The version an installer
 * carries is checked against the offered one, folder and installer names are built and recognised,
 * and Windows command lines are assembled with quote_argument as the one quoting rule.
 */
#include "update/install.h"

#include <limits>

#include "core/text.h"
#include "update/record.h"

namespace kl::update {

ProgressThrottle::ProgressThrottle(std::optional<std::uint64_t> total, Clock clock)
    : total_(total), clock_(std::move(clock)) {}

// Works out the new count first and then compares the count before and after against the total, so
// crossing the total is seen exactly once; the clock is read on every call, due or not.
bool ProgressThrottle::add(std::uint64_t length) {
  const std::uint64_t before = received_;
  // Saturating add: with received_ at the largest value minus 10 and a length of 20, the test 20 >
  // 10 holds and the count stays at the largest value instead of wrapping round to 9.
  received_ = length > std::numeric_limits<std::uint64_t>::max() - received_
                  ? std::numeric_limits<std::uint64_t>::max()
                  : received_ + length;
  const auto now = clock_();
  // Only the piece that crosses the announced size passes unthrottled: a server that sends more
  // than it announced gets no call per piece.
  const bool reaches_total = total_ && before < *total_ && received_ >= *total_;
  // The first call is always due because last_sent_ is still empty; the window is measured from
  // the last due call, not from the last piece.
  const bool due =
      !last_sent_ || reaches_total || now - *last_sent_ >= std::chrono::milliseconds(100);
  // Only a due call moves the mark, so a steady stream of small pieces still gets one call per 100
  // ms rather than none.
  if (due) last_sent_ = now;
  return due;
}

std::string download_progress_json(std::uint64_t received, std::optional<std::uint64_t> total) {
  // The numbers come from std::to_string, so nothing needs escaping; with 5 received and no total
  // the text is {"stage":"download","received":5,"total":null}.
  return "{\"stage\":\"download\",\"received\":" + std::to_string(received) +
         ",\"total\":" + (total ? std::to_string(*total) : std::string("null")) + "}";
}

std::string verify_progress_json() {
  return "{\"stage\":\"verify\"}";
}

std::string install_progress_json() {
  return "{\"stage\":\"install\"}";
}

std::string progress_script(std::string_view progress_json) {
  // The guard makes the script a no-op on a page without window.updateProgress; the JSON passes
  // through script_safe_json before it is embedded in the script.
  return "window.updateProgress && window.updateProgress(" + script_safe_json(progress_json) + ")";
}

namespace {

// substr from position 0 clamps to the text's length, so input shorter than the prefix compares
// unequal instead of throwing.
bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// An ar archive ("!<arch>\n") whose first member header names "debian-binary" (padded with
// spaces, GNU ar may end the name with "/") and closes with "`\n".
bool is_debian_package(std::string_view bytes) {
  constexpr std::string_view magic = "!<arch>\n";
  constexpr std::size_t header_size = 60;
  // Needs the magic plus one whole 60-byte member header; the header's last two bytes, at offsets
  // 58 and 59, must close it.
  if (!starts_with(bytes, magic) || bytes.size() < magic.size() + header_size) return false;
  const std::string_view header = bytes.substr(magic.size(), header_size);
  if (header.substr(58, 2) != "`\n") return false;
  // The first 16 header bytes hold the member name; trailing spaces go first, then one '/', so
  // "debian-binary   " and "debian-binary/  " both match.
  std::string_view name = header.substr(0, 16);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name == "debian-binary";
}

// Only the part after the last '/' counts, and it must be longer than the extension, so "dir/.exe"
// does not match while "a.EXE" does.
bool has_extension(std::string_view name, std::string_view extension) {
  const auto slash = name.find_last_of('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return file.size() > extension.size() && ends_with_ascii_ci(file, extension);
}

}  // namespace

std::optional<PackageForm> recognise_form(std::string_view bytes) {
  using namespace std::string_view_literals;
  // For the first three forms only the leading bytes are looked at; the Debian form also checks
  // its first member header.
  if (starts_with(bytes, "MZ"sv)) return PackageForm::setup_program;
  if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
    return PackageForm::installer_package;
  }
  if (starts_with(bytes, "PK\x03\x04"sv) || starts_with(bytes, "PK\x05\x06"sv) ||
      starts_with(bytes, "PK\x07\x08"sv) || starts_with(bytes, "PK00PK\x03\x04"sv)) {
    return PackageForm::zip_archive;
  }
  if (is_debian_package(bytes)) return PackageForm::debian_package;
  return std::nullopt;
}

UpdateResult<PackageForm> installable_form(std::string_view bytes, TargetSystem system) {
  const auto form = recognise_form(bytes);
  // On linux_x86_64 only a Debian package is accepted; for any other target, any recognised form
  // except a Debian package is accepted, so a zip archive passes here as itself.
  const bool accepted =
      form && (system == TargetSystem::linux_x86_64 ? *form == PackageForm::debian_package
                                                    : *form != PackageForm::debian_package);
  if (!accepted)
    return UpdateFailure{FailureKind::installer_format, "invalid updater binary format"};
  return *form;
}

UpdateResult<ArchiveInstaller> choose_installer(const std::vector<std::string>& entry_names) {
  // Central-directory order decides: for ["docs/", "readme.txt", "setup.msi", "tool.exe"] the
  // folder is skipped and setup.msi at index 2 wins although an .exe follows; the index is kept so
  // the entry can be read by position.
  for (std::size_t i = 0; i < entry_names.size(); ++i) {
    const std::string& name = entry_names[i];
    if (!name.empty() && name.back() == '/') continue;
    if (has_extension(name, ".exe")) return ArchiveInstaller{i, name, PackageForm::setup_program};
    if (has_extension(name, ".msi")) {
      return ArchiveInstaller{i, name, PackageForm::installer_package};
    }
  }
  return UpdateFailure{FailureKind::no_installer_in_archive,
                       "binary for the current target not found in the archive"};
}

UpdateResult<ExtractedInstaller> extract_installer(const ZipReader& reader,
                                                   std::string_view archive) {
  // Each step stops at its own failure: list the names, choose an entry, read that entry by index.
  // The reader's texts are kept under kind archive, and a failed choice keeps the kind
  // choose_installer gave it.
  auto names = reader.entry_names(archive);
  if (!names) return UpdateFailure{FailureKind::archive, names.error()};
  auto entry = choose_installer(*names);
  if (!entry) return entry.failure();
  auto bytes = reader.read_entry(archive, entry->index);
  if (!bytes) return UpdateFailure{FailureKind::archive, bytes.error()};
  return ExtractedInstaller{std::move(*entry), std::move(*bytes)};
}

namespace {

// A carried version as a line shows it: printable ASCII only, at most 64 characters.
std::string shown_version(std::string_view carried) {
  // Any byte outside printable ASCII, including each byte of a multi-byte UTF-8 character, becomes
  // '?'; text longer than 64 characters is cut and gets "...".
  constexpr std::size_t most = 64;
  std::string shown;
  for (const char c : carried.substr(0, most)) shown += c >= 0x20 && c < 0x7F ? c : '?';
  if (carried.size() > most) shown += "...";
  return shown;
}

// "a.b.c.0", each number a decimal of at most five digits: the Windows form of a.b.c.
std::optional<Version> windows_version(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 5) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    numbers.push_back(number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 4 || numbers[3] != 0) return std::nullopt;
  Version version;
  version.major = numbers[0];
  version.minor = numbers[1];
  version.patch = numbers[2];
  return version;
}

}  // namespace

UpdateResult<void> judge_carried_version(std::string_view carried, const Version& offered) {
  if (const auto version = parse_version(carried);
      version && compare_versions(*version, offered) == std::strong_ordering::equal)
    return {};
  if (const auto version = windows_version(carried);
      version && offered.pre_release.empty() && offered.build.empty() &&
      compare_versions(*version, offered) == std::strong_ordering::equal)
    return {};
  // The carried text comes from the package, so it is shown through shown_version, while the
  // offered version prints through its own text().
  return UpdateFailure{FailureKind::package_version, "the package carries version " +
                                                         shown_version(carried) + ", not version " +
                                                         offered.text() + " as offered"};
}

// The caller appends the random part; is_updater_folder_name expects exactly six letters or digits
// after this prefix.
std::string updater_folder_prefix(std::string_view name, std::string_view version) {
  return std::string(name) + "-" + std::string(version) + "-updater-";
}

// Works from both ends, since the version in the middle may itself hold '-': fixed start, six
// trailing alphanumerics, "-updater-" before them, and the rest goes to parse_version. For name
// "kl", "kl-1.2.0-rc-updater-a1B2c3" leaves the middle "1.2.0-rc".
bool is_updater_folder_name(std::string_view folder_name, std::string_view name) {
  constexpr std::string_view middle = "-updater-";
  constexpr std::size_t random_part = 6;
  const std::string start = std::string(name) + "-";
  // This length check keeps the subtractions below from going negative: the version part can be
  // empty but never shorter than that, and parse_version judges it.
  if (!folder_name.starts_with(start) ||
      folder_name.size() < start.size() + middle.size() + random_part)
    return false;
  const std::string_view end = folder_name.substr(folder_name.size() - random_part);
  for (const char c : end)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  const std::string_view before_end = folder_name.substr(0, folder_name.size() - random_part);
  if (!before_end.ends_with(middle)) return false;
  const std::string_view version =
      before_end.substr(start.size(), before_end.size() - start.size() - middle.size());
  return parse_version(version).ok();
}

std::string installer_file_name(std::string_view name, std::string_view version, PackageForm form) {
  std::string file = std::string(name) + "-" + std::string(version) + "-installer";
  // A zip_archive form gets ".exe" like a setup program, through the return after the switch.
  switch (form) {
    case PackageForm::installer_package:
      return file + ".msi";
    case PackageForm::debian_package:
      return file + ".deb";
    case PackageForm::setup_program:
    case PackageForm::zip_archive:
      break;
  }
  return file + ".exe";
}

// Keeps count of the backslashes just copied: before a double quote they are doubled and one more
// escapes the quote, so a, one backslash, quote, b comes out as a, three backslashes, quote, b.
// Backslashes elsewhere stay as they are.
std::string quote_argument(std::string_view argument) {
  // An empty argument is quoted so that it survives as an empty argument instead of vanishing.
  const bool quote = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  // Trailing backslashes are doubled before the closing quote; otherwise the last one would escape
  // that quote, as in an argument ending "b\".
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

namespace {

// An empty list gives empty text; quote_argument never returns empty text, so each later argument
// gets exactly one separating space.
std::string join_quoted(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += ' ';
    out += quote_argument(argument);
  }
  return out;
}

}  // namespace

InstallerCommand setup_program_command(std::string program,
                                       const std::vector<std::string>& shell_args) {
  // The shell's arguments are added only when there are any, so the text never ends with a space.
  std::string arguments = "/P /UPDATE /R /ARGS";
  if (!shell_args.empty()) arguments += " " + join_quoted(shell_args);
  return InstallerCommand{std::move(program), std::move(arguments)};
}

InstallerCommand installer_package_command(std::optional<std::string_view> system_root,
                                           std::string_view package_path,
                                           const std::vector<std::string>& shell_args) {
  std::string program = "msiexec.exe";
  if (system_root && !system_root->empty()) {
    program = std::string(*system_root);
    if (program.back() != '\\' && program.back() != '/') program += '\\';
    program += "System32\\msiexec.exe";
  }
  std::string launch_args;
  // Quoting is done twice: each argument by the command-line rule, then every double quote is
  // doubled to fit inside LAUNCHAPPARGS="…". The argument a b becomes "a b" and then ""a b"".
  for (const char c : join_quoted(shell_args)) {
    launch_args += c;
    if (c == '"') launch_args += '"';
  }
  // The package path is quoted only by the command-line rule, as an argument of its own.
  std::string arguments = "/i " + quote_argument(package_path) +
                          " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"" +
                          launch_args + "\"";
  return InstallerCommand{std::move(program), std::move(arguments)};
}

}  // namespace kl::update
