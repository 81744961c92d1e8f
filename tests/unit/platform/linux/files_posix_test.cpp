// The POSIX file operations that keep the shell's own folders and files to the user alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using namespace kl;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kl-files-posix-" + std::to_string(random()));
    fs::create_directories(folder_);
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    fs::remove_all(folder_);
  }
  fs::path folder_;
  mode_t saved_umask_ = 022;
};

TEST_F(PrivateFiles, AFolderIsMadeOrClosedToOtherUsers) {
  const fs::path made = folder_ / "a" / "b" / "data";
  ASSERT_TRUE(files::make_private_folder(made).ok());
  EXPECT_EQ(mode_of(made), 0700u);

  const fs::path open = folder_ / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0775);
  std::ofstream(open / "state.json") << "{}";
  ASSERT_TRUE(files::make_private_folder(open).ok());
  EXPECT_EQ(mode_of(open), 0700u);
  ASSERT_TRUE(files::make_private_folder(open).ok());  // again: nothing to change

  // A link at the folder's place is not followed: its target keeps its permissions.
  const fs::path target = folder_ / "elsewhere";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, folder_ / "linked");
  const auto linked = files::make_private_folder(folder_ / "linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "it is not a folder");
  EXPECT_EQ(mode_of(target), 0755u);

  std::ofstream(folder_ / "file") << "x";
  const auto file = files::make_private_folder(folder_ / "file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "it is not a folder");
}

TEST_F(PrivateFiles, AFileReplacedWholeIsTheUsersAlone) {
  const fs::path file = folder_ / "access.url";
  ASSERT_TRUE(files::replace_whole(file, "https://a.example/").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  // Over a file an earlier copy left readable by all.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(files::replace_whole(file, "https://b.example/").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  // A file written for the trader keeps the usual permissions.
  const auto hidden = files::write_hidden(folder_, "statement.csv", {"a;b"});
  ASSERT_TRUE(hidden.ok()) << hidden.error();
  EXPECT_EQ(mode_of(*hidden), 0644u);
}

}  // namespace
