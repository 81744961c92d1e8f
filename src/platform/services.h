#pragma once
// The OS services the shell's commands use, made by the backend that builds them.
#include <memory>
#include <string>

#include "platform/app_names.h"
#include "platform/credential_store.h"
#include "platform/http_client.h"
#include "platform/known_folders.h"
#include "platform/machine_info.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/zip_reader.h"

namespace kl {

class PlatformServices {
 public:
  std::unique_ptr<KnownFolders> folders;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<MachineInfo> machine;
  std::unique_ptr<HttpClient> http;  // the self-update's requests
  std::unique_ptr<ZipReader> zip;    // update archives
};

// The backend's services (on Linux: XDG folders, GIO, the Secret Service, D-Bus notifications).
[[nodiscard]] std::unique_ptr<PlatformServices> make_platform_services(const AppNames& names);

}  // namespace kl
