#pragma once
// The desktop host on WebKitGTK 4.1 and GTK 3, one concern a file: the host and its loop
// (host_gtk.cpp), its web profile (profile_gtk.cpp) and sandbox trial (sandbox_gtk.cpp), the window
// (window_gtk.cpp), its place and size (window_placement_gtk.cpp) and the user's keys and menu
// over it (window_input_gtk.cpp), the page bridge (bridge_gtk.cpp), navigation facts
// (navigation_gtk.cpp), failed loads (load_failures_gtk.cpp), downloads (downloads_gtk.cpp), the
// local asset scheme (local_pages_gtk.cpp), dialogs (dialogs_gtk.cpp), what pages ask of the
// system (permissions_gtk.cpp), spell-checking (spelling_gtk.cpp) and the top documents' origin
// rules (content_filter_gtk.cpp). Each reports what happened to portable code and does what it is
// told.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/linux/content_filter_gtk.h"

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
WebKitUserContentManager* new_bridged_content(const std::string& label,
                                              std::size_t largest_arguments);
void add_document_start_script(WebKitUserContentManager* content, const std::string& source);
// Has the engine load the bridge's web-process extension where it is installed (before the first
// web process starts), or says on standard error that long texts go in pieces.
void load_bridge_extension(WebKitWebContext* context);
void connect_bridge(WebKitUserContentManager* content, GtkHost& host, GtkShellWindow& window);

// navigation_gtk.cpp: what the web view reports about navigations and new windows.
void connect_navigation(WebKitWebView* view, GtkShellWindow& window);
// load_failures_gtk.cpp: what the web view reports about loads of the top document that failed.
void connect_load_failures(WebKitWebView* view, GtkShellWindow& window);
// local_pages_gtk.cpp: the local asset scheme.
void register_local_scheme(WebKitWebContext* context, GtkHost& host);

// permissions_gtk.cpp: what a page asks of the system (permissions, notices) goes to the window's
// handlers; a new web process holds the notice permission for the host's notice origins.
void connect_permissions(WebKitWebView* view, WebKitUserContentManager* content, Window& window);
void settle_notice_permissions(WebKitWebContext* context, GtkHost& host);

// spelling_gtk.cpp: spell-checking in the pages' languages with the system's dictionaries, or a
// line saying why it is off. The dictionaries chosen, by name, from those installed.
void start_spell_checking(WebKitWebContext* context, const std::vector<std::string>& languages);
[[nodiscard]] std::vector<std::string> spelling_dictionaries(
    const std::vector<std::string>& languages, const std::vector<std::string>& installed);

// dialogs_gtk.cpp: script dialogs, printing and sign-in requests go to the window's dialog
// handler, with the top document's own calls told apart from its frames'.
void connect_dialogs(WebKitWebView* view, WebKitUserContentManager* content, Window& window);

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkHost& host, const WindowSettings& settings, WindowHandlers handlers);
  ~GtkShellWindow() override;

  WindowRecord record() const override;
  void apply_record(const WindowRecord& record) override;
  FrameInsets frame_insets() override;

  void present_first();
  WebKitWebView* view() const { return view_; }
  WebKitUserContentManager* content() const { return content_; }
  GtkWidget* widget() const { return window_; }
  GtkHost& host() const { return host_; }

  // Navigation facts kept for later reports (navigation_gtk.cpp, load_failures_gtk.cpp): whether
  // the user asked for a recent navigation to an address (and by which press), where a server's
  // redirects took it, which origin rules were in place when it was asked for, and the last top
  // document the shell let the window show.
  void note_navigation_action(const std::string& address, Gesture gesture, Activation activation,
                              bool redirect, unsigned rules);
  Gesture gesture_for(const std::string& address) const;
  Activation activation_for(const std::string& address) const;
  std::optional<unsigned> rules_for(const std::string& address) const;
  std::string redirected_address(const std::string& address) const;
  const std::string& last_shown() const { return last_shown_; }
  // Whether the user asked to close the window and the page has not yet answered (the engine asks
  // a page that registered `beforeunload` first).
  bool closing() const { return close_asked_; }
  void set_last_shown(std::string address) { last_shown_ = std::move(address); }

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

 private:
  // The constructor's steps (window_gtk.cpp, and the first place in window_placement_gtk.cpp):
  // make_view answers whether the view was one made ahead of the window.
  bool make_view(const WindowSettings& settings);
  void make_toplevel(const WindowSettings& settings);
  void place_first(const WindowSettings& settings);
  void connect_signals();

  bool monitor_area(GdkRectangle* area) const;
  static gboolean take_geometry(gpointer self);
  void pin_size(std::uint32_t width, std::uint32_t height);

  static gboolean on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer self);
  WebKitContextMenuItem* edit_menu_item(MenuEntry entry);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  static void on_zoom(GObject*, GParamSpec*, gpointer self);
  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  GtkHost& host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WindowRecord record_;
  guint geometry_timer_ = 0;
  bool maximized_ = false;
  bool start_visible_ = true;
  bool zoom_keys_ = true;
  struct NavigationAction {
    std::string address;
    Gesture gesture;
    Activation activation;
    bool redirect;
    unsigned rules;
  };
  std::deque<NavigationAction> recent_actions_;
  std::string last_shown_;
  bool resizable_ = true;
  bool close_asked_ = false;
};

