#pragma once
// Secondary windows: a page asks for a window of its own (window.open, a link with a new-window
// target). The web engine never opens one itself. Only a request the user's click or key led to is
// carried out: a trusted address opens in a secondary window of the shell, conditioned like the
// main window; any other address goes to the system's default handler. Requests from secondary
// windows are handled the same way.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.h"
#include "server/access.h"
#include "shell/opener_limit.h"
#include "shell/page_requests.h"

namespace kl {

// What every shell window shows the same way: the product name for titles, and the page-globals
// facts besides the addresses.
struct WindowLook {
  std::string product_name;
  std::string version;
  std::optional<std::string> device;
  std::optional<std::string> mac;
};

// Where a terminal window opens and how large: its own for each kind of terminal window.
struct TerminalWindowPlace {
  std::string label;
  std::string address;  // what it opens first
  WindowSize size;
  WindowSize minimum;
  bool maximized = false;
  bool centered = false;  // else where the window manager places new windows
};

// What every terminal window (the main one and the secondary ones) is built with, at its own
// place: the product's name as title, the dark theme and its background, the zoom keys, the top
// document kept to the trusted servers before anything is sent, and the page globals for `server`
// before the conditioning script.
[[nodiscard]] WindowSettings terminal_window_settings(const WindowLook& look,
                                                      const AccessState& access, const Url& server,
                                                      TerminalWindowPlace place);

// Where a secondary window may navigate: a trusted server loads; anything else that the system
// opener takes is handed to it, and the navigation refused. Unlike the main window, the shell's
// local pages load here only when the shell itself sends the window to one (NavigationSource).
// Before the engine knows which frame navigates, web addresses load (the host stops a top-level
// load of an origin off its list before it is sent, and the top document is judged again at its
// response) and the engine's own documents load.
[[nodiscard]] NavigationVerdict secondary_window_verdict(const AccessState& access,
                                                         const NavigationRequest& request);

// The most secondary windows open at once: far more than a trader arranges on any desk.
inline constexpr std::size_t kMostSecondaryWindows = 20;

class SecondaryWindows {
 public:
  // `opener` is the process's one way to the system opener; `clock` paces the line about
  // requests without a click; `process_ended` is every secondary window's process-end handler
  // (the shell's stopped page).
  // `page_requests`: what the pages may ask of the system, as in the main window (none: every
  // request refused).
  SecondaryWindows(DesktopHost& host, OpenerHandOff& opener, std::shared_ptr<AccessState> access,
                   WindowLook look, RateLimit::Clock clock,
                   std::function<void(Window&, ProcessEnd)> process_ended = {},
                   PageRequests* page_requests = nullptr);

  // The new-window handler of the main window and of every secondary window, on the window
  // thread. A request without the user's gesture (or where the engine cannot tell) opens nothing
  // and hands nothing over; it writes "a window was asked for without a click: {address}", at most
  // one such line a second. A click or key press is good for one request (OpenerLimit's
  // spend_activation): the same one's later requests open nothing and hand nothing over, with
  // "a window was asked for again by the same click or key: {address}", at most one such line a
  // second. The request that spends it writes "a window was asked for: {address}"; a
  // trusted address gets a secondary window built by a job posted to the window thread (the
  // handler returns at once); any other http, https, mailto or tel address is handed to the
  // system opener (failures logged), and any other scheme goes nowhere.
  void window_requested(const NewWindowRequest& request);

  // The handlers every secondary window gets (also for tests).
  [[nodiscard]] WindowHandlers handlers();

 private:
  // A trusted page of a secondary window failed to load: the unreachable page told what failed
  // (its address, a certificate's problems; the trader opens the window again), and one line:
  // "{address} could not be loaded ({reason}); showing the unreachable page in {label}", or the
  // certificate's line with the same ending. Any other address goes to the opener as a refused
  // navigation would.
  void load_failed(Window& window, const std::string& address, const std::string& reason,
                   LoadFailure kind, const CertificateFacts& certificate);
  // Builds the window "extra-{n}" on the window thread; n is taken first, so a build that fails
  // spends its number too. A failure writes "a second window could not be opened: {error}". With
  // kMostSecondaryWindows open already nothing is built and no number is spent.
  void open(const std::string& address);

  DesktopHost& host_;
  OpenerHandOff& opener_;
  std::shared_ptr<AccessState> access_;
  WindowLook look_;
  std::function<void(Window&, ProcessEnd)> process_ended_;
  PageRequests* page_requests_;
  RateLimit unasked_lines_;
  RateLimit repeated_lines_;
  std::atomic<unsigned> next_{0};
};

}  // namespace kl
