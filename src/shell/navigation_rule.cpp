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

NavigationVerdict trusted_or_handed_over(const AccessState& access, const std::string& address,
                                         const std::string& scheme) {
  auto target = parse_url(address);
  if (target && (access.is_trusted(target.value()) || is_local_address(target.value())))
    return NavigationVerdict::load;
  return opener_accepts_scheme(scheme) ? NavigationVerdict::hand_to_opener
                                       : NavigationVerdict::refuse;
}

}  // namespace

NavigationVerdict main_window_verdict(const AccessState& access, const NavigationRequest& request) {
  const std::string scheme = scheme_of(request.address);
  if (request.frame == NavigationFrame::top_document) {
    if (scheme == kLocalScheme) return NavigationVerdict::load;  // judged before it loaded
    return trusted_or_handed_over(access, request.address, scheme);
  }
  if (scheme == "http" || scheme == "https") return NavigationVerdict::load;
  if (scheme == kLocalScheme) return trusted_or_handed_over(access, request.address, scheme);
  if (scheme == "about" || scheme == "data" || scheme == "blob") return NavigationVerdict::load;
  // Addresses for other programs go out only on a click, never from a frame's src.
  if (request.gesture == Gesture::user && opener_accepts_scheme(scheme))
    return NavigationVerdict::hand_to_opener;
  return NavigationVerdict::refuse;
}

}  // namespace kl
