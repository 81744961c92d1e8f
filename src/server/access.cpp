/*
 * Builds the trusted-server list and holds it, with the connection facts fixed at start-up, behind
 * a lock so that any thread can copy, test or swap it. build_trusted_list makes the list that the
 * constructor and replace_trusted take. Readers get copies through trusted(), and a swap calls the
 * listener afterwards with the new list. A second lock guards the time of the last acted-on
 * connection-lost report.
 */
#include "server/access.h"

namespace kl {

std::vector<AccessPoint> build_trusted_list(const Url& configured,
                                            const std::vector<AccessPoint>& points) {
  AccessPoint first{configured.host.empty() ? "this server" : configured.host, configured,
                    std::nullopt};
  // Only the first access point of the configured origin lends its name and region; the loop below
  // then drops every point of that origin.
  for (const auto& point : points)
    if (same_origin(point.url, configured)) {
      first.name = point.name;
      first.region = point.region;
      break;
    }
  std::vector<AccessPoint> list{std::move(first)};
  for (const auto& point : points) {
    bool listed = false;
    // Each point is checked against the list as it grows, so the configured entry and the points
    // already added both keep out a later point of their origin.
    for (const auto& entry : list) listed = listed || same_origin(entry.url, point.url);
    if (!listed) list.push_back(point);
  }
  return list;
}

AccessState::AccessState(Url configured_server, std::optional<std::string> key,
                         std::optional<std::filesystem::path> folder, std::vector<AccessPoint> list)
    : configured(std::move(configured_server)),
      update_key(std::move(key)),
      data_folder(std::move(folder)),
      trusted_(std::move(list)) {}

std::vector<AccessPoint> AccessState::trusted() const {
  std::lock_guard guard(trusted_lock_);
  return trusted_;
}

std::vector<Url> AccessState::trusted_addresses() const {
  std::vector<Url> addresses;
  for (auto& point : trusted()) addresses.push_back(std::move(point.url));
  return addresses;
}

void AccessState::replace_trusted(std::vector<AccessPoint> list) {
  {
    std::lock_guard guard(trusted_lock_);
    // Copied rather than moved because the listener still needs `list` once the lock is released.
    trusted_ = list;
  }
  if (replaced_) replaced_(list);
}

void AccessState::set_replaced_listener(
    std::function<void(const std::vector<AccessPoint>&)> listener) {
  replaced_ = std::move(listener);
}

bool AccessState::is_trusted(const Url& address) const {
  for (const auto& point : trusted())
    if (same_origin(point.url, address)) return true;
  return false;
}

bool AccessState::take_report_slot(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::duration interval) {
  std::lock_guard guard(report_lock_);
  // With a 10 s interval, a report 5 s after the recorded one returns false and leaves the
  // recorded time as it was.
  if (last_report_ && now - *last_report_ < interval) return false;
  last_report_ = now;
  return true;
}

}  // namespace kl
