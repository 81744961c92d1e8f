// Navigation facts: what the web view tells about navigations of the top document and about
// new-window requests goes to the window's handlers, with the number of the user's click or key
// press they came from, and their verdict is done. A frame's download
// is stopped here and reported (downloads_gtk.cpp); failed loads are load_failures_gtk.cpp's.
#include <cstdint>

#include "platform/linux/downloads_gtk.h"
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

// The user's clicks and key presses on the shell's views, numbered in order over all windows (on
// the window thread). A request the engine says the user led to carries the number of the latest,
// so that portable code gives each one window.
std::uint64_t g_activations = 0;

// Runs before the view's own handler: the number is counted before the page sees the press.
gboolean on_user_input(GtkWidget*, GdkEvent* event, gpointer) {
  const GdkEventType type = gdk_event_get_event_type(event);
  if (type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN) ++g_activations;
  return FALSE;
}

Activation activation_of(Gesture gesture) {
  return gesture == Gesture::user ? Activation(g_activations) : std::nullopt;
}

bool carry_out(WebKitPolicyDecision* decision, NavigationVerdict verdict) {
  if (verdict == NavigationVerdict::load)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// WebKit does not say at the navigation action which frame navigates (it also fires for frames),
// so the request goes out with the frame unknown; the top document's main resource is reported
// again at its response, where WebKit does say so.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request;
    request.address = uri ? uri : "";
    request.gesture =
        webkit_navigation_action_is_user_gesture(action) ? Gesture::user : Gesture::none;
    request.frame = NavigationFrame::unknown;
    request.activation = activation_of(request.gesture);
    window->note_navigation_action(request.address, request.gesture, request.activation,
                                   webkit_navigation_action_is_redirect(action) != FALSE,
                                   window->host().top_document_rules());
    return carry_out(decision, window->report_navigation(request));
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // A frame shows what it loads, unless it would be saved: only the top document downloads.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision))
      return stop_frame_download(response_decision, window->host().downloads(), window->label(),
                                 webkit_web_view_get_uri(window->view()));
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    NavigationRequest request;
    request.address = uri ? uri : "";
    request.frame = NavigationFrame::top_document;
    const NavigationVerdict verdict = window->report_navigation(request);
    // Allowed: the engine's own handling of the response goes on as usual.
    if (verdict == NavigationVerdict::load) return FALSE;
    return carry_out(decision, verdict);
  }
  return FALSE;
}

// A top document that needs no request (about:blank, about:srcdoc, data:) commits without the
// navigation policy saying for which frame it was, and without a request the origin list could
// stop; here, at its commit, the engine is sure it is the top document. One the shell refuses is
// undone by going back to the page shown before it, restored from the engine's page cache when it
// kept one, or by loading that page's address again.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<GtkShellWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  NavigationRequest request;
  request.address = uri ? uri : "";
  request.frame = NavigationFrame::top_document;
  request.moment = NavigationMoment::committed;
  if (window->report_navigation(request) == NavigationVerdict::load) {
    window->set_last_shown(request.address);
    return;
  }
  const std::string& previous = window->last_shown();
  // Nothing shown yet (the engine's first empty document of a prepared view, say): nothing to go
  // back to, and the window's first address is already on its way.
  if (previous.empty()) return;
  WebKitBackForwardListItem* back =
      webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(view));
  if (back && previous == webkit_back_forward_list_item_get_uri(back))
    webkit_web_view_go_back(view);
  else
    webkit_web_view_load_uri(view, previous.c_str());
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowRequest request;
  request.address = uri ? uri : "";
  // True for a window.open in the handler of the user's click or key press and for a link the
  // user clicked (a script's click on a link within that handler too); false for a script's own
  // window.open and for a script's click on a link that no user action led to.
  request.gesture =
      webkit_navigation_action_is_user_gesture(action) ? Gesture::user : Gesture::none;
  request.activation = activation_of(request.gesture);
  static_cast<Window*>(data)->report_new_window(request);
  return nullptr;  // the engine never opens a window of its own
}

}  // namespace

void connect_navigation(WebKitWebView* view, GtkShellWindow& window) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_user_input), nullptr);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_user_input), nullptr);
  g_signal_connect(view, "touch-event", G_CALLBACK(on_user_input), nullptr);
}

}  // namespace kl::gtk
