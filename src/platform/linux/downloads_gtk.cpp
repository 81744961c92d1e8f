/*
 * Hands WebKitGTK downloads to the shell's DownloadHandler. Each new download gets a DownloadState
 * stored on the object, which the decide-destination, failed and finished handlers look up by key.
 * The handler admits the request, then picks a destination, and finally hears finished with the
 * plan and any failure. A refusal at any step cancels the download. stop_frame_download ignores a
 * response that would be saved and reports it to admit.
 */
#include "platform/linux/downloads_gtk.h"

#include <cstring>
#include <utility>

#include "platform/linux/glib_error.h"

namespace kl::gtk {
namespace {

// The handler is null once nothing should be reported, and plan is set only after a destination
// was given.
struct DownloadState {
  std::shared_ptr<DownloadHandler> handler;
  DownloadRequest request;
  std::optional<DownloadPlan> plan;
  std::optional<std::string> failure;
  // Set whenever the shell cancels, so a later decide-destination refuses and finished reports a
  // failure.
  bool cancelled_by_shell = false;
};

DownloadState* state_of(WebKitDownload* download) {
  return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "kl-download"));
}

void cancel(WebKitDownload* download, DownloadState& state) {
  state.cancelled_by_shell = true;
  webkit_download_cancel(download);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer) {
  DownloadState* state = state_of(download);
  // With no state, an earlier cancel or no handler, the download is cancelled, and returning TRUE
  // keeps other handlers from choosing a destination.
  if (!state || state->cancelled_by_shell || !state->handler) {
    if (state) cancel(download, *state);
    return TRUE;
  }
  auto plan = state->handler->destination(state->request, suggested_name ? suggested_name : "");
  if (!plan) {
    cancel(download, *state);
    return TRUE;
  }
  // A path that g_filename_to_uri cannot convert, such as a relative one, cancels the download.
  gchar* uri = g_filename_to_uri(plan->temporary.c_str(), nullptr, nullptr);
  if (!uri) {
    cancel(download, *state);
    return TRUE;
  }
  // Stored only once a destination is set, which is what lets on_finished report this download.
  state->plan = std::move(plan).value();
  // A file already at the temporary path makes the download fail rather than be replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadState* state = state_of(download);
  if (state) state->failure = glib::error_text(error, "the download failed");
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadState* state = state_of(download);
  // Without a plan the handler never gave a destination, so it hears no finished call.
  if (!state || !state->plan || !state->handler) return;
  // A shell cancel with no error text still ends as a failure named "cancelled".
  if (state->cancelled_by_shell && !state->failure) state->failure = "cancelled";
  state->handler->finished(*state->plan, state->failure);
}

struct ContextHooks {
  DownloadHooks hooks;
};

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const DownloadHooks& hooks = static_cast<ContextHooks*>(data)->hooks;
  auto* state = new DownloadState;
  // The download owns the state and deletes it when it is finalised.
  g_object_set_data_full(G_OBJECT(download), "kl-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);

  WebKitWebView* view = webkit_download_get_web_view(download);
  const auto label = view ? hooks.label_of(view) : std::optional<std::string>();
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* address = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  state->request = DownloadRequest{label.value_or(""), page ? page : "", address ? address : ""};
  state->handler = hooks.handler();
  if (!state->handler || !state->handler->admit(state->request)) {
    state->handler = nullptr;  // nothing to finish: no destination was ever given
    cancel(download, *state);
  }
}

// Whether a response would be saved rather than shown (an attachment, or a type the engine
// cannot show).
bool response_is_download(WebKitResponsePolicyDecision* decision) {
  // A MIME type the engine cannot show counts as a download whatever the headers say.
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition =
      headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!disposition) return false;
  while (*disposition == ' ' || *disposition == '\t') ++disposition;
  // Leading spaces and tabs are skipped and the prefix is compared without case, so " Attachment;
  // filename=a.pdf" is a download and "inline" is not.
  return g_ascii_strncasecmp(disposition, "attachment", std::strlen("attachment")) == 0;
}

}  // namespace

void take_downloads(WebKitWebContext* context, DownloadHooks hooks) {
  // Lives as long as the context, which is the process's default one.
  auto* data = new ContextHooks{std::move(hooks)};
  // The notifier frees the hooks when the handler is disconnected or the context goes away.
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(on_download_started), data,
      [](gpointer p, GClosure*) { delete static_cast<ContextHooks*>(p); }, GConnectFlags(0));
}

// Answers false and leaves the decision alone for a response that would be shown. Otherwise it
// ignores the decision so nothing is saved, tells admit with the last field true, and answers true
// even without a handler.
bool stop_frame_download(WebKitResponsePolicyDecision* decision,
                         const std::shared_ptr<DownloadHandler>& handler, const std::string& label,
                         const char* page_address) {
  if (!response_is_download(decision)) return false;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (handler) handler->admit({label, page_address ? page_address : "", uri ? uri : "", true});
  return true;
}

}  // namespace kl::gtk
