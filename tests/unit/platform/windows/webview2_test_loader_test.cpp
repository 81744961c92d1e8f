// The test loader (tests/support/windows/webview2_test_loader/) against its own promises, since the
// Win32 host's end-to-end tests believe what it records: handlers called later on the calling
// thread and never inside the call, a navigation as the runtime runs one, what it does not
// implement recorded by name and refused, and a browser process's end closing every object.
#include <windows.h>

#include <WebView2.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/windows/webview2_com.h"
#include "process_support.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using webview2::ComRef;
using webview2::handler;
using Json = nlohmann::json;

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using VersionString = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// Tests in this suite share one loaded loader, one temporary engine folder and one parent window
// class; each test makes its own parent window, and the loader's records pile up in one
// calls.jsonl across tests, so each lookup starts from a record count taken beforehand or matches
// on a view number.
class TestLoader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made with new and deleted in TearDownTestSuite, so the folder lives for the whole suite; its
    // path reaches the loader through KL_TEST_ENGINE_FOLDER, which is set before the loader is
    // loaded.
    folder_ = new test_support::TempFolder();
    SetEnvironmentVariableW(L"KL_TEST_ENGINE_FOLDER", folder_->path().c_str());
    // Opening without append truncates, so the command file starts empty and exists before the
    // first command is appended.
    std::ofstream(folder_->path() / "commands.jsonl").close();
    module_ =
        LoadLibraryW(test_support::beside_this_program(L"test-loader\\WebView2Loader.dll").c_str());
    // A failed assertion here only returns from SetUpTestSuite and leaves create_ and version_
    // null; SetUp checks both so that every test then fails instead of calling through null.
    ASSERT_NE(module_, nullptr) << "the test loader beside this program";
    // GetProcAddress gives a FARPROC; the cast goes through void* to reach the exported function's
    // own type.
    create_ = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
        GetProcAddress(module_, "CreateCoreWebView2EnvironmentWithOptions")));
    version_ = reinterpret_cast<VersionString>(reinterpret_cast<void*>(
        GetProcAddress(module_, "GetAvailableCoreWebView2BrowserVersionString")));
    // The parent needs no behaviour of its own, so DefWindowProcW serves it; its class name and
    // title come back in the loader's record of each view it made.
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"kl-loader-test-parent";
    RegisterClassExW(&type);
  }
  static void TearDownTestSuite() {
    SetEnvironmentVariableW(L"KL_TEST_ENGINE_FOLDER", nullptr);
    delete folder_;
  }

  void SetUp() override {
    // These guard against a failed suite setup, as explained above, before any test touches the
    // loader.
    ASSERT_NE(create_, nullptr);
    ASSERT_NE(version_, nullptr);
    parent_ =
        CreateWindowExW(0, L"kl-loader-test-parent", L"loader test parent", WS_OVERLAPPEDWINDOW, 0,
                        0, 640, 480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override { DestroyWindow(parent_); }

  // Rereads the whole of calls.jsonl on each call, one JSON object per line, so the indices
  // callers keep are positions in that file; a missing file gives an empty list.
  static std::vector<Json> records() {
    std::vector<Json> lines;
    std::ifstream in(folder_->path() / "calls.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // Serves this thread's messages until `done` holds (at most 10 s).
  static bool pump_until(const std::function<bool()>& done) {
    // Returns false once 10 s have passed with `done` still false, and true as soon as it holds.
    const ULONGLONG until = GetTickCount64() + 10000;
    while (!done()) {
      if (GetTickCount64() > until) return false;
      // With no handles this sleeps at most 20 ms, waking early when input arrives, then drains
      // and dispatches the queue so the loader's handlers can run on this thread.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    return true;
  }

  // The first record after `from` that `match` takes.
  static std::optional<Json> find(std::size_t from, const std::function<bool(const Json&)>& match) {
    // `from` lets a caller skip everything recorded before a step it is checking.
    const auto lines = records();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (match(lines[i])) return lines[i];
    return std::nullopt;
  }

  static Json command(Json line) {
    // Static, so ids start at 1001 and stay unique across every test in the process, which lets
    // the search below scan from the first record.
    static int next = 1000;
    const int id = ++next;
    line["id"] = id;
    // Appends one command line; the loader answers with a record whose event is "command" and
    // whose id matches.
    std::ofstream(folder_->path() / "commands.jsonl", std::ios::app) << line.dump() << "\n";
    std::optional<Json> result;
    pump_until([&] {
      result = find(
          0, [&](const Json& r) { return r.value("event", "") == "command" && r["id"] == id; });
      return result.has_value();
    });
    // A timed-out command yields {"error": "no result"}, which callers test with
    // contains("error").
    return result.value_or(Json{{"error", "no result"}});
  }

  // A new environment and a view in `parent_`, each handed over later on this thread.
  ComRef<ICoreWebView2Environment> environment() {
    ComRef<ICoreWebView2Environment> made;
    // inside_call stays true while create_ runs, so a handler called from inside the call sees
    // true and fails; the thread check is kept in a flag and checked after pumping.
    bool inside_call = true, on_other_thread = false;
    const DWORD thread = GetCurrentThreadId();
    auto done = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [&](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
          EXPECT_FALSE(inside_call) << "the environment handed over inside the call";
          on_other_thread = GetCurrentThreadId() != thread;
          EXPECT_EQ(result, S_OK);
          // Holds the environment beyond the handler's own call.
          made = ComRef<ICoreWebView2Environment>::shared(environment);
          return S_OK;
        });
    // Only the user data folder is given; no browser folder and no options.
    EXPECT_EQ(create_(nullptr, L"C:\\profile", nullptr, done.get()), S_OK);
    inside_call = false;
    // On a timeout `made` stays empty, and callers stop at their ASSERT_TRUE.
    EXPECT_TRUE(pump_until([&] { return static_cast<bool>(made); }));
    EXPECT_FALSE(on_other_thread);
    return made;
  }

  ComRef<ICoreWebView2Controller> controller(ICoreWebView2Environment* environment) {
    ComRef<ICoreWebView2Controller> made;
    bool inside_call = true;
    auto done = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
          EXPECT_FALSE(inside_call) << "the controller handed over inside the call";
          EXPECT_EQ(result, S_OK);
          made = ComRef<ICoreWebView2Controller>::shared(controller);
          return S_OK;
        });
    // As with the environment, the controller must arrive only after this call returns, while
    // pump_until serves messages.
    EXPECT_EQ(environment->CreateCoreWebView2Controller(parent_, done.get()), S_OK);
    inside_call = false;
    EXPECT_TRUE(pump_until([&] { return static_cast<bool>(made); }));
    return made;
  }

  // The number the loader gave the last view it made.
  static int last_view() {
    // Stays -1 if no view was made; later records overwrite earlier ones, so the number is that of
    // the newest view.
    int number = -1;
    for (const auto& r : records())
      if (r.value("call", "") == "CreateCoreWebView2Controller" && r.contains("made"))
        number = r["made"];
    return number;
  }

  static inline test_support::TempFolder* folder_ = nullptr;
  static inline HMODULE module_ = nullptr;
  static inline CreateEnvironment create_ = nullptr;
  static inline VersionString version_ = nullptr;
  HWND parent_ = nullptr;
};

TEST_F(TestLoader, NavigationsRunAsTheRuntimeRunsThem) {
  // this-> is needed because the local named environment hides the member function.
  auto environment = this->environment();
  ASSERT_TRUE(environment);
  auto controller = this->controller(environment.get());
  ASSERT_TRUE(controller);
  const int view = last_view();
  ComRef<ICoreWebView2> webview;
  ASSERT_EQ(controller->get_CoreWebView2(webview.put()), S_OK);
  // Records from earlier tests share the file, so the view is picked out by the number the loader
  // gave it.
  const auto made = find(0, [&](const Json& r) {
    return r.value("call", "") == "CreateCoreWebView2Controller" && r.value("made", -1) == view;
  });
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["parent_title"], "loader test parent");
  EXPECT_EQ((*made)["parent_class"], "kl-loader-test-parent");

  // Events raised after Navigate returned; the host's answer decides.
  bool navigating = false, cancel_next = false, raised_inside = false;
  // One entry per completed navigation, in order: success and web error status here, and in
  // statuses the HTTP code, or -1 when the second args interface is not offered.
  std::vector<std::pair<bool, COREWEBVIEW2_WEB_ERROR_STATUS>> ends;
  std::vector<int> statuses;
  EventRegistrationToken token{};
  webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [&](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
            // navigating is true only while Navigate runs, so this latches if the event is raised
            // inside that call.
            raised_inside = raised_inside || navigating;
            BOOL user = TRUE, redirect = TRUE;
            args->get_IsUserInitiated(&user);
            args->get_IsRedirected(&redirect);
            // A navigation started by Navigate is neither user-initiated nor a redirect.
            EXPECT_FALSE(user);
            EXPECT_FALSE(redirect);
            if (cancel_next) args->put_Cancel(TRUE);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
            BOOL success = FALSE;
            COREWEBVIEW2_WEB_ERROR_STATUS status{};
            args->get_IsSuccess(&success);
            args->get_WebErrorStatus(&status);
            ends.emplace_back(success == TRUE, status);
            auto second = ComRef<ICoreWebView2NavigationCompletedEventArgs>::shared(args)
                              .query<ICoreWebView2NavigationCompletedEventArgs2>(
                                  IID_ICoreWebView2NavigationCompletedEventArgs2);
            int http = -1;
            if (second) second->get_HttpStatusCode(&http);
            statuses.push_back(http);
            return S_OK;
          })
          .get(),
      &token);

  // Records before this point are ignored when looking for the page request.
  const std::size_t before = records().size();
  navigating = true;
  ASSERT_EQ(webview->Navigate(L"https://broker.example/desk"), S_OK);
  navigating = false;
  ASSERT_TRUE(pump_until([&] { return ends.size() == 1; }));
  EXPECT_FALSE(raised_inside);
  // A successful navigation carries the status UNKNOWN, not an error.
  EXPECT_EQ(ends[0], std::make_pair(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN));
  EXPECT_EQ(statuses[0], 200);
  LPWSTR source = nullptr;
  ASSERT_EQ(webview->get_Source(&source), S_OK);
  EXPECT_STREQ(source, L"https://broker.example/desk");
  CoTaskMemFree(source);
  EXPECT_TRUE(find(before, [](const Json& r) {
    return r.value("event", "") == "request" && r["uri"] == "https://broker.example/desk";
  }));

  // Cancelled: ends as cancelled, nothing requested, the page stays.
  cancel_next = true;
  const std::size_t refused_from = records().size();
  ASSERT_EQ(webview->Navigate(L"https://elsewhere.example/"), S_OK);
  ASSERT_TRUE(pump_until([&] { return ends.size() == 2; }));
  EXPECT_EQ(ends[1], std::make_pair(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED));
  // A cancelled navigation must leave no request record after refused_from.
  EXPECT_FALSE(find(refused_from, [](const Json& r) { return r.value("event", "") == "request"; }));
  ASSERT_EQ(webview->get_Source(&source), S_OK);
  EXPECT_STREQ(source, L"https://broker.example/desk");
  CoTaskMemFree(source);

  // An answer of 404 as the runtime tells it: no success, no web error, the status.
  cancel_next = false;
  // Tells the loader to answer 404 for that address; the navigation below goes to a page under it
  // and is expected to get that 404.
  EXPECT_FALSE(
      command({{"do", "outcome"}, {"address", "https://broker.example/gone"}, {"status", 404}})
          .contains("error"));
  ASSERT_EQ(webview->Navigate(L"https://broker.example/gone/page"), S_OK);
  ASSERT_TRUE(pump_until([&] { return ends.size() == 3; }));
  EXPECT_EQ(ends[2], std::make_pair(false, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN));
  EXPECT_EQ(statuses[2], 404);

  // Closed here so the view does not outlive the test.
  controller->Close();
}

