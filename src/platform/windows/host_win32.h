#pragma once
// The desktop host on Win32, its pages drawn by a web engine behind platform/web_engine.h, one
// concern a file: the host and its loop (host_win32.cpp), the window (window_win32.cpp), the page
// bridge (bridge_win32.cpp), navigation facts (navigation_win32.cpp) and the report of a missing
// engine runtime (runtime_missing_win32.cpp). Each reports what happened to portable code and does
// what it is told.
#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/web_engine.h"

namespace kl::win32 {

class Win32Host;

// The document-start script that carries calls of window.__SHELL__ to the engine's messages and
// their replies back (bridge_win32.cpp).
[[nodiscard]] std::string bridge_relay_script(std::size_t largest_arguments);

// Shows the task dialog that says the engine's runtime is missing (runtime_missing_win32.cpp),
// owned by no window; returns once the user closed it.
void report_missing_runtime();
// The window build's failure text when the runtime is missing.
inline constexpr const char* kRuntimeMissing =
    "the WebView2 runtime is not installed for this user";

class Win32Window final : public Window, public WebEngineEvents {
 public:
  Win32Window(Win32Host& host, const WindowSettings& settings, WindowHandlers handlers);
  ~Win32Window() override;

  WindowRecord record() const override;
  void apply_record(const WindowRecord& record) override;
  FrameInsets frame_insets() override;

  // Made, or failed to be made: the window's system handle is there.
  bool made() const { return window_ != nullptr; }
  HWND handle() const { return window_; }
  void present_first();
  // The engine's view, once made; until then what is asked of it waits, in order.
  void view_made(Result<std::unique_ptr<WebEngineView>> view);
  void with_view(std::function<void(WebEngineView&)> job);
  Win32Host& host() const { return host_; }
  TopDocuments top_documents() const { return top_documents_; }

  // WebEngineEvents: navigation_win32.cpp and bridge_win32.cpp.
  bool navigation_starting(const EngineNavigation& navigation) override;
  void new_window_requested(const EngineNewWindow& request) override;
  void load_finished(const EngineLoad& load) override;
  void title_changed(const std::string& title) override;
  void message_received(const std::string& source, const std::string& text) override;
  void process_gone(ProcessEnd reason) override;
  std::optional<EngineResource> local_resource(const std::string& address) override;
  bool dialog_allowed(const EngineDialog& dialog) override;
  bool sign_in_allowed(const std::string& asker_address) override;
  bool print_allowed() override;
  std::optional<EngineDownloadTarget> download_starting(const EngineDownload& download) override;

 protected:
  Result<std::string> current_address_impl() const override;
  Result<void> navigate_impl(const std::string& address) override;
  void set_title_impl(const std::string& title) override;
  void run_script_impl(const std::string& source) override;
  void set_fullscreen_impl(bool on) override;
  void set_theme_impl(Theme theme) override;
  Result<void> center_impl() override;
  void close_impl() override;
  void set_focus_impl() override;
  void set_size_impl(std::uint32_t width, std::uint32_t height) override;
  void show_impl() override;
  void restore_and_focus_impl() override;

 public:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
  // The window's size for a content size, in this window's pixels, with its style.
  SIZE outer_size(std::uint32_t width, std::uint32_t height) const;
  std::uint32_t scaled(std::uint32_t logical) const;
  void take_geometry();
  // Tells the host, once, that the window is about to close.
  void tell_closing();
  void paint_dark_title_bar(Theme theme);
  // The top document's address as the view tells it; empty before the first.
  std::string view_address() const;

  Win32Host& host_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  std::unique_ptr<WebEngineView> view_;
  std::vector<std::function<void(WebEngineView&)>> waiting_;
  std::string queued_address_;  // the last address asked for before the view was made
  WindowRecord record_;
  WindowSize minimum_logical_;
  bool resizable_ = true;
  bool start_visible_ = true;
  bool shown_ = false;
  bool maximize_first_ = false;
  bool fullscreen_first_ = false;
  TopDocuments top_documents_ = TopDocuments::any;
  // Full screen: the style and placement the window goes back to.
  LONG_PTR windowed_style_ = 0;
  WINDOWPLACEMENT windowed_placement_{};
  bool closing_told_ = false;
};

class Win32Host final : public DesktopHost {
 public:
  Win32Host(const AppNames& names, const HostSettings& settings, std::unique_ptr<WebEngine> engine);
  ~Win32Host() override;
  // Registers the windows' class and makes the hidden message window that takes posts; fails
  // with the system's words.
  [[nodiscard]] Result<void> open_message_window();
  void set_engine(std::unique_ptr<WebEngine> engine) { engine_ = std::move(engine); }

  void run(std::function<void()> ready) override;
  void post(std::function<void()> job) override;
  void run_until(const std::function<bool()>& done) override;
  void quit() override;
  Result<Window*> create_window(const WindowSettings& settings, WindowHandlers handlers) override;
  void prepare_window(const std::string& label) override;
  Window* find_window(const std::string& label) override;
  std::vector<Window*> windows() override;
  std::vector<ScreenArea> monitor_work_areas() override;
  void set_bridge_handler(BridgeHandler handler, std::size_t largest_arguments) override {
    bridge_ = std::move(handler);
    largest_arguments_ = largest_arguments;
  }
  void set_window_observer(std::function<void(Window&, WindowChange)> observer) override {
    observer_ = std::move(observer);
  }
  void set_assets(std::function<std::optional<Asset>(const std::string&)> lookup) override {
    assets_ = std::move(lookup);
  }
  void set_download_handler(std::shared_ptr<DownloadHandler> handler) override {
    downloads_ = std::move(handler);
  }
  void set_trusted_origins(std::vector<Url> origins) override { origins_ = std::move(origins); }

  // Whether a window kept to listed origins may show this address as its top document.
  bool origin_listed(const std::string& address) const;
  const std::wstring& window_class() const { return window_class_; }
  WebEngine& engine() { return *engine_; }
  bool developer_tools() const { return developer_tools_; }
  const std::shared_ptr<DownloadHandler>& downloads() const { return downloads_; }
  const BridgeHandler& bridge() const { return bridge_; }
  std::size_t largest_arguments() const { return largest_arguments_; }
  std::optional<Asset> asset(const std::string& path) const {
    if (!assets_) return std::nullopt;
    return assets_(path);
  }
  Win32Window* find_win32_window(const std::string& label);
  void window_closing(Window& window);
  void window_destroyed();

 private:
  static LRESULT CALLBACK message_procedure(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam);
  void run_posted();

  std::unique_ptr<WebEngine> engine_;
  std::wstring window_class_;
  std::wstring message_class_;
  HWND message_window_ = nullptr;
  std::mutex posted_lock_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::unique_ptr<Win32Window>> windows_;
  BridgeHandler bridge_;
  std::size_t largest_arguments_ = 0;
  std::function<void(Window&, WindowChange)> observer_;
  std::function<std::optional<Asset>(const std::string&)> assets_;
  std::shared_ptr<DownloadHandler> downloads_;
  std::vector<Url> origins_;
  bool developer_tools_ = false;
  bool started_ = false;
  std::atomic<bool> quitting_{false};  // quit() may come from any thread
  bool ending_ = false;
  bool prepared_ = false;
  bool runtime_reported_ = false;
};

}  // namespace kl::win32
