#pragma once
// Start-up and assembly: the host, its services, the command table, the start-up sequence and the
// main window.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/worker_pool.h"
#include "platform/host.h"
#include "server/access.h"
#include "shell/early_start.h"
#include "shell/gateway.h"
#include "shell/opener_limit.h"
#include "shell/page_requests.h"
#include "shell/secondary_windows.h"
#include "shell/stopped_page.h"
#include "shell/window_state.h"
#include "update/updater.h"

namespace kl {

class PlatformServices;  // the OS services the commands use

class Shell {
 public:
  Shell(DesktopHost& host, std::unique_ptr<PlatformServices> services,
        std::shared_ptr<EarlyStart> early);
  ~Shell();
  // Runs the event loop with the start-up sequence; returns the process's exit status.
  int run();

 private:
  Result<void> start_up();
  Result<Window*> build_main_window(const std::string& open, const Url& server);
  WindowLook window_look() const;  // read once, at start-up
  NavigationVerdict main_window_navigation(const NavigationRequest& request);
  void main_window_load_failed(Window& window, const std::string& address,
                               const std::string& reason, LoadFailure kind,
                               const CertificateFacts& certificate);
  // Starts the watch for a server that answers unless one is already running.
  void watch_for_a_server();
  void start_update_check(const Url& server);

  DesktopHost& host_;
  std::unique_ptr<PlatformServices> services_;
  std::shared_ptr<EarlyStart> early_;
  // Declared before the pool: the pool's workers finish before the updater they use goes.
  std::unique_ptr<update::Updater> updater_;
  WorkerPool pool_;
  Gateway gateway_;
  std::unique_ptr<WindowStateKeeper> window_state_;
  std::shared_ptr<AccessState> access_;
  // Every window's way to the system opener, through one limit.
  OpenerHandOff opener_;
  std::shared_ptr<std::atomic<bool>> watching_ = std::make_shared<std::atomic<bool>>(false);
  // The last line written about a certificate the main window met: the watch tries the server
  // again every few seconds, and the same certificate is told once.
  std::string last_certificate_line_;
  ReopenRule reopen_rule_;
  // The process-end handler of every window of the shell (the stopped page).
  std::function<void(Window&, ProcessEnd)> process_ended_;
  WindowLook look_;
  std::unique_ptr<PageRequests> page_requests_;
  std::unique_ptr<SecondaryWindows> secondary_;
  int exit_status_ = 0;
};

}  // namespace kl
