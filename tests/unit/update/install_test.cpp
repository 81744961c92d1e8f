#include "update/install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace kl::update;
using std::chrono::milliseconds;

TEST(ContentLength, IsReadStrictly) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+1234", 1234},
      {"0001234", 1234},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"12,12", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_length(c.value), c.size) << "'" << c.value << "'";
  }
}

// A monotonic clock the test moves by hand.
struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  ProgressThrottle::Clock function() {
    return [this] { return now; };
  }
};

TEST(ProgressThrottle, SendsTheFirstTheLastAndOnePer100Milliseconds) {
  struct Piece {
    int after_ms;  // time since the previous piece
    std::uint64_t length;
    bool sent;
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"one piece of the announced size", 1000, {{0, 1000, true}}},
      {"first piece always, then throttled",
       1000,
       {{0, 100, true},
        {10, 100, false},
        {50, 100, false},
        {39, 100, false},
        {1, 100, true},
        {99, 100, false},
        {1, 100, true}}},
      {"the piece reaching the size passes the throttle",
       300,
       {{0, 100, true}, {1, 100, false}, {1, 100, true}}},
      {"only the crossing piece: more than announced stays throttled",
       200,
       {{0, 100, true}, {1, 150, true}, {1, 50, false}, {1, 50, false}, {100, 1, true}}},
      {"no announced size: first and time only",
       std::nullopt,
       {{0, 5, true}, {20, 5, false}, {80, 5, true}, {150, 5, true}, {0, 5, false}}},
      {"an announced size of zero", 0, {{0, 10, true}, {1, 10, false}}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    ProgressThrottle throttle(c.total, clock.function());
    std::uint64_t received = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      clock.now += milliseconds(c.pieces[i].after_ms);
      received += c.pieces[i].length;
      EXPECT_EQ(throttle.add(c.pieces[i].length), c.pieces[i].sent) << c.name << ", piece " << i;
      EXPECT_EQ(throttle.received(), received) << c.name;
    }
  }
}

TEST(ProgressThrottle, ReceivedSaturates) {
  ManualClock clock;
  ProgressThrottle throttle(std::nullopt, clock.function());
  (void)throttle.add(UINT64_MAX - 5);
  (void)throttle.add(100);
  EXPECT_EQ(throttle.received(), UINT64_MAX);
}

TEST(Progress, ObjectsAndTheirScript) {
  EXPECT_EQ(download_progress_json(0, std::nullopt),
            R"({"stage":"download","received":0,"total":null})");
  EXPECT_EQ(download_progress_json(UINT64_MAX, 20),
            R"({"stage":"download","received":18446744073709551615,"total":20})");
  EXPECT_EQ(verify_progress_json(), R"({"stage":"verify"})");
  EXPECT_EQ(install_progress_json(), R"({"stage":"install"})");
  EXPECT_EQ(progress_script(verify_progress_json()),
            R"(window.updateProgress && window.updateProgress({"stage":"verify"}))");
  EXPECT_EQ(progress_script("{\"x\":\"</\xE2\x80\xA8\"}"),
            R"(window.updateProgress && window.updateProgress({"x":"\u003C/\u2028"}))");
}

std::string bytes(std::initializer_list<int> values, std::string tail = "rest") {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out + tail;
}

std::string ar_member_header(const std::string& name) {
  std::string header = name;
  header.resize(16, ' ');
  header += std::string(42, ' ');  // date, ids, mode, size: not looked at
  header += "`\n";
  return header;
}

TEST(PackageForm, IsToldByTheFirstBytes) {
  const std::string deb = "!<arch>\n" + ar_member_header("debian-binary") + "2.0\n";
  const std::string deb_gnu_name = "!<arch>\n" + ar_member_header("debian-binary/") + "2.0\n";
  const std::string ar_other = "!<arch>\n" + ar_member_header("control.tar.gz") + "x";
  std::string deb_bad_end = deb;
  deb_bad_end[8 + 58] = '!';
  struct Case {
    std::string bytes;
    std::optional<PackageForm> form;
  };
  const Case cases[] = {
      {"MZ\x90\x00", PackageForm::setup_program},
      {"MZ", PackageForm::setup_program},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), PackageForm::installer_package},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, ""), std::nullopt},
      {bytes({'P', 'K', 3, 4}), PackageForm::zip_archive},
      {bytes({'P', 'K', 5, 6}), PackageForm::zip_archive},
      {bytes({'P', 'K', 7, 8}), PackageForm::zip_archive},
      {bytes({'P', 'K', '0', '0', 'P', 'K', 3, 4}), PackageForm::zip_archive},
      {bytes({'P', 'K', '0', '0', 'P', 'K', 5, 6}), std::nullopt},
      {bytes({'P', 'K', 1, 2}), std::nullopt},
      {"PK", std::nullopt},
      {deb, PackageForm::debian_package},
      {deb_gnu_name, PackageForm::debian_package},
      {ar_other, std::nullopt},
      {deb_bad_end, std::nullopt},
      {"!<arch>\n", std::nullopt},
      {"mz", std::nullopt},
      {"#!/bin/sh\n", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recognise_form(cases[i].bytes), cases[i].form) << "case " << i;
  }
}

