// What a page asks of the system through the web platform (permissions, notices) goes to the
// window's handlers, and the engine is told their answer; notices the engine would show itself go
// to the window instead. The notice permission the engine settles for a new web process comes from
// the host's list of notice origins.
#include <string_view>

#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

// A page whose process holds the notice permission from its start reads "granted" from
// Notification.permission, yet the engine answers Notification.requestPermission() there with
// "denied" without asking anyone. In the top document (before the page's scripts) the call
// answers as a browser does: the permission held, once it is held.
constexpr const char* kRequestPermissionScript = R"js((() => {
  const Notice = window.Notification;
  if (typeof Notice !== "function" || typeof Notice.requestPermission !== "function") return;
  const original = Notice.requestPermission;
  const resolved = Promise.resolve.bind(Promise);
  const later = queueMicrotask;
  Object.defineProperty(Notice, "requestPermission", {
    value: function requestPermission(callback) {
      if (Notice.permission !== "granted") return original.apply(this, arguments);
      if (typeof callback === "function") later(() => callback("granted"));
      return resolved("granted");
    },
    writable: true,
    configurable: true,
  });
})();)js";

std::string page_address(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

PagePermission what_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PagePermission::notifications;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PagePermission::location;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return PagePermission::screen;
    if (webkit_user_media_permission_is_for_video_device(media)) return PagePermission::camera;
    return PagePermission::microphone;
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PagePermission::clipboard_read;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PagePermission::device_list;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PagePermission::pointer_lock;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request))
    return PagePermission::protected_media;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
    return PagePermission::storage_access;
  if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request))
    return PagePermission::media_plugins;
  return PagePermission::other;
}

// The engine does not say which document asks; the window's handler answers for its page.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  PermissionRequest asked;
  asked.what = what_of(request);
  asked.page_address = page_address(view);
  if (static_cast<Window*>(data)->report_permission(asked))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// navigator.permissions.query: the same answer, for the origin that asks. Names the shell does
// not decide (clipboard-write, say) keep the engine's own answer.
gboolean on_permission_query(WebKitWebView* view, WebKitPermissionStateQuery* query,
                             gpointer data) {
  const std::string_view name = webkit_permission_state_query_get_name(query);
  PermissionRequest asked;
  asked.moment = PermissionMoment::query;
  if (name == "notifications" || name == "push")
    asked.what = PagePermission::notifications;
  else if (name == "geolocation")
    asked.what = PagePermission::location;
  else if (name == "camera")
    asked.what = PagePermission::camera;
  else if (name == "microphone")
    asked.what = PagePermission::microphone;
  else if (name == "display-capture")
    asked.what = PagePermission::screen;
  else if (name == "clipboard-read")
    asked.what = PagePermission::clipboard_read;
  else if (name == "storage-access")
    asked.what = PagePermission::storage_access;
  else
    return FALSE;
  asked.page_address = page_address(view);
  if (WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query)) {
    char* text = webkit_security_origin_to_string(origin);
    asked.asker_address = text ? std::string(text) + "/" : "";
    g_free(text);
  }
  webkit_permission_state_query_finish(query, static_cast<Window*>(data)->report_permission(asked)
                                                  ? WEBKIT_PERMISSION_STATE_GRANTED
                                                  : WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                              gpointer data) {
  PageNotice notice;
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  notice.title = title ? title : "";
  notice.body = body ? body : "";
  notice.page_address = page_address(view);
  static_cast<Window*>(data)->report_page_notice(notice);
  return TRUE;  // the engine shows nothing of its own
}

void on_initialize_notices(WebKitWebContext* context, gpointer data) {
  GList* allowed = nullptr;
  for (const Url& origin : static_cast<GtkHost*>(data)->notice_origins())
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(origin.href().c_str()));
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

}  // namespace

void connect_permissions(WebKitWebView* view, WebKitUserContentManager* content, Window& window) {
  add_document_start_script(content, kRequestPermissionScript);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), &window);
  g_signal_connect(view, "query-permission-state", G_CALLBACK(on_permission_query), &window);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), &window);
}

void settle_notice_permissions(WebKitWebContext* context, GtkHost& host) {
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notices), &host);
}

}  // namespace kl::gtk
