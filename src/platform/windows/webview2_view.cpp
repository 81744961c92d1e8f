// A view: the engine's controller inside the window, its settings, and what the host asks of it.
// What waits for the controller (and a navigation, for every document-start script) runs in order
// once it is there; after the browser process ended the view is made anew with its scripts,
// theme, zoom and size, and what is asked meanwhile waits again.
#include <algorithm>

#include "core/log.h"
#include "platform/local_pages.h"
#include "platform/windows/webview2_engine.h"

namespace kl::webview2 {
namespace {

// Every document-start script runs in frames too: each is kept to the top-level document.
std::wstring top_document_only(const std::string& source) {
  return L"if (window === window.top) {\n" + windows::widen(source) + L"\n}";
}

// window.print(): in the top-level document a message to the native side, which asks the shell
// and opens the engine's print dialog; in a frame nothing (a frame's print is never shown). The
// page's own scripts run after this one and may keep the function, as any other.
constexpr const wchar_t* kPrintScript = LR"js((() => {
  const engine = window.chrome && window.chrome.webview;
  if (window !== window.top) {
    window.print = () => {};
    return;
  }
  if (!engine) return;
  const post = engine.postMessage.bind(engine);
  window.print = () => post("print");
})();)js";

}  // namespace

View::View(Engine& engine, const EngineViewSettings& settings, WebEngineEvents& events)
    : engine_(engine), settings_(settings), events_(events) {
  scripts_.push_back(kPrintScript);
}

View::~View() {
  *self_ = nullptr;
  engine_.forget(*this);
  if (controller_) controller_->Close();
}

void View::make(ICoreWebView2Environment* environment, std::function<void(Result<void>)> made) {
  environment_ = ComRef<ICoreWebView2Environment>::shared(environment);
  auto parent = reinterpret_cast<HWND>(settings_.parent);
  auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [self = self_, made](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        // A window closed meanwhile: the controller is closed at once.
        if (!*self) {
          if (controller) controller->Close();
          return S_OK;
        }
        (*self)->controller_made(result, controller, made);
        return S_OK;
      });
  const HRESULT started = environment->CreateCoreWebView2Controller(parent, done.get());
  if (FAILED(started)) made(fail("the web view: " + hresult_text(started)));
}

void View::controller_made(HRESULT result, ICoreWebView2Controller* controller,
                           std::function<void(Result<void>)> made) {
  if (FAILED(result) || !controller)
    return made(fail("the web view: " + hresult_text(FAILED(result) ? result : E_POINTER)));
  controller_ = ComRef<ICoreWebView2Controller>::shared(controller);
  if (FAILED(controller_->get_CoreWebView2(webview_.put())) || !webview_) {
    controller_->Close();
    controller_.reset();
    return made(fail("the web view has no page view"));
  }
  configure();
  subscribe();
  for (const auto& script : scripts_) add_script_now(script);
  made({});
  run_waiting();
}

void View::configure() {
  if (auto colours = controller_.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    const std::uint32_t rgb = settings_.background_rgb;
    colours->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{
        255, static_cast<BYTE>(rgb >> 16), static_cast<BYTE>(rgb >> 8), static_cast<BYTE>(rgb)});
  }
  if (bounds_.right > 0 || bounds_.bottom > 0) controller_->put_Bounds(bounds_);
  controller_->put_ZoomFactor(zoom_);
  controller_->put_IsVisible(TRUE);
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview_->get_Settings(settings.put())) && settings) {
    settings->put_IsScriptEnabled(TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    // Dialogs go through the shell's rule first (ScriptDialogOpening).
    settings->put_AreDefaultScriptDialogsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(settings_.developer_tools ? TRUE : FALSE);
    // The engine's menu, less what an application does not offer (ContextMenuRequested).
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    // Zoom keys are the shell's (AcceleratorKeyPressed); the wheel and pinch do not zoom.
    settings->put_IsZoomControlEnabled(FALSE);
    // A failed load shows the shell's own page, never the engine's.
    settings->put_IsBuiltInErrorPageEnabled(FALSE);
    if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3))
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    // The shell keeps the sign-in itself; the engine saves no password and fills no form.
    if (auto saving = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      saving->put_IsPasswordAutosaveEnabled(FALSE);
      saving->put_IsGeneralAutofillEnabled(FALSE);
    }
    if (auto pinch = settings.query<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5))
      pinch->put_IsPinchZoomEnabled(FALSE);
    if (auto swipe = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6))
      swipe->put_IsSwipeNavigationEnabled(FALSE);
  }
  // The local asset origin, answered by the host.
  const std::wstring local = windows::widen(local_page_address("/")) + L"*";
  webview_->AddWebResourceRequestedFilter(local.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  set_theme(settings_.theme);
}

