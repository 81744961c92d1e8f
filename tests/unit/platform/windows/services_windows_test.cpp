// The known folders, machine information, opener and installer start of the Windows build,
// against the services of the Wine prefix the tests run in.
#include <windows.h>
// After windows.h:
#include <msi.h>
#include <msiquery.h>
#include <sodium.h>

#include <fstream>

#include "core/text.h"
#include "platform/environment.h"
#include "platform/installer_launch.h"
#include "platform/windows/backends.h"
#include "process_support.h"
#include "services/device_identity.h"
#include "shell/page_languages.h"
#include "update/install.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using test_support::beside_this_program;
using test_support::EnvironmentValue;
using test_support::quote;
using test_support::read_file;
using test_support::run_program;
using test_support::split_command_line;
using test_support::TempFolder;
using test_support::wait_for_lines;

// A value under HKEY_CURRENT_USER, as the registry holds it for the shell's folders.
std::wstring shell_folder(const wchar_t* name) {
  wchar_t value[32768];
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", name,
                   RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  return value;
}

TEST(KnownFoldersWindows, AreTheFoldersOfThePrefix) {
  auto folders = windows::make_known_folders("com.platform.terminal");
  const auto data = folders->app_data();
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, shell_folder(L"AppData") / fs::path(L"com.platform.terminal"));
  wchar_t appdata[32768];
  ASSERT_GT(GetEnvironmentVariableW(L"APPDATA", appdata, 32768), 0u);
  EXPECT_EQ(data->parent_path(), fs::path(appdata));

  const auto documents = folders->documents();
  const auto downloads = folders->downloads();
  ASSERT_TRUE(documents.has_value());
  ASSERT_TRUE(downloads.has_value());
  EXPECT_EQ(*documents, fs::path(shell_folder(L"Personal")));
  EXPECT_EQ(*downloads, fs::path(shell_folder(L"{374DE290-123F-4565-9164-39C4925E467B}")));
  // Real folders that take a file.
  for (const fs::path& folder : {*documents, *downloads}) {
    const fs::path probe = folder / L"kl-known-folder-probe.txt";
    std::ofstream(probe) << "x";
    EXPECT_EQ(read_file(probe), "x") << path_text(folder);
    fs::remove(probe);
  }
}

