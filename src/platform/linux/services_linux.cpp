#include "platform/linux/credential_store_secret.h"
#include "platform/linux/known_folders_xdg.h"
#include "platform/linux/machine_info_linux.h"
#include "platform/linux/notifier_dbus.h"
#include "platform/linux/opener_gio.h"
#include "platform/services.h"

namespace kl {

std::unique_ptr<PlatformServices> make_platform_services(const AppNames& names) {
  auto services = std::make_unique<PlatformServices>();
  services->folders = std::make_unique<XdgKnownFolders>(names.identifier);
  services->opener = std::make_unique<GioOpener>();
  services->credentials = std::make_unique<SecretServiceStore>(names);
  services->notifier = std::make_unique<DbusNotifier>(names);
  services->machine = std::make_unique<LinuxMachineInfo>();
  services->http = make_http_client();
  services->zip = make_zip_reader();
  return services;
}

}  // namespace kl
