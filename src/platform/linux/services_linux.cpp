#include <gio/gio.h>

#include "platform/linux/credential_store_secret.h"
#include "platform/linux/known_folders_xdg.h"
#include "platform/linux/machine_info_linux.h"
#include "platform/linux/notifier_dbus.h"
#include "platform/linux/opener_gio.h"
#include "platform/services.h"

namespace kl {

std::unique_ptr<PlatformServices> make_platform_services(const AppNames& names) {
  // The reachability check asks the system's proxy resolver from threads of its own while the
  // window thread starts GTK: the type system and the resolver are made here first, on one thread.
  g_object_unref(g_object_ref(g_proxy_resolver_get_default()));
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