TEST_F(TestLoader, WhatItDoesNotImplementIsRecordedByNameAndRefused) {
  auto environment = this->environment();
  ASSERT_TRUE(environment);
  auto controller = this->controller(environment.get());
  ASSERT_TRUE(controller);
  ComRef<ICoreWebView2> webview;
  ASSERT_EQ(controller->get_CoreWebView2(webview.put()), S_OK);
  const std::size_t before = records().size();
  // The stub answers E_NOTIMPL and records the interface and method it belongs to.
  EXPECT_EQ(webview->Reload(), E_NOTIMPL);
  const auto stub =
      find(before, [](const Json& r) { return r.value("event", "") == "not_implemented"; });
  ASSERT_TRUE(stub);
  EXPECT_EQ((*stub)["interface"], "ICoreWebView2_18");
  EXPECT_EQ((*stub)["method"], "Reload");

  // The interfaces it answers, and one it does not, by name.
  EXPECT_TRUE(webview.query<ICoreWebView2_18>(IID_ICoreWebView2_18));
  EXPECT_FALSE(webview.query<ICoreWebView2_19>(IID_ICoreWebView2_19));
  EXPECT_TRUE(find(before, [](const Json& r) {
    return r.value("event", "") == "no_interface" && r["asked"] == "ICoreWebView2_19";
  }));
  controller->Close();
}

