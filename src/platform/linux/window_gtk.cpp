// The window: a GTK top-level window around one web view.
#include <algorithm>

#include "platform/linux/host_gtk.h"
// Xlib last: its macros (None, Success, Status) stay out of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kl::gtk {
namespace {

void prefer_dark(bool dark) {
  // GTK 3 keeps the variant per application; the shell's windows share it.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE,
               nullptr);
}

std::optional<ZoomStep> zoom_step_of(guint keyval) {
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      return ZoomStep::in;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      return ZoomStep::out;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      return ZoomStep::reset;
    default:
      return std::nullopt;
  }
}

KeyStroke key_stroke_of(const GdkEventKey* event) {
  KeyStroke key;
  key.control = event->state & GDK_CONTROL_MASK;
  key.shift = event->state & GDK_SHIFT_MASK;
  key.alt = event->state & GDK_MOD1_MASK;
  // The letter of the key as the layout types it, in either case.
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_z:
      key.name = KeyStroke::Name::letter_z;
      break;
    case GDK_KEY_y:
      key.name = KeyStroke::Name::letter_y;
      break;
    case GDK_KEY_i:
      key.name = KeyStroke::Name::letter_i;
      break;
    case GDK_KEY_F12:
      key.name = KeyStroke::Name::f12;
      break;
    default:
      break;
  }
  return key;
}

MenuEntry menu_entry_of(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
      return MenuEntry::separator;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuEntry::copy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuEntry::cut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuEntry::paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return MenuEntry::paste_as_plain_text;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      return MenuEntry::delete_selection;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuEntry::select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return MenuEntry::spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return MenuEntry::input_method;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return MenuEntry::inspect_element;
    default:
      return MenuEntry::other;
  }
}

// How long a window manager gets to say how large its frame will be.
constexpr int kFrameExtentsPolls = 40;
constexpr gulong kFrameExtentsPollMicroseconds = 5000;
// A moved or resized window is read this long after its last change, once the window manager has
// also said whether the change was a maximise (it reports the new size before the new state).
constexpr guint kGeometrySettleMilliseconds = 100;

bool primary_work_area(GdkRectangle* area) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, area);
  return true;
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
  PreparedView prepared = host.take_prepared(label());
  if (prepared.view) {
    content_ = prepared.content;
    view_ = prepared.view;
  } else {
    content_ = new_bridged_content(label(), host.largest_arguments());
    view_ = host.new_view(content_);
  }
  for (const auto& script : settings.init_scripts) add_document_start_script(content_, script);
  connect_bridge(content_, host, *this);
  WebKitSettings* web_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, host.developer_tools());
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
  // A window the user cannot resize: its least and largest sizes are the size it has, so the
  // window manager offers no resizing and the page can still size it (GTK's own non-resizable
  // windows keep the size they were first shown with).
  if (!settings.resizable) pin_size(settings.width, settings.height);
  if (!settings.owner.empty()) {
    if (GtkShellWindow* owner = host.find_gtk_window(settings.owner)) {
      // An owned dialog: kept above its owner, neither minimised nor maximised on its own.
      gtk_window_set_transient_for(GTK_WINDOW(window_), GTK_WINDOW(owner->widget()));
      gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    }
  }
  if (settings.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (settings.theme == Theme::dark) prefer_dark(true);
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
  // Until the window manager says otherwise, the window would be restored to where it is
  // placed now: centred on the primary monitor (never at a corner it never had).
  GdkRectangle area{};
  if (settings.centered && primary_work_area(&area)) {
    record_.x = area.x + std::max(0, (area.width - static_cast<int>(settings.width)) / 2);
    record_.y = area.y + std::max(0, (area.height - static_cast<int>(settings.height)) / 2);
    record_.prev_x = record_.x;
    record_.prev_y = record_.y;
  }

  // A key reaches the page first; one the page leaves unhandled comes back through the view's
  // own handler and on to handlers connected after it. The zoom keys are taken only there, so a
  // page that cancels Ctrl with plus, minus or zero keeps its size.
  g_signal_connect_after(view_, "key-press-event", G_CALLBACK(on_unhandled_key), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  connect_navigation(view_, *this);
  connect_load_failures(view_, *this);
  connect_dialogs(view_, content_, *this);
  connect_permissions(view_, content_, *this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_ended), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(on_zoom), this);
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

Result<void> GtkShellWindow::center_impl() {
  GdkRectangle area;
  if (!monitor_area(&area)) return fail("the window is on no screen");
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2,
                  area.y + (area.height - height) / 2);
  return {};
}

