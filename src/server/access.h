#pragma once
// The `access` state: the server connection facts every command and the watch share.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/url.h"

namespace kl {

// A server record: the configured server or a kept access point.
struct AccessPoint {
  std::string name;
  Url url;
  std::optional<std::string> region;
};

class AccessState {
 public:
  AccessState(Url configured, std::optional<std::string> update_key,
              std::optional<std::filesystem::path> data_folder, std::vector<AccessPoint> trusted);

  // Never change after start-up.
  const Url configured;
  const std::optional<std::string> update_key;
  const std::optional<std::filesystem::path> data_folder;

  // The trusted-server list: the configured server first, then the kept access points. Copied
  // under its lock; nothing is done while the lock is held.
  std::vector<AccessPoint> trusted() const;
  std::vector<Url> trusted_addresses() const;
  void replace_trusted(std::vector<AccessPoint> list);

  // An address is trusted when it is of the same origin as an entry of the list at this moment.
  bool is_trusted(const Url& address) const;

  // The last connection-lost report that was acted upon. Returns true and records `now` when no
  // report is recorded or at least `interval` has passed since it; false otherwise.
  bool take_report_slot(std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::duration interval);

 private:
  mutable std::mutex trusted_lock_;
  std::vector<AccessPoint> trusted_;
  std::mutex report_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace kl
