#include "shell/shell.h"

#include <exception>

#include "core/config.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/installer_launch.h"
#include "platform/local_pages.h"
#include "platform/services.h"
#include "server/access_points.h"
#include "server/connection_lost.h"
#include "server/server_address.h"
#include "server/startup_choice.h"
#include "server/watch.h"
#include "services/device_identity.h"
#include "shell/commands.h"
#include "shell/downloads.h"
#include "shell/failed_load_page.h"
#include "shell/navigation_rule.h"
#include "shell/page_scripts.h"
#include "shell/title_rule.h"
#include "shell/update_window.h"
#include "shell/window_labels.h"

namespace kl {

namespace embedded {
extern const std::string_view index_html;
extern const std::string_view stopped_html;
extern const std::string_view update_html;
}  // namespace embedded

Shell::Shell(DesktopHost& host, std::unique_ptr<PlatformServices> services,
             std::shared_ptr<EarlyStart> early)
    : host_(host),
      services_(std::move(services)),
      early_(std::move(early)),
      pool_(4),
      gateway_(host, pool_, builtin_permission_sets()),
      opener_(
          *services_->opener, [] { return std::chrono::steady_clock::now(); },
          std::chrono::seconds(1)),
      process_ended_([this](Window& window, ProcessEnd reason) {
        show_stopped_page(window, reason, reopen_rule_);
      }) {
  window_state_ = std::make_unique<WindowStateKeeper>(
      early_->data_folder(), [this] { return host_.monitor_work_areas(); });
  host_.set_window_observer(
      [this](Window& window, WindowChange change) { window_state_->observe(window, change); });
  host_.set_assets([](const std::string& path) -> std::optional<DesktopHost::Asset> {
    if (path == "/index.html" || path == "/")
      return DesktopHost::Asset{std::string(embedded::index_html), "text/html; charset=utf-8"};
    if (path == "/stopped.html")
      return DesktopHost::Asset{std::string(embedded::stopped_html), "text/html; charset=utf-8"};
    if (path == "/update.html")
      return DesktopHost::Asset{std::string(embedded::update_html), "text/html; charset=utf-8"};
    return std::nullopt;
  });
  register_commands(gateway_, host_, *services_);
  host_.set_bridge_handler(
      [this](Window& window, const std::string& page, const std::string& command, std::string args,
             std::shared_ptr<BridgeCall> call) {
        gateway_.handle(window, page, command, std::move(args), std::move(call));
      },
      gateway_.largest_arguments());

  const AppConfig& config = app_config();
  update::UpdaterSettings updates;
  updates.product_name = config.product_name;
  if (auto running = update::parse_version(config.version)) updates.running = running.value();
  updates.update_key = config.update_key;
  updates.system = installer::running_system();
  updates.install_kind = installer::install_kind();
  updater_ = std::make_unique<update::Updater>(*services_->http, *services_->zip, updates);
  // Before the shell ends for an installer: the window state is kept as at a normal exit.
  register_update_commands(gateway_, host_, pool_, *updater_, process_ended_, [this] {
    for (Window* window : host_.windows()) window_state_->observe(*window, WindowChange::closing);
    window_state_->save();
  });
  if (auto known = gateway_.sets_name_known_commands(); !known)
    fail_on_built_in_data("a built-in permission set", known.failure());
}

Shell::~Shell() {
  // A check of a server that never answers would otherwise keep a worker, and the exit, waiting.
  updater_->stop();
}

int Shell::run() {
  host_.run([this] {
    Result<void> started = fail("start-up ended without a result");
    try {
      started = start_up();
    } catch (const std::exception& e) {
      started = fail(e.what());
    }
    if (!started) {
      log_line("Failed to setup app: " + started.error());
      exit_status_ = 1;
      host_.quit();
    }
  });
  if (exit_status_ != 0) return exit_status_;
  window_state_->save();
  return 0;
}

Result<void> Shell::start_up() {
  const AppConfig& config = app_config();
  if (!early_->configured()) return early_->configured().failure();

  access_ = std::make_shared<AccessState>(early_->configured().value(), config.update_key,
                                          early_->data_folder(), early_->trusted());
  gateway_.set_access(access_);
  look_ = window_look();
  page_requests_ = std::make_unique<PageRequests>(access_, *services_->notifier);
  secondary_ = std::make_unique<SecondaryWindows>(
      host_, opener_, access_, look_, [] { return std::chrono::steady_clock::now(); },
      process_ended_, page_requests_.get());
  host_.set_download_handler(
      std::make_shared<DownloadKeeper>(access_, *services_->folders, *services_->notifier));

  // The main window's top document keeps to these origins; the engine prepares the rules while
  // the measurement finishes.
  host_.set_trusted_origins(top_document_origins(*access_));
  host_.set_notice_origins(notice_origins(*access_));
  // A list the page hands over changes them: the rules follow on the window thread.
  access_->set_replaced_listener([this](const std::vector<AccessPoint>&) {
    host_.post([this] {
      host_.set_trusted_origins(top_document_origins(*access_));
      host_.set_notice_origins(notice_origins(*access_));
    });
  });
  // The web engine starts while the measurement finishes: the loop runs its start-up meanwhile,
  // and the measuring thread wakes it once done. No window shows before the choice.
  host_.prepare_window(kMainWindow);
  early_->when_measured([host = &host_] { host->post([] {}); });
  host_.run_until([early = early_] { return early->measured(); });
  const std::optional<Url> chosen =
      startup_choice(*access_, early_->measurement(), read_remembered_server(*access_));
  const Url& server = chosen ? *chosen : access_->configured;
  auto window =
      build_main_window(chosen ? chosen->href() : local_page_address("/index.html"), server);
  if (!window) return window.failure();

  if (!chosen) watch_for_a_server();
  if (chosen) start_update_check(*chosen);
  // Installers an earlier run left in the temporary folder are no longer needed.
  pool_.post([updater = updater_.get()] { updater->remove_earlier_attempts(); });
  return {};
}

void Shell::watch_for_a_server() {
  if (watching_->exchange(true)) return;
  DesktopHost* host = &host_;
  auto watching = start_watch(
      access_, [access = access_] { return read_remembered_server(*access); },
      [host, watching = watching_](const Url& address) {
        watching->store(false);
        host->post([host, href = address.href(), shown = loggable_href(address)] {
          if (Window* main = host->find_window(kMainWindow))
            log_if_failed(main->navigate(href), "the main window could not open " + shown);
        });
      });
  // The unreachable page stays up; without a watch nothing will replace it.
  if (!watching) {
    watching_->store(false);
    log_if_failed(watching, "the watch for a server that answers did not start");
  }
}

WindowLook Shell::window_look() const {
  const AppConfig& config = app_config();
  return WindowLook{config.product_name, config.version, device_identity(*services_->machine),
                    mac_text(*services_->machine)};
}

void Shell::start_update_check(const Url& server) {
  pool_.post([this, server] {
    auto checked = updater_->check(server);
    if (!checked && checked.kind() == update::FailureKind::address)
      log_line("update check: " + loggable_href(server) + " is not a usable address (" +
               checked.error() + ")");
    if (!checked || !checked.value()) return;
    host_.post([this, server, update = *checked.value()] {
      open_update_window(host_, pool_,
                         update::record_for_offer(update_record_context(host_), server, update),
                         process_ended_);
    });
  });
}

Result<Window*> Shell::build_main_window(const std::string& open, const Url& server) {
  const AppConfig& config = app_config();
  const WindowSettings settings = terminal_window_settings(
      look_, *access_, server, {kMainWindow, open, {1440, 900}, {1024, 640}, true, true});

  WindowHandlers handlers;
  handlers.navigation = [this](Window&, const NavigationRequest& request) {
    return main_window_navigation(request);
  };
  handlers.load_failed = [this](Window& window, const std::string& address,
                                const std::string& reason, LoadFailure kind,
                                const CertificateFacts& certificate) {
    main_window_load_failed(window, address, reason, kind, certificate);
  };
  handlers.dialog = [this](Window&, const DialogRequest& request) {
    return window_dialog_allowed(*access_, request);
  };
  // The engine never opens a window itself: a trusted address the user asked for gets a
  // secondary window.
  handlers.new_window = [secondary = secondary_.get()](Window&, const NewWindowRequest& request) {
    secondary->window_requested(request);
  };
  // Only the main window remembers the server whose page finished loading.
  handlers.page_load = [access = access_](Window&, const std::string& address) {
    // A preference: when access.url cannot be written the next start measures without it.
    log_if_failed(remember_page_server(*access, address),
                  "could not remember the server in access.url");
  };
  handlers.title_changed = [product = config.product_name](Window& window,
                                                           const std::string& title) {
    log_if_failed(window.set_title(window_title(title, product)),
                  "the window title could not be set");
  };
  handlers.process_ended = process_ended_;
  page_requests_->install(handlers);
  return host_.create_window(settings, std::move(handlers));
}

NavigationVerdict Shell::main_window_navigation(const NavigationRequest& request) {
  const NavigationVerdict verdict = main_window_verdict(*access_, request);
  // A page that navigates away in a loop opens one browser tab a second at most; the navigation
  // is refused whether or not the opener takes the address.
  if (verdict == NavigationVerdict::hand_to_opener)
    opener_.hand_over(request.address, request.gesture, request.activation);
  return verdict;
}

void Shell::main_window_load_failed(Window& window, const std::string& address,
                                    const std::string& reason, LoadFailure kind,
                                    const CertificateFacts& certificate) {
  auto target = parse_url(address);
  if (target && access_->is_trusted(target.value())) {
    // A trusted server that does not answer is the unreachable page's business, as at start-up.
    // One that cannot prove who it is gets the same page, saying so; no way past it is offered,
    // and the watch keeps trying it, so that a mended certificate opens the terminal by itself.
    std::string page = local_page_address("/index.html");
    if (kind == LoadFailure::certificate) {
      page = failed_load_page_address(
          {LoadFailure::certificate, certificate.problems, AfterFailure::watch, address});
      std::string line = certificate_line(address, certificate) + "; showing the unreachable page";
      if (line != last_certificate_line_) log_line(line);
      last_certificate_line_ = std::move(line);
    } else {
      log_line(loggable_href(target.value()) + " could not be loaded (" + reason +
               "); showing the unreachable page");
    }
    // The watch's next try that fails the same way leaves the page as it is.
    const auto shown = window.current_address();
    if (!shown || shown.value() != page)
      log_if_failed(window.navigate(page), "the main window could not show the unreachable page");
    watch_for_a_server();
    return;
  }
  // Anywhere else was never the window's to show: the page stays; a web address goes to the
  // browser, like any refused navigation.
  if (main_window_verdict(*access_, {address, Gesture::unknown, NavigationFrame::top_document}) ==
      NavigationVerdict::hand_to_opener)
    opener_.hand_over(address, Gesture::unknown);
}

}  // namespace kl
