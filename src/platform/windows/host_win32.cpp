// The host and its loop: the thread's message loop, posting to it through a hidden message window,
// the windows it holds and the monitors' work areas.
#include "platform/windows/host_win32.h"

#include <objbase.h>

#include <algorithm>
#include <exception>

#include "core/log.h"
#include "platform/windows/wide_text.h"

namespace kl {
namespace win32 {
namespace {

// The message window's messages: run what was posted; end the loop.
constexpr UINT kRunPosted = WM_APP + 0x10;
constexpr UINT kEndLoop = WM_APP + 0x11;

}  // namespace

Win32Host::Win32Host(const AppNames& names, const HostSettings& settings,
                     std::unique_ptr<WebEngine> engine)
    : engine_(std::move(engine)),
      window_class_(windows::widen(names.identifier + "-window")),
      message_class_(windows::widen(names.identifier + "-posts")),
      developer_tools_(settings.developer_tools) {}

Win32Host::~Win32Host() {
  ending_ = true;
  // Windows first (their views go with them), then the engine (whose threads may still post),
  // then the window that took posts.
  windows_.clear();
  engine_.reset();
  if (message_window_) DestroyWindow(message_window_);
  {
    std::lock_guard guard(posted_lock_);
    message_window_ = nullptr;
  }
  UnregisterClassW(message_class_.c_str(), GetModuleHandleW(nullptr));
  UnregisterClassW(window_class_.c_str(), GetModuleHandleW(nullptr));
}

Result<void> Win32Host::open_message_window() {
  WNDCLASSEXW windows{};
  windows.cbSize = sizeof windows;
  windows.lpfnWndProc = &Win32Window::procedure;
  windows.hInstance = GetModuleHandleW(nullptr);
  windows.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windows.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  // No class brush: each window paints its own background colour (WM_ERASEBKGND).
  windows.lpszClassName = window_class_.c_str();
  if (!RegisterClassExW(&windows)) return fail("the window class: " + windows::last_error_text());
  WNDCLASSEXW posts{};
  posts.cbSize = sizeof posts;
  posts.lpfnWndProc = &Win32Host::message_procedure;
  posts.hInstance = GetModuleHandleW(nullptr);
  posts.lpszClassName = message_class_.c_str();
  if (!RegisterClassExW(&posts)) return fail("the message window: " + windows::last_error_text());
  HWND made = CreateWindowExW(0, message_class_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (!made) return fail("the message window: " + windows::last_error_text());
  SetWindowLongPtrW(made, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  std::lock_guard guard(posted_lock_);
  message_window_ = made;
  return {};
}

LRESULT CALLBACK Win32Host::message_procedure(HWND window, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  auto* self = reinterpret_cast<Win32Host*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message == kRunPosted) {
    self->run_posted();
    return 0;
  }
  if (self && message == kEndLoop) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Host::run_posted() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard guard(posted_lock_);
    jobs.swap(posted_);
  }
  for (auto& job : jobs) {
    // Nothing may unwind through the system's frames.
    try {
      job();
    } catch (const std::exception& e) {
      log_line(std::string("a task on the window thread failed: ") + e.what());
    } catch (...) {
      log_line("a task on the window thread failed");
    }
  }
}

void Win32Host::run(std::function<void()> ready) {
  post([this, ready = std::move(ready)] {
    if (ready) ready();
    started_ = true;
    if (windows().empty() && !quitting_) quit();
  });
  if (!quitting_) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (observer_)
    for (auto& window : windows_)
      if (!window->closed()) observer_(*window, WindowChange::closing);
}

// Inside `ready`: the same loop, until `done` answers true. A quit on the way is put back for
// run()'s loop, which ends with it.
void Win32Host::run_until(const std::function<bool()>& done) {
  MSG message;
  while (!done()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void Win32Host::post(std::function<void()> job) {
  std::lock_guard guard(posted_lock_);
  if (!message_window_) return;
  const bool was_empty = posted_.empty();
  posted_.push_back(std::move(job));
  // One message runs everything posted until it is taken.
  if (was_empty) PostMessageW(message_window_, kRunPosted, 0, 0);
}

void Win32Host::quit() {
  quitting_ = true;
  std::lock_guard guard(posted_lock_);
  if (message_window_) PostMessageW(message_window_, kEndLoop, 0, 0);
}

Result<Window*> Win32Host::create_window(const WindowSettings& settings, WindowHandlers handlers) {
  if (find_window(settings.label))
    return fail("a window with the label " + settings.label + " already exists");
  if (engine_->runtime() == EngineRuntime::missing) {
    // Said once a run; every later window fails the same way.
    if (!runtime_reported_) {
      runtime_reported_ = true;
      report_missing_runtime();
    }
    return fail(kRuntimeMissing);
  }
  auto window = std::make_unique<Win32Window>(*this, settings, std::move(handlers));
  if (!window->made()) return fail("the window could not be made: " + windows::last_error_text());
  Win32Window* raw = window.get();
  windows_.push_back(std::move(window));
  // The page-facing API object, its relay to the engine's messages, then the window's own scripts.
  raw->with_view([script = page_api_script(settings.label)](WebEngineView& v) {
    v.add_document_start_script(script);
  });
  raw->with_view([script = bridge_relay_script(largest_arguments_)](WebEngineView& v) {
    v.add_document_start_script(script);
  });
  for (const auto& script : settings.init_scripts)
    raw->with_view([script](WebEngineView& v) { v.add_document_start_script(script); });
  if (observer_) observer_(*raw, WindowChange::opened);
  log_if_failed(raw->navigate(settings.address), "the window " + settings.label + " opens nothing");
  EngineViewSettings view;
  view.label = settings.label;
  view.parent = reinterpret_cast<std::uintptr_t>(raw->handle());
  view.background_rgb = settings.background_rgb;
  view.theme = settings.theme;
  view.developer_tools = developer_tools_;
  view.zoom_keys = settings.zoom_keys;
  engine_->create_view(view, *raw, [this, raw](Result<std::unique_ptr<WebEngineView>> made) {
    // The window may be closed by now: then the view goes with this job.
    if (!raw->closed()) raw->view_made(std::move(made));
  });
  raw->present_first();
  return static_cast<Window*>(raw);
}

void Win32Host::prepare_window(const std::string&) {
  if (prepared_) return;
  prepared_ = true;
  if (engine_->runtime() == EngineRuntime::present) engine_->prepare();
}

bool Win32Host::origin_listed(const std::string& address) const {
  auto url = parse_url(address);
  if (!url) return false;
  return std::any_of(origins_.begin(), origins_.end(),
                     [&](const Url& origin) { return same_origin(origin, url.value()); });
}

Window* Win32Host::find_window(const std::string& label) {
  return find_win32_window(label);
}

Win32Window* Win32Host::find_win32_window(const std::string& label) {
  for (auto& window : windows_)
    if (!window->closed() && window->label() == label) return window.get();
  return nullptr;
}

std::vector<Window*> Win32Host::windows() {
  std::vector<Window*> open;
  for (auto& window : windows_)
    if (!window->closed()) open.push_back(window.get());
  return open;
}

std::vector<ScreenArea> Win32Host::monitor_work_areas() {
  std::vector<ScreenArea> areas;
  EnumDisplayMonitors(
      nullptr, nullptr,
      [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        auto& found = *reinterpret_cast<std::vector<ScreenArea>*>(data);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) return TRUE;
        const RECT& work = info.rcWork;
        if (work.right <= work.left || work.bottom <= work.top) return TRUE;
        const ScreenArea area{work.left, work.top,
                              static_cast<std::uint32_t>(work.right - work.left),
                              static_cast<std::uint32_t>(work.bottom - work.top)};
        // The primary monitor first.
        if (info.dwFlags & MONITORINFOF_PRIMARY)
          found.insert(found.begin(), area);
        else
          found.push_back(area);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&areas));
  return areas;
}

void Win32Host::window_closing(Window& window) {
  // Windows destroyed with the host were told of at the loop's end (the observer may be gone).
  if (observer_ && !ending_) observer_(window, WindowChange::closing);
}

void Win32Host::window_destroyed() {
  if (ending_) return;
  const bool any_open =
      std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return !w->closed(); });
  if (!any_open && started_) quit();
}

}  // namespace win32