TEST_F(TestLoader, TheBrowserProcessEndingClosesEveryObjectOfItsEnvironment) {
  auto environment = this->environment();
  ASSERT_TRUE(environment);
  auto first = controller(environment.get());
  auto second = controller(environment.get());
  ASSERT_TRUE(first && second);
  // The newest view, the second controller; the command below names only this view, yet both
  // handlers must be told.
  const int view = last_view();
  int told = 0;
  // Both registrations share the same captured counter, so told counts events over both views.
  for (auto* controller : {first.get(), second.get()}) {
    ComRef<ICoreWebView2> webview;
    ASSERT_EQ(controller->get_CoreWebView2(webview.put()), S_OK);
    EventRegistrationToken token{};
    webview->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [&](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
              COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
              args->get_ProcessFailedKind(&kind);
              EXPECT_EQ(kind, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
              ++told;
              return S_OK;
            })
            .get(),
        &token);
  }
  // command pumps messages while it waits, so both ProcessFailed handlers have run by the time it
  // returns; the reply reports how many views were ended.
  const Json ended = command({{"do", "process_failed"}, {"view", view}, {"kind", "browser"}});
  EXPECT_EQ(ended.value("views", 0), 2);
  EXPECT_EQ(told, 2);
  const std::size_t before = records().size();
  // A closed controller refuses with ERROR_INVALID_STATE and records the method it was asked for.
  EXPECT_EQ(first->put_Bounds(RECT{0, 0, 10, 10}), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_TRUE(find(before, [](const Json& r) {
    return r.value("event", "") == "call_after_close" && r["method"] == "put_Bounds";
  }));
  // This handler must never be called; the dead environment has to refuse at once instead.
  auto never = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [](HRESULT, ICoreWebView2Controller*) -> HRESULT {
        ADD_FAILURE() << "a dead environment made a controller";
        return S_OK;
      });
  EXPECT_EQ(environment->CreateCoreWebView2Controller(parent_, never.get()),
            HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // A new environment works.
  auto again = this->environment();
  ASSERT_TRUE(again);
  auto fresh = controller(again.get());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->put_Bounds(RECT{0, 0, 10, 10}), S_OK);
  fresh->Close();
}

TEST_F(TestLoader, AMissingRuntimeIsAnsweredAsTheRealLoaderAnswers) {
  LPWSTR version = nullptr;
  // The version string is allocated for CoTaskMemFree, freed below.
  ASSERT_EQ(version_(nullptr, &version), S_OK);
  EXPECT_NE(version, nullptr);
  CoTaskMemFree(version);
  // With this variable set to "missing", the loader answers as if no runtime were installed; it is
  // cleared afterwards so later tests see a runtime.
  SetEnvironmentVariableW(L"KL_TEST_ENGINE_RUNTIME", L"missing");
  // Preset to a non-null value, so the check below proves the loader writes nullptr on failure.
  version = reinterpret_cast<LPWSTR>(1);
  EXPECT_EQ(version_(nullptr, &version), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(version, nullptr);
  SetEnvironmentVariableW(L"KL_TEST_ENGINE_RUNTIME", nullptr);
}

}  // namespace
}  // namespace kl
