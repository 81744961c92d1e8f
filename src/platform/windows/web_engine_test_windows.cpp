// The test engine: a stand-in for the web engine, for driving the Win32 host end to end where no
// engine runtime can be installed (under Wine). Linked only into the test program that a build
// configured with KL_TEST_ENGINE makes, never into the shipped one.
//
// It works in the folder named by KL_TEST_ENGINE_FOLDER: every call the host makes and every event
// it raises, with the host's answer, is appended to `calls.jsonl`, one JSON object a line; the
// test appends commands to `commands.jsonl`, one JSON object a line, which the engine reads as they
// come and carries out on the window thread, in order. Each command names the view by its window's
// label ("label") and what to do ("do"); its result line repeats "do" and any "id" it had:
//   navigate_page  {address, user, redirect}  the page navigates its top document
//   new_window     {address, user}            the page asks for a new window
//   message        {text, source}             the top document sends a message (source: its own
//                                             address unless given)
//   title          {title}                    the document's title changed
//   load_failed    {address, reason}          a load failed before any response
//   process_gone   {reason}                   crashed, exceeded_memory or terminated_by_api
//   local          {address}                  the page asks the local asset origin
//   state          {}                         the window's placement and state, as the system says
//   minimize, close, move {x, y, width, height}   what a user does to the window
//   ping           {}                         nothing: the result line says all earlier ones ran
// A view draws its label, address, title and last message, so that a screenshot shows them.
// KL_TEST_ENGINE_RUNTIME=missing makes the engine report its runtime missing.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/web_engine.h"
#include "platform/windows/wide_text.h"

