#pragma once
// Downloads the web engine starts (a link with a download attribute, an attachment response, a
// script-made blob). The engine would save them anywhere under any name; the shell takes each
// one: only the top document of a trusted server may download, only into the Downloads folder,
// under a cleaned name that is not a device's (is_device_name: refused), never over an existing
// file, written under a temporary name first.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/host.h"
#include "platform/known_folders.h"
#include "platform/notifier.h"
#include "server/access.h"

namespace kl {

// The proposed name reduced as export names are: no folder part, only letters, digits, "-", "."
// and "_", no leading full stops, at most 120 bytes with the ending kept. "download" when nothing
// is left.
[[nodiscard]] std::string clean_download_name(std::string_view suggested);

// Whether a download of `address` may start while the window shows `page_address`: the page must
// be on a trusted server and the address an http(s) address of a trusted server or a blob made
// by a document of one.
[[nodiscard]] bool download_allowed(const AccessState& access, std::string_view page_address,
                                    std::string_view address);

class DownloadKeeper final : public DownloadHandler {
 public:
  DownloadKeeper(std::shared_ptr<const AccessState> access, KnownFolders& folders,
                 Notifier& notifier);

  bool admit(const DownloadRequest& request) override;
  Result<DownloadPlan> destination(const DownloadRequest& request,
                                   const std::string& suggested_name) override;
  void finished(const DownloadPlan& plan, const Result<void>& written) override;

 private:
  std::shared_ptr<const AccessState> access_;
  KnownFolders& folders_;
  Notifier& notifier_;
};

}  // namespace kl
