#include "server/reachability_probe.h"

#include <algorithm>
#include <vector>

#include "core/url.h"
#include "platform/tcp_probe.h"

namespace kl::reach_internal {
namespace {

using Clock = std::chrono::steady_clock;

// Whether what was heard after connecting means the server keeps the connection: a byte or
// silence counts, a close or a receive error does not.
bool kept_open(Heard heard) {
  return heard == Heard::byte || heard == Heard::silence;
}

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// One socket address: the latency when it answers. A server answers when it accepts within the
// connect timeout and then keeps the connection through the receive wait. The latency is the
// connect time, taken before the receive wait.
Latency probe_socket_address(const SocketAddress& address) {
  const auto start = Clock::now();
  auto connection = TcpConnection::connect(address, connect_timeout);
  if (!connection) return std::nullopt;
  const auto latency = since(start);
  if (!kept_open(connection->receive_one(receive_wait))) return std::nullopt;
  return latency;
}

// A tunnel through a proxy that accepted the connection: asked for and established within the
// connect timeout, and then kept open through the receive wait like a direct connection. The
// latency is the time until the tunnel was established.
Latency probe_tunnel(TcpConnection& connection, const std::string& request,
                     Clock::time_point start) {
  const auto deadline = start + connect_timeout;
  const auto left = [deadline] {
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  };
  if (left().count() <= 0 || !connection.send_all(request, left())) return std::nullopt;
  std::string received;
  for (;;) {
    std::size_t head_length = 0;
    const TunnelReply reply = read_tunnel_reply(received, head_length);
    if (reply == TunnelReply::refused) return std::nullopt;
    if (reply == TunnelReply::established) {
      const auto latency = since(start);
      // Bytes after the reply's head came from the server through the tunnel: it spoke first.
      if (received.size() > head_length) return latency;
      if (!kept_open(connection.receive_one(receive_wait))) return std::nullopt;
      return latency;
    }
    if (received.size() >= kMaxTunnelReply || left().count() <= 0) return std::nullopt;
    if (connection.receive_some(received, kMaxTunnelReply - received.size(), left()) != Heard::byte)
      return std::nullopt;
  }
}

std::vector<std::string> names_of(const std::string& host, const HostLookup& lookup) {
  return lookup ? lookup(host) : std::vector<std::string>{host};
}

std::string host_in_address(const std::string& host) {
  // An IPv6 literal is written in brackets.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string proxy_lookup_address(const HostAndPort& target) {
  return target.scheme + "://" + host_in_address(target.host) + ":" + std::to_string(target.port) +
         "/";
}

std::optional<HostAndPort> proxy_route(const std::vector<std::string>& proxies) {
  for (const auto& proxy : proxies) {
    auto url = parse_url(proxy);
    if (!url) continue;
    if (url.value().scheme == "direct") return std::nullopt;
    if (url.value().scheme != "http" || !url.value().has_host()) continue;
    const std::string host = url.value().connect_host();
    const auto port = url.value().port_or_default();
    if (host.empty() || !port) continue;
    return HostAndPort{host, *port, "http"};
  }
  return std::nullopt;
}

std::string tunnel_request(const HostAndPort& target) {
  const std::string authority = host_in_address(target.host) + ":" + std::to_string(target.port);
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

TunnelReply read_tunnel_reply(std::string_view received, std::size_t& head_length) {
  const auto line_end = received.find("\r\n");
  if (line_end == std::string_view::npos) {
    // Not even the start of an HTTP status line: no proxy is answering.
    const std::string_view start = "HTTP/1.";
    const auto compared = std::min(received.size(), start.size());
    return received.substr(0, compared) == start.substr(0, compared) ? TunnelReply::incomplete
                                                                     : TunnelReply::refused;
  }
  // "HTTP/1.x 2xx ...": the version, one space, three digits.
  const std::string_view line = received.substr(0, line_end);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool well_formed = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && digit(line[7]) &&
                           line[8] == ' ' && digit(line[9]) && digit(line[10]) && digit(line[11]) &&
                           (line.size() == 12 || line[12] == ' ');
  if (!well_formed || line[9] != '2') return TunnelReply::refused;
  const auto head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return TunnelReply::incomplete;
  head_length = head_end + 4;
  return TunnelReply::established;
}

Latency probe_host(const HostAndPort& target, const HostLookup& lookup,
                   const ProxyLookup& proxies) {
  std::optional<HostAndPort> proxy;
  if (!target.scheme.empty()) {
    const std::string address = proxy_lookup_address(target);
    proxy = proxy_route(proxies ? proxies(address) : system_proxies_for(address));
  }
  if (!proxy) {
    for (const auto& name : names_of(target.host, lookup)) {
      for (const SocketAddress& address : resolve_stream_addresses(name, target.port))
        if (auto latency = probe_socket_address(address)) return latency;
    }
    return std::nullopt;
  }
  const std::string request = tunnel_request(target);
  for (const auto& name : names_of(proxy->host, lookup)) {
    for (const SocketAddress& address : resolve_stream_addresses(name, proxy->port)) {
      const auto start = Clock::now();
      auto connection = TcpConnection::connect(address, connect_timeout);
      if (!connection) continue;
      // The proxy took the connection: its word on the server is the answer.
      return probe_tunnel(*connection, request, start);
    }
  }
  return std::nullopt;
}

}  // namespace kl::reach_internal