namespace kl {
namespace {

constexpr const wchar_t* kViewClass = L"kl-test-engine-view";
constexpr auto kCommandPoll = std::chrono::milliseconds(20);

std::wstring environment(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = GetEnvironmentVariableW(name, value, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::wstring(value, length);
}

class TestEngine;

class TestView final : public WebEngineView {
 public:
  TestView(TestEngine& engine, const EngineViewSettings& settings, WebEngineEvents& events);
  ~TestView() override;

  void add_document_start_script(const std::string& source) override;
  void navigate(const std::string& address) override;
  void post_message(const std::string& text) override;
  void run_script(const std::string& source) override;
  std::string address() const override { return address_; }
  void resize(std::uint32_t width, std::uint32_t height) override;
  void set_theme(Theme theme) override;
  void focus() override;
  void set_zoom(double level) override { zoom_ = level; }
  double zoom() const override { return zoom_; }

  // A navigation of the top document, as an engine raises it; loads the address when allowed.
  void start_navigation(const std::string& address, bool user, bool redirect,
                        nlohmann::json& result);
  void command(const nlohmann::json& command, nlohmann::json& result);
  HWND top() const { return GetAncestor(view_, GA_ROOT); }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void repaint() { InvalidateRect(view_, nullptr, TRUE); }

  TestEngine& engine_;
  WebEngineEvents& events_;
  std::string label_;
  HWND view_ = nullptr;
  HBRUSH background_ = nullptr;
  std::string address_, title_, last_message_;
  double zoom_ = 1.0;
  std::size_t scripts_ = 0;
};

class TestEngine final : public WebEngine {
 public:
  explicit TestEngine(const WebEngineSettings& settings, std::wstring folder)
      : post_(settings.post), folder_(std::move(folder)) {
    runtime_ = environment(L"KL_TEST_ENGINE_RUNTIME") == L"missing" ? EngineRuntime::missing
                                                                    : EngineRuntime::present;
    WNDCLASSEXW view{};
    view.cbSize = sizeof view;
    view.lpfnWndProc = DefWindowProcW;  // replaced per window below
    view.hInstance = GetModuleHandleW(nullptr);
    view.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    view.lpszClassName = kViewClass;
    RegisterClassExW(&view);
    record({{"call", "start"},
            {"runtime", runtime_ == EngineRuntime::present ? "present" : "missing"}});
    reader_ = std::thread([this] { read_commands(); });
  }
  ~TestEngine() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    UnregisterClassW(kViewClass, GetModuleHandleW(nullptr));
  }

  EngineRuntime runtime() override { return runtime_; }
  void prepare() override { record({{"call", "prepare"}}); }
  void create_view(const EngineViewSettings& settings, WebEngineEvents& events,
                   std::function<void(Result<std::unique_ptr<WebEngineView>>)> done) override {
    record({{"call", "create_view"}, {"label", settings.label}});
    // Made later, on the window thread, as an engine makes its views.
    post_([this, settings, &events, done = std::move(done)] {
      auto view = std::make_unique<TestView>(*this, settings, events);
      views_[settings.label] = view.get();
      done(std::unique_ptr<WebEngineView>(std::move(view)));
    });
  }

  void forget(const std::string& label, TestView* view) {
    auto found = views_.find(label);
    if (found != views_.end() && found->second == view) views_.erase(found);
  }

  // One line of calls.jsonl, written whole.
  void record(const nlohmann::json& line) {
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const HANDLE out = CreateFileW((folder_ + L"\\calls.jsonl").c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(out);
  }

 private:
  // Reads new whole lines of commands.jsonl and hands each to the window thread.
  void read_commands() {
    std::uint64_t offset = 0;
    std::string partial;
    while (!stop_) {
      std::this_thread::sleep_for(kCommandPoll);
      const HANDLE in = CreateFileW((folder_ + L"\\commands.jsonl").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (in == INVALID_HANDLE_VALUE) continue;
      LARGE_INTEGER at{};
      at.QuadPart = static_cast<LONGLONG>(offset);
      SetFilePointerEx(in, at, nullptr, FILE_BEGIN);
      char buffer[4096];
      DWORD read = 0;
      while (ReadFile(in, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        offset += read;
        partial.append(buffer, read);
      }
      CloseHandle(in);
      for (auto cut = partial.find('\n'); cut != std::string::npos; cut = partial.find('\n')) {
        std::string line = partial.substr(0, cut);
        partial.erase(0, cut + 1);
        post_([this, line = std::move(line)] { carry_out(line); });
      }
    }
  }

  void carry_out(const std::string& line) {
    const auto command = nlohmann::json::parse(line, nullptr, false);
    nlohmann::json result{{"event", "command"}};
    if (!command.is_object() || !command.contains("do") || !command["do"].is_string()) {
      result["error"] = "not a command: " + line;
      record(result);
      return;
    }
    result["do"] = command["do"];
    if (command.contains("id")) result["id"] = command["id"];
    const std::string label = command.value("label", "");
    result["label"] = label;
    if (command["do"] == "ping") {
      record(result);
      return;
    }
    auto found = views_.find(label);
    if (found == views_.end()) {
      result["error"] = "no view " + label;
      record(result);
      return;
    }
    found->second->command(command, result);
    record(result);
  }

  std::function<void(std::function<void()>)> post_;
  std::wstring folder_;
  EngineRuntime runtime_ = EngineRuntime::present;
  std::map<std::string, TestView*> views_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

TestView::TestView(TestEngine& engine, const EngineViewSettings& settings, WebEngineEvents& events)
    : engine_(engine), events_(events), label_(settings.label) {
  const std::uint32_t rgb = settings.background_rgb;
  background_ = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
  auto* parent = reinterpret_cast<HWND>(settings.parent);
  RECT client{};
  GetClientRect(parent, &client);
  view_ = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, client.right,
                          client.bottom, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(view_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(view_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TestView::procedure));
  engine_.record({{"call", "view_made"}, {"label", label_}});
}

TestView::~TestView() {
  engine_.record({{"call", "view_closed"}, {"label", label_}});
  engine_.forget(label_, this);
  if (view_ && IsWindow(view_)) DestroyWindow(view_);
  DeleteObject(background_);
}

LRESULT CALLBACK TestView::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<TestView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    FillRect(dc, &client, self->background_);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0xE8, 0xEC, 0xF0));
    const std::wstring text =
        windows::widen("test engine view \"" + self->label_ + "\"\naddress: " + self->address_ +
                       "\ntitle: " + self->title_ + "\nlast message: " + self->last_message_);
    RECT inset{client.left + 24, client.top + 24, client.right - 24, client.bottom - 24};
    DrawTextW(dc, text.c_str(), -1, &inset, DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    EndPaint(window, &paint);
    return 0;
  }
  if (self && message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(window, message, wparam, lparam);
}

void TestView::add_document_start_script(const std::string& source) {
  // The script's first line names it.
  engine_.record({{"call", "add_document_start_script"},
                  {"label", label_},
                  {"index", scripts_++},
                  {"first_line", source.substr(0, source.find('\n'))},
                  {"length", source.size()}});
}

void TestView::navigate(const std::string& address) {
  engine_.record({{"call", "navigate"}, {"label", label_}, {"address", address}});
  nlohmann::json result;
  start_navigation(address, false, false, result);
}

void TestView::start_navigation(const std::string& address, bool user, bool redirect,
                                nlohmann::json& result) {
  const bool allowed = events_.navigation_starting({address, user, redirect});
  engine_.record({{"event", "navigation_starting"},
                  {"label", label_},
                  {"address", address},
                  {"user", user},
                  {"redirect", redirect},
                  {"allowed", allowed}});
  result["allowed"] = allowed;
  if (!allowed) {
    events_.load_finished({address, EngineLoadEnd::stopped, ""});
    return;
  }
  address_ = address;
  repaint();
  events_.load_finished({address, EngineLoadEnd::loaded, ""});
}

void TestView::post_message(const std::string& text) {
  engine_.record({{"call", "post_message"}, {"label", label_}, {"text", text}});
  last_message_ = text;
  repaint();
}

void TestView::run_script(const std::string& source) {
  engine_.record({{"call", "run_script"}, {"label", label_}, {"length", source.size()}});
}

void TestView::resize(std::uint32_t width, std::uint32_t height) {
  MoveWindow(view_, 0, 0, static_cast<int>(width), static_cast<int>(height), TRUE);
  engine_.record({{"call", "resize"}, {"label", label_}, {"width", width}, {"height", height}});
}

void TestView::set_theme(Theme theme) {
  engine_.record({{"call", "set_theme"},
                  {"label", label_},
                  {"theme", theme == Theme::dark ? "dark" : "light"}});
}

void TestView::focus() {
  SetFocus(view_);
  engine_.record({{"call", "focus"}, {"label", label_}});
}

void TestView::command(const nlohmann::json& command, nlohmann::json& result) {
  const std::string what = command["do"].get<std::string>();
  const std::string address = command.value("address", "");
  const bool user = command.value("user", false);
  if (what == "navigate_page") {
    start_navigation(address, user, command.value("redirect", false), result);
  } else if (what == "new_window") {
    events_.new_window_requested({address, user});
  } else if (what == "message") {
    const std::string text = command.value("text", "");
    events_.message_received(command.value("source", address_), text);
  } else if (what == "title") {
    title_ = command.value("title", "");
    repaint();
    events_.title_changed(title_);
  } else if (what == "load_failed") {
    EngineLoad load{address, EngineLoadEnd::failed, command.value("reason", "")};
    events_.load_finished(load);
  } else if (what == "process_gone") {
    const std::string reason = command.value("reason", "crashed");
    events_.process_gone(reason == "exceeded_memory"     ? ProcessEnd::exceeded_memory
                         : reason == "terminated_by_api" ? ProcessEnd::terminated_by_api
                                                         : ProcessEnd::crashed);
  } else if (what == "local") {
    auto resource = events_.local_resource(address);
    result["found"] = resource.has_value();
    if (resource) {
      result["content_type"] = resource->content_type;
      result["size"] = resource->bytes.size();
    }
  } else if (what == "state") {
    const HWND window = top();
    RECT outer{}, client{};
    GetWindowRect(window, &outer);
    GetClientRect(window, &client);
    wchar_t title[512] = L"";
    GetWindowTextW(window, title, 512);
    result["x"] = outer.left;
    result["y"] = outer.top;
    result["width"] = outer.right - outer.left;
    result["height"] = outer.bottom - outer.top;
    result["client_width"] = client.right;
    result["client_height"] = client.bottom;
    result["maximized"] = IsZoomed(window) != FALSE;
    result["minimized"] = IsIconic(window) != FALSE;
    result["visible"] = IsWindowVisible(window) != FALSE;
    result["foreground"] = GetForegroundWindow() == window;
    result["decorated"] = (GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
    result["title"] = windows::narrow(title);
    result["per_monitor_dpi"] =
        GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window)) ==
        DPI_AWARENESS_PER_MONITOR_AWARE;
    result["dpi"] = GetDpiForWindow(window);
    result["address"] = address_;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    result["monitor"] = {monitor.rcMonitor.left, monitor.rcMonitor.top, monitor.rcMonitor.right,
                         monitor.rcMonitor.bottom};
    result["work_area"] = {monitor.rcWork.left, monitor.rcWork.top, monitor.rcWork.right,
                           monitor.rcWork.bottom};
  } else if (what == "minimize") {
    ShowWindow(top(), SW_MINIMIZE);
  } else if (what == "close") {
    PostMessageW(top(), WM_CLOSE, 0, 0);
  } else if (what == "move") {
    SetWindowPos(top(), nullptr, command.value("x", 0), command.value("y", 0),
                 command.value("width", 800), command.value("height", 600),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    result["error"] = "unknown command " + what;
  }
}

}  // namespace

Result<std::unique_ptr<WebEngine>> make_web_engine(const WebEngineSettings& settings) {
  const std::wstring folder = environment(L"KL_TEST_ENGINE_FOLDER");
  if (folder.empty()) return fail("the test engine needs a folder (KL_TEST_ENGINE_FOLDER)");
  return std::unique_ptr<WebEngine>(new TestEngine(settings, folder));
}

}  // namespace kl
