#include "platform/linux/known_folders_xdg.h"
#include "platform/linux/opener_gio.h"
#include "shell/shell_services.h"

namespace kl {

std::unique_ptr<ShellServices> make_platform_services() {
  auto services = std::make_unique<ShellServices>();
  services->folders = std::make_unique<XdgKnownFolders>();
  services->opener = std::make_unique<GioOpener>();
  return services;
}

}  // namespace kl
