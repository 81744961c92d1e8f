#pragma once
// The web engine over WebView2 (platform/web_engine.h), in three files: the engine, its loader and
// environment (webview2_engine.cpp), a view and its calls (webview2_view.cpp), and what the
// engine's events report (webview2_events.cpp). Every call is on the window thread, a COM
// single-threaded apartment running the host's message loop; the engine calls its handlers there.
#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_engine.h"
#include "platform/windows/webview2_com.h"

namespace kl::webview2 {

// The loader's entry points, from WebView2Loader.dll beside the program.
struct Loader {
  using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(
      PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
  using VersionString = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
  CreateEnvironment create_environment = nullptr;
  VersionString version = nullptr;
};

class Engine;

class View final : public WebEngineView {
 public:
  View(Engine& engine, const EngineViewSettings& settings, WebEngineEvents& events);
  ~View() override;

  void add_document_start_script(const std::string& source) override;
  void navigate(const std::string& address) override;
  void post_message(const std::string& text) override;
  void run_script(const std::string& source) override;
  std::string address() const override;
  void resize(std::uint32_t width, std::uint32_t height) override;
  void set_theme(Theme theme) override;
  void focus() override;
  void set_zoom(double level) override;
  double zoom() const override { return zoom_; }

  // Starts making the engine's controller in `environment`; `made` runs once, with the outcome.
  // Also after the browser process ended: the view is made anew with everything it had.
  void make(ICoreWebView2Environment* environment, std::function<void(Result<void>)> made);
  // The browser process ended: the engine closed this view's controller.
  void lost();
  const std::string& label() const { return settings_.label; }
  WebEngineEvents& events() { return events_; }

 private:
  void controller_made(HRESULT result, ICoreWebView2Controller* controller,
                       std::function<void(Result<void>)> made);
  void configure();
  // The engine's events (webview2_events.cpp).
  void subscribe();
  template <typename Handler, typename Target, typename Add, typename First, typename Body>
  void listen(Target* target, Add add, const IID& iid, First first, Body body);
  bool current(ICoreWebView2* sender) const;
  bool current(ICoreWebView2Controller* sender) const;
  template <typename Args, typename Job>
  bool answer_later(Args& from_engine, Job job);
  void start_download(ICoreWebView2DownloadStartingEventArgs& args);
  void add_script_now(const std::wstring& source);
  // Runs what waited for the controller and for every document-start script to be in place.
  void run_waiting();
  void print();
  // A dialog of the page, modal to the window (webview2_events.cpp).
  void show_script_dialog(ICoreWebView2ScriptDialogOpeningEventArgs& args,
                          EngineDialogKind kind);
  void ask_sign_in(ICoreWebView2BasicAuthenticationRequestedEventArgs& args);

  Engine& engine_;
  EngineViewSettings settings_;
  WebEngineEvents& events_;
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Controller> controller_;
  ComRef<ICoreWebView2> webview_;
  // Every document-start script, kept to be added again to a view made anew.
  std::vector<std::wstring> scripts_;
  int scripts_pending_ = 0;  // added, their completion not yet reported
  std::optional<std::string> navigation_waiting_;
  std::vector<std::function<void(ICoreWebView2&)>> waiting_;
  std::string last_address_;
  // Set while a navigation the host asked for has not started: the page's "leave this page?"
  // question never holds it up.
  bool host_navigating_ = false;
  // What the engine told of the last certificate it did not trust, for the failed load.
  std::optional<CertificateFacts> certificate_;
  RECT bounds_{};
  double zoom_ = 1.0;
  // Cleared when the view ends: handlers the engine may still call find it gone.
  std::shared_ptr<View*> self_ = std::make_shared<View*>(this);
};

class Engine final : public WebEngine {
 public:
  Engine(const WebEngineSettings& settings, HMODULE module, Loader loader);
  ~Engine() override;

  EngineRuntime runtime() override;
  void prepare() override;
  void create_view(const EngineViewSettings& settings, WebEngineEvents& events,
                   std::function<void(Result<std::unique_ptr<WebEngineView>>)> done) override;

  const WebEngineSettings& settings() const { return settings_; }
  // The browser process ended: every view is made anew in a new environment.
  void browser_gone();
  void forget(View& view);

 private:
  // Runs `job` with the environment once it exists (or with its failure).
  void with_environment(std::function<void(Result<ICoreWebView2Environment*>)> job);
  void start_environment();

  WebEngineSettings settings_;
  HMODULE module_;
  Loader loader_;
  ComRef<ICoreWebView2Environment> environment_;
  std::optional<std::string> environment_failure_;
  bool starting_ = false;
  std::vector<std::function<void(Result<ICoreWebView2Environment*>)>> waiting_;
  std::vector<View*> views_;
  std::shared_ptr<Engine*> self_ = std::make_shared<Engine*>(this);
};

// The environment's options: the page's languages, the local asset scheme, nothing else.
[[nodiscard]] ComRef<ICoreWebView2EnvironmentOptions> environment_options(
    const std::vector<std::string>& languages);

// The user data folder: the local application data folder joined with the identifier.
[[nodiscard]] Result<std::wstring> profile_folder(const std::string& identifier);

// A language tag as the engine may take it on its command line: letters, digits and hyphens, at
// most 35 characters; anything else is left out.
[[nodiscard]] bool usable_language_tag(const std::string& tag);

}  // namespace kl::webview2
