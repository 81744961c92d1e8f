// Navigation facts: what the engine tells about navigations of the top document, new-window
// requests, finished loads, titles and its processes goes to the window's handlers, and their
// verdict is done. The engine reports top-level navigations only, each before anything is sent.
#include "core/url.h"
#include "platform/local_pages.h"
#include "platform/windows/host_win32.h"

namespace kl::win32 {

bool Win32Window::navigation_starting(const EngineNavigation& navigation) {
  NavigationRequest request;
  request.address = navigation.address;
  request.gesture = navigation.user_initiated ? Gesture::user : Gesture::none;
  request.frame = NavigationFrame::top_document;
  request.moment = NavigationMoment::before_load;
  if (report_navigation(request) != NavigationVerdict::load) return false;
  // A window kept to the host's origin list never shows another origin as its top document.
  return top_documents_ != TopDocuments::listed_origins || host_.origin_listed(navigation.address);
}

void Win32Window::new_window_requested(const EngineNewWindow& request) {
  report_new_window({request.address, request.user_initiated ? Gesture::user : Gesture::none});
}

void Win32Window::load_finished(const EngineLoad& load) {
  switch (load.end) {
    case EngineLoadEnd::loaded:
      report_page_load(load.address);
      return;
    case EngineLoadEnd::failed:
      // The engine shows no page of its own; the window keeps what it showed.
      report_load_failure(load.address, load.reason);
      return;
    case EngineLoadEnd::stopped:
      return;
  }
}

void Win32Window::title_changed(const std::string& title) {
  report_title(title);
}

void Win32Window::process_gone(ProcessEnd reason) {
  report_process_end(reason);
}

std::optional<EngineResource> Win32Window::local_resource(const std::string& address) {
  auto url = parse_url(address);
  if (!url || !is_local_address(url.value())) return std::nullopt;
  auto asset = host_.asset(url.value().pathname());
  if (!asset) return std::nullopt;
  return EngineResource{std::move(asset->bytes), std::move(asset->content_type)};
}

}  // namespace kl::win32
