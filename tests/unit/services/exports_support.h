#pragma once
// Test doubles and small file helpers for the statement-export tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "platform/opener.h"
#include "services/fixed_folders.h"

namespace kl::test_support {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    std::string pattern = (parent / "kl-exports-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed in " << parent;
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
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
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kl::test_support