Result<std::unique_ptr<DesktopHost>> make_host(const AppNames& names,
                                               const HostSettings& settings) {
  // The engine's views are COM objects of this thread, which runs the windows.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com) && com != RPC_E_CHANGED_MODE)
    return fail("the window thread cannot use COM: " +
                windows::error_text(static_cast<DWORD>(com)));
  // Sizes and positions in the monitors' own pixels, each window following its monitor's scale.
  // The program's manifest asks for it; a program without one asks here, for the second version
  // of per-monitor scaling where the system has it, else the first.
  if (GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()) !=
          DPI_AWARENESS_PER_MONITOR_AWARE &&
      !SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) &&
      !SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))
    log_failure("windows are not scaled per monitor", windows::last_error_text());
  auto host = std::make_unique<win32::Win32Host>(names, settings, nullptr);
  if (auto opened = host->open_message_window(); !opened) return opened.failure();
  WebEngineSettings engine;
  engine.identifier = names.identifier;
  engine.languages = settings.languages;
  engine.developer_tools = settings.developer_tools;
  engine.post = [raw = host.get()](std::function<void()> job) { raw->post(std::move(job)); };
  auto made = make_web_engine(engine);
  if (!made) return made.failure();
  host->set_engine(std::move(made.value()));
  return std::unique_ptr<DesktopHost>(std::move(host));
}

}  // namespace kl
