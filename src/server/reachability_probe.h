#pragma once
// The connecting thread's work for one host: resolve, connect, listen. Blocks for the resolver's
// time plus up to 3.2 s per socket address; the bound on waiting for it is the waiter's.
#include <cstdint>
#include <string>

#include "server/reachability.h"

namespace kl::reach_internal {

// Each name of `lookup(host)` (or the host itself) through the system resolver, each socket
// address in the resolver's order; the latency of the first that answers.
[[nodiscard]] Latency probe_host(const std::string& host, std::uint16_t port,
                                 const HostLookup& lookup);

}  // namespace kl::reach_internal
