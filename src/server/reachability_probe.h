#pragma once
// The connecting thread's work for one host: resolve, connect, listen; through a proxy where the
// system names one. Blocks for the resolver's time plus up to 3.2 s per socket address; the bound
// on waiting for it is the waiter's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/reachability.h"

namespace kl::reach_internal {

// The address a server's proxy settings are looked up for: "{scheme}://{host}:{port}/".
[[nodiscard]] std::string proxy_lookup_address(const HostAndPort& target);

// The HTTP proxy a check goes through: the first "http://" entry of what the system names, unless
// "direct://" comes first. None: a direct check (also where only proxies of other kinds, such as
// SOCKS, are named).
[[nodiscard]] std::optional<HostAndPort> proxy_route(const std::vector<std::string>& proxies);

// The request that asks a proxy for a tunnel to the server.
[[nodiscard]] std::string tunnel_request(const HostAndPort& target);

// A proxy's reply to the request, as far as it has come: a 2xx status once its head is complete
// (`head_length` then counts the bytes of the head), any other status or a reply that is not
// HTTP as soon as the status line shows it.
enum class TunnelReply { incomplete, established, refused };
[[nodiscard]] TunnelReply read_tunnel_reply(std::string_view received, std::size_t& head_length);
// A proxy whose reply head is longer than this is not answering a tunnel request.
inline constexpr std::size_t kMaxTunnelReply = 16 * 1024;

// Directly: each name of `lookup(host)` (or the host itself) through the system resolver, each
// socket address in the resolver's order; the latency of the first that answers. Through a proxy
// named for the target: the same with the proxy's addresses, each a tunnel to the target; the
// first proxy address that accepts the connection gives the answer. The target's name is then
// resolved by the proxy, not here.
[[nodiscard]] Latency probe_host(const HostAndPort& target, const HostLookup& lookup,
                                 const ProxyLookup& proxies);

}  // namespace kl::reach_internal
