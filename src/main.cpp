// The process entry: assemble the host and its services, hand over to a running instance if there
// is one, run the start-up sequence and the event loop.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/host.h"
#include "platform/services.h"
#include "platform/single_instance.h"
#include "shell/early_start.h"
#include "shell/page_languages.h"
#include "shell/shell.h"
#include "shell/window_labels.h"

namespace {

// `arguments`: the command-line arguments after the program's own path, as UTF-8.
int run(const std::vector<std::string>& arguments) {
  // Built-in data that does not read is a fault of the build: it fails start-up like any other.
  const auto& built_in = kl::built_in_config();
  if (!built_in) {
    kl::log_line("Failed to setup app: the built-in configuration: " + built_in.error());
    return 1;
  }
  const kl::AppConfig& config = built_in.value();
  // A later launch hands over before anything else: it measures nothing and shows nothing.
  auto instance = kl::acquire_single_instance(config.identifier, arguments);
  if (instance->outcome() == kl::SingleInstance::Outcome::handed_over) return 0;

  const kl::AppNames names{config.identifier, config.product_name};
  auto services = kl::make_platform_services(names);
  auto early = kl::EarlyStart::begin(*services->folders);
  kl::HostSettings host_settings;
  host_settings.languages = kl::page_languages(kl::system_languages(), kl::environment_value);
  host_settings.spell_checking = true;
  host_settings.developer_tools = config.developer_tools;
  host_settings.profile_folder = early->data_folder();
  auto host = kl::make_host(names, host_settings);
  if (!host) {
    kl::log_line("the desktop terminal failed to start: " + host.error());
    return 1;
  }
  kl::DesktopHost& the_host = *host.value();
  instance->listen([&the_host] {
    if (kl::Window* main = the_host.find_window(kl::kMainWindow)) main->restore_and_focus();
  });
  kl::Shell shell(the_host, std::move(services), std::move(early));
  return shell.run();
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16 only through the wide entry point.
int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i)
    arguments.push_back(kl::utf8_from_utf16(reinterpret_cast<const char16_t*>(argv[i])));
  return run(arguments);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
