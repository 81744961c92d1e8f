#pragma once
// The `access` state: the server connection facts every command and the watch share.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/url.h"

namespace kl {

// A server record: the configured server or a kept access point.
struct AccessPoint {
  std::string name;
  Url url;
  std::optional<std::string> region;
};

// The trusted-server list from the configured server and a list of access points. The first
// entry is the configured server's address as configured (a path kept); it takes the name and
// region of the first access point of its origin, or else the name of its host ("this server"
// when it has none) and no region. Then each access point in order, left out when an entry of
// its origin is already listed.
[[nodiscard]] std::vector<AccessPoint> build_trusted_list(const Url& configured,
                                                          const std::vector<AccessPoint>& points);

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
  // Swaps the whole list in one step, then tells the listener (outside the lock).
  void replace_trusted(std::vector<AccessPoint> list);
  // Told, with the new list, after every replacement: for what keeps its own form of the list
  // (the web engine's compiled navigation rules, say). Set once, before the list can change.
  void set_replaced_listener(std::function<void(const std::vector<AccessPoint>&)> listener);

  // An address is trusted when it is of the same origin as an entry of the list at this moment.
  bool is_trusted(const Url& address) const;

  // The last connection-lost report that was acted upon. Returns true and records `now` when no
  // report is recorded or at least `interval` has passed since it; false otherwise.
  bool take_report_slot(std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::duration interval);

 private:
  mutable std::mutex trusted_lock_;
  std::vector<AccessPoint> trusted_;
  std::function<void(const std::vector<AccessPoint>&)> replaced_;
  std::mutex report_lock_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

}  // namespace kl
