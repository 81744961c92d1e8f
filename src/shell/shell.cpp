#include "shell/shell.h"

#include "core/config.h"
#include "core/log.h"
#include "platform/services.h"
#include "server/connection_lost.h"
#include "server/startup_choice.h"
#include "server/watch.h"
#include "services/credentials.h"
#include "services/device_identity.h"
#include "services/exports.h"
#include "services/notices.h"
#include "shell/downloads.h"
#include "shell/page_scripts.h"
#include "shell/title_rule.h"

namespace kl {

namespace embedded {
extern const std::string_view index_html;
}

bool main_window_allows(const AccessState& access, Opener& opener, const std::string& address) {
  auto target = parse_url(address);
  if (target && access.is_trusted(target.value())) return true;
  if (is_local_address(address)) return true;
  (void)opener.open_address(address);  // a failure is ignored; the navigation is refused anyway
  return false;
}

Shell::Shell(Host& host, std::unique_ptr<PlatformServices> services,
             std::shared_ptr<EarlyStart> early)
    : host_(host),
      services_(std::move(services)),
      early_(std::move(early)),
      pool_(4),
      gateway_(host, pool_, builtin_permission_sets()) {
  window_state_ = std::make_unique<WindowStateKeeper>(early_->data_folder());
  host_.set_window_observer(
      [this](Window& window, bool closing) { window_state_->observe(window, closing); });
  host_.set_assets([](const std::string& path) -> std::optional<Host::Asset> {
    if (path == "/index.html" || path == "/")
      return Host::Asset{std::string(embedded::index_html), "text/html; charset=utf-8"};
    return std::nullopt;
  });
  host_.set_bridge_handler([this](Window& window, const std::string& page,
                                  const std::string& command, const std::string& args,
                                  std::shared_ptr<BridgeCall> call) {
    gateway_.handle(window, page, command, args, std::move(call));
  });
  register_commands();
}

Shell::~Shell() = default;

int Shell::run() {
  const int loop_status = host_.run([this] {
    auto started = start_up();
    if (!started) {
      log_line("Failed to setup app: " + started.error());
      exit_status_ = 1;
      host_.quit();
    }
  });
  if (exit_status_ != 0) return exit_status_;
  window_state_->save();
  return loop_status;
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
    Host* host = &host_;
    auto watching = start_watch(
        access_, [] { return std::optional<Url>(); },
        [host](const Url& address) {
          host->post([host, href = address.href()] {
            if (Window* main = host->find_window("main")) (void)main->navigate(href);
          });
        });
    (void)watching;  // a watch that cannot start leaves the unreachable page, as a failed round
  }
  // The start-up update check joins here when a server was chosen.
  return {};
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
  settings.dark = true;
  settings.background_rgb = 0x101418;
  settings.init_scripts = {
      page_globals_script(server, access_->trusted_addresses(), config.version,
                          device_identity(*services_->machine), mac_text(*services_->machine)),
      std::string(conditioning_script())};

  WindowHandlers handlers;
  auto access = access_;
  Opener* opener = services_->opener.get();
  handlers.navigation = [access, opener](Window&, const std::string& address) {
    return main_window_allows(*access, *opener, address);
  };
  // Pages never open windows of their own: every such request is refused.
  handlers.new_window = [](Window&, const std::string&) {};
  handlers.title_changed = [product = config.product_name](Window& window,
                                                           const std::string& title) {
    (void)window.set_title(window_title(title, product));
  };
  return host_.create_window(settings, std::move(handlers));
}

namespace {

Result<nlohmann::json> nothing(Result<void> done) {
  if (!done) return done.failure();
  return nlohmann::json(nullptr);
}

std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return args.at(key).get<std::string>();
}

}  // namespace

void Shell::register_commands() {
  add_window_operations(gateway_);
  PlatformServices* services = services_.get();
  Shell* shell = this;
  const auto window_command = [this](std::string name, std::vector<ArgSpec> args,
                                     std::function<Result<nlohmann::json>(CommandCall&)> body) {
    gateway_.add(CommandSpec{std::move(name), std::move(args), RunsOn::window_thread, Check::caller,
                             [body](CommandCall& call, Reply reply) { reply(body(call)); }});
  };

  window_command(
      "show_notice", {{"title", ArgType::text}, {"body", ArgType::text}},
      [services](CommandCall& call) {
        return nothing(show_notice(*services->notifier, call.args["title"], call.args["body"]));
      });
  window_command("load_credentials", {{"login", ArgType::optional_text}},
                 [services, shell](CommandCall& call) {
                   return load_credentials(*services->credentials, shell->access_->configured,
                                           optional_text(call.args, "login"));
                 });
  window_command(
      "save_credentials", {{"login", ArgType::text}, {"password", ArgType::text}},
      [services, shell](CommandCall& call) {
        return nothing(save_credentials(*services->credentials, shell->access_->configured,
                                        call.args["login"], call.args["password"]));
      });
  window_command(
      "forget_credentials", {{"login", ArgType::optional_text}},
      [services, shell](CommandCall& call) {
        return nothing(forget_credentials(*services->credentials, shell->access_->configured,
                                          optional_text(call.args, "login")));
      });
  window_command("save_export",
                 {{"name", ArgType::text},
                  {"content", ArgType::text},
                  {"open", ArgType::boolean},
                  {"encoding", ArgType::optional_text},
                  {"reveal", ArgType::optional_boolean}},
                 [services](CommandCall& call) -> Result<nlohmann::json> {
                   ExportRequest request;
                   request.name = call.args["name"].get<std::string>();
                   request.content = std::move(call.args["content"].get_ref<std::string&>());
                   request.open = call.args["open"].get<bool>();
                   request.encoding = optional_text(call.args, "encoding");
                   if (call.args.contains("reveal"))
                     request.reveal = call.args["reveal"].get<bool>();
                   auto path = save_export(request, *services->folders, *services->opener);
                   if (!path) return path.failure();
                   return nlohmann::json(path.value());
                 });

  // Runs on a worker: checking and measuring block for seconds. The calling window moves on the
  // window thread, found again by its label (it may have closed meanwhile).
  Host* host = &host_;
  gateway_.add(CommandSpec{"connection_lost",
                           {},
                           RunsOn::background,
                           Check::caller,
                           [shell, host](CommandCall& call, Reply reply) {
                             const auto chosen = connection_lost(*shell->access_, *call.page,
                                                                 std::chrono::steady_clock::now());
                             if (!chosen) return reply(nlohmann::json(nullptr));
                             host->post([host, label = call.label, href = chosen->href(), reply] {
                               Window* window = host->find_window(label);
                               if (!window) return reply(fail("the window that asked is closed"));
                               reply(nothing(window->navigate(href)));
                             });
                           }});
}

}  // namespace kl
