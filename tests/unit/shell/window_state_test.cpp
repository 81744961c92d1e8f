#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../../fake/fake_host.h"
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
  map["main"] = WindowRecord{1440, 900, -5, 30, 10, 20, true, true, true, false, 1.21};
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
    "fullscreen": false,
    "zoom": 1.21
  }
})";
  EXPECT_EQ(window_state_json(map), expected);
}

TEST(WindowState, RoundTripsAndKeepsRecordsOfOtherLabels) {
  const auto folder = temp_folder() / "deeper";  // created on write
  const auto file = folder / ".window-state.json";
  WindowStateMap map;
  map["main"] = WindowRecord{1200, 700, 3, 4, 1, 2, false, true, false, true, 0.9090909090909091};
  map["extra-0"] = WindowRecord{1100, 740, 50, 60, 50, 60, false, true, true, false};
  ASSERT_TRUE(write_window_state(file, map).ok());
  auto read = read_window_state(file);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read["extra-0"].width, 1100u);
  EXPECT_EQ(read["main"].x, 3);
  EXPECT_TRUE(read["main"].fullscreen);
  EXPECT_FALSE(read["main"].decorated);
  EXPECT_EQ(read["main"].zoom, 0.9090909090909091);  // the level exactly as it was
  EXPECT_EQ(read["extra-0"].zoom, 1.0);
  std::filesystem::remove_all(folder.parent_path());
}

TEST(WindowState, IsWrittenUnderANameNoOtherWriterHoldsAndLeavesNothingBeside) {
  // Another writer's file under a fixed temporary name ("....new") is in the way of none: the
  // state goes to a hidden file of its own and takes its name whole.
  const auto folder = temp_folder();
  const auto file = folder / ".window-state.json";
  const auto taken = folder / ".window-state.json.new";
  std::filesystem::create_directories(taken);
  WindowStateMap map;
  map["main"] = WindowRecord{1200, 700, 3, 4, 1, 2, false, true, true, false};
  const auto written = write_window_state(file, map);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_window_state(file).size(), 1u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".window-state.json", ".window-state.json.new"}));
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  std::filesystem::remove_all(folder);
}

// A record with every field, for cases that change one of them (the zoom left out: a file
// written before it was kept).
std::string record_text(const std::string& width = "1200", const std::string& x = "100",
                        const std::string& visible = "true", const std::string& zoom = "") {
  return R"({"width": )" + width + R"(, "height": 700, "x": )" + x +
         R"(, "y": 50, "prev_x": 0, "prev_y": 0, "maximized": false, "visible": )" + visible +
         R"(, "decorated": true, "fullscreen": false)" +
         (zoom.empty() ? std::string() : R"(, "zoom": )" + zoom) + "}";
}

