#pragma once
// A shell window as portable code sees it. A backend reports neutral facts (a navigation request,
// a new-window request, a page load, a title) through the window's handlers and obeys the verdict
// it gets back; it decides nothing itself. The public operations are not virtual: each checks
// once here (a closed window, a size out of range) and then calls the backend's `*_impl` hook.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace kl {

// The page zoom a window may have (1 is 100 %).
inline constexpr double kZoomLowest = 0.25;
inline constexpr double kZoomHighest = 5.0;

// What the window-state file keeps of a window.
struct WindowRecord {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  double zoom = 1.0;  // the page zoom, kept as a browser keeps a site's
};

enum class Theme { dark, light };

// A rectangle in screen pixels (a monitor's work area, for example).
struct ScreenArea {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};
// The room the window manager's frame takes around a window's content, in pixels.
struct FrameInsets {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct WindowSize {
  std::uint32_t width = 0, height = 0;
};
enum class TopDocuments { any, listed_origins };

struct WindowSettings {
  std::string label;
  std::string address;  // what the window opens first
  std::string title;
  std::uint32_t width = 800, height = 600;
  std::uint32_t min_width = 0, min_height = 0;
  bool maximized = false;
  bool centered = true;
  Theme theme = Theme::dark;
  std::uint32_t background_rgb = 0x101418;
  // Run at document start in the top-level document only, in this order.
  std::vector<std::string> init_scripts;
  bool zoom_keys = true;  // Ctrl with plus, minus or zero zooms the page, unless the page cancels
  // Which addresses the top-level document may load from. `listed_origins`: only those of the
  // host's origin list (DesktopHost::set_trusted_origins); a load of any other address is stopped
  // before a request is sent and reported as a navigation of the top document.
  TopDocuments top_documents = TopDocuments::any;
  bool resizable = true;
  bool start_hidden = false;  // created hidden; the page or the shell shows it later
  std::string owner;          // the label of the window that owns this one, if any
};

// Whether the user asked for a navigation, as far as the engine can tell.
enum class Gesture { user, none, unknown };
// Which document a navigation is for. Some engines learn that only at the response: a request
// reported with `unknown` is reported again, with `top_document`, once it is known to be for the
// top-level document (and not at all for a frame).
enum class NavigationFrame { top_document, unknown };

// When the backend asks: before the document loads (or instead of its loading, when the engine
// stopped it before sending anything), or once the top document has already committed to the
// address (which happens for addresses that need no request, such as about:blank); refusing a
// committed document takes the window back to the page it showed before.
enum class NavigationMoment { before_load, committed };

// Which of the user's clicks and key presses led to a request (with Gesture::user): the host
// numbers them in the order they come, over all its windows, so that each can be given one
// window. None when the engine cannot tell.
using Activation = std::optional<std::uint64_t>;
// Who asked for a navigation: the page (its links, scripts and forms), or the shell through
// Window::navigate.
enum class NavigationSource { page, shell };

struct NavigationRequest {
  std::string address;
  Gesture gesture = Gesture::unknown;
  NavigationFrame frame = NavigationFrame::unknown;
  NavigationMoment moment = NavigationMoment::before_load;
  Activation activation = std::nullopt;
  // Set by Window::report_navigation, whatever the backend says: a request for the address the
  // shell asked the window for last, while that navigation is under way, is the shell's.
  NavigationSource source = NavigationSource::page;
};

// What the backend does with a navigation: carry it out, or not. `hand_to_opener` is a refusal
// whose address the shell has handed to the system opener.
enum class NavigationVerdict { load, refuse, hand_to_opener };

// A page asked for a new window (window.open, a link with a new-window target), with whether the
// user's click or key press led to it, as far as the engine can tell.
struct NewWindowRequest {
  std::string address;
  Gesture gesture = Gesture::unknown;
  Activation activation = std::nullopt;
};

// Something a page asks the engine to show over the window. `leave_page`: the engine's question
// whether to leave a page that asked to be asked first (a `beforeunload` handler).
enum class PageDialog { script, sign_in, proxy_sign_in, print, leave_page };
// Why a page is about to be left: its window closes, or it navigates.
enum class Leaving { navigation, window_closes };
// Which document asked, as far as the backend can tell.
enum class Asker { top_document, frame, unknown };

struct DialogRequest {
  PageDialog kind = PageDialog::script;
  std::string page_address;   // the window's top-level document
  std::string asker_address;  // sign-in: the origin that asks for credentials
  Asker asker = Asker::unknown;
  Leaving leaving = Leaving::navigation;  // leave_page only
  // leave_page: set by Window::report_dialog, whatever the backend says; the shell's while a
  // navigation the shell asked for is under way (it replaces the page whatever else happens).
  NavigationSource source = NavigationSource::page;
};

// What a page asks of the system through the web platform's own interfaces.
enum class PagePermission {
  notifications,    // Notification.requestPermission, new Notification
  location,         // navigator.geolocation
  camera,           // getUserMedia with video
  microphone,       // getUserMedia with audio only
  screen,           // getDisplayMedia
  clipboard_read,   // navigator.clipboard.read, readText
  device_list,      // the names of the media devices
  pointer_lock,     // requestPointerLock
  protected_media,  // requestMediaKeySystemAccess
  storage_access,   // document.requestStorageAccess
  media_plugins,    // installing what a medium needs
  other,            // anything the engine adds later
};
// Asked for (the page waits for the answer), or only asked about (navigator.permissions.query).
enum class PermissionMoment { request, query };

struct PermissionRequest {
  PagePermission what = PagePermission::other;
  PermissionMoment moment = PermissionMoment::request;
  std::string page_address;  // the window's top-level document
  // The origin the permission is for, where the engine says; empty where it does not.
  std::string asker_address;
};

// A notice a page shows through the web platform's Notification API, as the page gave it.
struct PageNotice {
  std::string title, body;
  std::string page_address;  // the window's top-level document
};

class Window;

// Why a load of the top-level document failed before any response: the server could not be
// reached (refused, unknown name, time-out, a TLS failure other than the certificate), or it
// answered with a certificate the engine did not trust.
enum class LoadFailure { unreachable, certificate };

// What was wrong with a server's certificate, as far as the engine tells (several may hold).
enum class CertificateProblem {
  expired,
  not_yet_valid,
  other_name,
  unknown_authority,
  revoked,
  other
};

// A server certificate the engine did not trust: its problems and what it says of itself, as far
// as the engine tells (empty texts and no times where it does not).
struct CertificateFacts {
  std::vector<CertificateProblem> problems;
  std::string subject;  // the certificate's subject, as the engine writes a distinguished name
  std::string issuer;
  // To the second: a certificate may name any year from 1 to 9999.
  std::optional<std::chrono::sys_seconds> valid_from, valid_until;
};

// Why the web process behind a window ended.
enum class ProcessEnd { crashed, exceeded_memory, terminated_by_api };

struct WindowHandlers {
  // Before a navigation of the window's document (see NavigationFrame); the backend obeys the
  // verdict. Without a handler every navigation loads.
  std::function<NavigationVerdict(Window&, const NavigationRequest&)> navigation;
  // A page asked for a new window (window.open, target=_blank); the backend never opens one.
  std::function<void(Window&, const NewWindowRequest&)> new_window;
  // The top-level document finished loading.
  std::function<void(Window&, const std::string& address)> page_load;
  // The document's title changed.
  std::function<void(Window&, const std::string& title)> title_changed;
  // A load of the top-level document failed before any response (refused, unknown name, TLS
  // failure, time-out, an untrusted certificate). The backend shows no page of its own; the window
  // keeps what it showed. `reason` is the engine's own words; `certificate` holds what the engine
  // told of the certificate when `kind` is LoadFailure::certificate, nothing otherwise.
  std::function<void(Window&, const std::string& address, const std::string& reason,
                     LoadFailure kind, const CertificateFacts& certificate)>
      load_failed;
  // A page asks for a dialog; true shows it. Without a handler every dialog is refused: a refused
  // leave_page question leaves the page without asking.
  std::function<bool(Window&, const DialogRequest&)> dialog;
  // A page asks for a permission of the system, or asks about one; true grants it (or says it is
  // granted). Without a handler every request is refused.
  std::function<bool(Window&, const PermissionRequest&)> permission;
  // A page shows a notice with the permission it was given; the engine shows nothing itself.
  std::function<void(Window&, const PageNotice&)> page_notice;
  // The web process behind the window ended (crashed, killed, out of memory); the window still
  // shows its last frame until the handler navigates it.
  std::function<void(Window&, ProcessEnd)> process_ended;
};

// Zoom keys: the backend maps its key codes to these steps and asks for the next level.
enum class ZoomStep { in, out, reset };
[[nodiscard]] double next_zoom_level(ZoomStep step, double current);

// A key the page left unhandled, as far as the shell gives it a meaning: the backend maps its key
// codes to this and does what key_command answers.
struct KeyStroke {
  enum class Name { other, letter_z, letter_y, letter_i, f12 } name = Name::other;
  bool control = false, shift = false, alt = false;
};
enum class KeyCommand { none, undo, redo, inspect };
// Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo (the engine binds neither); F12 and Ctrl+Shift+I
// open the inspector where the build has one.
[[nodiscard]] KeyCommand key_command(const KeyStroke& key, bool developer_tools);

// An entry of the menu the engine offers over a page (inputs, editable content, selected text).
enum class MenuEntry {
  undo,
  redo,
  cut,
  copy,
  paste,
  paste_as_plain_text,
  delete_selection,
  select_all,
  spelling,      // a suggested word, "ignore" or "learn"
  input_method,  // input methods, Unicode characters, emoji
  inspect_element,
  separator,
  other,  // links, images, media, history, fonts, anything the engine adds later
};
// Whether the shell's menus show the entry: editing entries and Copy; the inspector's only in a
// build with developer tools.
[[nodiscard]] bool menu_keeps(MenuEntry entry, bool developer_tools);

// The largest width or height a page may ask its window for.
inline constexpr std::uint32_t kMaxWindowSide = 100000;

class Window {
 public:
  explicit Window(std::string label, WindowHandlers handlers)
      : label_(std::move(label)), handlers_(std::move(handlers)) {}
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const { return label_; }
  bool closed() const { return closed_; }

