// The local asset scheme: the shell's own pages (local_pages.h) served from what the shell
// hands the host, never cached.
#include "platform/linux/host_gtk.h"
#include "platform/local_pages.h"

namespace kl::gtk {
namespace {

// Answers each request on the local scheme. A URI whose host is not kLocalHost, or that has no
// path, fails as not found, just as a path the host has no asset for does. Otherwise the host's
// bytes go out with their content type and Cache-Control: no-store.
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
  // The asset's bytes go to a heap string that the GBytes owns. The lambda deletes that string
  // when the last reference to the GBytes goes.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* content = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(content);
  // Dropping this reference leaves the memory stream as the only holder, so the string lives until
  // the stream is freed. That is why bytes->size() can still be read just below.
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

void register_local_scheme(WebKitWebContext* context, GtkHost& host) {
  // The host is registered without a destroy function, so it must outlive the context. The scheme
  // is then marked secure and CORS-enabled for the engine's security checks.
  webkit_web_context_register_uri_scheme(context, kLocalScheme, &on_asset, &host, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
}

}  // namespace kl::gtk
