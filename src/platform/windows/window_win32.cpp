// The window: a Win32 top-level window that the engine's view fills.
#include <dwmapi.h>

#include <algorithm>

#include "core/log.h"
#include "platform/windows/host_win32.h"
#include "platform/windows/wide_text.h"

namespace kl::win32 {
namespace {

// The title bar drawn dark (Windows 10 20H1 and later; earlier systems ignore the attribute).
constexpr DWORD kImmersiveDarkMode = 20;

// Both styles keep WS_CLIPCHILDREN so the window's own painting leaves its child windows alone;
// the fixed style has neither a sizing frame nor a maximise box, so it can be neither dragged to a
// new size nor maximised from the title bar.
DWORD style_for(bool resizable) {
  const DWORD fixed = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  return (resizable ? WS_OVERLAPPEDWINDOW : fixed) | WS_CLIPCHILDREN;
}

// A window without its frame and title bar.
DWORD undecorated(DWORD style) {
  // WS_OVERLAPPED is zero, so clearing the caption and frame bits and adding WS_POPUP leaves a
  // bare window that keeps every other style bit.
  return (style & ~static_cast<DWORD>(WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX |
                                      WS_MAXIMIZEBOX)) |
         WS_POPUP;
}

// The point (0, 0) lies on the primary monitor, and rcWork leaves out the taskbar; on false the
// caller keeps the system's default position.
bool primary_work_area(RECT* area) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info))
    return false;
  *area = info.rcWork;
  return true;
}

}  // namespace

// The window is created at once; on failure window_ stays null, and later steps check it.
Win32Window::Win32Window(Win32Host& host, const WindowSettings& settings, WindowHandlers handlers)
    : Window(settings.label, std::move(handlers)), host_(host) {
  resizable_ = settings.resizable;
  start_visible_ = !settings.start_hidden;
  maximize_first_ = settings.maximized;
  top_documents_ = settings.top_documents;
  minimum_logical_ = {settings.min_width, settings.min_height};
  mark_theme(settings.theme);
  const std::uint32_t rgb = settings.background_rgb;
  // The brush belongs to this window: it is deleted in the destructor and fills the background in
  // WM_ERASEBKGND.
  background_ = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));

  const DWORD style = style_for(resizable_);
  const UINT dpi = GetDpiForSystem();
  // Logical sizes become physical pixels at the system DPI: 800 x 600 at 144 DPI gives 1200 x 900,
  // and AdjustWindowRectExForDpi then adds the frame around that client area.
  const auto scale = [dpi](std::uint32_t v) { return static_cast<int>(MulDiv(v, dpi, 96)); };
  RECT outer{0, 0, scale(settings.width), scale(settings.height)};
  AdjustWindowRectExForDpi(&outer, style, FALSE, 0, dpi);
  const int width = outer.right - outer.left, height = outer.bottom - outer.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  RECT area{};
  if (settings.centered && primary_work_area(&area)) {
    // On a work area 1920 wide, a window 1216 wide starts at left + 352; std::max keeps a window
    // wider than the area at its left edge.
    x = area.left + std::max(0, static_cast<int>(area.right - area.left - width) / 2);
    y = area.top + std::max(0, static_cast<int>(area.bottom - area.top - height) / 2);
  }
  HWND owner = nullptr;
  // An owner label that names no window leaves the window unowned.
  if (!settings.owner.empty())
    if (Win32Window* found = host.find_win32_window(settings.owner)) owner = found->handle();
  // An owned window stays above its owner and is minimised with it.
  window_ =
      CreateWindowExW(0, host.window_class().c_str(), windows::widen(settings.title).c_str(), style,
                      x, y, width, height, owner, nullptr, GetModuleHandleW(nullptr), this);
  if (!window_) return;
  // The minimum is marked in physical pixels; WM_DPICHANGED marks it again from minimum_logical_.
  mark_minimum_size({scaled(settings.min_width), scaled(settings.min_height)});
  paint_dark_title_bar(settings.theme);
  // Until the window is moved, it would be restored to where it is placed now.
  RECT placed{};
  GetWindowRect(window_, &placed);
  // Position is the outer rectangle and size the client area, as take_geometry records them; the
  // previous position starts out equal to the current one.
  record_.x = record_.prev_x = placed.left;
  record_.y = record_.prev_y = placed.top;
  record_.width = scaled(settings.width);
  record_.height = scaled(settings.height);
}

