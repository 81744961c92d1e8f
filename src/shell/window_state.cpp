#include "shell/window_state.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/path_text.h"

namespace kl {
namespace {

template <class T>
bool read_int(const nlohmann::json& record, const char* key, T& out) {
  if (!record.contains(key) || !record[key].is_number_integer()) return false;
  if (record[key].is_number_unsigned()) {
    const auto v = record[key].get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  const auto v = record[key].get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(v);
  return true;
}

bool read_bool(const nlohmann::json& record, const char* key, bool& out) {
  if (!record.contains(key) || !record[key].is_boolean()) return false;
  out = record[key].get<bool>();
  return true;
}

}  // namespace

WindowStateMap read_window_state(const std::filesystem::path& file) {
  WindowStateMap map;
  std::ifstream in(file, std::ios::binary);
  if (!in) return map;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return map;
  for (const auto& [label, record] : doc.items()) {
    if (!record.is_object()) continue;
    WindowRecord r;
    if (read_int(record, "width", r.width) && read_int(record, "height", r.height) &&
        read_int(record, "x", r.x) && read_int(record, "y", r.y) &&
        read_int(record, "prev_x", r.prev_x) && read_int(record, "prev_y", r.prev_y) &&
        read_bool(record, "maximized", r.maximized) && read_bool(record, "visible", r.visible) &&
        read_bool(record, "decorated", r.decorated) &&
        read_bool(record, "fullscreen", r.fullscreen))
      map[label] = r;
  }
  return map;
}

std::string window_state_json(const WindowStateMap& map) {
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
    doc[label] = record;
  }
  return doc.dump(2);
}

Result<void> write_window_state(const std::filesystem::path& file, const WindowStateMap& map) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail(error.message());
  // Written beside and renamed over, so an interrupted write never leaves half a file.
  const auto temporary = file.parent_path() / (file.filename().string() + ".new");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail("the file cannot be written");
    out << window_state_json(map);
    if (!out.flush()) {
      std::filesystem::remove(temporary, error);
      return fail("the file cannot be written");
    }
  }
  std::filesystem::rename(temporary, file, error);
  if (error) {
    const std::string reason = error.message();
    std::filesystem::remove(temporary, error);
    return fail(reason);
  }
  return {};
}

WindowStateKeeper::WindowStateKeeper(std::optional<std::filesystem::path> data_folder) {
  if (data_folder) {
    file_ = *data_folder / ".window-state.json";
    map_ = read_window_state(*file_);
  }
}

void WindowStateKeeper::observe(Window& window, WindowChange change) {
  std::optional<WindowRecord> stored;
  {
    std::lock_guard guard(lock_);
    if (change == WindowChange::closing) {
      map_[window.label()] = window.record();
      return;
    }
    const auto found = map_.find(window.label());
    if (found != map_.end()) stored = found->second;
  }
  if (stored) window.apply_record(*stored);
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
