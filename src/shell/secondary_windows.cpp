#include "shell/secondary_windows.h"

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/local_pages.h"
#include "platform/opener.h"
#include "shell/failed_load_page.h"
#include "shell/navigation_rule.h"
#include "shell/page_scripts.h"
#include "shell/title_rule.h"

namespace kl {
namespace {

constexpr std::string_view kLabelPrefix = "extra-";

std::string scheme_of(const std::string& address) {
  const auto colon = address.find(':');
  return ascii_lower(colon == std::string::npos ? std::string() : address.substr(0, colon));
}

bool trusted_address(const AccessState& access, const std::string& address) {
  auto target = parse_url(address);
  return target && access.is_trusted(target.value());
}

}  // namespace

WindowSettings terminal_window_settings(const WindowLook& look, const AccessState& access,
                                        const Url& server, TerminalWindowPlace place) {
  WindowSettings settings;
  settings.label = std::move(place.label);
  settings.address = std::move(place.address);
  settings.width = place.size.width;
  settings.height = place.size.height;
  settings.min_width = place.minimum.width;
  settings.min_height = place.minimum.height;
  settings.maximized = place.maximized;
  settings.centered = place.centered;
  settings.title = look.product_name;
  settings.theme = Theme::dark;
  settings.background_rgb = 0x101418;
  settings.zoom_keys = true;
  settings.top_documents = TopDocuments::listed_origins;
  settings.init_scripts = {
      page_globals_script(server, access.trusted_addresses(), look.version, look.device, look.mac),
      std::string(conditioning_script())};
  return settings;
}

NavigationVerdict secondary_window_verdict(const AccessState& access,
                                           const NavigationRequest& request) {
  const std::string scheme = scheme_of(request.address);
  // The shell's own pages only where the shell sends the window (a page that failed to load, an
  // ended web process), never where a page does.
  if (scheme == kLocalScheme)
    return request.source == NavigationSource::shell ? NavigationVerdict::load
                                                     : NavigationVerdict::refuse;
  if (request.frame == NavigationFrame::top_document) {
    if (trusted_address(access, request.address)) return NavigationVerdict::load;
    return opener_accepts_scheme(scheme) ? NavigationVerdict::hand_to_opener
                                         : NavigationVerdict::refuse;
  }
  if (scheme == "http" || scheme == "https") return NavigationVerdict::load;
  if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::load;
  // Addresses for other programs go out only on a click, never from a frame's src.
  if (request.gesture == Gesture::user && opener_accepts_scheme(scheme))
    return NavigationVerdict::hand_to_opener;
  return NavigationVerdict::refuse;
}

SecondaryWindows::SecondaryWindows(DesktopHost& host, OpenerHandOff& opener,
                                   std::shared_ptr<AccessState> access, WindowLook look,
                                   RateLimit::Clock clock,
                                   std::function<void(Window&, ProcessEnd)> process_ended,
                                   PageRequests* page_requests)
    : host_(host),
      opener_(opener),
      access_(std::move(access)),
      look_(std::move(look)),
      process_ended_(std::move(process_ended)),
      page_requests_(page_requests),
      unasked_lines_(clock, std::chrono::seconds(1)),
      repeated_lines_(std::move(clock), std::chrono::seconds(1)) {}

void SecondaryWindows::window_requested(const NewWindowRequest& request) {
  const std::string& address = request.address;
  // The pop-up rule: what no click led to opens nothing and leaves nothing to other programs.
  if (request.gesture != Gesture::user) {
    if (unasked_lines_.admit())
      log_line("a window was asked for without a click: " + loggable_address(address));
    return;
  }
  // One window, or one address handed over, for each click or key press.
  if (!opener_.spend_activation(request.activation)) {
    if (repeated_lines_.admit())
      log_line("a window was asked for again by the same click or key: " +
               loggable_address(address));
    return;
  }
  log_line("a window was asked for: " + loggable_address(address));
  if (trusted_address(*access_, address)) {
    // Windows are built on the window thread, and not inside the engine's own signal.
    host_.post([this, address] { open(address); });
    return;
  }
  // Only addresses for the browser, mail and telephone leave the shell. The page is not told
  // which way its request went.
  if (opener_accepts_scheme(scheme_of(address))) opener_.hand_over_spent(address);
}

WindowHandlers SecondaryWindows::handlers() {
  WindowHandlers handlers;
  handlers.navigation = [this](Window&, const NavigationRequest& request) {
    const NavigationVerdict verdict = secondary_window_verdict(*access_, request);
    // The navigation is refused whether or not the opener takes the address.
    if (verdict == NavigationVerdict::hand_to_opener)
      opener_.hand_over(request.address, request.gesture, request.activation);
    return verdict;
  };
  handlers.new_window = [this](Window&, const NewWindowRequest& request) {
    window_requested(request);
  };
  // The same dialogs as over the main window: script dialogs only for a trusted top document.
  handlers.dialog = [this](Window&, const DialogRequest& request) {
    return window_dialog_allowed(*access_, request);
  };
  handlers.load_failed = [this](Window& window, const std::string& address,
                                const std::string& reason, LoadFailure kind,
                                const CertificateFacts& certificate) {
    load_failed(window, address, reason, kind, certificate);
  };
  // No page-load handler: pages in secondary windows never change the remembered server.
  handlers.title_changed = [product = look_.product_name](Window& window,
                                                          const std::string& title) {
    log_if_failed(window.set_title(window_title(title, product)),
                  "the window title could not be set");
  };
  handlers.process_ended = process_ended_;
  if (page_requests_) page_requests_->install(handlers);
  return handlers;
}

void SecondaryWindows::load_failed(Window& window, const std::string& address,
                                   const std::string& reason, LoadFailure kind,
                                   const CertificateFacts& certificate) {
  if (!trusted_address(*access_, address)) {
    // Anywhere else was never the window's to show: the page stays; a web address goes to the
    // browser, like any refused navigation.
    if (secondary_window_verdict(*access_,
                                 {address, Gesture::unknown, NavigationFrame::top_document}) ==
        NavigationVerdict::hand_to_opener)
      opener_.hand_over(address, Gesture::unknown);
    return;
  }
  // The shell's own page with what failed; the trader opens the window again from the terminal.
  const std::string page =
      failed_load_page_address({kind, certificate.problems, AfterFailure::by_hand, address});
  const std::string where = "; showing the unreachable page in " + window.label();
  if (kind == LoadFailure::certificate)
    log_line(certificate_line(address, certificate) + where);
  else
    log_line(loggable_address(address) + " could not be loaded (" + reason + ")" + where);
  const auto shown = window.current_address();
  if (!shown || shown.value() != page)
    log_if_failed(window.navigate(page), window.label() + " could not show the unreachable page");
}

void SecondaryWindows::open(const std::string& address) {
  std::size_t open_now = 0;
  for (Window* window : host_.windows())
    if (window->label().rfind(kLabelPrefix, 0) == 0) ++open_now;
  if (open_now >= kMostSecondaryWindows) {
    log_line("a second window could not be opened: " + std::to_string(kMostSecondaryWindows) +
             " secondary windows are open already");
    return;
  }
  const unsigned n = next_.fetch_add(1);
  auto requested = parse_url(address);
  if (!requested) {
    log_line("a second window could not be opened: " + requested.error());
    return;
  }
  // The top document keeps to the trusted servers as in the main window; the shell's local
  // pages, which the list also holds, are refused by the navigation rule.
  const WindowSettings settings =
      terminal_window_settings(look_, *access_, requested.value(),
                               {std::string(kLabelPrefix) + std::to_string(n),
                                address,
                                {1100, 740},
                                {480, 360},
                                false,
                                false});
  auto window = host_.create_window(settings, handlers());
  if (!window) log_line("a second window could not be opened: " + window.error());
}

}  // namespace kl
