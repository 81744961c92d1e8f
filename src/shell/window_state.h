#pragma once
// Window-state keeping: `.window-state.json` in the application data folder, one record per
// window label, read while the host is assembled, applied when a window of that label is created,
// and written whole at normal exit.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/host.h"

namespace kl {

using WindowStateMap = std::map<std::string, WindowRecord>;

// A missing or unreadable file, or one that is not a JSON object, gives an empty map; members that
// are not well-formed records are skipped.
WindowStateMap read_window_state(const std::filesystem::path& file);
std::string window_state_json(const WindowStateMap& map);
// Creates the folder if needed and replaces the file; fails with the system's words.
[[nodiscard]] Result<void> write_window_state(const std::filesystem::path& file,
                                              const WindowStateMap& map);

class WindowStateKeeper {
 public:
  explicit WindowStateKeeper(std::optional<std::filesystem::path> data_folder);
  // Hooked to the host: a new window gets its stored record; a closing one leaves its record.
  void observe(Window& window, WindowChange change);
  // At normal exit. A failure is not stopped on: it writes "could not save the window state in
  // {file}: {error}".
  void save();
  WindowStateMap snapshot() const;

 private:
  std::optional<std::filesystem::path> file_;
  mutable std::mutex lock_;
  WindowStateMap map_;
};

}  // namespace kl