// A key of the test's own under HKEY_CURRENT_USER, removed at the end.
class TestKey : public ::testing::Test {
 protected:
  static constexpr const wchar_t* path = L"Software\\KestiaLumetraTests\\Cryptography";
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\KestiaLumetraTests"); }
  void set(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"MachineGuid", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void set_text(DWORD type, const std::wstring& text) {
    set(type, text.data(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
};

std::string sha256_hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  for (unsigned char byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

TEST(MachineInfoWindows, MachineGuidIsThePrefixsOwnAndGivesTheIdentity) {
  // The value as the system's own reg.exe reports it.
  TempFolder folder;
  const auto ran = run_program(
      L"reg.exe query \"HKLM\\SOFTWARE\\Microsoft\\Cryptography\" /v MachineGuid", folder.path());
  ASSERT_TRUE(ran.finished);
  ASSERT_EQ(ran.status, 0u) << ran.output;
  const std::size_t at = ran.output.find("REG_SZ");
  ASSERT_NE(at, std::string::npos) << ran.output;
  const std::string reported =
      trim_unicode_white_space(ran.output.substr(at + 6, ran.output.find('\n', at) - at - 6));
  ASSERT_EQ(reported.size(), 36u) << reported;

  auto info = windows::make_machine_info();
  const auto id = info->machine_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, reported);
  EXPECT_EQ(identity_from_machine_id(*id), sha256_hex("lumetra-machine:" + ascii_lower(reported)));
}

TEST_F(TestKey, MachineGuidValueTypes) {
  auto info = windows::make_machine_info(path);
  EXPECT_FALSE(info->machine_id().has_value());  // no key yet

  set_text(REG_SZ, L"  ABCDEF01-2345-6789-ABCD-EF0123456789 \t");
  ASSERT_EQ(info->machine_id(), "  ABCDEF01-2345-6789-ABCD-EF0123456789 \t");
  EXPECT_EQ(identity_from_machine_id(*info->machine_id()),
            sha256_hex("lumetra-machine:abcdef01-2345-6789-abcd-ef0123456789"));

  set_text(REG_EXPAND_SZ, L"%SYSTEMROOT%-id");
  EXPECT_EQ(info->machine_id(), "%SYSTEMROOT%-id");  // as stored, not expanded

  const wchar_t multi[] = L"one\0two\0";
  set(REG_MULTI_SZ, multi, sizeof multi);
  EXPECT_EQ(info->machine_id(), "one\ntwo");

  const wchar_t lone[] = {L'a', 0xD800, L'b', 0};
  set(REG_SZ, lone, sizeof lone);
  EXPECT_EQ(info->machine_id(),
            "a\xEF\xBF\xBD"
            "b");

  const DWORD number = 7;
  set(REG_DWORD, &number, sizeof number);
  EXPECT_FALSE(info->machine_id().has_value());
}

TEST(MachineInfoWindows, AdaptersComeInTheOrderTheSystemShowsThem) {
  // The physical addresses as the system's own ipconfig.exe lists them ("" for none).
  TempFolder folder;
  const auto ran = run_program(L"ipconfig.exe /all", folder.path());
  ASSERT_TRUE(ran.finished);
  std::vector<std::vector<std::uint8_t>> listed;
  std::size_t at = 0;
  const std::string lower = ascii_lower(ran.output);  // "Physical Address" on Windows
  while ((at = lower.find("physical address", at)) != std::string::npos) {
    const std::size_t colon = ran.output.find(':', at);
    const std::size_t end = ran.output.find('\n', colon);
    const std::string text =
        trim_unicode_white_space(ran.output.substr(colon + 1, end - colon - 1));
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    listed.push_back(bytes);
    at = end;
  }
  ASSERT_FALSE(listed.empty()) << ran.output;

  auto info = windows::make_machine_info();
  EXPECT_EQ(info->adapter_addresses(), listed);
  const auto mac = mac_from_adapters(info->adapter_addresses());
  EXPECT_EQ(mac, mac_from_adapters(listed));
  if (mac) {
    EXPECT_EQ(mac->size(), 17u);
  }
}

// Registers the recording program as the handler of a URL scheme or file class, in the classes
// the shell reads (HKEY_CLASSES_ROOT: under Wine that is the machine's own list, which is where
// the prefix keeps its https handler). What was there before is put back at the end.
class Handlers : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it) {
      if (it->earlier)
        RegSetKeyValueW(HKEY_CLASSES_ROOT, it->key.c_str(), nullptr, REG_SZ, it->earlier->c_str(),
                        static_cast<DWORD>((it->earlier->size() + 1) * sizeof(wchar_t)));
      else
        RegDeleteTreeW(HKEY_CLASSES_ROOT, it->key.c_str());
    }
  }
  void set_default(const std::wstring& key, const std::wstring& value) {
    Changed change{key, std::nullopt};
    wchar_t earlier[4096];
    DWORD size = sizeof earlier;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, earlier,
                     &size) == ERROR_SUCCESS)
      change.earlier = earlier;
    else if (HKEY existing = nullptr; RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ,
                                                    &existing) == ERROR_SUCCESS) {
      RegCloseKey(existing);
      change.earlier = L"";
    }
    changed_.push_back(change);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void handle(const std::wstring& scheme_or_class, bool url_protocol) {
    if (url_protocol) {
      set_default(scheme_or_class, L"URL:" + scheme_or_class);
      RegSetKeyValueW(HKEY_CLASSES_ROOT, scheme_or_class.c_str(), L"URL Protocol", REG_SZ, L"",
                      sizeof(wchar_t));
    }
    set_default(scheme_or_class + L"\\shell\\open\\command",
                quote(beside_this_program(L"record_command_line.exe").wstring()) + L" \"%1\"");
  }
  void associate(const std::wstring& extension, const std::wstring& file_class) {
    set_default(extension, file_class);
  }

  TempFolder folder;
  const fs::path record = folder.path() / L"record.txt";
  EnvironmentValue record_file{L"KL_RECORD_FILE", record.wstring()};

 private:
  struct Changed {
    std::wstring key;
    std::optional<std::wstring> earlier;  // none: the key was made here
  };
  std::vector<Changed> changed_;
};

TEST_F(Handlers, OpenerRefusesForeignSchemesAndHandsHttpsToTheHandler) {
  for (const wchar_t* scheme : {L"https", L"smb", L"search-ms", L"ms-msdt", L"kltest"})
    handle(scheme, true);
  auto opener = windows::make_opener();
  for (const std::string address :
       {"file:///C:/windows/system32/calc.exe", "FILE:C:/x", "smb://host/share",
        "search-ms:query=x&crumb=location:\\\\host\\share", "ms-msdt:/id PCWDiagnostic",
        "kltest:anything", "C:\\windows\\notepad.exe", "no scheme"}) {
    SCOPED_TRACE(address);
    const auto opened = opener->open_address(address);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "this address is not handed to other programs: " + address);
  }
  const std::string address = "https://broker.test/terminal/?a=1&b=2#x";
  const auto opened = opener->open_address(address);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string recorded = wait_for_lines(record, 1);
  const auto line = split_command_line(recorded.substr(0, recorded.find('\n')));
  ASSERT_EQ(line.size(), 2u) << recorded;
  EXPECT_EQ(line[1], address);
  // Only the https address reached a handler.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
}

