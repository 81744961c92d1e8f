// The export file operations of the Windows build, and statement exports saved through them into
// real folders: taken names, a read-only folder, a full disk.
#include <windows.h>

#include "core/log.h"
#include "platform/files.h"
#include "process_support.h"
#include "services/exports.h"
#include "services/fixed_folders.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using test_support::FixedFolders;
using test_support::read_file;
using test_support::TempFolder;

// Every backend call fails with "not expected", so a save that reached an opener would show up in
// its result or in the log.
class NoOpener final : public Opener {
 public:
  Result<void> open_address_impl(const std::string&) override { return fail("not expected"); }
  Result<void> open_path_impl(const fs::path&) override { return fail("not expected"); }
  Result<void> show_in_folder_impl(const fs::path&) override { return fail("not expected"); }
};

// The sorted file names in a folder. With the error_code overloads, a missing or unreadable folder
// gives an empty or partial list instead of throwing.
std::vector<std::wstring> names_in(const fs::path& folder) {
  std::vector<std::wstring> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().wstring());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesWindows, WriteHiddenThenMoveWithoutReplacing) {
  TempFolder folder;
  // The pieces are written one after another ("one " + "two") into a file in the same folder whose
  // name begins ".a.csv.".
  const auto written = files::write_hidden(folder.path(), "a.csv", {"one ", "two"});
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(written->parent_path(), folder.path());
  EXPECT_EQ(written->filename().wstring().rfind(L".a.csv.", 0), 0u);
  EXPECT_EQ(read_file(*written), "one two");

  std::ofstream(folder.path() / L"a.csv") << "the user's";
  fs::create_directories(folder.path() / L"taken folder");
  // A file of that name, the same name in other case, and a folder of that name are each reported
  // as name_taken rather than as a failure. The user's file is left untouched.
  for (const wchar_t* taken : {L"a.csv", L"A.CSV", L"taken folder"}) {
    const auto moved = files::move_no_replace(*written, folder.path() / taken);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, files::Moved::name_taken);
  }
  EXPECT_EQ(read_file(folder.path() / L"a.csv"), "the user's");
  // A free name moves the file; flush_folder then succeeds on the target folder.
  const auto moved = files::move_no_replace(*written, folder.path() / L"a (2).csv");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, files::Moved::moved);
  EXPECT_TRUE(files::flush_folder(folder.path()).ok());
  EXPECT_EQ(read_file(folder.path() / L"a (2).csv"), "one two");

  // Folders move the same way.
  fs::create_directories(folder.path() / L"old" / L"inner");
  // A folder moves with its contents under the same rules.
  EXPECT_EQ(files::move_no_replace(folder.path() / L"old", folder.path() / L"taken folder").value(),
            files::Moved::name_taken);
  EXPECT_EQ(files::move_no_replace(folder.path() / L"old", folder.path() / L"new").value(),
            files::Moved::moved);
  EXPECT_TRUE(fs::is_directory(folder.path() / L"new" / L"inner"));

  // A missing source is a failure with a reason, not name_taken.
  const auto missing = files::move_no_replace(folder.path() / L"gone", folder.path() / L"x");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
}

