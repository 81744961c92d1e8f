/*
 * Builds the Windows platform services: folders keyed by the app's identifier, credentials and
 * notifications by its product name, plus the shared HTTP client and zip reader.
 */
#include "platform/services.h"
#include "platform/windows/backends.h"

namespace kl {

std::unique_ptr<PlatformServices> make_platform_services(const AppNames& names) {
  auto services = std::make_unique<PlatformServices>();
  services->folders = windows::make_known_folders(names.identifier);
  services->opener = windows::make_opener();
  services->credentials = windows::make_credential_store(names.product_name);
  services->notifier = windows::make_notifier(names.product_name);
  services->machine = windows::make_machine_info();
  services->http = make_http_client();
  services->zip = make_zip_reader();
  return services;
}

}  // namespace kl