TEST_F(Handlers, OpenerOpensFilesWithTheirProgramAndShowsThemInTheirFolder) {
  handle(L"kltestfile", false);
  associate(L".kltest", L"kltestfile");
  const fs::path file = folder.path() / L"Statement \x00e9t\x00e9.kltest";
  std::ofstream(file) << "x";
  auto opener = windows::make_opener();
  const auto opened = opener->open_path(file);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string recorded = wait_for_lines(record, 1);
  const auto line = split_command_line(recorded.substr(0, recorded.find('\n')));
  ASSERT_EQ(line.size(), 2u) << recorded;
  EXPECT_EQ(fs::path(windows::widen(line[1])), file);

  EXPECT_FALSE(opener->open_path(folder.path() / L"missing.kltest").ok());
  // Explorer opens on the folder (under Wine it stays running until the prefix ends).
  const auto shown = opener->show_in_folder(file);
  EXPECT_TRUE(shown.ok()) << shown.error();
  EXPECT_FALSE(opener->show_in_folder(folder.path() / L"missing.csv").ok());
}

// Installers start through the updater's own path (start_written_installer.exe): written into a
// temporary folder of the updater's naming, then Updater::start_installer with that program's own
// arguments. The recorder stands in for the setup program and for msiexec.exe.
class InstallerStart : public Handlers {
 protected:
  struct Started {
    test_support::Ran ran;
    fs::path written;  // the installer file the updater wrote
  };
  Started start(const wchar_t* form, const std::vector<std::string>& arguments,
                std::optional<fs::path> system_root = std::nullopt) {
    // Wine sets SYSTEMROOT afresh in the started program: it sets this one itself.
    EnvironmentValue root(L"KL_TEST_SYSTEM_ROOT",
                          system_root ? std::optional(system_root->wstring()) : std::nullopt);
    EnvironmentValue source(L"KL_INSTALLER_SOURCE",
                            beside_this_program(L"record_command_line.exe").wstring());
    EnvironmentValue kind(L"KL_INSTALLER_FORM", std::wstring(form));
    EnvironmentValue temporary(L"TMP", (folder.path() / L"temporary").wstring());
    fs::create_directories(folder.path() / L"temporary");
    std::wstring line = quote(beside_this_program(L"start_written_installer.exe").wstring());
    for (const auto& argument : arguments) line += L" " + quote(windows::widen(argument));
    Started started;
    started.ran = run_program(line, folder.path());
    const std::string& out = started.ran.output;
    started.written = fs::path(windows::widen(out.substr(0, out.find_first_of("\r\n"))));
    return started;
  }
  // The n-th line the recorder wrote (from 1), waiting for it.
  std::string recorded_line(std::size_t n) {
    const std::string recorded = wait_for_lines(record, n);
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) start = recorded.find('\n', start) + 1;
    return recorded.substr(start, recorded.find('\n', start) - start);
  }
};

TEST_F(InstallerStart, SetupProgramIsStartedWithTheShellsArguments) {
  const std::vector<std::vector<std::string>> argument_lists = {
      {},
      {"--flag", "two words", "", "a/b", "say \"hi\"", "ends\\", "C:\\dir with space\\"},
  };
  std::size_t lines = 0;
  for (const auto& arguments : argument_lists) {
    const auto started = start(L"setup", arguments);
    ASSERT_TRUE(started.ran.finished);
    ASSERT_EQ(started.ran.status, 0u) << started.ran.error;
    // The product's name has a space, so the setup program's path has one too.
    EXPECT_EQ(started.written.filename(), fs::path(L"Kestia Lumetra-0.2.0-installer.exe"));
    EXPECT_EQ(path_text(started.written.parent_path().parent_path()),
              path_text(folder.path() / L"temporary"));
    const std::string line = recorded_line(++lines);
    SCOPED_TRACE(line);
    const auto command = update::setup_program_command(path_text(started.written), arguments);
    // The command line the program got ends with exactly the text the update built...
    ASSERT_GE(line.size(), command.arguments.size());
    EXPECT_EQ(line.substr(line.size() - command.arguments.size()), command.arguments);
    // ...and the system's reader gives back the program and every argument unchanged.
    std::vector<std::string> expected = {path_text(started.written), "/P", "/UPDATE", "/R",
                                         "/ARGS"};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(split_command_line(line), expected);
  }
  EXPECT_EQ(update::setup_program_command("x", {}).arguments, "/P /UPDATE /R /ARGS");
}

