// The desktop host on WebKitGTK 4.1 and GTK 3.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/linux/downloads_gtk.h"

namespace kl {

namespace embedded {
extern const std::string_view bridge_js;
extern const std::string_view bridge_relay_js;
}  // namespace embedded

std::string local_page_address(const std::string& page) {
  return std::string(kLocalScheme) + "://" + kLocalHost + page;
}

namespace {

constexpr const char* kBridgeWorld = "kl-bridge";
constexpr const char* kBridgeHandler = "klbridge";

class GtkHost;

// A webview made ahead of its window, so that the web engine's processes start while the shell
// is still deciding what the window will open.
struct PreparedView {
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
};

std::string bridge_script_for(const std::string& label);
void add_script(WebKitUserContentManager* content, const std::string& source,
                const char* world = nullptr);

class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(GtkHost& host, const WindowSettings& settings, WindowHandlers handlers);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  Result<std::string> current_address() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return fail("the window shows no page yet");
    return std::string(uri);
  }
  Result<void> navigate(const std::string& address) override {
    if (closed_) return fail("the window is closed");
    webkit_web_view_load_uri(view_, address.c_str());
    return {};
  }
  Result<void> set_title(const std::string& title) override {
    if (closed_) return fail("the window is closed");
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  }
  bool is_fullscreen() const override { return fullscreen_; }
  Result<void> set_fullscreen(bool on) override {
    if (closed_) return fail("the window is closed");
    if (on)
      gtk_window_fullscreen(GTK_WINDOW(window_));
    else
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    return {};
  }
  Result<void> set_theme(const std::optional<std::string>& theme) override {
    if (theme && *theme != "dark" && *theme != "light")
      return fail("unknown theme " + *theme + "; use \"dark\", \"light\" or null");
    // GTK 3 keeps the variant per application; the shell's windows share it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 !theme || *theme == "dark", nullptr);
    return {};
  }
  Result<void> center() override {
    if (closed_) return fail("the window is closed");
    GdkRectangle area;
    if (!monitor_area(&area)) return fail("the window is on no screen");
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
    return {};
  }
  Result<void> close() override;
  Result<void> set_focus() override {
    if (closed_) return fail("the window is closed");
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<void> set_size(std::uint32_t width, std::uint32_t height) override {
    if (closed_) return fail("the window is closed");
    if (width == 0 || height == 0) return fail("a window needs a width and a height");
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width), static_cast<int>(height));
    return {};
  }
  Result<void> show() override {
    if (closed_) return fail("the window is closed");
    gtk_widget_show_all(window_);
    return {};
  }
  void restore_and_focus() override {
    if (closed_ || !gtk_widget_get_visible(window_)) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  }
  WindowRecord record() const override {
    WindowRecord r = record_;
    r.maximized = maximized_;
    r.fullscreen = fullscreen_;
    r.visible = !closed_ && gtk_widget_get_visible(window_);
    r.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
    return r;
  }
  void apply_record(const WindowRecord& r) override {
    record_ = r;
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
    if (r.width > 0 && r.height > 0)
      gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(r.width),
                                  static_cast<int>(r.height));
    gtk_window_move(GTK_WINDOW(window_), r.x, r.y);
    gtk_window_set_decorated(GTK_WINDOW(window_), r.decorated);
    if (r.maximized)
      gtk_window_maximize(GTK_WINDOW(window_));
    else
      gtk_window_unmaximize(GTK_WINDOW(window_));
    if (r.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    start_visible_ = r.visible;
  }

  void present_first() {
    if (start_visible_) gtk_widget_show_all(window_);
  }
  bool closed() const { return closed_; }
  WebKitWebView* view() const { return view_; }

 private:
  bool monitor_area(GdkRectangle* area) const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                     : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return false;
    gdk_monitor_get_workarea(monitor, area);
    return true;
  }

  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_title(GObject*, GParamSpec*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  GtkHost& host_;
  std::string label_;
  WindowHandlers handlers_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WindowRecord record_;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool closed_ = false;
  bool start_visible_ = true;
  bool zoom_keys_ = true;
};

