#include "platform/linux/credential_store_secret.h"
#include "platform/linux/known_folders_xdg.h"
#include "platform/linux/machine_info_linux.h"
#include "platform/linux/notifier_dbus.h"
#include "platform/linux/opener_gio.h"
#include "shell/shell_services.h"

namespace kl {

std::unique_ptr<ShellServices> make_platform_services() {
  auto services = std::make_unique<ShellServices>();
  services->folders = std::make_unique<XdgKnownFolders>();
  services->opener = std::make_unique<GioOpener>();
  services->credentials = std::make_unique<SecretServiceStore>();
  services->notifier = std::make_unique<DbusNotifier>();
  services->machine = std::make_unique<LinuxMachineInfo>();
  return services;
}

}  // namespace kl
