#include "shell/early_start.h"

#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/files.h"
#include "server/access_points.h"
#include "server/server_address.h"

namespace kl {

std::shared_ptr<EarlyStart> EarlyStart::begin(KnownFolders& folders) {
  auto data_folder = folders.app_data();
  // What the shell and the engine keep there (the page's tokens in local storage, cookies, the
  // remembered server, the window state) is for this user alone, whatever an earlier copy or the
  // umask left.
  for (const auto& folder : {data_folder, folders.app_cache()}) {
    if (!folder) continue;
    if (auto kept = files::make_private_folder(*folder); !kept)
      log_line("the folder " + path_text(*folder) +
               " is not kept to this user alone: " + kept.error());
  }
  std::shared_ptr<EarlyStart> early(new EarlyStart(read_server_address(
      platform_server_from_environment(), data_folder, app_config().default_server)));
  early->data_folder_ = std::move(data_folder);
  if (!early->configured_) return early;
  // The kept list is verified with the key built into this program, never one from outside.
  early->trusted_ =
      build_trusted_list(early->configured_.value(),
                         load_kept_access_points(app_config().update_key, early->data_folder_));

  std::vector<Url> addresses;
  for (const auto& point : early->trusted_) addresses.push_back(point.url);
  // Detached: a process that ends before start-up (no display, say) never waits for it.
  std::thread([early, addresses = std::move(addresses)] {
    Measurement taken = measure(addresses);
    std::function<void()> told;
    {
      std::lock_guard guard(early->lock_);
      early->measurement_ = std::move(taken);
      told = std::move(early->told_);
    }
    early->measured_.notify_all();
    if (told) told();
  }).detach();
  return early;
}

Measurement EarlyStart::measurement() {
  std::unique_lock guard(lock_);
  measured_.wait(guard, [this] { return measurement_.has_value(); });
  return *measurement_;
}

bool EarlyStart::measured() {
  std::lock_guard guard(lock_);
  return measurement_.has_value();
}

void EarlyStart::when_measured(std::function<void()> told) {
  {
    std::lock_guard guard(lock_);
    if (!measurement_) {
      told_ = std::move(told);
      return;
    }
  }
  told();
}

}  // namespace kl
