/*
 * Shared helpers for the export tests: the system's error texts for a path part that is a file and
 * for a full disk, a temporary folder deleted with its contents, an Opener that records each path
 * it is asked to open or show and fails on request, and helpers that read, write and list files.
 * Tests compare save_export's messages with these texts, so they must match what the system
 * reports.
 */
#pragma once
// Test doubles and small file helpers for the statement-export tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/opener.h"
#include "services/fixed_folders.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#endif

namespace kl::test_support {

namespace fs = std::filesystem;

// The system's words for a folder that is a file, and for a full disk.
#ifdef _WIN32
inline const std::string not_a_folder = windows::error_text(ERROR_DIRECTORY);
inline const std::string no_space = windows::error_text(ERROR_DISK_FULL);
#else
inline const std::string not_a_folder = "Not a directory";
inline const std::string no_space = "No space left on device";
#endif

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  // A random number in the name keeps concurrent tests apart; create_directory also returns false
  // for a folder that already exists, and either failure marks the test failed.
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    std::random_device random;
    path_ = parent / ("kl-exports-" + std::to_string(random()));
    std::error_code error;
    if (!fs::create_directory(path_, error))
      ADD_FAILURE() << "cannot make " << path_.string() << ": " << error.message();
  }
  // The error_code overload keeps the destructor from throwing.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would let two objects remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class RecordingOpener final : public Opener {
 public:
  std::vector<fs::path> opened, shown;
  std::optional<std::string> open_failure, show_failure;

  Result<void> open_address_impl(const std::string&) override {
    return fail("addresses are not expected here");
  }
  // The path is recorded before the failure check, so a failing open still shows up in opened.
  Result<void> open_path_impl(const fs::path& file) override {
    opened.push_back(file);
    if (open_failure) return fail(*open_failure);
    return {};
  }
  Result<void> show_in_folder_impl(const fs::path& file) override {
    shown.push_back(file);
    if (show_failure) return fail(*show_failure);
    return {};
  }
};

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing folder sets error in the constructor, so the loop never runs and the list comes back
  // empty.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kl::test_support