Win32Window::~Win32Window() {
  if (window_) DestroyWindow(window_);
  if (background_) DeleteObject(background_);
}

std::uint32_t Win32Window::scaled(std::uint32_t logical) const {
  // Before the window exists the system DPI is used; 800 logical at 120 DPI gives 1000.
  const UINT dpi = window_ ? GetDpiForWindow(window_) : GetDpiForSystem();
  return static_cast<std::uint32_t>(MulDiv(static_cast<int>(logical), static_cast<int>(dpi), 96));
}

// Turns a client size into the outer size for the window's current style and DPI; the minimum
// tracking size, set_size_impl and apply_record all go through it.
SIZE Win32Window::outer_size(std::uint32_t width, std::uint32_t height) const {
  RECT outer{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE));
  AdjustWindowRectExForDpi(&outer, style, FALSE, ex_style, GetDpiForWindow(window_));
  return SIZE{outer.right - outer.left, outer.bottom - outer.top};
}

void Win32Window::paint_dark_title_bar(Theme theme) {
  const BOOL dark = theme == Theme::dark ? TRUE : FALSE;
  const HRESULT set = DwmSetWindowAttribute(window_, kImmersiveDarkMode, &dark, sizeof dark);
  // A failure is only logged; the title bar keeps its system colours.
  if (FAILED(set))
    log_failure("the title bar keeps its colours", windows::error_text(static_cast<DWORD>(set)));
}

// Messages that arrive before WM_NCCREATE, and any after WM_DESTROY clears GWLP_USERDATA, find no
// object and go to DefWindowProcW.
LRESULT CALLBACK Win32Window::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self =
        static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->handle_message(message, wparam, lparam);
}

