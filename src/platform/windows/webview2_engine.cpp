// The engine: the loader beside the program, the runtime's presence, the one environment of the
// process (its profile folder, languages and the local asset scheme) and the views made in it.
#include "platform/windows/webview2_engine.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <array>

#include "core/log.h"
#include "platform/local_pages.h"

namespace kl {
namespace webview2 {
namespace {

// The engine's own switches in the environment: each would change a default build's engine (its
// command line, the browser it runs, where its profile lives, which release it takes).
constexpr std::array<const wchar_t*, 4> kEngineOverrides{
    L"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
    L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
    L"WEBVIEW2_USER_DATA_FOLDER",
    L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
};

// The oldest runtime the binding's interfaces need, as the SDK it is built against names it.
constexpr const wchar_t* kTargetVersion = L"131.0.2903.40";

// A string property of an options object: the engine takes a copy made with CoTaskMemAlloc.
HRESULT give_text(const std::wstring& value, LPWSTR* out) {
  if (!out) return E_POINTER;
  const std::size_t bytes = (value.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (!copy) return E_OUTOFMEMORY;
  std::copy(value.c_str(), value.c_str() + value.size() + 1, copy);
  *out = copy;
  return S_OK;
}

// A COM object's reference count and IUnknown, for the few objects the binding hands the engine.
#define KL_COM_REFERENCES                                                  \
  ULONG STDMETHODCALLTYPE AddRef() override {                              \
    return InterlockedIncrement(&count_);                                  \
  }                                                                        \
  ULONG STDMETHODCALLTYPE Release() override {                             \
    const ULONG left = InterlockedDecrement(&count_);                      \
    if (left == 0) delete this;                                            \
    return left;                                                           \
  }                                                                        \
  LONG count_ = 1

// The local asset scheme: secure, with an authority ("kestia://localhost/..."), and no other
// origin may reach it.
class SchemeRegistration final : public ICoreWebView2CustomSchemeRegistration {
 public:
  explicit SchemeRegistration(std::wstring name) : name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) ||
        IsEqualIID(riid, IID_ICoreWebView2CustomSchemeRegistration)) {
      *object = static_cast<ICoreWebView2CustomSchemeRegistration*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  KL_COM_REFERENCES;

  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return give_text(name_, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    if (!count || !origins) return E_POINTER;
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
};

// The options the environment is made with. The engine only reads them; setters refuse.
class Options final : public ICoreWebView2EnvironmentOptions,
                      public ICoreWebView2EnvironmentOptions4 {
 public:
  Options(std::wstring arguments, std::wstring language)
      : arguments_(std::move(arguments)), language_(std::move(language)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions)) {
      *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    } else if (IsEqualIID(riid, IID_ICoreWebView2EnvironmentOptions4)) {
      *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  KL_COM_REFERENCES;

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return give_text(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return give_text(language_, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give_text(kTargetVersion, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override {
    return E_NOTIMPL;
  }
  // The shell keeps its own sign-in; the system account signs in to nothing here.
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
      UINT32* count, ICoreWebView2CustomSchemeRegistration*** schemes) override {
    if (!count || !schemes) return E_POINTER;
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*)));
    if (!list) return E_OUTOFMEMORY;
    list[0] = new SchemeRegistration(windows::widen(kLocalScheme));
    *count = 1;
    *schemes = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
      UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  std::wstring arguments_;
  std::wstring language_;
};

#undef KL_COM_REFERENCES

// The folder of this program, with a separator at its end.
Result<std::wstring> program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return fail("the program's own path: " + windows::last_error_text());
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 32768) return fail("the program's own path is too long");
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return fail("the program's own path names no folder");
  return path.substr(0, slash + 1);
}

// Clears the engine's switches from this process's environment, which the loader reads; says so
// for each that was set.
void ignore_engine_overrides() {
  for (const wchar_t* name : kEngineOverrides) {
    if (GetEnvironmentVariableW(name, nullptr, 0) == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
      continue;
    SetEnvironmentVariableW(name, nullptr);
    log_line("the engine's setting " + windows::narrow(name) +
             " in the environment is ignored: this build takes none");
  }
}

}  // namespace

bool usable_language_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > 35 || tag.front() == '-' || tag.back() == '-') return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

ComRef<ICoreWebView2EnvironmentOptions> environment_options(
    const std::vector<std::string>& languages) {
  std::string accepted;
  for (const auto& tag : languages) {
    if (!usable_language_tag(tag)) continue;
    accepted += (accepted.empty() ? "" : ",") + tag;
  }
  const std::string first = accepted.substr(0, accepted.find(','));
  // The page's languages: navigator.language and the default locale from the first, Accept-Language
  // and navigator.languages from all, in order.
  std::wstring arguments = accepted.empty() ? L"" : L"--accept-lang=" + windows::widen(accepted);
  return ComRef<ICoreWebView2EnvironmentOptions>(
      static_cast<ICoreWebView2EnvironmentOptions*>(new Options(arguments, windows::widen(first))));
}

Result<std::wstring> profile_folder(const std::string& identifier) {
  PWSTR local = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local);
  if (FAILED(found) || !local) {
    if (local) CoTaskMemFree(local);
    return fail("the local application data folder: " + hresult_text(found));
  }
  std::wstring folder = std::wstring(local) + L"\\" + windows::widen(identifier);
  CoTaskMemFree(local);
  return folder;
}

