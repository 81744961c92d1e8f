// A navigation of a view's top-level document, as the runtime runs one: NavigationStarting (not
// let through: completed as OPERATION_CANCELED, nothing requested); the request, with the outcome
// the test set for the address (a redirect starts again with IsRedirected, a certificate problem
// asks ServerCertificateErrorDetected, the registered filter asks WebResourceRequested); the
// document committed (Source, a configured title); NavigationCompleted.
#include <stdlib.h>
#include <string.h>

#include "loader.h"

typedef struct Outcome {
  wchar_t* prefix;
  const JVal* value;
} Outcome;

static Outcome g_outcomes[64];
static int g_outcome_count;

void outcome_set(const char* prefix, const JVal* outcome) {
  wchar_t* wide = wide_of(prefix);
  for (int i = 0; i < g_outcome_count; ++i) {
    if (wcscmp(g_outcomes[i].prefix, wide) != 0) continue;
    free(wide);
    g_outcomes[i].value = outcome;
    return;
  }
  if (g_outcome_count == 64) abort();
  g_outcomes[g_outcome_count].prefix = wide;
  g_outcomes[g_outcome_count].value = outcome;
  ++g_outcome_count;
}

// The outcome of the longest prefix that matches; none loads with status 200.
static const JVal* outcome_for(const wchar_t* uri) {
  const JVal* found = NULL;
  size_t longest = 0;
  for (int i = 0; i < g_outcome_count; ++i) {
    const size_t length = wcslen(g_outcomes[i].prefix);
    if (length >= longest && starts_with_wide(uri, g_outcomes[i].prefix)) {
      found = g_outcomes[i].value;
      longest = length;
    }
  }
  return found;
}

typedef struct Navigation {
  int view;
  UINT64 id;
  wchar_t* uri;
  BOOL user;
  int hops;
} Navigation;

static void navigation_free(Navigation* n) {
  free(n->uri);
  free(n);
}

static void starting(Navigation* n, BOOL redirect);
static void request(Navigation* n);
static void load(Navigation* n, const JVal* outcome);

static void completed_settled(Args* a) {
  Record* r = args_record(a);
  rec_int(r, "NavigationId", (long long)a->navigation);
  rec_wstr(r, "uri", a->uri);
  rec_bool(r, "IsSuccess", a->success);
  rec_enum(r, "WebErrorStatus", kl_enum_COREWEBVIEW2_WEB_ERROR_STATUS, a->status);
  rec_int(r, "HttpStatusCode", a->http_status);
  rec_end(r);
}

static void complete(Navigation* n, BOOL success, int status, int http_status) {
  View* view = view_of(n->view);
  if (!view->closed) {
    Args* a = args_new(EV_NavigationCompleted, n->view);
    a->navigation = n->id;
    a->uri = wide_copy(n->uri);
    a->success = success;
    a->status = status;
    a->http_status = http_status;
    a->settle = completed_settled;
    args_raise(a, &view->events[EV_NavigationCompleted], view->webview);
    obj_release(a);
  }
  navigation_free(n);
}

// The document is there: its address, its title if the test gave one, then the end of the load.
static void commit(Navigation* n, int http_status, const JVal* outcome) {
  View* view = view_of(n->view);
  if (view->closed) {
    navigation_free(n);
    return;
  }
  set_wide(&view->source, n->uri);
  const char* title = json_string(outcome, "title", NULL);
  free(view->title);
  view->title = wide_of(title);
  view_repaint(view);
  if (title) {
    Record* r = rec_event("DocumentTitleChanged", view->number);
    rec_wstr(r, "DocumentTitle", view->title);
    rec_end(r);
    handlers_invoke(&view->events[EV_DocumentTitleChanged], view->webview, NULL);
  }
  // The runtime tells an answer of 400 and above as a failure with an unknown web error.
  complete(n, http_status < 400, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, http_status);
}

static void starting_settled(Args* a) {
  Navigation* n = a->flow;
  Record* r = args_record(a);
  rec_int(r, "NavigationId", (long long)a->navigation);
  rec_wstr(r, "Uri", a->uri);
  rec_bool(r, "IsUserInitiated", a->user);
  rec_bool(r, "IsRedirected", a->redirect);
  rec_bool(r, "Cancel", a->cancel);
  rec_end(r);
  // Cancelled: nothing is requested, the page stays, and the navigation ends as cancelled.
  if (a->cancel) {
    complete(n, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, 0);
    return;
  }
  request(n);
}