// profile_gtk.cpp: the web context, its profile kept in `folder` (cookies in a store of the
// user's alone), or in memory for the run, with a line saying why, where the folder cannot be
// used.
WebKitWebContext* profile_context(const std::optional<std::filesystem::path>& folder);

// bubblewrap's trial run (sandbox_gtk.cpp): started before GTK, waited for by the host before the
// engine starts its first process.
class SandboxTrial {
 public:
  static SandboxTrial start();
  SandboxTrial(SandboxTrial&& other) noexcept;
  SandboxTrial& operator=(SandboxTrial&&) = delete;
  ~SandboxTrial();
  // Whether the engine can put its web processes in a sandbox here, waiting for the trial run
  // (at most 3 s after it started).
  [[nodiscard]] Result<void> finish();

 private:
  SandboxTrial() = default;
  pid_t child_ = -1;  // the trial run's process, until waited for
  std::chrono::steady_clock::time_point until_;
  std::string failure_;  // why no trial runs
};

class GtkHost final : public DesktopHost {
 public:
  GtkHost(const HostSettings& settings, SandboxTrial sandbox_trial);

  void run(std::function<void()> ready) override;
  void post(std::function<void()> job) override;
  void run_until(const std::function<bool()>& done) override;
  void quit() override;
  Result<Window*> create_window(const WindowSettings& settings, WindowHandlers handlers) override;
  void prepare_window(const std::string& label) override;
  Window* find_window(const std::string& label) override;
  GtkShellWindow* find_gtk_window(const std::string& label);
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
  void set_trusted_origins(std::vector<Url> origins) override;
  void set_notice_origins(std::vector<Url> origins) override {
    notice_origins_ = std::move(origins);
  }
  const std::vector<Url>& notice_origins() const { return notice_origins_; }
  // Which origin rules are in place (TopDocumentFilter::applied).
  unsigned top_document_rules() const { return top_documents_.applied(); }
  // A top-level load of `window` that the origin rules stopped although the shell allows it: when
  // those rules (`rules_seen`) are being replaced, or already were, loads `address` again once
  // the new ones are in place, if the shell still allows it then, and answers true. Answers
  // false when the rules in place now stopped it: loading again would only be stopped again.
  [[nodiscard]] bool load_with_new_rules(GtkShellWindow& window, const std::string& address,
                                         unsigned rules_seen);

  PreparedView take_prepared(const std::string& label);
  // A web view of the shell's web context that runs the scripts of `content`, painting as this
  // system allows (see the constructor).
  WebKitWebView* new_view(WebKitUserContentManager* content) const;
  WebKitWebContext* context() const { return context_; }
  bool developer_tools() const { return developer_tools_; }
  const BridgeHandler& bridge() const { return bridge_; }
  std::size_t largest_arguments() const { return largest_arguments_; }
  const std::shared_ptr<DownloadHandler>& downloads() const { return downloads_; }
  std::optional<Asset> asset(const std::string& path) const {
    if (!assets_) return std::nullopt;
    return assets_(path);
  }
  void window_closing(Window& window);
  void window_destroyed();

 private:
  WebKitWebContext* context_ = nullptr;
  bool composite_ = true;  // the engine's own choice; false: paint without compositing
  std::shared_ptr<DownloadHandler> downloads_;
  TopDocumentFilter top_documents_;
  std::vector<Url> notice_origins_;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  std::function<void()> ready_;
  BridgeHandler bridge_;
  std::size_t largest_arguments_ = 0;
  std::function<void(Window&, WindowChange)> observer_;
  std::function<std::optional<Asset>(const std::string&)> assets_;
  std::map<std::string, PreparedView> prepared_;
  bool started_ = false;
  bool quitting_ = false;
  bool developer_tools_ = false;
};

}  // namespace kl::gtk
