// The window: a GTK top-level window around one web view, built in steps (the view and its
// scripts, the top-level window and its look, its first place, its signals), the operations the
// shell asks of it, and what becomes of its page and of itself. Where it is and how large
// (window_placement_gtk.cpp) and what the user's keys and menu do (window_input_gtk.cpp) are
// files of their own.
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

void prefer_dark(bool dark) {
  // GTK 3 keeps the variant per application; the shell's windows share it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkHost& host, const WindowSettings& settings,
                               WindowHandlers handlers)
    : Window(settings.label, std::move(handlers)), host_(host) {
  zoom_keys_ = settings.zoom_keys;
  mark_minimum_size({settings.min_width, settings.min_height});
  resizable_ = settings.resizable;
  start_visible_ = !settings.start_hidden;
  mark_theme(settings.theme);
  const bool prepared = make_view(settings);
  make_toplevel(settings);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (prepared) g_object_unref(view_);  // the window holds it now
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  place_first(settings);
  connect_signals();
}

bool GtkShellWindow::make_view(const WindowSettings& settings) {
  PreparedView prepared = host_.take_prepared(label());
  if (prepared.view) {
    content_ = prepared.content;
    view_ = prepared.view;
  } else {
    content_ = new_bridged_content(label(), host_.largest_arguments());
    view_ = host_.new_view(content_);
  }
  for (const auto& script : settings.init_scripts) add_document_start_script(content_, script);
  connect_bridge(content_, host_, *this);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, host_.developer_tools());
  const GdkRGBA background{((settings.background_rgb >> 16) & 0xFF) / 255.0,
                           ((settings.background_rgb >> 8) & 0xFF) / 255.0,
                           (settings.background_rgb & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  return prepared.view != nullptr;
}

void GtkShellWindow::make_toplevel(const WindowSettings& settings) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  if (!settings.owner.empty()) {
    if (GtkShellWindow* owner = host_.find_gtk_window(settings.owner)) {
      // An owned dialog: kept above its owner, neither minimised nor maximised on its own.
      gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(owner->widget()));
      gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    }
  }
  if (settings.theme == Theme::dark) prefer_dark(true);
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

void GtkShellWindow::connect_signals() {
  // A key reaches the page first; one the page leaves unhandled comes back through the view's
  // own handler and on to handlers connected after it. The zoom keys are taken only there, so a
  // page that cancels Ctrl with plus, minus or zero keeps its size.
  g_signal_connect_after(view_, "key-press-event", G_CALLBACK(on_unhandled_key), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom), this);
  connect_navigation(view_, *this);
  connect_load_failures(view_, *this);
  connect_dialogs(view_, content_, *this);
  connect_permissions(view_, content_, *this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_ended), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
}

GtkShellWindow::~GtkShellWindow() {
  if (geometry_timer_) g_source_remove(geometry_timer_);
  if (!closed() && window_) gtk_widget_destroy(window_);
  if (content_) g_object_unref(content_);
}

Result<std::string> GtkShellWindow::current_address_impl() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return fail("the window shows no page yet");
  return std::string(uri);
}

Result<void> GtkShellWindow::navigate_impl(const std::string& address) {
  webkit_web_view_load_uri(view_, address.c_str());
  return {};
}

void GtkShellWindow::set_title_impl(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}

void GtkShellWindow::run_script_impl(const std::string& source) {
  webkit_web_view_evaluate_javascript(view_, source.c_str(), static_cast<gssize>(source.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShellWindow::set_fullscreen_impl(bool on) {
  if (on)
    gtk_window_fullscreen(GTK_WINDOW(window_));
  else
    gtk_window_unfullscreen(GTK_WINDOW(window_));
}

void GtkShellWindow::set_theme_impl(Theme theme) {
  prefer_dark(theme == Theme::dark);
}

void GtkShellWindow::close_impl() {
  host_.window_closing(*this);
  gtk_widget_destroy(window_);
}

void GtkShellWindow::set_focus_impl() {
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShellWindow::show_impl() {
  gtk_widget_show_all(window_);
}

void GtkShellWindow::restore_and_focus_impl() {
  if (!gtk_widget_get_visible(window_)) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
}

void GtkShellWindow::present_first() {
  if (start_visible_) gtk_widget_show_all(window_);
}

void GtkShellWindow::note_navigation_action(const std::string& address, Gesture gesture,
                                            Activation activation, bool redirect, unsigned rules) {
  // A handful is plenty: the report that needs it follows its navigation action closely.
  if (recent_actions_.size() == 16) recent_actions_.pop_front();
  recent_actions_.push_back({address, gesture, activation, redirect, rules});
}

std::optional<unsigned> GtkShellWindow::rules_for(const std::string& address) const {
  for (auto it = recent_actions_.rbegin(); it != recent_actions_.rend(); ++it)
    if (it->address == address) return it->rules;
  return std::nullopt;
}

Gesture GtkShellWindow::gesture_for(const std::string& address) const {
  for (auto it = recent_actions_.rbegin(); it != recent_actions_.rend(); ++it)
    if (it->address == address) return it->gesture;
  return Gesture::unknown;
}

Activation GtkShellWindow::activation_for(const std::string& address) const {
  for (auto it = recent_actions_.rbegin(); it != recent_actions_.rend(); ++it)
    if (it->address == address) return it->activation;
  return std::nullopt;
}

std::string GtkShellWindow::redirected_address(const std::string& address) const {
  // The engine asks about each redirect as a navigation of its own, right after the first one.
  for (auto it = recent_actions_.rbegin(); it != recent_actions_.rend(); ++it) {
    if (it->address != address) continue;
    std::string last = address;
    for (auto next = it.base(); next != recent_actions_.end() && next->redirect; ++next)
      last = next->address;
    return last;
  }
  return address;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document has not been asked to close.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(data)->close_asked_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<GtkShellWindow*>(data)->report_page_load(uri ? uri : "");
}

void GtkShellWindow::on_title(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const char* title = webkit_web_view_get_title(self->view_);
  self->report_title(title ? title : "");
}

void GtkShellWindow::on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  ProcessEnd end = ProcessEnd::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) end = ProcessEnd::exceeded_memory;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) end = ProcessEnd::terminated_by_api;
  self->report_process_end(end);
}

gboolean GtkShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // The page is asked first, as a browser asks it: the engine runs its `beforeunload` and says
  // "close" once the window may close (at once for a page that asks nothing). A page whose web
  // process does not answer cannot hold the window.
  if (webkit_web_view_get_is_web_process_responsive(self->view_)) {
    self->close_asked_ = true;
    webkit_web_view_try_close(self->view_);
    return TRUE;
  }
  self->host_.window_closing(*self);
  return FALSE;
}

void GtkShellWindow::on_view_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  // Only the close the user asked for: a page's own window.close() closes nothing.
  if (!self->close_asked_ || !self->window_) return;
  self->host_.window_closing(*self);
  gtk_widget_destroy(self->window_);
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->mark_closed();
  self->window_ = nullptr;
  self->host_.window_destroyed();
}

}  // namespace kl::gtk