static void starting(Navigation* n, BOOL redirect) {
  View* view = view_of(n->view);
  if (view->closed) {
    navigation_free(n);
    return;
  }
  Args* a = args_new(EV_NavigationStarting, n->view);
  a->uri = wide_copy(n->uri);
  a->user = n->user;
  a->redirect = redirect;
  a->navigation = n->id;
  a->settle = starting_settled;
  a->flow = n;
  args_raise(a, &view->events[EV_NavigationStarting], view->webview);
  obj_release(a);
}

static void certificate_settled(Args* a) {
  Navigation* n = a->flow;
  Record* r = args_record(a);
  rec_wstr(r, "RequestUri", a->uri);
  rec_enum(r, "ErrorStatus", kl_enum_COREWEBVIEW2_WEB_ERROR_STATUS, a->status);
  rec_enum(r, "Action", kl_enum_COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION, a->action);
  rec_end(r);
  if (a->action == COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW) {
    load(n, outcome_for(n->uri));
    return;
  }
  // Cancelled (or left to the engine, which shows its error page): the load fails with it.
  complete(n, FALSE, a->status, 0);
}

static void resource_settled(Args* a) {
  Navigation* n = a->flow;
  Record* r = args_record(a);
  rec_wstr(r, "Uri", n->uri);
  rec_enum(r, "ResourceContext", kl_enum_COREWEBVIEW2_WEB_RESOURCE_CONTEXT, a->context);
  response_record(r, a->child2);
  rec_end(r);
  // No response: the scheme has nothing else to answer it.
  if (!a->child2) {
    complete(n, FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, 0);
    return;
  }
  commit(n, response_status(a->child2), outcome_for(n->uri));
}

// What the server answers, past its certificate.
static void load(Navigation* n, const JVal* outcome) {
  View* view = view_of(n->view);
  if (view->closed) {
    navigation_free(n);
    return;
  }
  const char* web_error = json_string(outcome, "web_error", NULL);
  if (web_error) {
    const int status = enum_value(kl_enum_COREWEBVIEW2_WEB_ERROR_STATUS, web_error,
                                  COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
    {
      complete(n, FALSE, status, 0);
      return;
    }
  }
  commit(n, (int)json_number(outcome, "status", 200), outcome);
}

static void request(Navigation* n) {
  View* view = view_of(n->view);
  if (view->closed) {
    navigation_free(n);
    return;
  }
  const JVal* outcome = outcome_for(n->uri);
  Record* r = rec_event("request", view->number);
  rec_int(r, "NavigationId", (long long)n->id);
  rec_wstr(r, "uri", n->uri);
  rec_end(r);
  const char* redirect = json_string(outcome, "redirect", NULL);
  if (redirect && n->hops < 20) {
    ++n->hops;
    free(n->uri);
    n->uri = wide_of(redirect);
    {
      starting(n, TRUE);
      return;
    }
  }
  const char* certificate = json_string(outcome, "certificate", NULL);
  if (certificate) {
    Args* a = args_new(EV_ServerCertificateErrorDetected, n->view);
    a->uri = wide_copy(n->uri);
    a->status = enum_value(kl_enum_COREWEBVIEW2_WEB_ERROR_STATUS, certificate,
                           COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID);
    a->action = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
    a->child = certificate_new(n->view, outcome);
    a->settle = certificate_settled;
    a->flow = n;
    args_raise(a, &view->events[EV_ServerCertificateErrorDetected], view->webview);
    obj_release(a);
    return;
  }
  if (view_filters_match(view, n->uri)) {
    Args* a = args_new(EV_WebResourceRequested, n->view);
    a->child = request_new(n->view, n->uri);
    a->context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    a->settle = resource_settled;
    a->flow = n;
    args_raise(a, &view->events[EV_WebResourceRequested], view->webview);
    obj_release(a);
    return;
  }
  load(n, outcome);
}

UINT64 navigation_start(View* view, const wchar_t* uri, BOOL user) {
  Navigation* n = calloc(1, sizeof *n);
  if (!n) abort();
  n->view = view->number;
  n->id = view->next_navigation++;
  n->uri = wide_copy(uri);
  n->user = user;
  const UINT64 id = n->id;
  starting(n, FALSE);  // may end it, and free it, before it returns
  return id;
}
