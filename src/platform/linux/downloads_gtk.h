#pragma once
// The web engine's downloads, carried to the shell's download handler.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host.h"

namespace kl::gtk {

struct DownloadHooks {
  // The shell's handler at this moment; null refuses every download.
  std::function<std::shared_ptr<DownloadHandler>()> handler;
  // The label of the shell window that holds a view; absent for views that are not the shell's.
  std::function<std::optional<std::string>(WebKitWebView*)> label_of;
};

// Takes every download the context starts: each is admitted, placed and finished by the handler,
// or cancelled before anything is written.
void take_downloads(WebKitWebContext* context, DownloadHooks hooks);

// Whether a response would be saved rather than shown (an attachment, or a type the engine
// cannot show).
bool response_is_download(WebKitResponsePolicyDecision* decision);

}  // namespace kl::gtk
