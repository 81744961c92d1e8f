#pragma once
// Whether a server answers: a plain TCP connection that the server keeps open for a moment. Where
// the system's settings name an HTTP proxy for the server's address, the connection is a tunnel
// through that proxy (HTTP CONNECT), as the web view's own requests would go, under the same
// bounds.
// The one check used by the start-up choice, the watch, `connection_lost` and the latencies of
// the access-point list, so that there is never a second opinion on reachability.
//
// The probe of one host (reachability_probe.cpp) runs on a connecting thread of its own; one
// waiter (measure.cpp) waits for any number of those threads, each for at most 3.4 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/url.h"

namespace kl {

// The bounds of one check. The waiter gives up at `check_wait` after starting the connecting
// thread; that thread spends at most `connect_timeout` per socket address plus `receive_wait`.
inline constexpr std::chrono::milliseconds connect_timeout{3000};
inline constexpr std::chrono::milliseconds receive_wait{200};
inline constexpr std::chrono::milliseconds check_wait{3400};

using Latency = std::optional<std::chrono::nanoseconds>;

// The check of one address: its host (an IPv6 literal without brackets) and its port, explicit
// or the scheme's default; through the proxy the system names for it, if any. Returns the time the
// connection took to establish, or none when the server does not answer, the address has no host or
// known port, or 3.4 s pass first. Blocks for at most 3.4 s; the connecting thread is left to
// finish by itself. Logs nothing.
[[nodiscard]] Latency check_reachable(const Url& address);
// A host and port without an address: always a direct check.
[[nodiscard]] Latency check_reachable(std::string host, std::uint16_t port);

// One measured server: its address and its latency, or none when it did not answer.
struct MeasuredServer {
  Url address;
  Latency latency;
};
// In the order of the addresses given.
using Measurement = std::vector<MeasuredServer>;

// Checks every address at once (one connecting thread each, one waiter: the caller), so the
// whole list takes about 3.4 s at most however long it is.
[[nodiscard]] Measurement measure(const std::vector<Url>& addresses);

// The first answered entry of the preferred address's origin, however slow; otherwise the
// answered entry with the strictly smallest latency (the earlier one wins a tie); none when
// nothing answered.
[[nodiscard]] std::optional<Url> choose(const Measurement& measurement,
                                        const std::optional<Url>& preferred);

namespace reach_internal {

// Turns a host into the names the system resolver is asked for. The product resolves the host
// itself; tests map a made-up name to loopback literals of both families, or take their time
// first, because this machine's resolver offers no loopback name with two addresses.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

// The proxies named for an address (see system_proxies_for in platform/tcp_probe.h); tests name
// their own proxy. Empty: the system's settings.
using ProxyLookup = std::function<std::vector<std::string>(const std::string& address)>;

struct HostAndPort {
  std::string host;  // empty: nothing to check, the entry does not answer
  std::uint16_t port = 0;
  std::string scheme;  // whose proxy settings apply; empty: always a direct check
};

// One connecting thread per entry, the caller the one waiter; each entry's result counts only
// when it arrives within 3.4 s of its thread's start. In the order given.
[[nodiscard]] std::vector<Latency> check_all(const std::vector<HostAndPort>& targets,
                                             const HostLookup& lookup,
                                             const ProxyLookup& proxies = {});

[[nodiscard]] Latency check_reachable(std::string host, std::uint16_t port, HostLookup lookup);

}  // namespace reach_internal

}  // namespace kl
