// Package forms read from real archives: zips written by Python's zipfile and a Debian package
// built by dpkg-deb, both made on the host while the test runs (host_command.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "host_command.h"
#include "platform/zip_reader.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;
using namespace kl::update;

// Each test gets a fresh temporary folder with a random suffix, and TearDown deletes it with
// everything inside.
class PackageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kl-package-form-" + std::to_string(random()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Binary mode returns the file's bytes unchanged, with no newline translation.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // A nonzero exit status fails the test and reports the command that ran.
  static void run(const std::string& command) {
    ASSERT_EQ(kl_test::run_host_command(command), 0) << command;
  }

  // A zip whose entries are written in the order given, by Python's zipfile (deflated).
  std::string make_zip(const std::string& entries_python) {
    // The path is fixed, so a second call in the same test overwrites the first archive.
    const fs::path zip = folder_ / "archive.zip";
    // The Python source sits inside single quotes. entries_python is a Python list of (name, data)
    // pairs spliced into the loop, and writestr stores the entries in list order.
    run("python3 -c 'import zipfile, sys\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    for name, data in " +
        entries_python +
        ":\n"
        "        z.writestr(name, data)' '" +
        kl_test::host_path(zip) + "'");
    return read(zip);
  }

  fs::path folder_;
};

// The installer is the first recognised entry, index 2, despite the folder and the upper-case
// extension. The later .msi is not considered. The bytes match the Python expression, "MZ" plus
// 5000 x plus "end".
TEST_F(PackageFiles, TheFirstInstallerInAZipIsReadOut) {
  const std::string setup_bytes = "MZ" + std::string(5000, 'x') + "end";
  const std::string zip = make_zip(
      "[(\"readme.txt\", \"read me\"), (\"docs/\", \"\"), (\"bin/Setup.EXE\", \"MZ\" + \"x\" * "
      "5000 "
      "+ \"end\"), (\"later.msi\", \"msi\")]");
  // A zip is accepted as installable for the Windows target but not for Linux.
  EXPECT_EQ(recognise_form(zip), PackageForm::zip_archive);
  EXPECT_TRUE(installable_form(zip, TargetSystem::windows_x86_64).ok());
  EXPECT_FALSE(installable_form(zip, TargetSystem::linux_x86_64).ok());

  const auto reader = kl::make_zip_reader();
  auto names = reader->entry_names(zip);
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names,
            (std::vector<std::string>{"readme.txt", "docs/", "bin/Setup.EXE", "later.msi"}));

  auto installer = extract_installer(*reader, zip);
  ASSERT_TRUE(installer.ok()) << installer.error();
  EXPECT_EQ(installer->entry.index, 2u);
  EXPECT_EQ(installer->entry.form, PackageForm::setup_program);
  EXPECT_EQ(installer->bytes, setup_bytes);
}

// The .msi comes first in the list, so it is chosen as installer_package ahead of the later .exe.
TEST_F(PackageFiles, AnMsiBeforeAnExeIsChosen) {
  const std::string zip = make_zip("[(\"a/pkg.msi\", \"msi bytes\"), (\"setup.exe\", \"MZ\")]");
  auto installer = extract_installer(*kl::make_zip_reader(), zip);
  ASSERT_TRUE(installer.ok()) << installer.error();
  EXPECT_EQ(installer->entry.form, PackageForm::installer_package);
  EXPECT_EQ(installer->bytes, "msi bytes");
}

// "setup.exe.txt" does not count, because only the final extension is matched.
TEST_F(PackageFiles, AZipWithoutAnInstallerFails) {
  const std::string zip = make_zip("[(\"readme.txt\", \"x\"), (\"setup.exe.txt\", \"y\")]");
  auto installer = extract_installer(*kl::make_zip_reader(), zip);
  ASSERT_FALSE(installer.ok());
  EXPECT_EQ(installer.kind(), FailureKind::no_installer_in_archive);
  EXPECT_EQ(installer.error(), "binary for the current target not found in the archive");
}

TEST_F(PackageFiles, ADamagedZipIsAnArchiveFailure) {
  const std::string zip = make_zip("[(\"setup.exe\", \"MZ\" + \"a\" * 4000)]");
  // Cut off the central directory: the start still looks like a zip.
  const std::string cut = zip.substr(0, zip.size() / 2);
  EXPECT_EQ(recognise_form(cut), PackageForm::zip_archive);
  auto cut_result = extract_installer(*kl::make_zip_reader(), cut);
  ASSERT_FALSE(cut_result.ok());
  EXPECT_EQ(cut_result.kind(), FailureKind::archive);
  EXPECT_FALSE(cut_result.error().empty());

  // Flip a byte of the compressed data: the listing still reads, the entry does not.
  std::string flipped = zip;
  // A local file header is 30 bytes plus the name. With no extra field, the compressed data of
  // this single entry starts right after it, and XOR with 0x55 corrupts it. The central directory
  // still lists the entry, but extraction fails.
  const std::size_t data_start = 30 + std::string("setup.exe").size();
  flipped[data_start + 2] = static_cast<char>(flipped[data_start + 2] ^ 0x55);
  auto flipped_result = extract_installer(*kl::make_zip_reader(), flipped);
  ASSERT_FALSE(flipped_result.ok());
  EXPECT_EQ(flipped_result.kind(), FailureKind::archive);
}

// dpkg-deb builds a real package from a minimal control file and one payload file.
// --root-owner-group records root ownership without running as root.
TEST_F(PackageFiles, ARealDebianPackageIsRecognised) {
  const fs::path root = folder_ / "pkg";
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "opt/kestia");
  std::ofstream(root / "DEBIAN/control", std::ios::binary)
      << "Package: kl-form-test\nVersion: 0.1.21\n"
         "Architecture: amd64\nMaintainer: Test <t@example>\n"
         "Description: package form test\n";
  std::ofstream(root / "opt/kestia/marker", std::ios::binary) << "x\n";
  const fs::path deb = folder_ / "test.deb";
  run("dpkg-deb --build --root-owner-group '" + kl_test::host_path(root) + "' '" +
      kl_test::host_path(deb) + "' >/dev/null");
  const std::string bytes = read(deb);
  EXPECT_EQ(recognise_form(bytes), PackageForm::debian_package);
  EXPECT_TRUE(installable_form(bytes, TargetSystem::linux_x86_64).ok());
  auto on_windows = installable_form(bytes, TargetSystem::windows_x86_64);
  ASSERT_FALSE(on_windows.ok());
  // On the wrong system the failure carries this exact message.
  EXPECT_EQ(on_windows.error(), "invalid updater binary format");

  // An ar archive whose first member is something else is not a Debian package.
  fs::copy_file(root / "DEBIAN/control", folder_ / "control");
  // A Debian package's first ar member is debian-binary, so an ar archive starting with control
  // must not be recognised as one.
  run("cd '" + kl_test::host_path(folder_) + "' && ar rc other.a control");
  EXPECT_EQ(recognise_form(read(folder_ / "other.a")), std::nullopt);
}

}  // namespace