TEST_F(InstallerStart, InstallerPackageGoesToMsiexecUnderSystemRoot) {
  // A system folder of the test's own, whose msiexec.exe records what it was given.
  const fs::path root = folder.path() / L"Windows Root";
  fs::create_directories(root / L"System32");
  fs::copy_file(beside_this_program(L"record_command_line.exe"),
                root / L"System32" / L"msiexec.exe");
  {
    EnvironmentValue system_root(L"SYSTEMROOT", root.wstring());
    const auto found_root = installer::system_root_folder();
    ASSERT_TRUE(found_root.has_value());
    EXPECT_EQ(*found_root, path_text(root));
  }
  const Started started = start(L"package", {"--x", "two words"}, root);
  ASSERT_TRUE(started.ran.finished);
  ASSERT_EQ(started.ran.status, 0u) << started.ran.error;
  EXPECT_EQ(started.written.filename(), fs::path(L"Kestia Lumetra-0.2.0-installer.msi"));
  const std::string line = recorded_line(1);
  const std::string package = path_text(started.written);
  const auto command =
      update::installer_package_command(path_text(root), package, {"--x", "two words"});
  EXPECT_EQ(command.program, path_text(root) + "\\System32\\msiexec.exe");
  // The installer's property syntax doubles quotes, which the C runtime's reader does not take
  // back: the text must arrive exactly as it was built.
  const std::string arguments = "/i \"" + package +
                                "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                                "LAUNCHAPPARGS=\"--x \"\"two words\"\"\"";
  EXPECT_EQ(command.arguments, arguments);
  ASSERT_GE(line.size(), arguments.size()) << line;
  EXPECT_EQ(line.substr(line.size() - arguments.size()), arguments);
  const auto split = split_command_line(line);
  ASSERT_GE(split.size(), 3u) << line;
  EXPECT_EQ(split[0], path_text(root / L"System32" / L"msiexec.exe"));
  EXPECT_EQ(split[2], package);
  EnvironmentValue no_root(L"SYSTEMROOT", std::nullopt);
  EXPECT_FALSE(installer::system_root_folder().has_value());
}

TEST_F(InstallerStart, AnInstallerThatCannotStartLeavesNothingBehind) {
  // A system folder without msiexec.exe: the system's refusal reaches the page's text, and the
  // attempt's folder goes.
  const fs::path root = folder.path() / L"Empty Root";
  fs::create_directories(root / L"System32");
  const auto started = start(L"package", {}, root);
  ASSERT_TRUE(started.ran.finished);
  EXPECT_EQ(started.ran.status, 1u);
  // The log line with the system's words, then the page's text: the sentence, a blank line and
  // those words again.
  const std::string& error = started.ran.error;
  const auto log = error.find("update: ");
  ASSERT_NE(log, std::string::npos) << error;
  const std::string words = error.substr(log + 8, error.find('\n', log) - log - 8);
  EXPECT_FALSE(words.empty());
  EXPECT_NE(error.find("The installer could not be started on this computer.\n\n" + words),
            std::string::npos)
      << error;
  EXPECT_FALSE(started.written.empty());
  EXPECT_FALSE(fs::exists(started.written.parent_path()));
  EXPECT_TRUE(fs::is_empty(folder.path() / L"temporary"));
}

// Without a notification area (Wine's null graphics driver makes none) a notice cannot be handed
// over, and says so; with a display the notices are tested by notifier_windows_test.
TEST(NotifierWindows, WithoutANotificationAreaANoticeFailsWithItsSentence) {
  if (FindWindowW(L"Shell_TrayWnd", nullptr))
    GTEST_SKIP() << "this desktop has a notification area (notifier_windows_test covers it)";
  auto notifier = windows::make_notifier("Kestia Lumetra");
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto shown = notifier->show("Order filled", "Bought 10");
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(),
              "desktop notices cannot be shown: the notification area did not take the icon");
  }
}

TEST(EnvironmentWindows, ValuesArriveAsUtf8WhateverTheCodePage) {
  // A Cyrillic host is outside the Western code page the C runtime's narrow copy would use.
  EnvironmentValue set(L"KL_TEST_SERVER",
                       std::wstring(L"https://\x043f\x0440\x0438\x043c\x0435\x0440.\x00e9x/"));
  EXPECT_EQ(environment_value("KL_TEST_SERVER"),
            "https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xC3\xA9x/");
  EnvironmentValue unset(L"KL_TEST_SERVER", std::nullopt);
  EXPECT_FALSE(environment_value("KL_TEST_SERVER").has_value());
}