void View::lost() {
  // The engine closed the controller with its browser process; nothing answers on it any more.
  webview_.reset();
  controller_.reset();
  environment_.reset();
  scripts_pending_ = 0;
}

void View::add_script_now(const std::wstring& source) {
  ++scripts_pending_;
  auto done = handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [self = self_, webview = webview_.get()](HRESULT result, LPCWSTR) -> HRESULT {
        View* view = *self;
        // An answer of a view lost meanwhile: the new one counts its own.
        if (!view || view->webview_.get() != webview) return S_OK;
        if (FAILED(result))
          log_line("the window " + view->label() +
                   " could not add a document-start script: " + hresult_text(result));
        if (view->scripts_pending_ > 0) --view->scripts_pending_;
        view->run_waiting();
        return S_OK;
      });
  const HRESULT added = webview_->AddScriptToExecuteOnDocumentCreated(source.c_str(), done.get());
  if (FAILED(added)) {
    --scripts_pending_;
    log_line("the window " + label() + " could not add a document-start script: " +
             hresult_text(added));
  }
}

void View::run_waiting() {
  if (!webview_) return;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& job : waiting) job(*webview_);
  // A navigation asked for before a script was in place would miss it.
  if (navigation_waiting_ && scripts_pending_ == 0) {
    const std::string address = std::move(*navigation_waiting_);
    navigation_waiting_.reset();
    navigate(address);
  }
}

void View::add_document_start_script(const std::string& source) {
  scripts_.push_back(top_document_only(source));
  if (webview_) add_script_now(scripts_.back());
}

void View::navigate(const std::string& address) {
  last_address_ = address;
  host_navigating_ = true;
  if (!webview_ || scripts_pending_ > 0) {
    navigation_waiting_ = address;
    return;
  }
  const HRESULT started = webview_->Navigate(windows::widen(address).c_str());
  if (FAILED(started))
    log_line("the window " + label() + " could not open an address: " + hresult_text(started));
}

void View::post_message(const std::string& text) {
  auto job = [text](ICoreWebView2& webview) {
    webview.PostWebMessageAsString(windows::widen(text).c_str());
  };
  if (webview_)
    job(*webview_);
  else
    waiting_.push_back(job);
}

void View::run_script(const std::string& source) {
  auto job = [source](ICoreWebView2& webview) {
    webview.ExecuteScript(windows::widen(source).c_str(), nullptr);
  };
  if (webview_)
    job(*webview_);
  else
    waiting_.push_back(job);
}

std::string View::address() const {
  if (!webview_) return last_address_;
  LPWSTR source = nullptr;
  if (FAILED(webview_->get_Source(&source))) return last_address_;
  return take_text(source);
}

void View::resize(std::uint32_t width, std::uint32_t height) {
  bounds_ = RECT{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
  if (controller_) controller_->put_Bounds(bounds_);
}

void View::set_theme(Theme theme) {
  settings_.theme = theme;
  if (!webview_) return;
  // The engine keeps the colour scheme per profile: every view of the process takes it.
  auto profiled = webview_.query<ICoreWebView2_13>(IID_ICoreWebView2_13);
  ComRef<ICoreWebView2Profile> profile;
  if (!profiled || FAILED(profiled->get_Profile(profile.put())) || !profile) return;
  profile->put_PreferredColorScheme(theme == Theme::dark ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                                                         : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT);
}

void View::focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void View::set_zoom(double level) {
  zoom_ = level;
  if (controller_) controller_->put_ZoomFactor(level);
}

void View::print() {
  auto printing = webview_.query<ICoreWebView2_16>(IID_ICoreWebView2_16);
  if (!printing) {
    log_line("the window " + label() + " cannot print: the engine has no print dialog");
    return;
  }
  const HRESULT shown = printing->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
  if (FAILED(shown))
    log_line("the window " + label() + " could not print: " + hresult_text(shown));
}

}  // namespace kl::webview2
