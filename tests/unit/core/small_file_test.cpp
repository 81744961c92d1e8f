// Small files read whole within a bound, with real files in a temporary folder.
#include "core/small_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kl {
namespace {

TEST(SmallFile, ReadsWithinTheBoundAndSaysWhyNot) {
  // The folder name carries the run's random seed, and remove_all clears what an earlier run with
  // the same seed left behind.
  const auto folder =
      std::filesystem::temp_directory_path() /
      ("kl-small-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "a folder");
  std::ofstream(folder / "four", std::ios::binary) << "four";
  std::ofstream(folder / "five", std::ios::binary) << "five!";
  // The bound includes its own value: a file of exactly 4 bytes is read whole.
  const auto read = read_small_file(folder / "four", 4);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "four");

  // Each file is refused for one reason: one byte over the bound, not present at all, or a folder.
  const struct {
    const char* name;
    const char* failure;
    SmallFileFault fault;
  } refused[] = {
      {"five", "it is larger than 4 bytes", SmallFileFault::too_large},
      {"none", "it does not exist", SmallFileFault::missing},
      {"a folder", "it is not a regular file", SmallFileFault::not_regular},
  };
  for (const auto& c : refused) {
    const auto failed = read_small_file(folder / c.name, 4);
    ASSERT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.error(), c.failure) << c.name;
    // kind() gives the fault as a value, so callers can tell the reasons apart without reading the
    // sentence.
    EXPECT_EQ(failed.kind(), c.fault) << c.name;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kl
