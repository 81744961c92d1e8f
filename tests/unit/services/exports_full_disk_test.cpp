// Runs only where KL_SMALL_DISK names a 1 MiB file system: tests/unit/services/small_disk.sh on
// Linux, the mount namespace of tests/unit/platform/windows/run_programs.sh under Wine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "services/exports.h"
#include "services/exports_support.h"

namespace kl {
namespace {

using test_support::FixedFolders;
using test_support::names_in;
using test_support::no_space;
using test_support::read_file;
using test_support::RecordingOpener;
using test_support::TempDir;
namespace fs = std::filesystem;

// Puts Documents on the small disk and on_disk on the ordinary temporary disk, so one folder fills
// up and the other does not.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* small = std::getenv("KL_SMALL_DISK");
    if (!small) GTEST_SKIP() << "needs a small disk: run through tests/unit/services/small_disk.sh";
    // Folders made under this path count against the small disk's 1 MiB.
    small_disk.emplace(small);
    on_disk.emplace();
    docs = small_disk->path() / "Documents";
    fs::create_directories(docs);
    statements = docs / "Kestia Lumetra" / "Statements";
  }

  // Two MiB: more than the whole small disk holds.
  static ExportRequest too_big() {
    ExportRequest r;
    r.name = "big.csv";
    r.content = std::string(2 * 1024 * 1024, 'x');
    return r;
  }

  // Optional so that SetUp can skip before making any folder.
  std::optional<TempDir> small_disk, on_disk;
  fs::path docs, statements;
  FixedFolders folders;
  RecordingOpener opener;
  LogCapture log;
};

// Statements sits on the full disk and Downloads on the ordinary one: the failure is logged,
// nothing is left in Statements, and the export moves on to Downloads.
TEST_F(FullDisk, LeavesNoTruncatedExportAndMovesOn) {
  const fs::path downloads = on_disk->path();
  folders.docs = docs;
  folders.dl = downloads;
  const auto path = save_export(too_big(), folders, opener);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (downloads / "big.csv").string());
  // Two MiB of content plus the three-byte byte-order mark a CSV gets.
  EXPECT_EQ(fs::file_size(*path), 2u * 1024 * 1024 + 3);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"could not save big.csv in " +
                                                  statements.string() + ": " + no_space});
  EXPECT_EQ(names_in(statements), std::vector<std::string>{});

  // The space is given back: a small export fits where the big one failed.
  ExportRequest small;
  small.name = "big.csv";
  small.content = "1;2";
  // The same name lands in Statements, so the failed write left neither a file holding the name
  // nor the disk full.
  const auto fits = save_export(small, folders, opener);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(*fits, (statements / "big.csv").string());
  EXPECT_EQ(read_file(*fits),
            "\xEF\xBB\xBF"
            "1;2");
}

// Both folders on the small disk: each is tried and logged, the answer is the error of Downloads,
// the last one tried, and neither keeps a file.
TEST_F(FullDisk, EveryFolderFullAnswersTheLastAndLeavesNothing) {
  const fs::path downloads = small_disk->path() / "Downloads";
  fs::create_directories(downloads);
  folders.docs = docs;
  folders.dl = downloads;
  const auto result = save_export(too_big(), folders, opener);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), downloads.string() + ": " + no_space);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(names_in(statements), std::vector<std::string>{});
  EXPECT_EQ(names_in(downloads), std::vector<std::string>{});
}

}  // namespace
}  // namespace kl
