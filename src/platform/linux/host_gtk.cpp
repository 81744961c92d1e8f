// The host and its loop: the GTK main loop, posting to the UI thread, the windows it holds.
#include "platform/linux/host_gtk.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/path_text.h"
#include "platform/linux/downloads_gtk.h"

extern char** environ;

namespace kl {
namespace gtk {
namespace {

// Where this system's web engine looks for the sandbox's two helpers (fixed when it was built).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr auto kSandboxTrialLimit = std::chrono::seconds(3);

}  // namespace

// Whether the engine could put its web processes in a bubblewrap sandbox here: both helpers
// present, and bubblewrap able to make the namespaces the engine asks for. Tried first, so that a
// system where bubblewrap cannot work still shows the terminal, with one line saying why. The
// trial run starts before GTK does and is waited for after, so that the two overlap.
SandboxTrial SandboxTrial::start() {
  SandboxTrial trial;
  if (::access(kBubblewrap, X_OK) != 0) {
    trial.failure_ = std::string(kBubblewrap) + " is missing";
    return trial;
  }
  if (::access(kDbusProxy, X_OK) != 0) {
    trial.failure_ = std::string(kDbusProxy) + " is missing";
    return trial;
  }
  const char* argv[] = {kBubblewrap,
                        "--unshare-all",
                        "--die-with-parent",
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "true",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, kBubblewrap, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    trial.failure_ = std::string(kBubblewrap) + " cannot be started";
    return trial;
  }
  trial.child_ = child;
  trial.until_ = std::chrono::steady_clock::now() + kSandboxTrialLimit;
  return trial;
}

SandboxTrial::SandboxTrial(SandboxTrial&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      until_(other.until_),
      failure_(std::move(other.failure_)) {}

SandboxTrial::~SandboxTrial() {
  // A trial nobody waited for (GTK did not start) is ended, not left behind.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

Result<void> SandboxTrial::finish() {
  if (child_ <= 0) return fail(failure_.empty() ? "bubblewrap's trial run was lost" : failure_);
  const pid_t child = std::exchange(child_, -1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return fail("bubblewrap's trial run was lost");
    if (std::chrono::steady_clock::now() >= until_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return fail("bubblewrap did not finish a trial run");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("bubblewrap cannot make a sandbox here");
  return {};
}

namespace {

// The engine keeps cookies in memory unless told where to store them; kept this way, a trader
// signed in by a cookie stays signed in across restarts, as in a browser.
constexpr const char* kCookieStore = "cookies.sqlite";
// The engine's switches that offer every page to a remote inspector.
constexpr const char* kInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER"};

// The profile folder, made only for the user where it is missing; fails when something else (a
// file, a folder that cannot be made) is at its place.
Result<void> make_profile_folder(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    const int error = errno;
    return fail(folder + ": " + g_strerror(error));
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(folder + " is not a folder");
  return {};
}

// The cookie store: created readable by the user alone before the engine opens it (SQLite gives
// its journal the same permissions), and made so if an earlier copy left it open to others.
Result<std::string> prepare_cookie_store(const std::optional<std::filesystem::path>& profile) {
  if (!profile) return fail("there is no application data folder");
  const std::string folder = path_text(*profile);
  if (auto made = make_profile_folder(folder); !made) return made.failure();
  std::string path = folder + "/" + kCookieStore;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    return fail(path + ": " + g_strerror(error));
  }
  struct stat info {};
  const bool others = ::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0;
  const bool tightened = !others || ::fchmod(fd, 0600) == 0;
  const int error = errno;
  ::close(fd);
  if (!tightened) return fail(path + ": " + g_strerror(error));
  return path;
}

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
  // The engine keeps the rest of the profile in the same folder by default (it is named after the
  // program, as the application data folder is).
  context_ = webkit_web_context_get_default();
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context_);
  Result<std::string> cookies = prepare_cookie_store(settings.profile_folder);
  if (cookies) {
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data), cookies.value().c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else {
    // The engine would fail to start its processes on a profile it cannot keep (its sandbox binds
    // the folder): this run keeps the profile in memory instead.
    log_line("the web profile is kept for this run only: " + cookies.error());
    context_ = webkit_web_context_new_ephemeral();
  }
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