LRESULT Win32Window::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND: {
      // The window's own colour until the view paints over it.
      RECT client{};
      GetClientRect(window_, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, background_);
      // Returning 1 tells the system the background is erased.
      return 1;
    }
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      const WindowSize minimum = minimum_size();
      // A zero dimension leaves the system's own minimum for that axis.
      if (minimum.width || minimum.height) {
        const SIZE outer = outer_size(minimum.width, minimum.height);
        if (minimum.width) limits->ptMinTrackSize.x = outer.cx;
        if (minimum.height) limits->ptMinTrackSize.y = outer.cy;
      }
      return 0;
    }
    case WM_SIZE:
      // LOWORD and HIWORD of lparam are the new client width and height in physical pixels.
      if (view_) view_->resize(LOWORD(lparam), HIWORD(lparam));
      take_geometry();
      return 0;
    case WM_MOVE:
      take_geometry();
      return 0;
    case WM_DPICHANGED: {
      // The size the system suggests for the new scale, where it suggests.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The minimum is rescaled from its logical size: 400 logical at 192 DPI becomes 800.
      mark_minimum_size({scaled(minimum_logical_.width), scaled(minimum_logical_.height)});
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SETFOCUS:
      if (view_) view_->focus();
      return 0;
    case WM_CLOSE:
      // WM_DESTROY calls tell_closing again, but closing_told_ lets the host hear only once.
      tell_closing();
      DestroyWindow(window_);
      return 0;
    case WM_DESTROY: {
      // Owned windows are destroyed with their owner without being asked to close.
      tell_closing();
      mark_closed();
      // The view goes with its window; it reports nothing any more.
      auto view = std::move(view_);
      view.reset();
      waiting_.clear();
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      window_ = nullptr;
      host_.window_destroyed();
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

// A window in its normal state keeps the rectangle it is restored to, and where it was before.
void Win32Window::take_geometry() {
  // Minimised, maximised, fullscreen, hidden or never-shown states are skipped, so the record
  // keeps the normal rectangle the window returns to.
  if (!window_ || !shown_ || is_fullscreen() || IsIconic(window_) || IsZoomed(window_) ||
      !IsWindowVisible(window_))
    return;
  RECT outer{}, client{};
  GetWindowRect(window_, &outer);
  GetClientRect(window_, &client);
  // The previous position changes only on a move: moving from x 100 to x 300 sets prev_x to 100,
  // while a resize in place keeps it.
  if (outer.left != record_.x || outer.top != record_.y) {
    record_.prev_x = record_.x;
    record_.prev_y = record_.y;
  }
  record_.x = outer.left;
  record_.y = outer.top;
  record_.width = static_cast<std::uint32_t>(client.right);
  record_.height = static_cast<std::uint32_t>(client.bottom);
}

void Win32Window::view_made(Result<std::unique_ptr<WebEngineView>> view) {
  // Without a view, jobs waiting for it are dropped.
  if (!view) {
    log_line("the window " + label() + " shows no page: " + view.error());
    waiting_.clear();
    return;
  }
  view_ = std::move(view.value());
  RECT client{};
  GetClientRect(window_, &client);
  // The view takes the client size before the waiting jobs run, so queued navigations and scripts
  // meet a view with bounds.
  view_->resize(static_cast<std::uint32_t>(client.right),
                static_cast<std::uint32_t>(client.bottom));
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& job : waiting) job(*view_);
  // The view now answers for its own address.
  queued_address_.clear();
  if (GetFocus() == window_) view_->focus();
}

void Win32Window::with_view(std::function<void(WebEngineView&)> job) {
  // Once the window is closed, jobs are dropped rather than kept.
  if (view_)
    job(*view_);
  else if (!closed())
    waiting_.push_back(std::move(job));
}

Result<std::string> Win32Window::current_address_impl() const {
  if (!view_) {
    if (queued_address_.empty()) return fail("the window shows no page yet");
    return queued_address_;
  }
  std::string address = view_->address();
  if (address.empty()) return fail("the window shows no page yet");
  return address;
}

void Win32Window::navigate_impl(const std::string& address) {
  // Keeps the address so current_address_impl can report it before the view exists.
  if (!view_) queued_address_ = address;
  with_view([address](WebEngineView& view) { view.navigate(address); });
}

void Win32Window::set_title_impl(const std::string& title) {
  SetWindowTextW(window_, windows::widen(title).c_str());
}

void Win32Window::run_script_impl(const std::string& source) {
  with_view([source](WebEngineView& view) { view.run_script(source); });
}

void Win32Window::set_fullscreen_impl(bool on) {
  if (on == is_fullscreen()) return;
  if (on) {
    // A borderless window over the whole monitor it is on, panels included.
    windowed_placement_ = WINDOWPLACEMENT{};
    windowed_placement_.length = sizeof windowed_placement_;
    GetWindowPlacement(window_, &windowed_placement_);
    windowed_style_ = GetWindowLongPtrW(window_, GWL_STYLE);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor);
    mark_fullscreen(true);
    // Not maximised meanwhile: the placement puts that back.
    SetWindowLongPtrW(window_, GWL_STYLE,
                      undecorated(static_cast<DWORD>(windowed_style_)) & ~WS_MAXIMIZE);
    // rcMonitor, unlike rcWork, includes the taskbar, so the window covers the whole monitor.
    const RECT& all = monitor.rcMonitor;
    SetWindowPos(window_, HWND_TOP, all.left, all.top, all.right - all.left, all.bottom - all.top,
                 SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
    return;
  }
  // Back to the exact placement it had, maximised or not.
  SetWindowLongPtrW(window_, GWL_STYLE, windowed_style_ & ~WS_MAXIMIZE);
  // A window that is hidden in fullscreen stays hidden after it is restored, instead of being
  // shown by the saved placement.
  if (!IsWindowVisible(window_)) windowed_placement_.showCmd = SW_HIDE;
  SetWindowPlacement(window_, &windowed_placement_);
  SetWindowPos(window_, nullptr, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  mark_fullscreen(false);
}

void Win32Window::set_theme_impl(Theme theme) {
  if (!window_) return;
  paint_dark_title_bar(theme);
  with_view([theme](WebEngineView& view) { view.set_theme(theme); });
}

Result<void> Win32Window::center_impl() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor))
    return fail("the window is on no screen");
  RECT outer{};
  GetWindowRect(window_, &outer);
  const RECT& work = monitor.rcWork;
  const LONG width = outer.right - outer.left, height = outer.bottom - outer.top;
  // Centred in the nearest monitor's work area: a window 1000 wide in a work area 1920 wide starts
  // at left + 460.
  SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
               work.top + (work.bottom - work.top - height) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return {};
}

