#pragma once
// A path as text for lines, answers and messages: UTF-8 on every system. The one place a path
// becomes text, so no caller meets a system's own narrow encoding.
#include <filesystem>
#include <string>
#include <string_view>

namespace kl {

[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// UTF-8 text (a file name, a folder name) as a path. Joining a std::string to a path would read it
// in the system's narrow encoding, which on Windows is the code page, not UTF-8.
[[nodiscard]] inline std::filesystem::path text_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace kl
