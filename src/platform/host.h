#pragma once
// The desktop host: the event loop, windows with webviews, initialisation scripts, the four
// window handlers, the page bridge and the local asset scheme. The shell's decisions live in
// src/shell; a backend (src/platform/<os>/) does the OS work.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kl {

// The local asset origin: the embedded pages are served as kestia://localhost/<page>.
inline constexpr const char* kLocalScheme = "kestia";
inline constexpr const char* kLocalHost = "localhost";
std::string local_page_address(const std::string& page);  // "/index.html" → full address

struct Geometry {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct WindowSettings {
  std::string label;
  std::string address;  // what the window opens first
  std::string title;
  std::uint32_t width = 800, height = 600;
  std::uint32_t min_width = 0, min_height = 0;
  bool maximized = false;
  bool centered = true;
  bool dark = true;
  std::uint32_t background_rgb = 0x101418;
  // Run at document start in the top-level document only, in this order.
  std::vector<std::string> init_scripts;
  bool zoom_keys = true;
};

class Window;

struct WindowHandlers {
  // Before each navigation of the top-level document: true allows it.
  std::function<bool(Window&, const std::string& address)> navigation;
  // A page asked for a new window (window.open, target=_blank); the host always refuses it.
  std::function<void(Window&, const std::string& address)> new_window;
  // The top-level document finished loading.
  std::function<void(Window&, const std::string& address)> page_load;
  // The document's title changed.
  std::function<void(Window&, const std::string& title)> title_changed;
};

// What the window-state file keeps of a window.
struct WindowRecord {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // The address the page shows now; fails when the webview cannot tell.
  [[nodiscard]] virtual Result<std::string> current_address() const = 0;
  [[nodiscard]] virtual Result<void> navigate(const std::string& address) = 0;
  [[nodiscard]] virtual Result<void> set_title(const std::string& title) = 0;

  // Window operations offered to pages through the bridge.
  virtual bool is_fullscreen() const = 0;
  [[nodiscard]] virtual Result<void> set_fullscreen(bool on) = 0;
  [[nodiscard]] virtual Result<void> set_theme(const std::optional<std::string>& theme) = 0;
  [[nodiscard]] virtual Result<void> center() = 0;
  [[nodiscard]] virtual Result<void> close() = 0;
  [[nodiscard]] virtual Result<void> set_focus() = 0;
  [[nodiscard]] virtual Result<void> set_size(std::uint32_t width, std::uint32_t height) = 0;
  [[nodiscard]] virtual Result<void> show() = 0;

  // Un-minimise and give the keyboard focus (a hidden window stays hidden).
  virtual void restore_and_focus() = 0;
  virtual WindowRecord record() const = 0;
  virtual void apply_record(const WindowRecord& record) = 0;
};

// One call from a page: answered exactly once, from the UI thread, by answer() or refuse().
class BridgeCall {
 public:
  virtual ~BridgeCall() = default;
  virtual void answer(const std::string& json_value) = 0;
  virtual void refuse(const std::string& text) = 0;
};

// A download the web engine started in a window.
struct DownloadRequest {
  std::string window_label;
  std::string page_address;  // the window's top document when the download started
  std::string address;       // what is downloaded
  bool from_frame = false;   // a frame's own load would be saved (the engine does not save it)
};

// Where an admitted download is written: a temporary file in `folder`, taking `name` (or the first
// free numbered form of it) only once complete.
struct DownloadPlan {
  std::filesystem::path temporary;
  std::filesystem::path folder;
  std::string name;
};

// The shell's answer to each engine download; every call is on the UI thread. A download that is
// not admitted, or gets no destination, is cancelled by the host before anything is written.
class DownloadHandler {
 public:
  virtual ~DownloadHandler() = default;
  virtual bool admit(const DownloadRequest& request) = 0;
  [[nodiscard]] virtual Result<DownloadPlan> destination(const DownloadRequest& request,
                                                         const std::string& suggested_name) = 0;
  // Writing ended: complete, or with the engine's failure (the temporary file may be partial).
  virtual void finished(const DownloadPlan& plan, const std::optional<std::string>& failure) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Runs the event loop; `ready` runs once on the UI thread when the loop is ready.
  virtual int run(std::function<void()> ready) = 0;
  // Posts a function to the UI thread (callable from any thread).
  virtual void post(std::function<void()> job) = 0;
  virtual void quit() = 0;
  [[nodiscard]] virtual Result<Window*> create_window(const WindowSettings& settings,
                                                      WindowHandlers handlers) = 0;
  // Starts the web engine for the window that create_window will build with this label, so that
  // its processes start up while the shell still decides what the window opens. Nothing shows.
  virtual void prepare_window(const std::string& label) = 0;
  virtual Window* find_window(const std::string& label) = 0;
  virtual std::vector<Window*> windows() = 0;

  // Every page call: the calling window, the address of the calling document at the moment of
  // the call, the command name, the JSON text of the arguments, and the call to answer.
  using BridgeHandler =
      std::function<void(Window&, const std::string& page_address, const std::string& command,
                         const std::string& args_json, std::shared_ptr<BridgeCall> call)>;
  virtual void set_bridge_handler(BridgeHandler handler) = 0;
  // Called when a window is created and whenever one is about to close or the loop ends, so the
  // window-state keeping can follow windows.
  virtual void set_window_observer(std::function<void(Window&, bool closing)> observer) = 0;
  // The local asset scheme serves these pages ("/index.html" → bytes, content type).
  struct Asset {
    std::string bytes;
    std::string content_type;
  };
  virtual void set_assets(std::function<std::optional<Asset>(const std::string& path)> lookup) = 0;
  // Every download the engine starts goes to this handler; without one, every download is refused.
  virtual void set_download_handler(std::shared_ptr<DownloadHandler> handler) = 0;
};

// Builds the backend's host; fails when it cannot (no display, for example).
[[nodiscard]] Result<std::unique_ptr<Host>> make_host();

}  // namespace kl
