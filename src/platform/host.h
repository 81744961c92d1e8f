#pragma once
// The desktop host: the event loop, windows with webviews, initialisation scripts, the page bridge
// and the local asset scheme. The shell's decisions live in src/shell; a backend
// (src/platform/<os>/) carries facts to it and does the OS work it is told to.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/url.h"
#include "platform/app_names.h"
#include "platform/bridge_call.h"
#include "platform/window.h"

namespace kl {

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
  virtual void finished(const DownloadPlan& plan, const Result<void>& written) = 0;
};

// A window came or is about to go (or the loop ended with it still open).
enum class WindowChange { opened, closing };

class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  // Runs the event loop until the last window closes or quit() is called; `ready` runs once on
  // the UI thread when the loop is ready.
  virtual void run(std::function<void()> ready) = 0;
  // Posts a function to the UI thread (callable from any thread).
  virtual void post(std::function<void()> job) = 0;
  // From within `ready`: goes on with the loop's own work (the web engine's start among it) until
  // `done` answers true. `done` is asked again whenever the loop wakes; a post() from another
  // thread wakes it.
  virtual void run_until(const std::function<bool()>& done) = 0;
  virtual void quit() = 0;
  [[nodiscard]] virtual Result<Window*> create_window(const WindowSettings& settings,
                                                      WindowHandlers handlers) = 0;
  // Starts the web engine for the window that create_window will build with this label, so that
  // its processes start up while the shell still decides what the window opens. Nothing shows.
  virtual void prepare_window(const std::string& label) = 0;
  virtual Window* find_window(const std::string& label) = 0;
  virtual std::vector<Window*> windows() = 0;
  // The work area (the monitor less panels and docks) of every monitor now connected, the
  // primary one first; empty when the system does not say.
  virtual std::vector<ScreenArea> monitor_work_areas() = 0;

  // Every page call: the calling window, the address of the calling document at the moment of
  // the call, the command name, the JSON text of the arguments (handed over: the handler may
  // decode a value in place and keep the text), and the call to answer.
  using BridgeHandler =
      std::function<void(Window&, const std::string& page_address, const std::string& command,
                         std::string args_json, std::shared_ptr<BridgeCall> call)>;
  // `largest_arguments`: an argument text longer than this (in UTF-16 units in the page, or
  // bytes here) is one no command accepts; the backend refuses it in the page, before it is sent.
  virtual void set_bridge_handler(BridgeHandler handler, std::size_t largest_arguments) = 0;
  // Told when a window is created and whenever one is about to close or the loop ends, so the
  // window-state keeping can follow windows.
  virtual void set_window_observer(std::function<void(Window&, WindowChange)> observer) = 0;
  // The local asset scheme serves these pages ("/index.html" → bytes, content type).
  struct Asset {
    std::string bytes;
    std::string content_type;
  };
  virtual void set_assets(std::function<std::optional<Asset>(const std::string& path)> lookup) = 0;
  // Every download the engine starts goes to this handler; without one, every download is refused.
  virtual void set_download_handler(std::shared_ptr<DownloadHandler> handler) = 0;
  // The origins a window built with TopDocuments::listed_origins may show as its top-level
  // document (scheme, host and port of each address count). Replaces the previous list; windows
  // take the new one as soon as the engine has it, and a window built while it is being prepared
  // starts loading only once it is in place. Call it before the first such window is built.
  virtual void set_trusted_origins(std::vector<Url> origins) = 0;
  // The origins whose pages hold the permission to show notices before they ask, for an engine
  // that settles it as a page's process starts (Notification.permission reads "granted" there);
  // replaces the previous list, for the processes started from now on. Every request and notice
  // still goes to the window's handlers. An engine that asks the window's permission handler for
  // each page needs nothing of it.
  virtual void set_notice_origins(std::vector<Url> /*origins*/) {}
};

// The page-facing API object (window.__SHELL__) of a window with this label.
[[nodiscard]] std::string page_api_script(const std::string& label);

// What every window of the host shares, fixed before the web engine starts.
struct HostSettings {
  // The languages pages see (navigator.languages, Accept-Language, Intl's default locale), BCP 47
  // tags, most preferred first.
  std::vector<std::string> languages;
  // The engine's inspector (F12, Ctrl+Shift+I, "Inspect Element"). Off, the host also ignores
  // the engine's own switches in the environment that would offer pages to a remote inspector.
  bool developer_tools = false;
  // Spell-checking in editable content, in the languages above (those the system has a dictionary
  // for), with the engine's suggestions in the menu.
  bool spell_checking = false;
  // Where the engine keeps the web profile (cookies, local storage, IndexedDB); none keeps it in
  // memory for the run.
  std::optional<std::filesystem::path> profile_folder;
};

// Builds the backend's host; fails when it cannot (no display, for example).
[[nodiscard]] Result<std::unique_ptr<DesktopHost>> make_host(const AppNames& names,
                                                             const HostSettings& settings);

}  // namespace kl