TEST(PackageForm, EachSystemTakesOnlyItsOwnForms) {
  const std::string deb = "!<arch>\n" + ar_member_header("debian-binary") + "2.0\n";
  struct Case {
    std::string bytes;
    TargetSystem system;
    bool accepted;
  };
  const Case cases[] = {
      {"MZ..", TargetSystem::windows_x86_64, true},
      {bytes({'P', 'K', 3, 4}), TargetSystem::windows_x86_64, true},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), TargetSystem::windows_x86_64, true},
      {deb, TargetSystem::windows_x86_64, false},
      {deb, TargetSystem::linux_x86_64, true},
      {"MZ..", TargetSystem::linux_x86_64, false},
      {bytes({'P', 'K', 3, 4}), TargetSystem::linux_x86_64, false},
      {"plain text", TargetSystem::linux_x86_64, false},
      {"plain text", TargetSystem::windows_x86_64, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto form = installable_form(cases[i].bytes, cases[i].system);
    EXPECT_EQ(form.ok(), cases[i].accepted) << "case " << i;
    if (!form.ok()) {
      EXPECT_EQ(form.kind(), FailureKind::installer_format);
      EXPECT_EQ(form.error(), "invalid updater binary format");
    }
  }
}

TEST(ArchiveInstaller, IsTheFirstExeOrMsiInDirectoryOrder) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::size_t> index;
    PackageForm form;
  };
  const Case cases[] = {
      {{"readme.txt", "setup.exe", "other.msi"}, 1, PackageForm::setup_program},
      {{"readme.txt", "pkg.msi", "setup.exe"}, 1, PackageForm::installer_package},
      {{"docs/", "bin/Setup.EXE"}, 1, PackageForm::setup_program},
      {{"dir.exe/", "dir.exe/inner.msi"}, 1, PackageForm::installer_package},
      {{".exe", "a.exe"}, 1, PackageForm::setup_program},  // a bare extension names no file
      {{"setup.exe.txt", "notes.exes", "x.msix"}, std::nullopt, {}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto chosen = choose_installer(c.names);
    ASSERT_EQ(chosen.ok(), c.index.has_value());
    if (c.index) {
      EXPECT_EQ(chosen->index, *c.index);
      EXPECT_EQ(chosen->name, c.names[*c.index]);
      EXPECT_EQ(chosen->form, c.form);
    } else {
      EXPECT_EQ(chosen.kind(), FailureKind::no_installer_in_archive);
      EXPECT_EQ(chosen.error(), "binary for the current target not found in the archive");
    }
  }
}

TEST(CarriedVersion, MustBeTheVersionOffered) {
  struct Case {
    const char* carried;
    const char* offered;
    bool same;
  };
  const Case cases[] = {
      {"0.1.21", "0.1.21", true},
      {"v0.1.21", "0.1.21", true},
      {"0.1.21-rc.1", "0.1.21-rc.1", true},
      {"0.1.21+2", "0.1.21+2", true},
      // A version resource's or an installer package's four numbers.
      {"0.1.21.0", "0.1.21", true},
      {"0.1.21.1", "0.1.21", false},
      {"0.1.21.0", "0.1.21-rc.1", false},
      {"0.1.21.0", "0.1.21+2", false},
      {"0.1.21.00", "0.1.21", true},
      {"0.1.21.0.0", "0.1.21", false},
      {"0.1.021.0", "0.1.21", true},
      {"0.1.21", "0.1.21-rc.1", false},
      {"0.1.21-rc.1", "0.1.21", false},
      {"0.1.21+1", "0.1.21+2", false},
      {"0.1.19", "9.9.9", false},
      {"1:0.1.21-1", "0.1.21", false},
      {"0.1.21 ", "0.1.21", false},
      {"", "0.1.21", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.carried) + " for " + c.offered);
    const auto judged = judge_carried_version(c.carried, parse_version(c.offered).value());
    EXPECT_EQ(judged.ok(), c.same);
    if (judged.ok()) continue;
    EXPECT_EQ(judged.kind(), FailureKind::package_version);
    EXPECT_EQ(judged.error(), std::string("the package carries version ") + c.carried +
                                  ", not version " + c.offered + " as offered");
    EXPECT_EQ(install_failure_text(judged.failure()),
              "The update could not be installed.\n\n" + judged.error());
  }
  // What the package says is shown as printable text of a bounded length.
  const auto odd =
      judge_carried_version("1.0\n\x01" + std::string(100, '9'), parse_version("1.0.0").value());
  EXPECT_EQ(odd.error(), "the package carries version 1.0??" + std::string(59, '9') +
                             "..., not version 1.0.0 as offered");
}

