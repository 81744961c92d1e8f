/*
 * Keeps each window's size, place, flags and zoom between runs, in a JSON file in the data folder
 * keyed by window label. read_window_state checks every record field by field and drops bad
 * records one at a time with a log line. WindowStateKeeper holds the map under a lock: a closing
 * change stores the window's current record, and any other change applies the stored record after
 * fit_on_monitors moves it into the work area it overlaps most. save writes a copy of the map.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/path_text.h"
#include "core/small_file.h"
#include "core/text.h"
#include "platform/files.h"

namespace kl {
namespace {

// One field of a record, or why it cannot be one.
template <class T>
Result<T> read_int(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) return fail(std::string(key) + " is missing");
  if (!found->is_number_integer()) return fail(std::string(key) + " is not a whole number");
  std::int64_t value = 0;
  // Unsigned JSON values are checked against the pixel limit before the cast, so a value beyond
  // the int64 range cannot wrap to a negative number.
  if (found->is_number_unsigned()) {
    const auto v = found->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kWindowRecordMaxPixels))
      return fail(std::string(key) + " is out of range");
    value = static_cast<std::int64_t>(v);
  } else {
    value = found->get<std::int64_t>();
  }
  // The lower bound is the higher of the type's minimum and minus the pixel limit. For uint32 that
  // is 0, so a negative width fails as out of range; signed fields may go down to minus the limit.
  if (value < std::max<std::int64_t>(std::numeric_limits<T>::min(), -kWindowRecordMaxPixels) ||
      value > kWindowRecordMaxPixels)
    return fail(std::string(key) + " is out of range");
  return static_cast<T>(value);
}

Result<bool> read_bool(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  if (found == record.end()) return fail(std::string(key) + " is missing");
  if (!found->is_boolean()) return fail(std::string(key) + " is not true or false");
  return found->get<bool>();
}

// The fields of a record, in the order they are read (the first fault is the one reported).
template <class T>
using Field = std::pair<const char*, T WindowRecord::*>;
// The member pointers let one loop per type fill WindowRecord. window_state_json lists the keys
// separately, so a field added here must be added there too.
constexpr Field<std::uint32_t> kSizeFields[] = {{"width", &WindowRecord::width},
                                                {"height", &WindowRecord::height}};
constexpr Field<std::int32_t> kPlaceFields[] = {{"x", &WindowRecord::x},
                                                {"y", &WindowRecord::y},
                                                {"prev_x", &WindowRecord::prev_x},
                                                {"prev_y", &WindowRecord::prev_y}};
constexpr Field<bool> kFlagFields[] = {{"maximized", &WindowRecord::maximized},
                                       {"visible", &WindowRecord::visible},
                                       {"decorated", &WindowRecord::decorated},
                                       {"fullscreen", &WindowRecord::fullscreen}};

// The page zoom: absent in files written before it was kept, which gives 100 %.
Result<double> read_zoom(const nlohmann::json& record) {
  const auto found = record.find("zoom");
  if (found == record.end()) return 1.0;
  if (!found->is_number()) return fail("zoom is not a number");
  const double zoom = found->get<double>();
  if (!(zoom >= kZoomLowest && zoom <= kZoomHighest)) return fail("zoom is out of range");
  return zoom;
}

Result<WindowRecord> read_record(const nlohmann::json& record) {
  if (!record.is_object()) return fail("it is not an object");
  WindowRecord r;
  for (const auto& [key, member] : kSizeFields) {
    const auto value = read_int<std::uint32_t>(record, key);
    if (!value) return value.failure();
    r.*member = *value;
  }
  for (const auto& [key, member] : kPlaceFields) {
    const auto value = read_int<std::int32_t>(record, key);
    if (!value) return value.failure();
    r.*member = *value;
  }
  for (const auto& [key, member] : kFlagFields) {
    const auto value = read_bool(record, key);
    if (!value) return value.failure();
    r.*member = *value;
  }
  // A zero width or height passes read_int and is refused only here, after every field is read, so
  // a missing later field is reported first.
  if (r.width == 0 || r.height == 0) return fail("it has no width or no height");
  const auto zoom = read_zoom(record);
  if (!zoom) return zoom.failure();
  r.zoom = *zoom;
  return r;
}

// Returns the length two spans share, or 0 when they are apart. Example: spans 0+100 and 50+100
// share 50.
std::int64_t overlap(std::int64_t a_start, std::int64_t a_length, std::int64_t b_start,
                     std::int64_t b_length) {
  return std::max<std::int64_t>(
      0, std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start));
}

// Returns the distance between two spans on one axis, or 0 when they touch or overlap. Example:
// 0+100 and 130+50 are 30 apart.
std::int64_t gap(std::int64_t a_start, std::int64_t a_length, std::int64_t b_start,
                 std::int64_t b_length) {
  return std::max<std::int64_t>(
      {0, b_start - (a_start + a_length), a_start - (b_start + b_length)});
}

// One side: the content's length shrunk to what the area leaves beside the frame, never below the
// minimum; then the start moved so the outer length lies inside the area where it can.
void fit_side(std::int64_t& start, std::int64_t& content, std::int64_t frame, std::int64_t minimum,
              std::int64_t area_start, std::int64_t area_length) {
  // Example: content 1440, frame 16, minimum 1024, area 0+1280. The content becomes 1264, the
  // outer 1280 fills the area, and start is the area start. When the minimum is wider than the
  // area, the window starts at the area start and runs past its end.
  content = std::max({std::min(content, area_length - frame), minimum, std::int64_t{1}});
  const std::int64_t outer = content + frame;
  if (outer >= area_length)
    start = area_start;
  else
    start = std::clamp(start, area_start, area_start + area_length - outer);
}

}  // namespace

WindowStateMap read_window_state(const std::filesystem::path& file) {
  WindowStateMap map;
  const auto not_used = [&file](const std::string& reason) {
    log_line("the window state in " + path_text(file) + " is not used: " + reason);
  };
  // A missing file gives an empty map without a log line; any other read fault is logged.
  auto text = read_small_file(file, kWindowStateMaxBytes);
  if (!text) {
    if (text.kind() != SmallFileFault::missing) not_used(text.error());
    return map;
  }
  // With exceptions off, bad text parses to a discarded value. That value is not an object, so it
  // lands in the same branch.
  const auto doc = nlohmann::json::parse(text.value(), nullptr, false);
  if (!doc.is_object()) {
    not_used("it is not a JSON object");
    return map;
  }
  for (const auto& [label, record] : doc.items()) {
    auto read = read_record(record);
    if (read)
      map[label] = read.value();
    else
      log_line("the window record " + kl::quoted(label) + " in " + path_text(file) +
               " is not used: " + read.error());
  }
  return map;
}

WindowRecord fit_on_monitors(const WindowRecord& record, const std::vector<ScreenArea>& work_areas,
                             WindowSize minimum, FrameInsets frame) {
  const std::int64_t frame_width = std::int64_t{frame.left} + frame.right;
  const std::int64_t frame_height = std::int64_t{frame.top} + frame.bottom;
  const std::int64_t outer_width = std::int64_t{record.width} + frame_width;
  const std::int64_t outer_height = std::int64_t{record.height} + frame_height;
  const ScreenArea* best = nullptr;
  std::int64_t best_overlap = 0;
  std::int64_t best_distance = 0;
  for (const auto& area : work_areas) {
    if (area.width == 0 || area.height == 0) continue;
    const std::int64_t shared = overlap(record.x, outer_width, area.x, area.width) *
                                overlap(record.y, outer_height, area.y, area.height);
    const std::int64_t dx = gap(record.x, outer_width, area.x, area.width);
    const std::int64_t dy = gap(record.y, outer_height, area.y, area.height);
    const std::int64_t distance = dx * dx + dy * dy;
    // Most overlap wins; with none anywhere, the nearest; the earlier monitor wins a tie.
    if (best == nullptr || shared > best_overlap ||
        (best_overlap == 0 && shared == 0 && distance < best_distance)) {
      best = &area;
      best_overlap = shared;
      best_distance = distance;
    }
  }
  if (best == nullptr) return record;
  std::int64_t x = record.x, y = record.y, width = record.width, height = record.height;
  fit_side(x, width, frame_width, minimum.width, best->x, best->width);
  fit_side(y, height, frame_height, minimum.height, best->y, best->height);
  WindowRecord fitted = record;
  fitted.x = static_cast<std::int32_t>(x);
  fitted.y = static_cast<std::int32_t>(y);
  fitted.width = static_cast<std::uint32_t>(width);
  fitted.height = static_cast<std::uint32_t>(height);
  return fitted;
}

std::string window_state_json(const WindowStateMap& map) {
  // ordered_json keeps the fields in the listed order in the file instead of sorting them.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [label, r] : map) {
    nlohmann::ordered_json record;
    record["width"] = r.width;
    record["height"] = r.height;
    record["x"] = r.x;
    record["y"] = r.y;
    record["prev_x"] = r.prev_x;
    record["prev_y"] = r.prev_y;
    record["maximized"] = r.maximized;
    record["visible"] = r.visible;
    record["decorated"] = r.decorated;
    record["fullscreen"] = r.fullscreen;
    record["zoom"] = r.zoom;
    doc[label] = record;
  }
  return doc.dump(2);
}

Result<void> write_window_state(const std::filesystem::path& file, const WindowStateMap& map) {
  // The parent folder is created first, so a data folder that does not exist yet does not make the
  // save fail.
  if (auto made = files::make_folders(file.parent_path()); !made) return made;
  // Whole or not at all, under a hidden name of its own and flushed before it takes the name.
  return files::replace_whole(file, window_state_json(map));
}

WindowStateKeeper::WindowStateKeeper(std::optional<std::filesystem::path> data_folder,
                                     MonitorList monitors)
    : monitors_(std::move(monitors)) {
  // Without a data folder, file_ stays empty: nothing is read, and save does nothing.
  if (data_folder) {
    file_ = *data_folder / ".window-state.json";
    map_ = read_window_state(*file_);
  }
}

void WindowStateKeeper::observe(Window& window, WindowChange change) {
  std::optional<WindowRecord> stored;
  {
    std::lock_guard guard(lock_);
    // Closing stores the window's current record and applies nothing; every other change applies a
    // stored record if there is one.
    if (change == WindowChange::closing) {
      map_[window.label()] = window.record();
      return;
    }
    const auto found = map_.find(window.label());
    // The record is copied out under the lock, and fitting and applying run after the lock is
    // released, so the monitor query and the window calls run without holding it.
    if (found != map_.end()) stored = found->second;
  }
  if (!stored) return;
  WindowRecord placed = *stored;
  // The window is placed as visible whatever the stored flag said, so a window closed while hidden
  // still opens shown.
  placed.visible = true;
  if (monitors_)
    // The frame counts only where the window will have one.
    placed = fit_on_monitors(placed, monitors_(), window.minimum_size(),
                             placed.decorated ? window.frame_insets() : FrameInsets{});
  window.apply_record(placed);
}

void WindowStateKeeper::save() {
  if (!file_) return;
  log_if_failed(write_window_state(*file_, snapshot()),
                "could not save the window state in " + path_text(*file_));
}

WindowStateMap WindowStateKeeper::snapshot() const {
  std::lock_guard guard(lock_);
  return map_;
}

}  // namespace kl
