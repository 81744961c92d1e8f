#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "shell/window_state.h"

namespace kl {
namespace {

std::filesystem::path temp_folder() {
  auto folder =
      std::filesystem::temp_directory_path() /
      ("kl-window-state-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(folder);
  return folder;
}

TEST(WindowState, WritesTheFileFormatWithFieldsInOrder) {
  WindowStateMap map;
  map["main"] = WindowRecord{1440, 900, -5, 30, 10, 20, true, true, true, false};
  const std::string expected = R"({
  "main": {
    "width": 1440,
    "height": 900,
    "x": -5,
    "y": 30,
    "prev_x": 10,
    "prev_y": 20,
    "maximized": true,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";
  EXPECT_EQ(window_state_json(map), expected);
}

TEST(WindowState, RoundTripsAndKeepsRecordsOfOtherLabels) {
  const auto folder = temp_folder() / "deeper";  // created on write
  const auto file = folder / ".window-state.json";
  WindowStateMap map;
  map["main"] = WindowRecord{1200, 700, 3, 4, 1, 2, false, true, false, true};
  map["extra-0"] = WindowRecord{1100, 740, 50, 60, 50, 60, false, true, true, false};
  ASSERT_TRUE(write_window_state(file, map).ok());
  auto read = read_window_state(file);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read["extra-0"].width, 1100u);
  EXPECT_EQ(read["main"].x, 3);
  EXPECT_TRUE(read["main"].fullscreen);
  EXPECT_FALSE(read["main"].decorated);
  std::filesystem::remove_all(folder.parent_path());
}

TEST(WindowState, UnreadableOrMalformedInputGivesWhatCanBeTrusted) {
  const auto folder = temp_folder();
  std::filesystem::create_directories(folder);
  const auto file = folder / ".window-state.json";
  EXPECT_TRUE(read_window_state(file).empty());  // missing
  struct Case {
    const char* text;
    std::size_t records;
  } cases[] = {
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"main": {"width": 1}})", 0},
      {R"({"main": {"width": -1, "height": 2, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
           "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})",
       0},
      {R"({"main": {"width": 10, "height": 2, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
           "maximized": false, "visible": true, "decorated": true, "fullscreen": false},
           "bad": 5})",
       1},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(read_window_state(file).size(), c.records) << c.text;
  }
  std::filesystem::remove_all(folder);
}

TEST(WindowState, SaveFailureWritesALine) {
  // The data folder's place is taken by a file: the folder cannot be made.
  const auto blocked = temp_folder();
  std::filesystem::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "not a folder";
  WindowStateKeeper keeper(blocked);
  LogCapture log;
  keeper.save();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string start =
      "could not save the window state in " + (blocked / ".window-state.json").string() + ": ";
  EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
  std::filesystem::remove(blocked);
}

}  // namespace
}  // namespace kl
