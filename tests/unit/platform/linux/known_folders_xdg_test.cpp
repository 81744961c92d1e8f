/*
 * Checks how XdgKnownFolders picks the app data, documents and downloads folders from HOME,
 * XDG_DATA_HOME and user-dirs.dirs. Each case builds a fake home with a .config folder inside a
 * temporary directory and may write a user-dirs.dirs there. It then runs the lookup in a child
 * process with HOME and XDG_CONFIG_HOME pointed at that home and compares the child's one-line
 * report. In every case here app data is reported, while documents and downloads count only when
 * the folder they resolve to exists.
 */
#include "platform/linux/known_folders_xdg.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <map>

#include "platform/linux/child_report.h"
#include "services/exports_support.h"

namespace kl {
namespace {

using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

// GLib reads HOME and the XDG variables once per process, so each case runs in a child of its
// own with its own environment; the child reports "app_data|documents|downloads" ("-" for
// absent).
std::string folders_in_child(const std::map<std::string, std::optional<std::string>>& env) {
  return test_support::report_from_child([&] {
    // A value sets the variable and an absent one unsets it, so a case can force the fallback
    // instead of inheriting the parent's setting.
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    XdgKnownFolders folders("com.platform.terminal");
    const auto show = [](const std::optional<fs::path>& p) { return p ? p->string() : "-"; };
    return show(folders.app_data()) + "|" + show(folders.documents()) + "|" +
           show(folders.downloads());
  });
}

class XdgFolders : public ::testing::Test {
 protected:
  // tmp is declared before home and config, so it already exists when their initialisers call
  // tmp.path(); reordering the fields would break this.
  XdgFolders() : home(tmp.path() / "home"), config(home / ".config") {
    fs::create_directories(config);
  }
  // XDG_DATA_HOME is unset unless given, so app data falls back to HOME/.local/share/<app id>.
  std::string run(std::optional<std::string> data_home = std::nullopt) {
    return folders_in_child({{"HOME", home.string()},
                             {"XDG_CONFIG_HOME", config.string()},
                             {"XDG_DATA_HOME", data_home}});
  }
  // Rewrites the whole user-dirs.dirs, so each call sets exactly the entries the next run sees.
  void user_dirs(const std::string& lines) { write_file(config / "user-dirs.dirs", lines); }

  TempDir tmp;
  fs::path home, config;
};

TEST_F(XdgFolders, WithoutUserDirsTheDefaultFoldersCountWhenTheyExist) {
  const std::string data = (home / ".local/share/com.platform.terminal").string();
  // Documents and Downloads do not exist yet, so both report as "-" even though there is no
  // user-dirs.dirs.
  EXPECT_EQ(run(), data + "|-|-");
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(run(),
            data + "|" + (home / "Documents").string() + "|" + (home / "Downloads").string());
}

TEST_F(XdgFolders, UserDirsEntriesWin) {
  fs::create_directories(home / "Papers");
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Downloads");
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // $HOME is expanded and the trailing slash on the absolute path is dropped, so the download
  // entry reports as elsewhere itself.
  user_dirs("# written by hand\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_DOWNLOAD_DIR=\"" +
            elsewhere.string() + "/\"\n");
  const std::string data = (home / ".local/share/com.platform.terminal").string();
  EXPECT_EQ(run(), data + "|" + (home / "Papers").string() + "|" + elsewhere.string());
}

TEST_F(XdgFolders, AnEntryNamingHomeOrNothingThatExistsIsMissing) {
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Downloads");
  // The home folder itself is how a user turns a folder off; the defaults do not come back.
  user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
  const std::string data = (home / ".local/share/com.platform.terminal").string();
  EXPECT_EQ(run(), data + "|-|-");
  // Without the slash, $HOME still turns documents off; downloads now has no entry and falls back
  // to the existing Downloads folder.
  user_dirs("XDG_DOCUMENTS_DIR=\"$HOME\"\n");
  EXPECT_EQ(run(), data + "|-|" + (home / "Downloads").string());
}

TEST_F(XdgFolders, AppDataFollowsXdgDataHome) {
  const fs::path data_home = tmp.path() / "data";
  // Nothing creates the data folder, yet app data is reported as <data home>/<app id>.
  EXPECT_EQ(run(data_home.string()), (data_home / "com.platform.terminal").string() + "|-|-");
}

}  // namespace
}  // namespace kl