TEST(FilesWindows, FoldersAreMadeListedAndRemovedOnlyWhenEmpty) {
  TempFolder folder;
  // A non-ASCII folder name; list_names gives it back as UTF-8.
  const fs::path deep = folder.path() / L"a" / L"\x00e9t\x00e9" / L"c";
  ASSERT_TRUE(files::make_folders(deep).ok());
  // Making folders that already exist succeeds.
  ASSERT_TRUE(files::make_folders(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  std::ofstream(folder.path() / L"a" / L"file") << "x";
  // A file standing where a folder must go makes the call fail with a reason.
  const auto in_the_way = files::make_folders(folder.path() / L"a" / L"file" / L"sub");
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_FALSE(in_the_way.error().empty());

  auto names = files::list_names(folder.path() / L"a");
  ASSERT_TRUE(names.ok()) << names.error();
  // list_names promises no order, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"file", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_FALSE(files::list_names(folder.path() / L"none").ok());

  // Removing a non-empty folder succeeds and leaves it. An already missing folder also succeeds,
  // while a second remove_file fails.
  EXPECT_TRUE(files::remove_folder_if_empty(folder.path() / L"a").ok());  // not empty: stays
  EXPECT_TRUE(fs::exists(folder.path() / L"a"));
  EXPECT_TRUE(files::remove_folder_if_empty(deep).ok());
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_TRUE(files::remove_folder_if_empty(deep).ok());  // gone already
  EXPECT_TRUE(files::remove_file(folder.path() / L"a" / L"file").ok());
  EXPECT_FALSE(files::remove_file(folder.path() / L"a" / L"file").ok());
}

// Documents and Downloads are fresh folders in a temporary folder. The log capture collects every
// line a save writes, and each test checks it.
class ExportsWindows : public ::testing::Test {
 protected:
  ExportsWindows() {
    folders.docs = tmp.path() / L"Documents";
    folders.dl = tmp.path() / L"Downloads";
    fs::create_directories(*folders.docs);
    fs::create_directories(*folders.dl);
  }
  Result<std::string> save(const std::string& name, const std::string& content) {
    ExportRequest request;
    request.name = name;
    request.content = content;
    return save_export(request, folders, opener);
  }
  TempFolder tmp;
  FixedFolders folders;
  NoOpener opener;
  LogCapture log;
};

// Each save of the same name takes the next free number: "a.csv", "a (2).csv", "a (3).csv". The
// returned path uses backslashes.
TEST_F(ExportsWindows, SavedUnderDocumentsWithNumbersAndBackslashes) {
  const fs::path statements = *folders.docs / L"Kestia Lumetra" / L"Statements";
  for (const wchar_t* expected : {L"a.csv", L"a (2).csv", L"a (3).csv"}) {
    const auto path = save("a.csv", "x");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, path_text(statements / expected));
    EXPECT_NE(path->find('\\'), std::string::npos);
  }
  // The written file begins with the three-byte UTF-8 byte order mark, followed by the content.
  EXPECT_EQ(read_file(statements / L"a.csv"), "\xEF\xBB\xBFx");
  EXPECT_EQ(names_in(statements),
            (std::vector<std::wstring>{L"a (2).csv", L"a (3).csv", L"a.csv"}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// Files in the earlier "Lumetra\Statements" folder are moved under "Kestia Lumetra" with their
// non-ASCII names, and the earlier folder is removed entirely.
TEST_F(ExportsWindows, EarlierStatementsWithUnicodeNamesAreMoved) {
  const fs::path earlier = *folders.docs / L"Lumetra" / L"Statements";
  fs::create_directories(earlier);
  std::ofstream(earlier / L"\x00e9t\x00e9.csv") << "earlier";
  ASSERT_TRUE(save("b.csv", "x").ok());
  const fs::path statements = *folders.docs / L"Kestia Lumetra" / L"Statements";
  EXPECT_EQ(read_file(statements / L"\x00e9t\x00e9.csv"), "earlier");
  EXPECT_FALSE(fs::exists(*folders.docs / L"Lumetra"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

// A folder the script made unwritable (a read-only mount) or full (a small file system), named
// by an environment variable; without it the case cannot be made here and is skipped.
std::optional<fs::path> prepared_folder(const wchar_t* variable) {
  // GetEnvironmentVariableW answers 0 when the variable is unset or empty, and a length of at
  // least the buffer size when the value does not fit.
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(variable, value, 32768);
  if (length == 0 || length >= 32768) return std::nullopt;
  return fs::path(value);
}

// When Documents cannot be written, the file is saved in Downloads and one log line names the
// folder that failed and gives a reason.
TEST_F(ExportsWindows, ReadOnlyDocumentsFallsBackToDownloads) {
  const auto read_only = prepared_folder(L"KL_READ_ONLY_FOLDER");
  if (!read_only) GTEST_SKIP() << "KL_READ_ONLY_FOLDER is not set";
  folders.docs = *read_only;
  const auto path = save("a.csv", "x");
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, path_text(*folders.dl / L"a.csv"));
  EXPECT_EQ(read_file(*folders.dl / L"a.csv"), "\xEF\xBB\xBFx");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string start =
      "could not save a.csv in " + path_text(*read_only / L"Kestia Lumetra" / L"Statements") + ": ";
  EXPECT_EQ(lines[0].substr(0, start.size()), start);
  EXPECT_GT(lines[0].size(), start.size());
}

TEST_F(ExportsWindows, FullDocumentsFallsBackToDownloadsAndLeavesNothingBehind) {
  const auto full = prepared_folder(L"KL_FULL_FOLDER");
  if (!full) GTEST_SKIP() << "KL_FULL_FOLDER is not set";
  folders.docs = *full;
  // 3 MiB of content, plus the 3-byte mark, so the file on disk is content.size() + 3 bytes.
  const std::string content(3 * 1024 * 1024, 'x');  // larger than the file system
  const auto path = save("big.csv", content);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, path_text(*folders.dl / L"big.csv"));
  EXPECT_EQ(fs::file_size(*folders.dl / L"big.csv"), content.size() + 3);
  const fs::path statements = *full / L"Kestia Lumetra" / L"Statements";
  // The failed attempt leaves no hidden file behind in the full folder.
  EXPECT_EQ(names_in(statements), std::vector<std::wstring>{});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "could not save big.csv in " + path_text(statements) + ": " +
                          windows::error_text(ERROR_DISK_FULL));
  // Removed so that a later run on the same prepared folder starts with it empty.
  fs::remove_all(*full / L"Kestia Lumetra");
}

}  // namespace
}  // namespace kl
