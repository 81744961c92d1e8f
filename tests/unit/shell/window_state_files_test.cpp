// The window-state file where it is something other than a regular file.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "core/log.h"
#include "shell/window_state.h"

namespace kl {
namespace {

TEST(WindowStateFiles, AFifoOrALinkToADeviceIsNotReadAndStartUpGoesOn) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kl-window-state-files-" +
                       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto file = folder / ".window-state.json";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
#ifdef _WIN32
      // A Windows folder holds no FIFO and no link to a device (named pipes live under
      // \\.\pipe\, devices in the device namespace): a folder is what can stand there.
      {"a folder", [&] { std::filesystem::create_directory(file); }},
#else
      // Opening a FIFO for reading waits for a writer: read, it would hang the start for good.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      // Read, a link to /dev/zero never ends.
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
#endif
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(file);
    c.make();
    LogCapture log;
    EXPECT_TRUE(read_window_state(file).empty()) << c.what;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0],
              "the window state in " + file.string() + " is not used: it is not a regular file")
        << c.what;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kl
