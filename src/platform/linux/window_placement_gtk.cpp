// Where a window is and how large: its first place, the record the window-state file keeps (the
// rectangle it returns to, followed as the window manager reports it), the record applied, the
// frame the window manager will put around it, and the page zoom kept with it.
#include <algorithm>

#include "platform/linux/host_gtk.h"
// Xlib last: its macros (None, Success, Status) stay out of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace kl::gtk {
namespace {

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

void GtkShellWindow::place_first(const WindowSettings& settings) {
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
  if (settings.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (settings.maximized) gtk_window_maximize(GTK_WINDOW(window_));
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

void GtkShellWindow::set_size_impl(std::uint32_t width, std::uint32_t height) {
  if (!resizable_) pin_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(width), static_cast<int>(height));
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

void GtkShellWindow::on_zoom(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkShellWindow*>(data);
  self->record_.zoom = webkit_web_view_get_zoom_level(self->view_);
}

}  // namespace kl::gtk