class ScriptReply final : public BridgeCall {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Answered calls hold nothing of the engine's, so the last reference may go on any thread.
  ~ScriptReply() override {
    if (reply_) refuse("the shell ended the call without an answer");
  }
  void answer(const std::string& json_value) override {
    send("{\"ok\":true,\"value\":" + json_value + "}");
  }
  void refuse(const std::string& text) override {
    send(nlohmann::json{{"ok", false}, {"error", text}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  void send(const std::string& text) {
    if (!reply_) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    g_object_unref(context_);
    context_ = nullptr;
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkHost final : public Host {
 public:
  GtkHost() {
    context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context_, kLocalScheme, &GtkHost::on_asset, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
    gtk::take_downloads(context_, {[this] { return downloads_; },
                                   [this](WebKitWebView* view) -> std::optional<std::string> {
                                     for (auto& window : windows_)
                                       if (!window->closed() && window->view() == view)
                                         return window->label();
                                     return std::nullopt;
                                   }});
  }

  int run(std::function<void()> ready) override {
    ready_ = std::move(ready);
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer self) -> gboolean {
          auto* host = static_cast<GtkHost*>(self);
          if (host->ready_) host->ready_();
          host->started_ = true;
          if (host->windows_.empty() && !host->quitting_) host->quit();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    if (!quitting_) gtk_main();
    if (observer_)
      for (auto& window : windows_)
        if (!window->closed()) observer_(*window, true);
    return 0;
  }

  void post(std::function<void()> job) override {
    auto* boxed = new std::function<void()>(std::move(job));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit() override {
    quitting_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  Result<Window*> create_window(const WindowSettings& settings, WindowHandlers handlers) override {
    if (find_window(settings.label))
      return fail("a window with the label " + settings.label + " already exists");
    auto window = std::make_unique<GtkShellWindow>(*this, settings, std::move(handlers));
    GtkShellWindow* raw = window.get();
    windows_.push_back(std::move(window));
    if (observer_) observer_(*raw, false);
    // The request goes out first; mapping the window takes round trips to the window manager.
    webkit_web_view_load_uri(raw->view(), settings.address.c_str());
    raw->present_first();
    return static_cast<Window*>(raw);
  }

  Window* find_window(const std::string& label) override {
    for (auto& window : windows_)
      if (!window->closed() && window->label() == label) return window.get();
    return nullptr;
  }

  std::vector<Window*> windows() override {
    std::vector<Window*> open;
    for (auto& window : windows_)
      if (!window->closed()) open.push_back(window.get());
    return open;
  }

  void set_bridge_handler(BridgeHandler handler) override { bridge_ = std::move(handler); }
  void set_window_observer(std::function<void(Window&, bool)> observer) override {
    observer_ = std::move(observer);
  }
  void set_assets(std::function<std::optional<Asset>(const std::string&)> lookup) override {
    assets_ = std::move(lookup);
  }
  void set_download_handler(std::shared_ptr<DownloadHandler> handler) override {
    downloads_ = std::move(handler);
  }

  void prepare_window(const std::string& label) override {
    if (prepared_.count(label)) return;
    PreparedView prepared;
    prepared.content = webkit_user_content_manager_new();
    add_script(prepared.content, bridge_script_for(label));
    add_script(prepared.content, std::string(embedded::bridge_relay_js), kBridgeWorld);
    prepared.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                     "user-content-manager", prepared.content, nullptr));
    g_object_ref_sink(prepared.view);
    webkit_web_view_load_uri(prepared.view, "about:blank");
    // The network process starts on its first task; a look-up of this machine's own name gives
    // it one without sending anything anywhere.
    webkit_web_context_prefetch_dns(context_, "localhost");
    prepared_[label] = prepared;
  }
  PreparedView take_prepared(const std::string& label) {
    PreparedView prepared;
    auto found = prepared_.find(label);
    if (found == prepared_.end()) return prepared;
    prepared = found->second;
    prepared_.erase(found);
    return prepared;
  }

  WebKitWebContext* context() const { return context_; }
  const BridgeHandler& bridge() const { return bridge_; }
  const std::shared_ptr<DownloadHandler>& downloads() const { return downloads_; }

  void window_closing(GtkShellWindow& window) {
    if (observer_) observer_(window, true);
  }
  void window_destroyed() {
    const bool any_open =
        std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return !w->closed(); });
    if (!any_open && started_) quit();
  }

 private:
  static void on_asset(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const bool right_host = parsed && g_strcmp0(g_uri_get_host(parsed), kLocalHost) == 0;
    if (parsed) g_uri_unref(parsed);
    std::optional<Asset> asset;
    if (right_host && path && host->assets_) asset = host->assets_(path);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GBytes* data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(),
        [](gpointer owner) { delete static_cast<std::string*>(owner); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<DownloadHandler> downloads_;
  std::vector<std::unique_ptr<GtkShellWindow>> windows_;
  std::function<void()> ready_;
  BridgeHandler bridge_;
  std::function<void(Window&, bool)> observer_;
  std::function<std::optional<Asset>(const std::string&)> assets_;
  std::map<std::string, PreparedView> prepared_;
  bool started_ = false;
  bool quitting_ = false;
};

std::string bridge_script_for(const std::string& label) {
  std::string script(embedded::bridge_js);
  const std::string marker = "__KL_LABEL__";
  const auto at = script.find(marker);
  script.replace(at, marker.size(), nlohmann::json(label).dump());
  return script;
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

GtkShellWindow::GtkShellWindow(GtkHost& host, const WindowSettings& settings,
                               WindowHandlers handlers)
    : host_(host), label_(settings.label), handlers_(std::move(handlers)) {
  zoom_keys_ = settings.zoom_keys;
  PreparedView prepared = host.take_prepared(label_);
  if (prepared.view) {
    content_ = prepared.content;
    view_ = prepared.view;
  } else {
    content_ = webkit_user_content_manager_new();
    add_script(content_, bridge_script_for(label_));
    add_script(content_, std::string(embedded::bridge_relay_js), kBridgeWorld);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.context(),
                                         "user-content-manager", content_, nullptr));
  }
  for (const auto& script : settings.init_scripts) add_script(content_, script);
  g_signal_connect(content_,
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_bridge_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                         kBridgeWorld);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  const GdkRGBA background{((settings.background_rgb >> 16) & 0xFF) / 255.0,
                           ((settings.background_rgb >> 8) & 0xFF) / 255.0,
                           (settings.background_rgb & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  if (settings.min_width || settings.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width);
    hints.min_height = static_cast<int>(settings.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (settings.dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  {
    char css[64];
    g_snprintf(css, sizeof css, "window { background-color: #%06x; }",
               settings.background_rgb & 0xFFFFFF);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (prepared.view) g_object_unref(prepared.view);  // the window holds it now
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  record_.width = settings.width;
  record_.height = settings.height;

  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
}

GtkShellWindow::~GtkShellWindow() {
  if (!closed_ && window_) gtk_widget_destroy(window_);
  if (content_) g_object_unref(content_);
}

Result<void> GtkShellWindow::close() {
  if (closed_) return fail("the window is closed");
  host_.window_closing(*this);
  gtk_widget_destroy(window_);
  return {};
}

gboolean GtkShellWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (!self->zoom_keys_ || !(event->state & GDK_CONTROL_MASK)) return FALSE;
  double zoom = webkit_web_view_get_zoom_level(self->view_);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoom = std::min(zoom * 1.1, 5.0);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      zoom = std::max(zoom / 1.1, 0.25);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      zoom = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(self->view_, zoom);
  return TRUE;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->maximized_ || self->fullscreen_) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
  if (x != self->record_.x || y != self->record_.y) {
    self->record_.prev_x = self->record_.x;
    self->record_.prev_y = self->record_.y;
  }
  self->record_.x = x;
  self->record_.y = y;
  self->record_.width = static_cast<std::uint32_t>(width);
  self->record_.height = static_cast<std::uint32_t>(height);
  return FALSE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  self->fullscreen_ = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    // Frames load what they load; the rule is for the top-level document. WebKit does not say
    // here which frame navigates, so http(s) targets are judged at their response, where it does;
    // every other scheme is decided now: the webview's own and local documents load, addresses
    // for other programs go out only on a click (never from a frame's src).
    const std::string scheme = address.substr(0, address.find(':'));
    if (scheme == "http" || scheme == "https") {
      webkit_policy_decision_use(decision);  // judged at the response
      return TRUE;
    }
    if (scheme == kLocalScheme) {
      if (self->handlers_.navigation && self->handlers_.navigation(*self, address))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (scheme == "about" || scheme == "data" || scheme == "blob") {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    if (webkit_navigation_action_is_user_gesture(action) && self->handlers_.navigation)
      self->handlers_.navigation(*self, address);  // refused: hands it to the opener
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      // Frames show what they load but never save anything: only the top document downloads.
      if (!gtk::response_is_download(response_decision)) return FALSE;
      webkit_policy_decision_ignore(decision);
      const char* uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(response_decision));
      const char* page = webkit_web_view_get_uri(self->view_);
      if (auto handler = self->host_.downloads())
        handler->admit({self->label_, page ? page : "", uri ? uri : "", true});
      return TRUE;
    }
    // Local pages were judged before they loaded.
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    const std::string address = uri ? uri : "";
    if (address.rfind(std::string(kLocalScheme) + ":", 0) == 0) return FALSE;
    if (self->handlers_.navigation && !self->handlers_.navigation(*self, address)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  return FALSE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                     gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->handlers_.new_window) self->handlers_.new_window(*self, uri ? uri : "");
  return nullptr;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !self->handlers_.page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  self->handlers_.page_load(*self, uri ? uri : "");
}

void GtkShellWindow::on_title(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const char* title = webkit_web_view_get_title(self->view_);
  if (self->handlers_.title_changed) self->handlers_.title_changed(*self, title ? title : "");
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->host_.window_closing(*self);
  return FALSE;
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->closed_ = true;
  self->window_ = nullptr;
  self->host_.window_destroyed();
}

gboolean GtkShellWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  auto call = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  // [page address, command, arguments as JSON text], all strings.
  std::string parts[3];
  bool readable = jsc_value_is_array(value);
  for (unsigned i = 0; readable && i < 3; ++i) {
    JSCValue* part = jsc_value_object_get_property_at_index(value, i);
    readable = part && jsc_value_is_string(part);
    if (readable) {
      char* text = jsc_value_to_string(part);
      parts[i] = text;
      g_free(text);
    }
    if (part) g_object_unref(part);
  }
  if (!readable) {
    call->refuse("the bridge could not read the call");
    return TRUE;
  }
  const auto& bridge = self->host_.bridge();
  if (!bridge) {
    call->refuse("the shell takes no calls");
    return TRUE;
  }
  bridge(*self, parts[0], parts[1], parts[2], call);
  return TRUE;
}

}  // namespace

Result<std::unique_ptr<Host>> make_host() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(display && *display
                    ? std::string("cannot open the display ") + display
                    : std::string("no display to open windows on (DISPLAY is not set)"));
  }
  return std::unique_ptr<Host>(new GtkHost());
}

}  // namespace kl
