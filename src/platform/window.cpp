/*
 * Gives Window its portable checks and its report routing, along with the shell's zoom, key and
 * menu rules. Once the backend has marked the window closed, each public operation fails with one
 * shared message; otherwise it checks its arguments and then calls the backend's hook. set_theme
 * and restore_and_focus never return that failure. shell_navigation_ links navigate to the
 * reports: report_navigation, report_load_failure and report_dialog read or clear it to tell the
 * shell's navigation from the page's.
 */
#include "platform/window.h"

#include <algorithm>

namespace kl {
namespace {

// Each zoom step multiplies or divides the level by this factor, so two steps in from 1 give about
// 1.21.
constexpr double kZoomFactor = 1.1;

Failure closed_failure() {
  return fail("the window is closed");
}

}  // namespace

// Zooming in from 4.8 gives 5.28, which is clamped to 5; zooming out from 0.26 gives about 0.236,
// which is clamped to 0.25. Reset ignores the current level.
double next_zoom_level(ZoomStep step, double current) {
  switch (step) {
    case ZoomStep::in:
      return std::min(current * kZoomFactor, kZoomHighest);
    case ZoomStep::out:
      return std::max(current / kZoomFactor, kZoomLowest);
    case ZoomStep::reset:
      return 1.0;
  }
  return current;
}

KeyCommand key_command(const KeyStroke& key, bool developer_tools) {
  using Name = KeyStroke::Name;
  // Any stroke with Alt answers none, even Alt+F12 or Ctrl+Alt+Z.
  if (key.alt) return KeyCommand::none;
  // F12 counts only on its own: Ctrl+F12 and Shift+F12 go on to the Control check below and end as
  // none.
  if (key.name == Name::f12 && !key.control && !key.shift)
    return developer_tools ? KeyCommand::inspect : KeyCommand::none;
  if (!key.control) return KeyCommand::none;
  switch (key.name) {
    case Name::letter_z:
      return key.shift ? KeyCommand::redo : KeyCommand::undo;
    case Name::letter_y:
      // Ctrl+Shift+Y answers none, so only Ctrl+Y and Ctrl+Shift+Z redo.
      return key.shift ? KeyCommand::none : KeyCommand::redo;
    case Name::letter_i:
      return key.shift && developer_tools ? KeyCommand::inspect : KeyCommand::none;
    default:
      return KeyCommand::none;
  }
}

bool menu_keeps(MenuEntry entry, bool developer_tools) {
  switch (entry) {
    case MenuEntry::undo:
    case MenuEntry::redo:
    case MenuEntry::cut:
    case MenuEntry::copy:
    case MenuEntry::paste:
    case MenuEntry::paste_as_plain_text:
    case MenuEntry::delete_selection:
    case MenuEntry::select_all:
    case MenuEntry::spelling:
    case MenuEntry::input_method:
    case MenuEntry::separator:
      return true;
    case MenuEntry::inspect_element:
      return developer_tools;
    case MenuEntry::other:
      return false;
  }
  // This is reached only for a value outside the enumeration, and such an entry is dropped.
  return false;
}

Result<std::string> Window::current_address() const {
  if (closed_) return closed_failure();
  return current_address_impl();
}

// The address is recorded before the hook, so a navigation report made while navigate_impl runs
// already counts as the shell's. A failed start drops it, so a later page navigation to the same
// address is not taken for the shell's.
Result<void> Window::navigate(const std::string& address) {
  if (closed_) return closed_failure();
  shell_navigation_ = address;
  auto started = navigate_impl(address);
  if (!started) shell_navigation_.reset();
  return started;
}

Result<void> Window::set_title(const std::string& title) {
  if (closed_) return closed_failure();
  set_title_impl(title);
  return {};
}

Result<void> Window::run_script(const std::string& source) {
  if (closed_) return closed_failure();
  run_script_impl(source);
  return {};
}

Result<void> Window::set_fullscreen(bool on) {
  if (closed_) return closed_failure();
  set_fullscreen_impl(on);
  return {};
}

Result<void> Window::set_theme(Theme theme) {
  // The theme is the application's on some toolkits; a closed window may still ask for it.
  theme_ = theme;
  set_theme_impl(theme);
  return {};
}

Result<void> Window::center() {
  if (closed_) return closed_failure();
  return center_impl();
}

Result<void> Window::close() {
  if (closed_) return closed_failure();
  close_impl();
  return {};
}

Result<void> Window::set_focus() {
  if (closed_) return closed_failure();
  set_focus_impl();
  return {};
}

Result<void> Window::set_size(std::uint32_t width, std::uint32_t height) {
  if (closed_) return closed_failure();
  // A zero on either side fails, and so does 100001; 100000 itself passes.
  if (width == 0 || height == 0) return fail("a window needs a width and a height");
  if (width > kMaxWindowSide || height > kMaxWindowSide)
    return fail("a window cannot be that large");
  set_size_impl(width, height);
  return {};
}

Result<void> Window::show() {
  if (closed_) return closed_failure();
  show_impl();
  return {};
}

void Window::restore_and_focus() {
  if (!closed_) restore_and_focus_impl();
}

NavigationVerdict Window::report_navigation(const NavigationRequest& request) {
  NavigationRequest told = request;
  // The match is on the exact address string, so a redirect to another address during the shell's
  // navigation is told as the page's.
  told.source = shell_navigation_ && *shell_navigation_ == request.address ? NavigationSource::shell
                                                                           : NavigationSource::page;
  // A document that commits ends whatever navigation was under way.
  if (request.moment == NavigationMoment::committed) shell_navigation_.reset();
  if (!handlers_.navigation) return NavigationVerdict::load;
  const NavigationVerdict verdict = handlers_.navigation(*this, told);
  // The source was fixed before the commit reset above, so a refused committed shell document is
  // still told as the shell's. Any verdict other than load ends the shell's navigation.
  if (verdict != NavigationVerdict::load && told.source == NavigationSource::shell)
    shell_navigation_.reset();
  return verdict;
}

void Window::report_new_window(const NewWindowRequest& request) {
  if (handlers_.new_window) handlers_.new_window(*this, request);
}

void Window::report_page_load(const std::string& address) {
  if (handlers_.page_load) handlers_.page_load(*this, address);
}

void Window::report_title(const std::string& title) {
  if (handlers_.title_changed) handlers_.title_changed(*this, title);
}

void Window::report_load_failure(const std::string& address, const std::string& reason,
                                 LoadFailure kind, const CertificateFacts& certificate) {
  // This is cleared before the handler check, so a failed load ends the shell's navigation even
  // without a handler.
  shell_navigation_.reset();
  if (!handlers_.load_failed) return;
  // A report of another kind carries no certificate, whatever the backend filled in.
  handlers_.load_failed(*this, address, reason, kind,
                        kind == LoadFailure::certificate ? certificate : CertificateFacts{});
}

bool Window::report_dialog(const DialogRequest& request) {
  DialogRequest told = request;
  // Only leave_page questions are told as the shell's, and any shell navigation under way
  // qualifies, whatever its address.
  told.source = request.kind == PageDialog::leave_page && shell_navigation_
                    ? NavigationSource::shell
                    : NavigationSource::page;
  return handlers_.dialog && handlers_.dialog(*this, told);
}

bool Window::report_permission(const PermissionRequest& request) {
  return handlers_.permission && handlers_.permission(*this, request);
}

void Window::report_page_notice(const PageNotice& notice) {
  if (handlers_.page_notice) handlers_.page_notice(*this, notice);
}

void Window::report_process_end(ProcessEnd reason) {
  if (handlers_.process_ended) handlers_.process_ended(*this, reason);
}

}  // namespace kl
