// The host and its loop: the GTK main loop, posting to the UI thread, the windows it holds.
#include "platform/linux/host_gtk.h"

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "platform/linux/downloads_gtk.h"

namespace kl {
namespace gtk {

GtkHost::GtkHost() {
  context_ = webkit_web_context_get_default();
  register_local_scheme(context_, *this);
  take_downloads(context_, {[this] { return downloads_; },
                            [this](WebKitWebView* view) -> std::optional<std::string> {
                              for (auto& window : windows_)
                                if (!window->closed() && window->view() == view)
                                  return window->label();
                              return std::nullopt;
                            }});
}

void GtkHost::run(std::function<void()> ready) {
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
      if (!window->closed()) observer_(*window, WindowChange::closing);
}

void GtkHost::post(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Nothing may unwind through GLib's frames.
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          log_line(std::string("a task on the window thread failed: ") + e.what());
        } catch (...) {
          log_line("a task on the window thread failed");
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkHost::quit() {
  quitting_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

Result<Window*> GtkHost::create_window(const WindowSettings& settings, WindowHandlers handlers) {
  if (find_window(settings.label))
    return fail("a window with the label " + settings.label + " already exists");
  auto window = std::make_unique<GtkShellWindow>(*this, settings, std::move(handlers));
  GtkShellWindow* raw = window.get();
  windows_.push_back(std::move(window));
  if (observer_) observer_(*raw, WindowChange::opened);
  // The request goes out first; mapping the window takes round trips to the window manager.
  webkit_web_view_load_uri(raw->view(), settings.address.c_str());
  raw->present_first();
  return static_cast<Window*>(raw);
}

Window* GtkHost::find_window(const std::string& label) {
  for (auto& window : windows_)
    if (!window->closed() && window->label() == label) return window.get();
  return nullptr;
}

GtkShellWindow* GtkHost::find_gtk_window(const std::string& label) {
  for (auto& window : windows_)
    if (!window->closed() && window->label() == label) return window.get();
  return nullptr;
}

std::vector<Window*> GtkHost::windows() {
  std::vector<Window*> open;
  for (auto& window : windows_)
    if (!window->closed()) open.push_back(window.get());
  return open;
}

void GtkHost::prepare_window(const std::string& label) {
  if (prepared_.count(label)) return;
  PreparedView prepared;
  prepared.content = new_bridged_content(label);
  prepared.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                               "user-content-manager", prepared.content, nullptr));
  g_object_ref_sink(prepared.view);
  webkit_web_view_load_uri(prepared.view, "about:blank");
  // The network process starts on its first task; a look-up of this machine's own name gives
  // it one without sending anything anywhere.
  webkit_web_context_prefetch_dns(context_, "localhost");
  prepared_[label] = prepared;
}

PreparedView GtkHost::take_prepared(const std::string& label) {
  PreparedView prepared;
  auto found = prepared_.find(label);
  if (found == prepared_.end()) return prepared;
  prepared = found->second;
  prepared_.erase(found);
  return prepared;
}

void GtkHost::window_closing(Window& window) {
  if (observer_) observer_(window, WindowChange::closing);
}

void GtkHost::window_destroyed() {
  const bool any_open =
      std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return !w->closed(); });
  if (!any_open && started_) quit();
}

}  // namespace gtk

Result<std::unique_ptr<DesktopHost>> make_host(const AppNames& names) {
  // The window class, the desktop entry and the notices name one application.
  g_set_prgname(names.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(display && *display
                    ? std::string("cannot open the display ") + display
                    : std::string("no display to open windows on (DISPLAY is not set)"));
  }
  return std::unique_ptr<DesktopHost>(new gtk::GtkHost());
}

}  // namespace kl
