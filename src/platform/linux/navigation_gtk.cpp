// Navigation and the local asset scheme: what the web view tells about navigations and
// new-window requests goes to the window's handlers as neutral facts, and their verdict is done.
#include "core/log.h"
#include "platform/linux/downloads_gtk.h"
#include "platform/linux/host_gtk.h"
#include "platform/local_pages.h"
#include "server/server_address.h"

namespace kl::gtk {
namespace {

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
    window->note_navigation_action(request.address, request.gesture,
                                   webkit_navigation_action_is_redirect(action) != FALSE,
                                   window->host().top_document_rules());
    return carry_out(decision, window->report_navigation(request));
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      // Frames show what they load but never save anything: only the top document downloads.
      if (!response_is_download(response_decision)) return FALSE;
      webkit_policy_decision_ignore(decision);
      const char* uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(response_decision));
      const char* page = webkit_web_view_get_uri(window->view());
      if (auto handler = window->host().downloads())
        handler->admit({window->label(), page ? page : "", uri ? uri : "", true});
      return TRUE;
    }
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

bool is_cancelled_or_refused(const GError* error) {
  // The engine stopped the load itself (a newer navigation, a refused policy, a download, a
  // plug-in): nothing failed that the shell has to answer.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
         error->domain == WEBKIT_DOWNLOAD_ERROR;
}

// Only the top document's loads reach here. The engine's own error page never shows: returning
// TRUE keeps what the window showed.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                        gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  const std::string address = uri ? uri : "";
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, kBlockedByContentRules)) {
    // Stopped before anything was sent, for an origin off the window's list: the shell hands it
    // on (or not); the window stays where it was whatever the verdict.
    // A load stopped at a server's redirect is reported under its first address; the address it
    // was stopped at is the redirect's.
    NavigationRequest request;
    request.address = window->redirected_address(address);
    request.gesture = window->gesture_for(address);
    request.frame = NavigationFrame::top_document;
    if (window->report_navigation(request) != NavigationVerdict::load) return TRUE;
    // The shell allows it. Stopped by the rules of an earlier list (a page handed trusted servers
    // over and went to one at once), it loads again once the new rules are in place; stopped by
    // the rules in place now, loading again would only be stopped again.
    const unsigned rules_seen =
        window->rules_for(address).value_or(window->host().top_document_rules());
    if (window->host().load_with_new_rules(*window, request.address, rules_seen))
      log_line("the origin list of " + window->label() + " stopped " +
               without_user_info(request.address) + " while it was being replaced; it loads " +
               "again with the new list");
    else
      log_line("the origin list of " + window->label() + " stopped " +
               without_user_info(request.address) + ", which the shell allows");
    return TRUE;
  }
  if (is_cancelled_or_refused(error)) return TRUE;
  // A document that had already begun to show keeps what arrived of it.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) return TRUE;
  window->report_load_failure(address, error->message ? error->message : "");
  return TRUE;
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
  static_cast<Window*>(data)->report_new_window(request);
  return nullptr;  // the engine never opens a window of its own
}

void on_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* host = static_cast<GtkHost*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool right_host = parsed && g_strcmp0(g_uri_get_host(parsed), kLocalHost) == 0;
  if (parsed) g_uri_unref(parsed);
  std::optional<DesktopHost::Asset> asset;
  if (right_host && path) asset = host->asset(path);
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* content = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(content);
  g_bytes_unref(content);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void connect_navigation(WebKitWebView* view, GtkShellWindow& window) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &window);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

void register_local_scheme(WebKitWebContext* context, GtkHost& host) {
  webkit_web_context_register_uri_scheme(context, kLocalScheme, &on_asset, &host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
}

}  // namespace kl::gtk
