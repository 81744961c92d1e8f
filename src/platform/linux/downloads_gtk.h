#pragma once
// The web engine's downloads, carried to the shell's download handler, and the downloads frames
// would start, stopped.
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

// A frame's response that would be saved rather than shown (an attachment, or a type the engine
// cannot show): frames never save anything, only the top document downloads. Such a response is
// refused here and reported to `handler` (if any) as a download from a frame of the window
// `label`, whose top document shows `page_address` (may be null); answers true. Any other response
// is left to the engine: false.
bool stop_frame_download(WebKitResponsePolicyDecision* decision,
                         const std::shared_ptr<DownloadHandler>& handler, const std::string& label,
                         const char* page_address);

}  // namespace kl::gtk