void GtkShellWindow::close_impl() {
  host_.window_closing(*this);
  gtk_widget_destroy(window_);
}

void GtkShellWindow::set_focus_impl() {
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkShellWindow::set_size_impl(std::uint32_t width, std::uint32_t height) {
  if (!resizable_) pin_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width), static_cast<int>(height));
}

void GtkShellWindow::show_impl() {
  gtk_widget_show_all(window_);
}

void GtkShellWindow::restore_and_focus_impl() {
  if (!gtk_widget_get_visible(window_)) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
}

WindowRecord GtkShellWindow::record() const {
  WindowRecord r = record_;
  r.maximized = maximized_;
  r.fullscreen = is_fullscreen();
  r.visible = !closed() && gtk_widget_get_visible(window_);
  r.decorated = gtk_window_get_decorated(GTK_WINDOW(window_));
  return r;
}

void GtkShellWindow::apply_record(const WindowRecord& r) {
  record_ = r;
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
  if (r.width > 0 && r.height > 0 && resizable_)
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(r.width),
                                static_cast<int>(r.height));
  gtk_window_move(GTK_WINDOW(window_), r.x, r.y);
  gtk_window_set_decorated(GTK_WINDOW(window_), r.decorated);
  webkit_web_view_set_zoom_level(view_, r.zoom);
  if (r.maximized)
    gtk_window_maximize(GTK_WINDOW(window_));
  else
    gtk_window_unmaximize(GTK_WINDOW(window_));
  if (r.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  // A record may keep a window hidden, but never shows one created hidden before its page does.
  if (!r.visible) start_visible_ = false;
}