  // The address the page shows now; fails when the webview cannot tell.
  [[nodiscard]] Result<std::string> current_address() const;
  // The shell's own navigation (see NavigationSource): under way until a document commits, a load
  // fails, the navigation is refused, or the shell asks for another.
  [[nodiscard]] Result<void> navigate(const std::string& address);
  [[nodiscard]] Result<void> set_title(const std::string& title);
  // Runs a script in the top-level document; its result, and a failure to run it, are ignored.
  [[nodiscard]] Result<void> run_script(const std::string& source);
  // The theme the window was created with or last set to.
  Theme theme() const { return theme_; }

  // Window operations offered to pages through the bridge.
  bool is_fullscreen() const { return fullscreen_; }
  [[nodiscard]] Result<void> set_fullscreen(bool on);
  [[nodiscard]] Result<void> set_theme(Theme theme);
  [[nodiscard]] Result<void> center();
  [[nodiscard]] Result<void> close();
  [[nodiscard]] Result<void> set_focus();
  [[nodiscard]] Result<void> set_size(std::uint32_t width, std::uint32_t height);
  [[nodiscard]] Result<void> show();

  // Un-minimise and give the keyboard focus (a hidden or closed window stays as it is).
  void restore_and_focus();
  virtual WindowRecord record() const = 0;
  virtual void apply_record(const WindowRecord& record) = 0;
  // The smallest size the window was built to allow.
  WindowSize minimum_size() const { return minimum_size_; }
  // The frame the window manager puts around this window, as far as the backend can learn it
  // before the window is shown; zeros when it has none or cannot tell.
  virtual FrameInsets frame_insets() = 0;

