// The host and its loop: the web context set up as the shell asks (its profile in
// profile_gtk.cpp, the sandbox's trial in sandbox_gtk.cpp), the GTK main loop, posting to the UI
// thread, and the windows it holds.
#include "platform/linux/host_gtk.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "platform/linux/downloads_gtk.h"

namespace kl {
namespace gtk {
namespace {

// The engine's switches that offer every page to a remote inspector.
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Whether this user may open a GPU's render node, which the engine paints and composites with.
bool gpu_render_node() {
  std::error_code error;
  std::filesystem::directory_iterator entry("/dev/dri", error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (entry->path().filename().string().rfind("renderD", 0) == 0 &&
        ::access(entry->path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

GtkHost::GtkHost(const HostSettings& settings, SandboxTrial sandbox_trial)
    : developer_tools_(settings.developer_tools) {
  context_ = profile_context(settings.profile_folder);
  if (!settings.languages.empty()) {
    std::vector<const char*> languages;
    for (const auto& tag : settings.languages) languages.push_back(tag.c_str());
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, languages.data());
  }
  // Without a GPU the engine would composite its layers with a software rasteriser (Mesa's
  // llvmpipe) and hand every frame through OpenGL: painting without compositing then draws
  // about twice the frames of a streaming canvas chart, with a third less memory and no more
  // processor time at rest (bench/chart_frames.py). With a GPU the engine keeps its own choice.
  composite_ = gpu_render_node();
  // Web content runs sandboxed wherever the sandbox can be made; it must be set before the
  // engine starts its first process.
  if (auto sandbox = sandbox_trial.finish())
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
  else
    log_line("web content runs without the engine's sandbox: " + sandbox.error());
  if (settings.spell_checking) start_spell_checking(context_, settings.languages);
  settle_notice_permissions(context_, *this);
  load_bridge_extension(context_);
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

void GtkHost::run_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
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
  // The request goes out first; mapping the window takes round trips to the window manager. A
  // window kept to listed origins loads nothing before their rules are in place.
  if (settings.top_documents == TopDocuments::listed_origins)
    top_documents_.follow(raw->content(),
                          [this, label = settings.label, address = settings.address] {
                            if (auto* window = static_cast<GtkShellWindow*>(find_window(label)))
                              webkit_web_view_load_uri(window->view(), address.c_str());
                          });
  else
    webkit_web_view_load_uri(raw->view(), settings.address.c_str());
  raw->present_first();
  return static_cast<Window*>(raw);
}

void GtkHost::set_trusted_origins(std::vector<Url> origins) {
  top_documents_.set_origins(origins);
}

bool GtkHost::load_with_new_rules(GtkShellWindow& window, const std::string& address,
                                  unsigned rules_seen) {
  // The window may be gone, and the shell's list replaced again, by the time the rules are.
  auto again = [this, label = window.label(), address] {
    GtkShellWindow* found = find_gtk_window(label);
    if (!found) return;
    NavigationRequest request;
    request.address = address;
    request.frame = NavigationFrame::top_document;
    if (found->report_navigation(request) == NavigationVerdict::load)
      webkit_web_view_load_uri(found->view(), address.c_str());
  };
  if (top_documents_.after_compiling(again)) return true;
  if (top_documents_.applied() == rules_seen) return false;
  post(std::move(again));
  return true;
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

std::vector<ScreenArea> GtkHost::monitor_work_areas() {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return areas;
  const auto add = [&areas](GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0)
      areas.push_back({area.x, area.y, static_cast<std::uint32_t>(area.width),
                       static_cast<std::uint32_t>(area.height)});
  };
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary) add(primary);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor && monitor != primary) add(monitor);
  }
  return areas;
}

void GtkHost::prepare_window(const std::string& label) {
  if (prepared_.count(label)) return;
  PreparedView prepared;
  prepared.content = new_bridged_content(label, largest_arguments_);
  prepared.view = new_view(prepared.content);
  g_object_ref_sink(prepared.view);
  webkit_web_view_load_uri(prepared.view, "about:blank");
  prepared_[label] = prepared;
}

WebKitWebView* GtkHost::new_view(WebKitUserContentManager* content) const {
  // Given before the view exists, so that its first page is already painted this way.
  WebKitSettings* settings = webkit_settings_new();
  if (!composite_)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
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

Result<std::unique_ptr<DesktopHost>> make_host(const AppNames& names,
                                               const HostSettings& settings) {
  // Read by the engine once, as it first starts (before any window): a build without developer
  // tools offers no page to an inspector, whatever the environment says.
  if (!settings.developer_tools)
    for (const char* name : gtk::kInspectorVariables) g_unsetenv(name);
  // The window class, the desktop entry and the notices name one application.
  g_set_prgname(names.identifier.c_str());
  gtk::SandboxTrial sandbox_trial = gtk::SandboxTrial::start();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(display && *display
                    ? std::string("cannot open the display ") + display
                    : std::string("no display to open windows on (DISPLAY is not set)"));
  }
  return std::unique_ptr<DesktopHost>(new gtk::GtkHost(settings, std::move(sandbox_trial)));
}

}  // namespace kl
