#pragma once
// Window-state keeping: `.window-state.json` in the application data folder, one record per
// window label, read while the host is assembled, applied when a window of that label is created,
// and written whole at normal exit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/host.h"

namespace kl {

using WindowStateMap = std::map<std::string, WindowRecord>;

// The file is read only when it is a regular file of at most this many bytes: a record takes
// about 250, and a few windows are ever kept.
inline constexpr std::uintmax_t kWindowStateMaxBytes = 64 * 1024;
// No monitor is wider than this, nor a window: a record beyond it was not written by a window.
inline constexpr std::int64_t kWindowRecordMaxPixels = 100000;

// A missing file gives an empty map without a word. A file that is not a regular file, is larger
// than the bound, cannot be read or is not a JSON object gives an empty map and the line "the
// window state in {file} is not used: {reason}". A member that is not a plausible record (a field
// missing or of the wrong type, a size of zero, a number beyond what a screen holds) is skipped
// with the line "the window record {label} in {file} is not used: {reason}", so that window
// opens with its defaults. A record without "zoom" (written before the zoom was kept) has 100 %;
// one with a zoom that is not a number from 0.25 to 5 is not used.
WindowStateMap read_window_state(const std::filesystem::path& file);
std::string window_state_json(const WindowStateMap& map);
// Creates the folder if needed and replaces the file; fails with the system's words.
[[nodiscard]] Result<void> write_window_state(const std::filesystem::path& file,
                                              const WindowStateMap& map);

// Where a window with this record opens: on the monitor its rectangle (with the frame around it)
// overlaps most, or the nearest one when it overlaps none; shrunk to that monitor's work area,
// but never below `minimum`; and moved so that all of it is inside the work area. A record that
// already fits is returned unchanged; with no monitor known, too.
[[nodiscard]] WindowRecord fit_on_monitors(const WindowRecord& record,
                                           const std::vector<ScreenArea>& work_areas,
                                           WindowSize minimum, FrameInsets frame);

class WindowStateKeeper {
 public:
  using MonitorList = std::function<std::vector<ScreenArea>()>;
  explicit WindowStateKeeper(std::optional<std::filesystem::path> data_folder,
                             MonitorList monitors = {});
  // Hooked to the host: a new window gets its stored record, fitted onto the monitors there are
  // now and always shown (a window that opens hidden could never be brought back); a closing one
  // leaves its record.
  void observe(Window& window, WindowChange change);
  // At normal exit. A failure is not stopped on: it writes "could not save the window state in
  // {file}: {error}".
  void save();
  WindowStateMap snapshot() const;

 private:
  std::optional<std::filesystem::path> file_;
  MonitorList monitors_;
  mutable std::mutex lock_;
  WindowStateMap map_;
};

}  // namespace kl
