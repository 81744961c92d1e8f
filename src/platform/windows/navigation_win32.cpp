// Navigation facts: what the engine tells about navigations of the top document, new-window
// requests, finished loads, titles, its processes, the page's dialogs and downloads goes to the
// window's handlers (or the host's download handler), and their verdict is done. The engine
// reports top-level navigations only, each before anything is sent.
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
      report_load_failure(load.address, load.reason, load.failure, load.certificate);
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

bool Win32Window::dialog_allowed(const EngineDialog& dialog) {
  DialogRequest request;
  request.kind =
      dialog.kind == EngineDialogKind::leave_page ? PageDialog::leave_page : PageDialog::script;
  request.page_address = view_address();
  request.asker = dialog.from_top_document ? Asker::top_document : Asker::frame;
  return report_dialog(request);
}

bool Win32Window::sign_in_allowed(const std::string& asker_address) {
  DialogRequest request;
  request.kind = PageDialog::sign_in;
  request.page_address = view_address();
  request.asker_address = asker_address;
  // The engine does not say whether the top document or a frame asks.
  request.asker = Asker::unknown;
  return report_dialog(request);
}

bool Win32Window::print_allowed() {
  // Only the top document's print reaches the host (a frame's window.print does nothing).
  DialogRequest request;
  request.kind = PageDialog::print;
  request.page_address = view_address();
  request.asker = Asker::top_document;
  return report_dialog(request);
}

std::optional<EngineDownloadTarget> Win32Window::download_starting(const EngineDownload& download) {
  const auto& handler = host_.downloads();
  if (!handler) return std::nullopt;
  // The engine does not say which document started it: it is taken as the window's.
  const DownloadRequest request{label(), view_address(), download.address, false};
  if (!handler->admit(request)) return std::nullopt;
  auto plan = handler->destination(request, download.suggested_name);
  if (!plan) return std::nullopt;
  return EngineDownloadTarget{plan.value().temporary,
                              [handler, plan = plan.value()](const Result<void>& written) {
                                handler->finished(plan, written);
                              }};
}

std::string Win32Window::view_address() const {
  auto address = current_address();
  return address ? address.value() : std::string();
}

std::optional<EngineResource> Win32Window::local_resource(const std::string& address) {
  auto url = parse_url(address);
  if (!url || !is_local_address(url.value())) return std::nullopt;
  auto asset = host_.asset(url.value().pathname());
  if (!asset) return std::nullopt;
  return EngineResource{std::move(asset->bytes), std::move(asset->content_type)};
}

}  // namespace kl::win32