TEST(WindowState, HostileFilesAndRecordsAreSkippedWithOneLineEach) {
  const auto folder = temp_folder();
  std::filesystem::create_directories(folder);
  const auto file = folder / ".window-state.json";
  {
    LogCapture log;
    EXPECT_TRUE(read_window_state(file).empty());  // missing: the first start, nothing to say
    EXPECT_TRUE(log.lines().empty());
  }
  const std::string where = " in " + file.string() + " is not used: ";
  struct Case {
    std::string text;
    std::size_t records;
    std::string line;  // the one line expected, empty for none
  } cases[] = {
      {"not json", 0, "the window state" + where + "it is not a JSON object"},
      {"", 0, "the window state" + where + "it is not a JSON object"},
      {"[1,2]", 0, "the window state" + where + "it is not a JSON object"},
      {R"({"main": {"width": 1}})", 0, R"(the window record "main")" + where + "height is missing"},
      {R"({"main": )" + record_text("-1") + "}", 0,
       R"(the window record "main")" + where + "width is out of range"},
      {R"({"main": )" + record_text("0") + "}", 0,
       R"(the window record "main")" + where + "it has no width or no height"},
      {R"({"main": )" + record_text("4294967295") + "}", 0,
       R"(the window record "main")" + where + "width is out of range"},
      {R"({"main": )" + record_text("1e9") + "}", 0,
       R"(the window record "main")" + where + "width is not a whole number"},
      {R"({"main": )" + record_text("\"1200\"") + "}", 0,
       R"(the window record "main")" + where + "width is not a whole number"},
      {R"({"main": )" + record_text("1200", "-2147483648") + "}", 0,
       R"(the window record "main")" + where + "x is out of range"},
      {R"({"main": )" + record_text("1200", "99999999999999999999") + "}", 0,
       R"(the window record "main")" + where + "x is not a whole number"},
      {R"({"main": )" + record_text("1200", "5000") + "}", 1, ""},
      {R"({"main": )" + record_text() + R"(, "bad\n": 5})", 1,
       R"(the window record "bad\n")" + where + "it is not an object"},
      {R"({"main": )" + record_text("1200", "100", "1") + "}", 0,
       R"(the window record "main")" + where + "visible is not true or false"},
      {R"({"main": )" + record_text("1200", "100", "true", "0.25") + "}", 1, ""},
      {R"({"main": )" + record_text("1200", "100", "true", "5") + "}", 1, ""},
      {R"({"main": )" + record_text("1200", "100", "true", "5.01") + "}", 0,
       R"(the window record "main")" + where + "zoom is out of range"},
      {R"({"main": )" + record_text("1200", "100", "true", "0") + "}", 0,
       R"(the window record "main")" + where + "zoom is out of range"},
      {R"({"main": )" + record_text("1200", "100", "true", "-1e308") + "}", 0,
       R"(the window record "main")" + where + "zoom is out of range"},
      {R"({"main": )" + record_text("1200", "100", "true", "\"1.5\"") + "}", 0,
       R"(the window record "main")" + where + "zoom is not a number"},
      {R"({"main": )" + record_text("1200", "100", "true", "null") + "}", 0,
       R"(the window record "main")" + where + "zoom is not a number"},
      // A file of megabytes is not parsed at all.
      {R"({"main": )" + record_text() + R"(, "padding": ")" + std::string(3 << 20, 'a') + "\"}", 0,
       "the window state" + where + "it is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
    LogCapture log;
    EXPECT_EQ(read_window_state(file).size(), c.records) << c.text.substr(0, 200);
    const auto lines = log.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text.substr(0, 200);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text.substr(0, 200);
      EXPECT_EQ(lines[0], c.line);
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(WindowState, AFolderInPlaceOfTheFileIsNotRead) {
  const auto folder = temp_folder();
  std::filesystem::create_directories(folder / ".window-state.json");
  LogCapture log;
  EXPECT_TRUE(read_window_state(folder / ".window-state.json").empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("is not used: it is not a regular file"), std::string::npos);
  std::filesystem::remove_all(folder);
}

// Monitors as a window manager reports them: one 1920x1080 screen at the origin with a 32-pixel
// panel at the top, and a 1280x1024 screen to its right.
const std::vector<ScreenArea> kTwoMonitors = {{0, 32, 1920, 1048}, {1920, 0, 1280, 1024}};

TEST(WindowPlacement, RecordsAreBroughtOntoAMonitorAndShrunkToFit) {
  struct Case {
    const char* what;
    WindowRecord record;
    std::vector<ScreenArea> monitors;
    WindowSize minimum;
    FrameInsets frame;
    std::int32_t x, y;
    std::uint32_t width, height;
  } cases[] = {
      {"fits already: unchanged", {1200, 700, 100, 100}, kTwoMonitors, {}, {}, 100, 100, 1200, 700},
      {"on the second monitor: stays there",
       {1000, 800, 2000, 100},
       kTwoMonitors,
       {},
       {},
       2000,
       100,
       1000,
       800},
      {"far right, on no monitor: the nearest, flush with its right edge",
       {1200, 700, 5000, 100},
       kTwoMonitors,
       {},
       {},
       3200 - 1200,
       100,
       1200,
       700},
      {"one screen, x = 5000",
       {1200, 700, 5000, 5000},
       {{0, 0, 1600, 1000}},
       {},
       {},
       400,
       300,
       1200,
       700},
      {"far left and above", {800, 600, -9000, -9000}, kTwoMonitors, {}, {}, 0, 32, 800, 600},
      {"below the second monitor",
       {800, 600, 2500, 4000},
       kTwoMonitors,
       {},
       {},
       2400,
       424,
       800,
       600},
      {"larger than its monitor: shrunk to the work area",
       {3000, 2000, 10, 10},
       kTwoMonitors,
       {},
       {},
       0,
       32,
       1920,
       1048},
      {"straddling both, mostly on the second: moved onto it",
       {1000, 600, 1800, 100},
       kTwoMonitors,
       {},
       {},
       1920,
       100,
       1000,
       600},
      {"the frame counts: content plus frame fit the work area",
       {3000, 2000, 0, 0},
       {{0, 0, 1600, 1000}},
       {},
       {1, 24, 1, 1},
       0,
       0,
       1598,
       975},
      {"the frame pushes a window that touched the edge back inside",
       {1200, 700, 400, 300},
       {{0, 0, 1600, 1000}},
       {},
       {1, 24, 1, 1},
       398,
       275,
       1200,
       700},
      {"minimum size holds on a small monitor",
       {1440, 900, 0, 0},
       {{0, 0, 800, 600}},
       {1024, 640},
       {},
       0,
       0,
       1024,
       640},
      {"no monitor known: unchanged", {1200, 700, 5000, 5000}, {}, {}, {}, 5000, 5000, 1200, 700},
      {"monitors without area are not places",
       {1200, 700, 5000, 5000},
       {{0, 0, 0, 0}},
       {},
       {},
       5000,
       5000,
       1200,
       700},
  };
  for (const auto& c : cases) {
    const WindowRecord fitted = fit_on_monitors(c.record, c.monitors, c.minimum, c.frame);
    EXPECT_EQ(fitted.x, c.x) << c.what;
    EXPECT_EQ(fitted.y, c.y) << c.what;
    EXPECT_EQ(fitted.width, c.width) << c.what;
    EXPECT_EQ(fitted.height, c.height) << c.what;
  }
}

TEST(WindowPlacement, AKeptRecordIsFittedAndShownWhenItsWindowOpens) {
  const auto folder = temp_folder();
  std::filesystem::create_directories(folder);
  WindowStateMap map;
  // Left on a monitor that is gone, larger than the one there is, and hidden.
  map["main"] = WindowRecord{2400, 1400, 5000, 40, 0, 0, true, false, true, false, 1.331};
  ASSERT_TRUE(write_window_state(folder / ".window-state.json", map).ok());
  fake::FakeHost host;
  host.monitors = {{0, 0, 1600, 1000}};
  WindowStateKeeper keeper(folder, [&host] { return host.monitor_work_areas(); });
  host.set_window_observer(
      [&keeper](Window& window, WindowChange change) { keeper.observe(window, change); });
  WindowSettings settings;
  settings.label = "main";
  settings.min_width = 1024;
  settings.min_height = 640;
  auto window = host.create_window(settings, {});
  ASSERT_TRUE(window.ok());
  auto* fake_window = static_cast<fake::FakeWindow*>(window.value());
  const WindowRecord applied = fake_window->record();
  EXPECT_EQ(applied.x, 0);
  EXPECT_EQ(applied.y, 0);
  EXPECT_EQ(applied.width, 1600u);
  EXPECT_EQ(applied.height, 1000u);
  EXPECT_TRUE(applied.visible);
  EXPECT_TRUE(applied.maximized);  // the other aspects are kept as recorded
  EXPECT_EQ(applied.zoom, 1.331);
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
