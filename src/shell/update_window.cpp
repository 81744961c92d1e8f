/*
 * Builds the update window. update_record_context gathers what a record needs from the config and
 * from the main window. open_update_window then creates a hidden, fixed-size window on the
 * embedded update page, with the record injected as an init script. Each page load starts a pool
 * task that sleeps kFallbackShow and then, back on the window thread, shows and focuses the window
 * if it is still hidden. Navigation is limited to local addresses, and new-window requests are
 * dropped.
 */
#include "shell/update_window.h"

#include <chrono>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "platform/local_pages.h"
#include "shell/page_scripts.h"
#include "shell/window_labels.h"

namespace kl {

namespace embedded {
extern const std::string_view logo_png;
}

namespace {

// The packaging's vendor (cmake/parts/package.cmake), named as the update's publisher.
constexpr const char* kPublisher = "Kestia";
// When the page has not shown its window this long after loading, the shell shows it.
constexpr std::chrono::milliseconds kFallbackShow{1500};

}  // namespace

update::RecordContext update_record_context(DesktopHost& host) {
  const AppConfig& config = app_config();
  update::RecordContext context;
  context.product_name = config.product_name;
  // A version that does not parse leaves context.running at its default.
  auto running = update::parse_version(config.version);
  if (running) context.running = running.value();
  context.publisher = kPublisher;
  const Window* main = host.find_window(kMainWindow);
  if (main) context.theme = main->theme();
  context.logo_png = embedded::logo_png;
  return context;
}

NavigationVerdict update_window_verdict(const NavigationRequest& request) {
  auto target = parse_url(request.address);
  return target && is_local_address(target.value()) ? NavigationVerdict::load
                                                    : NavigationVerdict::refuse;
}

void open_update_window(DesktopHost& host, WorkerPool& pool, const update::UpdateRecord& record,
                        std::function<void(Window&, ProcessEnd)> process_ended) {
  if (Window* open = host.find_window(kUpdateWindow)) {
    log_if_failed(open->show(), "update: the window could not be shown");
    open->restore_and_focus();
    return;
  }
  WindowSettings settings;
  settings.label = kUpdateWindow;
  settings.address = local_page_address("/update.html");
  settings.title = record.name + " \u2014 Update";
  settings.width = 520;
  settings.height = 470;
  settings.centered = true;
  settings.resizable = false;
  settings.start_hidden = true;
  settings.theme = record.theme;
  // The light theme gets a white background and any other theme a dark one.
  settings.background_rgb = record.theme == Theme::light ? 0xffffff : 0x1e1e1e;
  settings.zoom_keys = true;
  settings.init_scripts = {update::record_script(record), std::string(conditioning_script())};
  // The window gets the main window as owner only when that window exists; otherwise it has no
  // owner.
  if (host.find_window(kMainWindow)) settings.owner = kMainWindow;

  WindowHandlers handlers;
  handlers.navigation = [](Window&, const NavigationRequest& request) {
    return update_window_verdict(request);
  };
  handlers.new_window = [](Window&, const NewWindowRequest&) {};  // refused
  DesktopHost* h = &host;
  WorkerPool* p = &pool;
  handlers.page_load = [h, p](Window& window, const std::string&) {
    // The sleep runs on a pool worker, so the window thread is not blocked. The window is captured
    // by reference, which is why the posted check compares it with the window now under the label
    // before touching it. A reload schedules another such task.
    p->post([h, &window] {
      std::this_thread::sleep_for(kFallbackShow);
      h->post([h, &window] {
        // The window may have closed meanwhile; only the one still open under the label counts.
        if (h->find_window(kUpdateWindow) != &window || window.record().visible) return;
        log_if_failed(window.show(), "update: the window could not be shown");
        log_if_failed(window.set_focus(), "update: the window could not take the focus");
      });
    });
  };
  handlers.process_ended = std::move(process_ended);
  auto made = host.create_window(settings, std::move(handlers));
  if (!made) {
    log_line("update: the window could not be opened: " + made.error());
    return;
  }
  log_line("update: the window opened (" + std::string(update::state_text(record.state)) + ", " +
           record.version + ")");
}

}  // namespace kl