FrameInsets GtkShellWindow::frame_insets() {
  if (!window_ || !gtk_window_get_decorated(GTK_WINDOW(window_))) return {};
  gtk_widget_realize(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return {};
  GdkScreen* screen = gdk_window_get_screen(gdk_window);
  if (!gdk_x11_screen_supports_net_wm_hint(
          screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return {};
  // Before a window is mapped the manager says how large its frame will be when asked
  // (_NET_REQUEST_FRAME_EXTENTS) by setting _NET_FRAME_EXTENTS on the window.
  GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window xid = GDK_WINDOW_XID(gdk_window);
  const Atom extents = gdk_x11_get_xatom_by_name_for_display(gdk_display, "_NET_FRAME_EXTENTS");
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = xid;
  request.xclient.message_type =
      gdk_x11_get_xatom_by_name_for_display(gdk_display, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  gdk_x11_display_error_trap_push(gdk_display);
  XSendEvent(display, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
             SubstructureNotifyMask | SubstructureRedirectMask, &request);
  XFlush(display);
  FrameInsets insets;
  for (int poll = 0; poll < kFrameExtentsPolls; ++poll) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, xid, extents, 0, 4, False, XA_CARDINAL, &type,
                                          &format, &count, &after, &data);
    const bool got = status == Success && type == XA_CARDINAL && format == 32 && count == 4;
    if (got) {
      const auto* values = reinterpret_cast<const long*>(data);  // left, right, top, bottom
      const auto side = [](long v) { return static_cast<std::uint32_t>(std::clamp(v, 0L, 1000L)); };
      insets = {side(values[0]), side(values[2]), side(values[1]), side(values[3])};
    }
    if (data) XFree(data);
    if (got) break;
    g_usleep(kFrameExtentsPollMicroseconds);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return insets;
}

void GtkShellWindow::present_first() {
  if (start_visible_) gtk_widget_show_all(window_);
}

void GtkShellWindow::pin_size(std::uint32_t width, std::uint32_t height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = static_cast<int>(width);
  hints.min_height = hints.max_height = static_cast<int>(height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

bool GtkShellWindow::monitor_area(GdkRectangle* area) const {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window)
                                   : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, area);
  return true;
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

gboolean GtkShellWindow::on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  switch (key_command(key_stroke_of(event), self->host_.developer_tools())) {
    case KeyCommand::undo:
      webkit_web_view_execute_editing_command(self->view_, WEBKIT_EDITING_COMMAND_UNDO);
      return TRUE;
    case KeyCommand::redo:
      webkit_web_view_execute_editing_command(self->view_, WEBKIT_EDITING_COMMAND_REDO);
      return TRUE;
    case KeyCommand::inspect: {
      // The key opens the inspector and closes it again, as in a browser.
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(self->view_);
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return TRUE;
    }
    case KeyCommand::none:
      break;
  }
  if (!self->zoom_keys_ || !(event->state & GDK_CONTROL_MASK)) return FALSE;
  const auto step = zoom_step_of(event->keyval);
  if (!step) return FALSE;
  webkit_web_view_set_zoom_level(
      self->view_, next_zoom_level(*step, webkit_web_view_get_zoom_level(self->view_)));
  return TRUE;
}

gboolean GtkShellWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                         WebKitHitTestResult* hit, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  const bool developer_tools = self->host_.developer_tools();
  // What the engine offers, less what means nothing in an application; a separator only between
  // two entries that stay.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool separator_due = false, any = false;
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    const MenuEntry entry = menu_entry_of(webkit_context_menu_item_get_stock_action(item));
    if (entry == MenuEntry::separator || !menu_keeps(entry, developer_tools)) {
      if (entry == MenuEntry::separator) separator_due = any;
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (separator_due) {
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 g_list_index(webkit_context_menu_get_items(menu), item));
      separator_due = false;
    }
    any = true;
  }
  g_list_free(items);
  // In something the user types into, undo and redo come first, as in every text field.
  if (webkit_hit_test_result_context_is_editable(hit) &&
      menu_keeps(MenuEntry::undo, developer_tools)) {
    if (webkit_context_menu_get_n_items(menu) > 0)
      webkit_context_menu_prepend(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_prepend(menu, self->edit_menu_item(MenuEntry::redo));
    webkit_context_menu_prepend(menu, self->edit_menu_item(MenuEntry::undo));
  }
  // Nothing left to offer: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

WebKitContextMenuItem* GtkShellWindow::edit_menu_item(MenuEntry entry) {
  const bool undo = entry == MenuEntry::undo;
  GSimpleAction* action = g_simple_action_new(undo ? "kl-undo" : "kl-redo", nullptr);
  // The item lives with the one menu shown; the view outlives it.
  g_signal_connect(action, "activate",
                   G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer view) {
                     const bool undo = g_strcmp0(g_action_get_name(G_ACTION(self)), "kl-undo") == 0;
                     webkit_web_view_execute_editing_command(
                         WEBKIT_WEB_VIEW(view),
                         undo ? WEBKIT_EDITING_COMMAND_UNDO : WEBKIT_EDITING_COMMAND_REDO);
                   }),
                   view_);
  WebKitContextMenuItem* item = webkit_context_menu_item_new_from_gaction(
      G_ACTION(action), undo ? "_Undo" : "_Redo", nullptr);
  g_object_unref(action);
  return item;
}

gboolean GtkShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  if (self->geometry_timer_) g_source_remove(self->geometry_timer_);
  self->geometry_timer_ = g_timeout_add(kGeometrySettleMilliseconds, take_geometry, self);
  return FALSE;
}

gboolean GtkShellWindow::take_geometry(gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->geometry_timer_ = 0;
  if (!self->window_) return G_SOURCE_REMOVE;
  // A maximised, full-screen or tiled window keeps the rectangle it is restored to.
  GdkWindow* gdk_window = gtk_widget_get_window(self->window_);
  const GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
  if (self->maximized_ || self->is_fullscreen() ||
      (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)))
    return G_SOURCE_REMOVE;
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
  return G_SOURCE_REMOVE;
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->maximized_ = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  self->mark_fullscreen(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN);
  return FALSE;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // A new document has not been asked to close.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellWindow*>(data)->close_asked_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<GtkShellWindow*>(data)->report_page_load(uri ? uri : "");
}

void GtkShellWindow::on_zoom(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->record_.zoom = webkit_web_view_get_zoom_level(self->view_);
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