  // What the backend reports; each asks the shell's handler, if any.
  [[nodiscard]] NavigationVerdict report_navigation(const NavigationRequest& request);
  void report_new_window(const NewWindowRequest& request);
  void report_page_load(const std::string& address);
  void report_title(const std::string& title);
  void report_load_failure(const std::string& address, const std::string& reason, LoadFailure kind,
                           const CertificateFacts& certificate = {});
  [[nodiscard]] bool report_dialog(const DialogRequest& request);
  [[nodiscard]] bool report_permission(const PermissionRequest& request);
  void report_page_notice(const PageNotice& notice);
  void report_process_end(ProcessEnd reason);

 protected:
  virtual Result<std::string> current_address_impl() const = 0;
  virtual Result<void> navigate_impl(const std::string& address) = 0;
  virtual void set_title_impl(const std::string& title) = 0;
  virtual void run_script_impl(const std::string& source) = 0;
  virtual void set_fullscreen_impl(bool on) = 0;
  virtual void set_theme_impl(Theme theme) = 0;
  virtual Result<void> center_impl() = 0;
  virtual void close_impl() = 0;
  virtual void set_focus_impl() = 0;
  virtual void set_size_impl(std::uint32_t width, std::uint32_t height) = 0;
  virtual void show_impl() = 0;
  virtual void restore_and_focus_impl() = 0;

  // The backend keeps these facts up to date as its toolkit reports them.
  void mark_closed() { closed_ = true; }
  void mark_fullscreen(bool on) { fullscreen_ = on; }
  void mark_minimum_size(WindowSize size) { minimum_size_ = size; }
  void mark_theme(Theme theme) { theme_ = theme; }

 private:
  std::string label_;
  WindowHandlers handlers_;
  std::optional<std::string> shell_navigation_;  // the address the shell asked for, under way
  bool closed_ = false;
  bool fullscreen_ = false;
  WindowSize minimum_size_;
  Theme theme_ = Theme::dark;
};

}  // namespace kl