// A Windows Installer database made through the installer's own calls, with a Property table
// holding ProductVersion when `version` is given.
void make_installer_package(const fs::path& file, const std::optional<std::wstring>& version) {
  MSIHANDLE database = 0;
  ASSERT_EQ(MsiOpenDatabaseW(file.c_str(), MSIDBOPEN_CREATE, &database), ERROR_SUCCESS);
  std::vector<std::wstring> queries = {
      L"CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL "
      L"PRIMARY KEY `Property`)",
      L"INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductName', 'Kestia Lumetra')"};
  if (version)
    queries.push_back(L"INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductVersion', '" +
                      *version + L"')");
  for (const auto& query : queries) {
    MSIHANDLE view = 0;
    ASSERT_EQ(MsiDatabaseOpenViewW(database, query.c_str(), &view), ERROR_SUCCESS);
    EXPECT_EQ(MsiViewExecute(view, 0), ERROR_SUCCESS);
    MsiViewClose(view);
    MsiCloseHandle(view);
  }
  EXPECT_EQ(MsiDatabaseCommit(database), ERROR_SUCCESS);
  MsiCloseHandle(database);
}

// The version an installer carries, read before it is started: a setup program's version
// resource (its text when it has one, else its fixed numbers) and a package's ProductVersion.
TEST(CarriedVersionWindows, IsReadFromTheResourceOrThePackage) {
  using installer::InstallerFile;
  const auto fixed = installer::carried_version(beside_this_program(L"versioned_setup.exe"),
                                                InstallerFile::setup_program);
  ASSERT_TRUE(fixed.ok()) << fixed.error();
  EXPECT_EQ(*fixed, "0.1.21.0");
  const auto text = installer::carried_version(beside_this_program(L"versioned_setup_text.exe"),
                                               InstallerFile::setup_program);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "0.1.22-rc.1");
  // The update's own rule on what was read.
  EXPECT_TRUE(update::judge_carried_version(*fixed, update::parse_version("0.1.21").value()).ok());
  EXPECT_FALSE(update::judge_carried_version(*fixed, update::parse_version("9.9.9").value()).ok());
  // A program without a version resource carries none.
  const auto none = installer::carried_version(beside_this_program(L"record_command_line.exe"),
                                               InstallerFile::setup_program);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().rfind("the setup program carries no version resource", 0), 0u)
      << none.error();

  TempFolder folder;
  const fs::path package = folder.path() / L"with version.msi";
  make_installer_package(package, L"0.1.21");
  EXPECT_EQ(read_file(package).substr(0, 8), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  const auto carried = installer::carried_version(package, InstallerFile::installer_package);
  ASSERT_TRUE(carried.ok()) << carried.error();
  EXPECT_EQ(*carried, "0.1.21");
  const fs::path bare = folder.path() / L"without.msi";
  make_installer_package(bare, std::nullopt);
  const auto missing = installer::carried_version(bare, InstallerFile::installer_package);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "the package carries no version");
  EXPECT_FALSE(
      installer::carried_version(folder.path() / L"absent.msi", InstallerFile::installer_package)
          .ok());
  const auto debian = installer::carried_version(package, InstallerFile::debian_package);
  ASSERT_FALSE(debian.ok());
  EXPECT_EQ(debian.error(), "the version of a Debian package is read on Linux only");
}

TEST(InstallKindWindows, FollowsTheSetupProgramsMarkBesideTheProgram) {
  EXPECT_EQ(installer::running_system(), installer::TargetSystem::windows_x86_64);
  const fs::path mark = beside_this_program(L"installed-by-setup");
  fs::remove(mark);
  EXPECT_EQ(installer::install_kind(), installer::InstallKind::unmarked);
  { std::ofstream(mark) << ""; }
  EXPECT_EQ(installer::install_kind(), installer::InstallKind::setup_program);
  fs::remove(mark);
  // A folder of that name is no mark.
  fs::create_directory(mark);
  EXPECT_EQ(installer::install_kind(), installer::InstallKind::unmarked);
  fs::remove(mark);
}

}  // namespace
}  // namespace kl

namespace {

// The user's preferred UI languages, as the page sees them: tags in the system's order.
TEST(SystemLanguages, ThePrefixsPreferredLanguagesReadAsTags) {
  const auto tags = kl::system_languages();
  ASSERT_FALSE(tags.empty());
  for (const auto& tag : tags) EXPECT_TRUE(kl::language_tag_shape(tag)) << tag;
}

}  // namespace
