// Dialogs a page asks for: script dialogs (alert, confirm, prompt), printing and HTTP sign-in.
// Each goes to the window's dialog handler; a refused one never shows.
//
// WebKitGTK does not say which frame a script dialog comes from. The top document tells: a script
// in its own world wraps alert, confirm, prompt and print so that each call first dispatches an
// event that a relay in an isolated world of the top document (where no page script runs) forwards
// to the native side, and another when the call returns. The page's scripts run on one thread and a
// dialog holds it, so between those two messages no frame can run a line: a dialog that comes
// while the top document's mark is up is the top document's. A frame of another origin can reach
// neither the top document's functions nor its events; it never raises the mark.
#include "platform/linux/host_gtk.h"

namespace kl::gtk {
namespace {

constexpr const char* kDialogWorld = "kl-dialogs";
constexpr const char* kDialogHandler = "kldialog";

// Runs in the top document's own world, before the page's scripts.
constexpr const char* kMarkScript = R"js((() => {
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const doc = document;
  const mark = (state) => dispatch.call(doc, new Custom("kl-dialog-mark", { detail: state }));
  // The engine fires beforeprint and afterprint only around a print that goes ahead; a page that
  // changed itself for printing hears afterprint after a cancelled dialog too, as in a browser
  // (with its beforeprint first, so that the two stay paired). Nothing is fired before the dialog:
  // the engine puts off a print asked for while the page loads anything, and a page's own
  // beforeprint handler may well send a request.
  const listen = EventTarget.prototype.addEventListener;
  const Plain = Event;
  let printing = false, engine_prints = false;
  listen.call(window, "beforeprint", (event) => {
    if (printing && event.isTrusted) engine_prints = true;
  }, true);
  const around = {
    print(call) {
      printing = true;
      engine_prints = false;
      try {
        return call();
      } finally {
        printing = false;
        if (!engine_prints) {
          dispatch.call(window, new Plain("beforeprint"));
          dispatch.call(window, new Plain("afterprint"));
        }
      }
    },
  };
  for (const name of ["alert", "confirm", "prompt", "print"]) {
    const original = window[name];
    if (typeof original !== "function") continue;
    const call = (args) => () => original.apply(window, args);
    const wrapped = {
      [name](...args) {
        mark("up");
        try {
          return around[name] ? around[name](call(args)) : call(args)();
        } finally {
          mark("down");
        }
      },
    }[name];
    Object.defineProperty(window, name, { value: wrapped, writable: true, configurable: true,
                                          enumerable: true });
  }
})();)js";

// Runs in the isolated world of the top document only.
constexpr const char* kMarkRelay = R"js((() => {
  document.addEventListener("kl-dialog-mark", (event) => {
    if (event.detail === "up" || event.detail === "down")
      window.webkit.messageHandlers.kldialog.postMessage(event.detail);
  });
})();)js";

struct DialogLink {
  GtkShellWindow* window;
  bool top_document_asks = false;
};

std::string page_address(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

void on_mark(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* link = static_cast<DialogLink*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  link->top_document_asks = text && g_strcmp0(text, "up") == 0;
  g_free(text);
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* link = static_cast<DialogLink*>(data);
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // The engine asks only about a page the user has used. Shown, the question is the engine's
    // own; not shown, the page is left at once.
    DialogRequest request;
    request.kind = PageDialog::leave_page;
    request.page_address = page_address(view);
    request.leaving = link->window->closing() ? Leaving::window_closes : Leaving::navigation;
    if (link->window->report_dialog(request)) return FALSE;
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  DialogRequest request;
  request.kind = PageDialog::script;
  request.page_address = page_address(view);
  request.asker = link->top_document_asks ? Asker::top_document : Asker::frame;
  if (link->window->report_dialog(request)) return FALSE;  // the engine shows it
  // Refused: the call returns at once, as if dismissed (confirm false, prompt null).
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  return TRUE;
}

gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
  auto* link = static_cast<DialogLink*>(data);
  DialogRequest request;
  request.kind = PageDialog::print;
  request.page_address = page_address(view);
  request.asker = link->top_document_asks ? Asker::top_document : Asker::frame;
  // Shown: the engine's own handler runs the system's print dialog, modal to this window.
  return link->window->report_dialog(request) ? FALSE : TRUE;
}

gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* auth, gpointer data) {
  auto* link = static_cast<DialogLink*>(data);
  DialogRequest request;
  request.kind = webkit_authentication_request_is_for_proxy(auth) ? PageDialog::proxy_sign_in
                                                                  : PageDialog::sign_in;
  request.page_address = page_address(view);
  if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(auth)) {
    char* text = webkit_security_origin_to_string(origin);
    request.asker_address = text ? std::string(text) + "/" : "";
    g_free(text);
    webkit_security_origin_unref(origin);
  }
  if (link->window->report_dialog(request)) return FALSE;  // the engine's sign-in dialog
  webkit_authentication_request_cancel(auth);
  return TRUE;
}

}  // namespace

void connect_dialogs(WebKitWebView* view, WebKitUserContentManager* content, Window& window) {
  auto* link = new DialogLink{static_cast<GtkShellWindow*>(&window)};
  WebKitUserScript* mark =
      webkit_user_script_new(kMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, mark);
  webkit_user_script_unref(mark);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      kMarkRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kDialogWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(content, (std::string("script-message-received::") + kDialogHandler).c_str(),
                   G_CALLBACK(on_mark), link);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kDialogHandler,
                                                                       kDialogWorld);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), link);
  g_signal_connect(view, "print", G_CALLBACK(on_print), link);
  g_signal_connect_data(
      view, "authenticate", G_CALLBACK(on_authenticate), link,
      [](gpointer data, GClosure*) { delete static_cast<DialogLink*>(data); },
      static_cast<GConnectFlags>(0));
}

}  // namespace kl::gtk