void Win32Window::close_impl() {
  tell_closing();
  DestroyWindow(window_);
}

void Win32Window::tell_closing() {
  // Whichever of close_impl, WM_CLOSE or WM_DESTROY comes first tells the host.
  if (closing_told_) return;
  closing_told_ = true;
  host_.window_closing(*this);
}

void Win32Window::set_focus_impl() {
  SetForegroundWindow(window_);
  with_view([](WebEngineView& view) { view.focus(); });
}

void Win32Window::set_size_impl(std::uint32_t width, std::uint32_t height) {
  // Logical sizes are scaled and then grown by the frame, so the requested size is the client
  // area.
  const SIZE outer = outer_size(scaled(width), scaled(height));
  SetWindowPos(window_, nullptr, 0, 0, outer.cx, outer.cy,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void Win32Window::show_impl() {
  // The first show goes through present_first, which applies the maximised and fullscreen state
  // kept from a record.
  if (!shown_) {
    start_visible_ = true;
    present_first();
    return;
  }
  ShowWindow(window_, SW_SHOW);
}

void Win32Window::restore_and_focus_impl() {
  // A hidden window stays hidden; a minimised one comes back as it was.
  if (!IsWindowVisible(window_)) return;
  if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  SetForegroundWindow(window_);
  with_view([](WebEngineView& view) { view.focus(); });
}

WindowRecord Win32Window::record() const {
  // In fullscreen, the saved placement and style answer for maximised and decorated; before the
  // first show, the maximised flag kept for it answers.
  WindowRecord r = record_;
  if (!window_) {
    r.visible = false;
    return r;
  }
  const bool full = is_fullscreen();
  r.fullscreen = full;
  r.maximized = full ? windowed_placement_.showCmd == SW_SHOWMAXIMIZED
                     : (shown_ ? IsZoomed(window_) != FALSE : maximize_first_);
  r.visible = IsWindowVisible(window_) != FALSE;
  const LONG_PTR style = full ? windowed_style_ : GetWindowLongPtrW(window_, GWL_STYLE);
  r.decorated = (style & WS_CAPTION) == WS_CAPTION;
  return r;
}

void Win32Window::apply_record(const WindowRecord& r) {
  // The record's size is a physical client size, as take_geometry keeps it.
  record_ = r;
  if (!r.decorated) {
    const LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
    SetWindowLongPtrW(window_, GWL_STYLE, undecorated(static_cast<DWORD>(style)));
  }
  // The content size and the frame's top-left corner, as kept; the window is not shown yet.
  const SIZE outer = outer_size(r.width, r.height);
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
  // A window that cannot be resized keeps the size it was created with and only moves.
  if (!resizable_) flags |= SWP_NOSIZE;
  SetWindowPos(window_, nullptr, r.x, r.y, outer.cx, outer.cy, flags);
  maximize_first_ = r.maximized;
  fullscreen_first_ = r.fullscreen;
  // A record may keep a window hidden, but never shows one created hidden before its page does.
  if (!r.visible) start_visible_ = false;
}

// Adjusting an empty rectangle yields the frame thickness on each side, with the left and top as
// negative offsets.
FrameInsets Win32Window::frame_insets() {
  if (!window_) return {};
  RECT outer{0, 0, 0, 0};
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE));
  if (!AdjustWindowRectExForDpi(&outer, style, FALSE, ex_style, GetDpiForWindow(window_)))
    return {};
  return {static_cast<std::uint32_t>(-outer.left), static_cast<std::uint32_t>(-outer.top),
          static_cast<std::uint32_t>(outer.right), static_cast<std::uint32_t>(outer.bottom)};
}

void Win32Window::present_first() {
  // This runs at most once, and only for a window meant to be visible.
  if (!start_visible_ || shown_ || !window_) return;
  shown_ = true;
  ShowWindow(window_, maximize_first_ ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  UpdateWindow(window_);
  take_geometry();
  // Fullscreen comes after the first show, so the placement it saves is the shown, possibly
  // maximised one.
  if (fullscreen_first_) {
    fullscreen_first_ = false;
    set_fullscreen_impl(true);
  }
}

}  // namespace kl::win32
