#pragma once
// A desktop host and window without a display, for tests of the gateway and the start-up
// sequence. The thread that builds the host is its window thread; posted jobs run there when the
// test drains them or while run() runs the loop. A test tool only: the program never uses it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/host.h"

namespace kl::fake {

// What a page's call received: every envelope delivered, and on which thread.
struct Delivered {
  std::mutex lock;
  std::vector<std::string> envelopes;
  std::vector<std::thread::id> threads;
  std::size_t count() {
    std::lock_guard guard(lock);
    return envelopes.size();
  }
};

class FakeBridgeCall final : public BridgeCall {
 public:
  explicit FakeBridgeCall(std::shared_ptr<Delivered> log) : log_(std::move(log)) {}
  ~FakeBridgeCall() override {
    if (!answered()) end_unanswered();
  }

 protected:
  void deliver_impl(const std::string& envelope) override {
    std::lock_guard guard(log_->lock);
    log_->envelopes.push_back(envelope);
    log_->threads.push_back(std::this_thread::get_id());
  }

 private:
  std::shared_ptr<Delivered> log_;
};

class FakeHost;

class FakeWindow final : public Window {
 public:
  FakeWindow(FakeHost& host, const WindowSettings& settings, WindowHandlers handlers)
      : Window(settings.label, std::move(handlers)), host_(host), settings_(settings) {
    address_ = settings.address;
    mark_minimum_size({settings.min_width, settings.min_height});
    mark_theme(settings.theme);
    record_.visible = !settings.start_hidden;
  }

  WindowRecord record() const override { return record_; }
  void apply_record(const WindowRecord& record) override { record_ = record; }
  FrameInsets frame_insets() override { return frame; }
  FrameInsets frame;  // what the test's window manager would put around the window

  const WindowSettings& settings() const { return settings_; }
  std::vector<std::string> navigations;  // every address navigate() was asked for
  std::string title;
  std::optional<Theme> theme;
  std::vector<std::string> scripts;  // every script run in the page

 protected:
  Result<std::string> current_address_impl() const override { return address_; }
  Result<void> navigate_impl(const std::string& address) override {
    navigations.push_back(address);
    address_ = address;
    return {};
  }
  void set_title_impl(const std::string& text) override { title = text; }
  void run_script_impl(const std::string& source) override { scripts.push_back(source); }
  void set_fullscreen_impl(bool on) override { mark_fullscreen(on); }
  void set_theme_impl(Theme chosen) override { theme = chosen; }
  Result<void> center_impl() override { return {}; }
  void close_impl() override;
  void set_focus_impl() override {}
  void set_size_impl(std::uint32_t width, std::uint32_t height) override {
    record_.width = width;
    record_.height = height;
  }
  void show_impl() override { record_.visible = true; }
  void restore_and_focus_impl() override {}

 private:
  FakeHost& host_;
  WindowSettings settings_;
  WindowRecord record_;
  std::string address_;
};

class FakeHost final : public DesktopHost {
 public:
  std::thread::id window_thread() const { return window_thread_; }

  // Runs posted jobs on this thread until `done` holds or the time is up; false on time-out.
  template <class Done>
  bool drain_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> job;
      {
        std::unique_lock guard(lock_);
        if (!wake_.wait_until(guard, end, [this] { return !jobs_.empty(); })) return done();
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    return true;
  }

  // Like the real loop: `ready` first, then posted jobs until quit() or the last window closed.
  void run(std::function<void()> ready) override {
    ready();
    drain_until([this] { return quitting_ || windows().empty(); });
    if (observer_)
      for (auto& window : windows_)
        if (!window->closed()) observer_(*window, WindowChange::closing);
  }
  void post(std::function<void()> job) override {
    {
      std::lock_guard guard(lock_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
  }
  // Waits for `done` without running posted jobs: the fake has no engine starting meanwhile, and
  // a test's jobs are meant for after start-up. A post() wakes it to ask again.
  void run_until(const std::function<bool()>& done) override {
    steps.push_back("run_until");
    std::unique_lock guard(lock_);
    wake_.wait(guard, [&done] { return done(); });
  }
  void quit() override { quitting_ = true; }
  Result<Window*> create_window(const WindowSettings& settings, WindowHandlers handlers) override {
    if (find_window(settings.label))
      return fail("a window with the label " + settings.label + " already exists");
    steps.push_back("create_window " + settings.label);
    windows_.push_back(std::make_unique<FakeWindow>(*this, settings, std::move(handlers)));
    if (observer_) observer_(*windows_.back(), WindowChange::opened);
    return static_cast<Window*>(windows_.back().get());
  }
  void prepare_window(const std::string& label) override {
    prepared.push_back(label);
    steps.push_back("prepare_window " + label);
  }
  std::vector<ScreenArea> monitor_work_areas() override { return monitors; }
  Window* find_window(const std::string& label) override {
    for (auto& window : windows_)
      if (!window->closed() && window->label() == label) return window.get();
    return nullptr;
  }
  std::vector<Window*> windows() override {
    std::vector<Window*> open;
    for (auto& window : windows_)
      if (!window->closed()) open.push_back(window.get());
    return open;
  }
  void set_bridge_handler(BridgeHandler handler, std::size_t largest) override {
    bridge_ = std::move(handler);
    largest_arguments = largest;
  }
  void set_window_observer(std::function<void(Window&, WindowChange)> observer) override {
    observer_ = std::move(observer);
  }
  void set_assets(std::function<std::optional<Asset>(const std::string&)> lookup) override {
    assets_ = std::move(lookup);
  }
  void set_download_handler(std::shared_ptr<DownloadHandler> handler) override {
    downloads = std::move(handler);
  }
  void set_trusted_origins(std::vector<Url> origins) override {
    trusted_origins.push_back(std::move(origins));
  }
  void set_notice_origins(std::vector<Url> origins) override {
    notice_origins.push_back(std::move(origins));
  }

  // A page of `window` at `page` calls `command`; the returned log fills as answers arrive.
  std::shared_ptr<Delivered> call(Window& window, const std::string& page,
                                  const std::string& command, std::string_view args) {
    auto log = std::make_shared<Delivered>();
    if (bridge_)
      bridge_(window, page, command, std::string(args), std::make_shared<FakeBridgeCall>(log));
    return log;
  }
  std::optional<Asset> asset(const std::string& path) const {
    return assets_ ? assets_(path) : std::nullopt;
  }
  void window_closing(Window& window) {
    if (observer_) observer_(window, WindowChange::closing);
  }

  std::vector<std::string> prepared;
  // prepare_window, run_until and create_window, in the order they were called.
  std::vector<std::string> steps;
  std::vector<ScreenArea> monitors;
  std::shared_ptr<DownloadHandler> downloads;
  std::vector<std::vector<Url>> trusted_origins;  // every list the shell gave, in order
  std::vector<std::vector<Url>> notice_origins;   // the same for notices
  std::size_t largest_arguments = 0;

 private:
  std::thread::id window_thread_ = std::this_thread::get_id();
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::unique_ptr<FakeWindow>> windows_;
  BridgeHandler bridge_;
  std::function<void(Window&, WindowChange)> observer_;
  std::function<std::optional<Asset>(const std::string&)> assets_;
  bool quitting_ = false;
};

inline void FakeWindow::close_impl() {
  host_.window_closing(*this);
  mark_closed();
}

}  // namespace kl::fake
