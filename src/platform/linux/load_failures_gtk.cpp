// Failed loads of the top document: a load the origin rules stopped goes to the shell as a
// navigation, one the engine stopped itself is nobody's business, a server certificate the engine
// did not trust goes to the window's handlers with what the certificate says of itself, and any
// other failure before the document began to show goes to them too. The engine's own error page
// never shows.
#include <chrono>

#include "core/log.h"
#include "core/url.h"
#include "platform/linux/glib_error.h"
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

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
    request.activation = window->activation_for(address);
    request.frame = NavigationFrame::top_document;
    if (window->report_navigation(request) != NavigationVerdict::load) return TRUE;
    // The shell allows it. Stopped by the rules of an earlier list (a page handed trusted servers
    // over and went to one at once), it loads again once the new rules are in place; stopped by
    // the rules in place now, loading again would only be stopped again.
    const unsigned rules_seen =
        window->rules_for(address).value_or(window->host().top_document_rules());
    if (window->host().load_with_new_rules(*window, request.address, rules_seen))
      log_line("the origin list of " + window->label() + " stopped " +
               loggable_address(request.address) + " while it was being replaced; it loads " +
               "again with the new list");
    else
      log_line("the origin list of " + window->label() + " stopped " +
               loggable_address(request.address) + ", which the shell allows");
    return TRUE;
  }
  if (is_cancelled_or_refused(error)) return TRUE;
  // A document that had already begun to show keeps what arrived of it.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) return TRUE;
  window->report_load_failure(address, glib::error_text(error, ""), LoadFailure::unreachable);
  return TRUE;
}

std::vector<CertificateProblem> problems_of(GTlsCertificateFlags errors) {
  // GLib says which checks failed, though not always every one of them.
  constexpr std::pair<GTlsCertificateFlags, CertificateProblem> kProblems[] = {
      {G_TLS_CERTIFICATE_EXPIRED, CertificateProblem::expired},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, CertificateProblem::not_yet_valid},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, CertificateProblem::other_name},
      {G_TLS_CERTIFICATE_UNKNOWN_CA, CertificateProblem::unknown_authority},
      {G_TLS_CERTIFICATE_REVOKED, CertificateProblem::revoked},
  };
  std::vector<CertificateProblem> problems;
  for (const auto& [flag, problem] : kProblems)
    if (errors & flag) problems.push_back(problem);
  if (errors & (G_TLS_CERTIFICATE_INSECURE | G_TLS_CERTIFICATE_GENERIC_ERROR))
    problems.push_back(CertificateProblem::other);
  return problems;
}

std::optional<std::chrono::sys_seconds> moment_of(GDateTime* time) {
  if (!time) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(time)));
}

// The certificate of a top-level load that the engine did not trust (only the main frame's loads
// come here). Handled here, the engine neither reports the failure again nor shows its error page.
gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags errors, gpointer data) {
  auto* window = static_cast<GtkShellWindow*>(data);
  CertificateFacts facts;
  facts.problems = problems_of(errors);
  if (certificate) {
    gchar* subject = nullptr;
    gchar* issuer = nullptr;
    GDateTime* from = nullptr;
    GDateTime* until = nullptr;
    g_object_get(certificate, "subject-name", &subject, "issuer-name", &issuer, "not-valid-before",
                 &from, "not-valid-after", &until, nullptr);
    facts.subject = subject ? subject : "";
    facts.issuer = issuer ? issuer : "";
    facts.valid_from = moment_of(from);
    facts.valid_until = moment_of(until);
    g_free(subject);
    g_free(issuer);
    if (from) g_date_time_unref(from);
    if (until) g_date_time_unref(until);
  }
  gchar* flags = g_flags_to_string(G_TYPE_TLS_CERTIFICATE_FLAGS, errors);
  const std::string reason = std::string("certificate check failed: ") + (flags ? flags : "");
  g_free(flags);
  window->report_load_failure(uri ? uri : "", reason, LoadFailure::certificate, facts);
  return TRUE;
}

}  // namespace

void connect_load_failures(WebKitWebView* view, GtkShellWindow& window) {
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &window);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), &window);
}

}  // namespace kl::gtk
