#pragma once
// The desktop host on WebKitGTK 4.1 and GTK 3, in four files: the host and its loop
// (host_gtk.cpp), the window (window_gtk.cpp), the page bridge (bridge_gtk.cpp), and navigation
// with the local asset scheme (navigation_gtk.cpp). Each reports what happened to portable code
// and does what it is told.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace kl::gtk {

class GtkHost;
class GtkShellWindow;

// A webview made ahead of its window, so that the web engine's processes start while the shell
// is still deciding what the window will open.
struct PreparedView {
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
};

// bridge_gtk.cpp: a content manager that carries the page-facing API object and its relay, and
// the message handler that turns a relayed call into a bridge call.
WebKitUserContentManager* new_bridged_content(const std::string& label);
void add_document_start_script(WebKitUserContentManager* content, const std::string& source);
void connect_bridge(WebKitUserContentManager* content, GtkHost& host, Window& window);

// navigation_gtk.cpp: what the web view reports about navigations and new windows, and the local
// asset scheme.
void connect_navigation(WebKitWebView* view, GtkShellWindow& window);
void register_local_scheme(WebKitWebContext* context, GtkHost& host);

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkHost& host, const WindowSettings& settings, WindowHandlers handlers);
  ~GtkShellWindow() override;

  WindowRecord record() const override;
  void apply_record(const WindowRecord& record) override;

  void present_first();
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  GtkHost& host() const { return host_; }

 protected:
  Result<std::string> current_address_impl() const override;
  void navigate_impl(const std::string& address) override;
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

 private:
  bool monitor_area(GdkRectangle* area) const;
  void pin_size(std::uint32_t width, std::uint32_t height);

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkHost& host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WindowRecord record_;
  bool maximized_ = false;
  bool start_visible_ = true;
  bool zoom_keys_ = true;
  bool resizable_ = true;
};

class GtkHost final : public DesktopHost {
 public:
  GtkHost();

  void run(std::function<void()> ready) override;
  void post(std::function<void()> job) override;
  void quit() override;
  Result<Window*> create_window(const WindowSettings& settings, WindowHandlers handlers) override;
  void prepare_window(const std::string& label) override;
  Window* find_window(const std::string& label) override;
  GtkShellWindow* find_gtk_window(const std::string& label);
  std::vector<Window*> windows() override;
  void set_bridge_handler(BridgeHandler handler) override { bridge_ = std::move(handler); }
  void set_window_observer(std::function<void(Window&, WindowChange)> observer) override {
    observer_ = std::move(observer);
  }
  void set_assets(std::function<std::optional<Asset>(const std::string&)> lookup) override {
    assets_ = std::move(lookup);
  }
  void set_download_handler(std::shared_ptr<DownloadHandler> handler) override {
    downloads_ = std::move(handler);
  }

  PreparedView take_prepared(const std::string& label);
  WebKitWebContext* context() const { return context_; }
  const BridgeHandler& bridge() const { return bridge_; }
  const std::shared_ptr<DownloadHandler>& downloads() const { return downloads_; }
  std::optional<Asset> asset(const std::string& path) const {
    if (!assets_) return std::nullopt;
    return assets_(path);
  }
  void window_closing(Window& window);
  void window_destroyed();

 private:
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<DownloadHandler> downloads_;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  std::function<void()> ready_;
  BridgeHandler bridge_;
  std::function<void(Window&, WindowChange)> observer_;
  std::function<std::optional<Asset>(const std::string&)> assets_;
  std::map<std::string, PreparedView> prepared_;
  bool started_ = false;
  bool quitting_ = false;
};

}  // namespace kl::gtk
