#include "server/reachability_probe.h"

#include <vector>

#include "platform/tcp_probe.h"

namespace kl::reach_internal {
namespace {

using Clock = std::chrono::steady_clock;

// One socket address: the latency when it answers. A server answers when it accepts within the
// connect timeout and then keeps the connection through the receive wait: a byte or silence
// counts, a close or a receive error does not. The latency is the connect time, taken before
// the receive wait.
Latency probe_socket_address(const SocketAddress& address) {
  const auto start = Clock::now();
  auto connection = TcpConnection::connect(address, connect_timeout);
  if (!connection) return std::nullopt;
  const auto latency = Clock::now() - start;
  const Heard heard = connection->receive_one(receive_wait);
  if (heard != Heard::byte && heard != Heard::silence) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
}

}  // namespace

Latency probe_host(const std::string& host, std::uint16_t port, const HostLookup& lookup) {
  const std::vector<std::string> names = lookup ? lookup(host) : std::vector<std::string>{host};
  for (const auto& name : names) {
    for (const SocketAddress& address : resolve_stream_addresses(name, port))
      if (auto latency = probe_socket_address(address)) return latency;
  }
  return std::nullopt;
}

}  // namespace kl::reach_internal