TEST(TemporaryFiles, EarlierAttemptsFoldersAreKnownByTheirWholeName) {
  const std::pair<const char*, bool> cases[] = {
      {"Kestia Lumetra-0.1.21-updater-Ab3dE9", true},
      {"Kestia Lumetra-0.2.0-rc.1+7-updater-000000", true},
      {"Kestia Lumetra-0.1.21-updater-Ab3dE", false},
      {"Kestia Lumetra-0.1.21-updater-Ab3dE9x", false},
      {"Kestia Lumetra-0.1.21-updater-Ab3d.9", false},
      {"Kestia Lumetra-notes-updater-Ab3dE9", false},
      {"Kestia Lumetra--updater-Ab3dE9", false},
      {"Kestia Lumetra-0.1.21-installer-Ab3dE9", false},
      {"Other-0.1.21-updater-Ab3dE9", false},
      {"kestia lumetra-0.1.21-updater-Ab3dE9", false},
  };
  for (const auto& [name, ours] : cases)
    EXPECT_EQ(is_updater_folder_name(name, "Kestia Lumetra"), ours) << name;
}

TEST(TemporaryFiles, AreNamedAfterTheProductAndVersion) {
  EXPECT_EQ(updater_folder_prefix("Kestia Lumetra", "0.1.21"), "Kestia Lumetra-0.1.21-updater-");
  EXPECT_EQ(installer_file_name("Kestia Lumetra", "0.1.21", PackageForm::setup_program),
            "Kestia Lumetra-0.1.21-installer.exe");
  EXPECT_EQ(installer_file_name("Kestia Lumetra", "0.1.21", PackageForm::installer_package),
            "Kestia Lumetra-0.1.21-installer.msi");
  EXPECT_EQ(installer_file_name("Kestia Lumetra", "0.1.21", PackageForm::debian_package),
            "Kestia Lumetra-0.1.21-installer.deb");
}

TEST(CommandLine, QuotesArgumentsForTheWindowsReader) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"/flag", "\"/flag\""},
      {"--url=https://x/y", "\"--url=https://x/y\""},
      {"say\"hi\"", "say\\\"hi\\\""},
      {"a\\b", "a\\b"},                        // backslashes elsewhere stay single
      {"a\\\"b", "a\\\\\\\"b"},                // a\"b: backslash before a quote doubled
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // before the closing quote doubled
      {"C:\\dir\\", "C:\\dir\\"},              // unquoted: nothing to double
      {"x \\\\\"y", "\"x \\\\\\\\\\\"y\""},    // two backslashes then a quote
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.argument), c.quoted) << c.argument;
}

TEST(CommandLine, StartsTheSetupProgramAsAnUpdate) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{}, "/P /UPDATE /R /ARGS"},
      {{"--minimized"}, "/P /UPDATE /R /ARGS --minimized"},
      {{"a b", "", "c"}, "/P /UPDATE /R /ARGS \"a b\" \"\" c"},
      {{"/x", "q\"t"}, "/P /UPDATE /R /ARGS \"/x\" q\\\"t"},
  };
  for (const auto& c : cases) {
    const auto command =
        setup_program_command("C:\\T\\Kestia Lumetra-0.1.21-installer.exe", c.args);
    EXPECT_EQ(command.program, "C:\\T\\Kestia Lumetra-0.1.21-installer.exe");
    EXPECT_EQ(command.arguments, c.line);
  }
}

TEST(CommandLine, StartsTheWindowsInstallerWithThePackage) {
  struct Case {
    std::optional<std::string_view> system_root;
    std::vector<std::string> args;
    const char* program;
    const char* line;
  };
  const char* package = "C:\\Users\\Jo Doe\\Temp\\K-0.1.21-installer.msi";
  const Case cases[] = {
      {"C:\\Windows",
       {},
       "C:\\Windows\\System32\\msiexec.exe",
       "/i \"C:\\Users\\Jo Doe\\Temp\\K-0.1.21-installer.msi\" /passive /promptrestart "
       "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {"C:\\Windows\\",
       {"--a"},
       "C:\\Windows\\System32\\msiexec.exe",
       "/i \"C:\\Users\\Jo Doe\\Temp\\K-0.1.21-installer.msi\" /passive /promptrestart "
       "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--a\""},
      {std::nullopt,
       {"say \"hi\"", "x"},
       "msiexec.exe",
       "/i \"C:\\Users\\Jo Doe\\Temp\\K-0.1.21-installer.msi\" /passive /promptrestart "
       "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"say \\\"\"hi\\\"\"\"\" x\""},
      {"",
       {},
       "msiexec.exe",
       "/i \"C:\\Users\\Jo Doe\\Temp\\K-0.1.21-installer.msi\" /passive /promptrestart "
       "AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
  };
  for (const auto& c : cases) {
    const auto command = installer_package_command(c.system_root, package, c.args);
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.arguments, c.line);
  }
}

}  // namespace
