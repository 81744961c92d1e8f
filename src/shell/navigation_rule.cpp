#include "shell/navigation_rule.h"

#include "core/text.h"
#include "platform/local_pages.h"
#include "platform/opener.h"

namespace kl {
namespace {

std::string scheme_of(const std::string& address) {
  const auto colon = address.find(':');
  return ascii_lower(colon == std::string::npos ? std::string() : address.substr(0, colon));
}

bool is_web_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https";
}

bool trusted_or_local(const AccessState& access, const std::string& address) {
  auto target = parse_url(address);
  return target && (access.is_trusted(target.value()) || is_local_address(target.value()));
}

bool trusted(const AccessState& access, const std::string& address) {
  auto target = parse_url(address);
  return target && access.is_trusted(target.value());
}

}  // namespace

NavigationVerdict main_window_verdict(const AccessState& access, const NavigationRequest& request) {
  const std::string scheme = scheme_of(request.address);
  if (request.moment == NavigationMoment::committed)
    return trusted_or_local(access, request.address) ? NavigationVerdict::load
                                                     : NavigationVerdict::refuse;
  if (request.frame == NavigationFrame::top_document) {
    if (trusted_or_local(access, request.address)) return NavigationVerdict::load;
    // Only web addresses go to the browser from here: the top document asked to show them.
    return is_web_scheme(scheme) ? NavigationVerdict::hand_to_opener : NavigationVerdict::refuse;
  }
  if (is_web_scheme(scheme)) return NavigationVerdict::load;
  if (scheme == kLocalScheme)
    return trusted_or_local(access, request.address) ? NavigationVerdict::load
                                                     : NavigationVerdict::refuse;
  if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::load;
  // Addresses for other programs go out only on a click, never from a frame's src.
  if (request.gesture == Gesture::user && opener_accepts_scheme(scheme))
    return NavigationVerdict::hand_to_opener;
  return NavigationVerdict::refuse;
}

std::vector<Url> top_document_origins(const AccessState& access) {
  std::vector<Url> origins = access.trusted_addresses();
  auto local = parse_url(local_page_address("/"));
  if (local) origins.push_back(local.value());
  return origins;
}

bool window_dialog_allowed(const AccessState& access, const DialogRequest& request) {
  switch (request.kind) {
    case PageDialog::proxy_sign_in:
      return true;
    case PageDialog::print:
    case PageDialog::script:
      return request.asker == Asker::top_document && trusted(access, request.page_address);
    case PageDialog::sign_in:
      return request.asker != Asker::frame && trusted(access, request.page_address) &&
             trusted(access, request.asker_address);
    case PageDialog::leave_page:
      // A page that asks to be asked first (an order ticket half filled in) is asked when its
      // window closes or it navigates itself, as in a browser; the shell's own navigations (the
      // watch, connection_lost, the shell's pages) never wait for a page.
      return request.source != NavigationSource::shell;
  }
  return false;
}

}  // namespace kl
