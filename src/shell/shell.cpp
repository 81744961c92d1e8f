#include "shell/shell.h"

#include <exception>

#include "core/config.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/installer_launch.h"
#include "platform/local_pages.h"
#include "platform/services.h"
#include "server/connection_lost.h"
#include "server/startup_choice.h"
#include "server/watch.h"
#include "services/device_identity.h"
#include "shell/commands.h"
#include "shell/downloads.h"
#include "shell/navigation_rule.h"
#include "shell/page_scripts.h"
#include "shell/title_rule.h"
#include "shell/update_window.h"

namespace kl {

namespace embedded {
extern const std::string_view index_html;
extern const std::string_view update_html;
}  // namespace embedded

Shell::Shell(DesktopHost& host, std::unique_ptr<PlatformServices> services,
             std::shared_ptr<EarlyStart> early)
    : host_(host),
      services_(std::move(services)),
      early_(std::move(early)),
      pool_(4),
      gateway_(host, pool_, builtin_permission_sets()) {
  window_state_ = std::make_unique<WindowStateKeeper>(early_->data_folder());
  host_.set_window_observer(
      [this](Window& window, WindowChange change) { window_state_->observe(window, change); });
  host_.set_assets([](const std::string& path) -> std::optional<DesktopHost::Asset> {
    if (path == "/index.html" || path == "/")
      return DesktopHost::Asset{std::string(embedded::index_html), "text/html; charset=utf-8"};
    if (path == "/update.html")
      return DesktopHost::Asset{std::string(embedded::update_html), "text/html; charset=utf-8"};
    return std::nullopt;
  });
  host_.set_bridge_handler([this](Window& window, const std::string& page,
                                  const std::string& command, const std::string& args,
                                  std::shared_ptr<BridgeCall> call) {
    gateway_.handle(window, page, command, args, std::move(call));
  });
  register_commands(gateway_, host_, *services_);

  const AppConfig& config = app_config();
  update::UpdaterSettings updates;
  updates.product_name = config.product_name;
  if (auto running = update::parse_version(config.version)) updates.running = running.value();
  updates.update_key = config.update_key;
  updates.system = update::TargetSystem::linux_x86_64;
  updates.install_kind = installer::installed_from_debian_package()
                             ? update::InstallKind::debian_package
                             : update::InstallKind::unmarked;
  updater_ = std::make_unique<update::Updater>(*services_->http, *services_->zip, updates);
  // Before the shell ends for an installer: the window state is kept as at a normal exit.
  register_update_commands(gateway_, host_, pool_, *updater_, [this] {
    for (Window* window : host_.windows()) window_state_->observe(*window, WindowChange::closing);
    window_state_->save();
  });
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
  host_.set_download_handler(
      std::make_shared<DownloadKeeper>(access_, *services_->folders, *services_->notifier));

  // The web engine starts while the measurement finishes; no window shows before the choice.
  host_.prepare_window("main");
  const std::optional<Url> chosen = startup_choice(*access_, early_->measurement(), std::nullopt);
  const Url& server = chosen ? *chosen : access_->configured;
  auto window =
      build_main_window(chosen ? chosen->href() : local_page_address("/index.html"), server);
  if (!window) return window.failure();

  if (!chosen) {
    DesktopHost* host = &host_;
    auto watching = start_watch(
        access_, [] { return std::optional<Url>(); },
        [host](const Url& address) {
          host->post([host, href = address.href()] {
            if (Window* main = host->find_window("main"))
              log_if_failed(main->navigate(href), "the main window could not open " + href);
          });
        });
    // The unreachable page stays up; without a watch nothing will replace it.
    log_if_failed(watching, "the watch for a server that answers did not start");
  }
  if (chosen) start_update_check(*chosen);
  return {};
}

void Shell::start_update_check(const Url& server) {
  pool_.post([this, server] {
    auto checked = updater_->check(server, update::Updater::CheckKind::start_up);
    if (!checked && checked.kind() == update::FailureKind::address)
      log_line("update check: " + server.href() + " is not a usable address (" + checked.error() +
               ")");
    if (!checked || !checked.value()) return;
    host_.post([this, server, update = *checked.value()] {
      open_update_window(host_, pool_,
                         update::record_for_offer(update_record_context(host_), server, update));
    });
  });
}

Result<Window*> Shell::build_main_window(const std::string& open, const Url& server) {
  const AppConfig& config = app_config();
  WindowSettings settings;
  settings.label = "main";
  settings.address = open;
  settings.title = config.product_name;
  settings.width = 1440;
  settings.height = 900;
  settings.min_width = 1024;
  settings.min_height = 640;
  settings.maximized = true;
  settings.centered = true;
  settings.theme = Theme::dark;
  settings.background_rgb = 0x101418;
  settings.init_scripts = {
      page_globals_script(server, access_->trusted_addresses(), config.version,
                          device_identity(*services_->machine), mac_text(*services_->machine)),
      std::string(conditioning_script())};

  WindowHandlers handlers;
  handlers.navigation = [this](Window&, const NavigationRequest& request) {
    return main_window_navigation(request);
  };
  // Pages never open windows of their own: every such request is refused.
  handlers.new_window = [](Window&, const std::string&) {};
  handlers.title_changed = [product = config.product_name](Window& window,
                                                           const std::string& title) {
    log_if_failed(window.set_title(window_title(title, product)),
                  "the window title could not be set");
  };
  return host_.create_window(settings, std::move(handlers));
}

NavigationVerdict Shell::main_window_navigation(const NavigationRequest& request) {
  const NavigationVerdict verdict = main_window_verdict(*access_, request);
  if (verdict == NavigationVerdict::hand_to_opener)
    // The navigation is refused whether or not the opener takes the address.
    log_if_failed(services_->opener->open_address(request.address),
                  "the default handler did not open " + request.address);
  return verdict;
}

}  // namespace kl