Engine::Engine(const WebEngineSettings& settings, HMODULE module, Loader loader)
    : settings_(settings), module_(module), loader_(loader) {}

Engine::~Engine() {
  *self_ = nullptr;
  // Views end before their engine (the host's windows go first); none is left to tell.
  views_.clear();
  environment_.reset();
  // The loader stays mapped: the engine's threads may still run its code until the process ends.
}

EngineRuntime Engine::runtime() {
  LPWSTR version = nullptr;
  const HRESULT result = loader_.version(nullptr, &version);
  const std::string text = take_text(version);
  return SUCCEEDED(result) && !text.empty() ? EngineRuntime::present : EngineRuntime::missing;
}

void Engine::prepare() {
  if (!environment_ && !starting_) start_environment();
}

void Engine::start_environment() {
  starting_ = true;
  environment_failure_.reset();
  auto finish = [this](Result<ICoreWebView2Environment*> outcome) {
    starting_ = false;
    if (!outcome) environment_failure_ = outcome.error();
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& job : waiting) {
      if (outcome)
        job(outcome.value());
      else
        job(fail(outcome.error()));
    }
  };
  auto folder = profile_folder(settings_.identifier);
  if (!folder) return finish(fail(folder.error()));
  auto options = environment_options(settings_.languages);
  auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [self = self_, finish](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        Engine* engine = *self;
        if (!engine) return S_OK;
        if (FAILED(result) || !environment) {
          finish(fail("the web engine did not start: " + hresult_text(FAILED(result) ? result
                                                                                    : E_POINTER)));
          return S_OK;
        }
        engine->environment_ = ComRef<ICoreWebView2Environment>::shared(environment);
        finish(environment);
        return S_OK;
      });
  const HRESULT started =
      loader_.create_environment(nullptr, folder.value().c_str(), options.get(), done.get());
  if (FAILED(started)) finish(fail("the web engine did not start: " + hresult_text(started)));
}

void Engine::with_environment(std::function<void(Result<ICoreWebView2Environment*>)> job) {
  if (environment_) return job(environment_.get());
  if (environment_failure_ && !starting_) return job(fail(*environment_failure_));
  waiting_.push_back(std::move(job));
  if (!starting_) start_environment();
}

void Engine::create_view(const EngineViewSettings& settings, WebEngineEvents& events,
                         std::function<void(Result<std::unique_ptr<WebEngineView>>)> done) {
  auto view = std::make_shared<std::unique_ptr<View>>(std::make_unique<View>(*this, settings, events));
  views_.push_back(view->get());
  with_environment([view, done](Result<ICoreWebView2Environment*> environment) {
    if (!environment) return done(fail(environment.error()));
    (*view)->make(environment.value(), [view, done](Result<void> made) {
      if (!made) return done(fail(made.error()));
      done(std::unique_ptr<WebEngineView>(std::move(*view)));
    });
  });
}

void Engine::forget(View& view) {
  views_.erase(std::remove(views_.begin(), views_.end(), &view), views_.end());
}

void Engine::browser_gone() {
  // Every view hears of it; the first makes everything anew.
  if (!environment_) return;
  log_line("the web engine's browser process ended; starting it again");
  environment_.reset();
  for (View* view : views_) view->lost();
  for (View* view : views_) {
    with_environment([self = self_, view](Result<ICoreWebView2Environment*> environment) {
      Engine* engine = *self;
      if (!engine) return;
      // The view may have closed meanwhile.
      if (std::find(engine->views_.begin(), engine->views_.end(), view) == engine->views_.end())
        return;
      if (!environment) {
        log_line("the window " + view->label() + " shows no page: " + environment.error());
        return;
      }
      view->make(environment.value(), [view](Result<void> made) {
        if (!made) log_line("the window " + view->label() + " shows no page: " + made.error());
      });
    });
  }
  // Each window hears that its pages are gone; what it opens next waits for its new view. A
  // window may close on hearing it.
  const std::vector<View*> told = views_;
  for (View* view : told) {
    if (std::find(views_.begin(), views_.end(), view) == views_.end()) continue;
    view->events().process_gone(ProcessEnd::crashed);
  }
}

}  // namespace webview2

Result<std::unique_ptr<WebEngine>> make_web_engine(const WebEngineSettings& settings) {
  // Before the loader reads anything: a default build's engine is the one this program sets up.
  if (!settings.developer_tools) webview2::ignore_engine_overrides();
  auto folder = webview2::program_folder();
  if (!folder) return fail("the web engine's loader: " + folder.error());
  // By its full path, beside the program: never a copy found elsewhere on the search path.
  const std::wstring path = folder.value() + L"WebView2Loader.dll";
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module)
    return fail("the web engine's loader WebView2Loader.dll could not be loaded: " +
                windows::last_error_text());
  webview2::Loader loader;
  loader.create_environment = reinterpret_cast<webview2::Loader::CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  loader.version = reinterpret_cast<webview2::Loader::VersionString>(reinterpret_cast<void*>(
      GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (!loader.create_environment || !loader.version) {
    FreeLibrary(module);
    return fail("the web engine's loader WebView2Loader.dll lacks its entry points");
  }
  return std::unique_ptr<WebEngine>(new webview2::Engine(settings, module, loader));
}

}  // namespace kl
