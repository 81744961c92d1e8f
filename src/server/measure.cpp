// Measuring: one connecting thread per address and one waiter over all of them, and choosing
// from what was measured.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "server/reachability.h"
#include "server/reachability_probe.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;

// Where the connecting threads post their one result each. The threads and the waiter all hold
// it, so whichever ends last frees it. Once the waiter has taken the results the board is closed
// and a later post is dropped.
struct Board {
  std::mutex lock;
  std::condition_variable posted;
  std::vector<Latency> results;
  std::size_t settled = 0;
  bool closed = false;
};

reach_internal::HostAndPort target_of(const Url& address) {
  if (!address.has_host() || address.host.empty()) return {};
  const auto port = address.port_or_default();
  if (!port) return {};
  return {address.connect_host(), *port, address.scheme};
}

}  // namespace

namespace reach_internal {

std::vector<Latency> check_all(const std::vector<HostAndPort>& targets, const HostLookup& lookup,
                               const ProxyLookup& proxies) {
  auto board = std::make_shared<Board>();
  board->results.resize(targets.size());
  Clock::time_point last_give_up = Clock::now();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].host.empty()) {
      std::lock_guard guard(board->lock);
      ++board->settled;
      continue;
    }
    // Each check has its own 3.4 s from the start of its thread; a result after that is late.
    const auto give_up = Clock::now() + check_wait;
    last_give_up = give_up;
    try {
      std::thread([board, i, give_up, target = targets[i], lookup, proxies] {
        Latency result = probe_host(target, lookup, proxies);
        std::lock_guard guard(board->lock);
        if (board->closed || Clock::now() > give_up) return;
        board->results[i] = result;
        ++board->settled;
        board->posted.notify_one();
      }).detach();
    } catch (const std::system_error&) {
      // No thread, no check: the server counts as not answering rather than the caller waiting.
      std::lock_guard guard(board->lock);
      ++board->settled;
    }
  }
  std::unique_lock guard(board->lock);
  board->posted.wait_until(guard, last_give_up,
                           [&] { return board->settled == board->results.size(); });
  board->closed = true;
  return board->results;
}

Latency check_reachable(std::string host, std::uint16_t port, HostLookup lookup) {
  return check_all({HostAndPort{std::move(host), port, ""}}, lookup).front();
}

}  // namespace reach_internal

Latency check_reachable(std::string host, std::uint16_t port) {
  return reach_internal::check_reachable(std::move(host), port, nullptr);
}

Latency check_reachable(const Url& address) {
  return reach_internal::check_all({target_of(address)}, nullptr).front();
}

Measurement measure(const std::vector<Url>& addresses) {
  std::vector<reach_internal::HostAndPort> targets;
  targets.reserve(addresses.size());
  for (const auto& address : addresses) targets.push_back(target_of(address));
  const std::vector<Latency> latencies = reach_internal::check_all(targets, nullptr);
  Measurement measurement;
  measurement.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i)
    measurement.push_back({addresses[i], latencies[i]});
  return measurement;
}

std::optional<Url> choose(const Measurement& measurement, const std::optional<Url>& preferred) {
  if (preferred) {
    for (const auto& entry : measurement)
      if (entry.latency && same_origin(entry.address, *preferred)) return entry.address;
  }
  const MeasuredServer* best = nullptr;
  for (const auto& entry : measurement)
    if (entry.latency && (best == nullptr || *entry.latency < *best->latency)) best = &entry;
  if (best == nullptr) return std::nullopt;
  return best->address;
}

}  // namespace kl
