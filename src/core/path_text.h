#pragma once
// A path as text for lines, answers and messages: UTF-8 on every system. The one place a path
// becomes text, so no caller meets a system's own narrow encoding.
#include <filesystem>
#include <string>

namespace kl {

[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace kl
