#pragma once
// The system's side of the reachability check: the proxies the system's settings name, resolve
// a name, connect a TCP stream within a time, send, and listen. Whether that counts as an answer,
// the latency and every bound on waiting are decided in src/server/, never here. One backend per
// system, chosen in CMake.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl {

// One socket address as the system's resolver gave it. Only the backend reads the bytes.
struct SocketAddress {
  std::array<unsigned char, 128> bytes{};
  std::size_t length = 0;
};

// The stream socket addresses of a host name or IP literal and port, in the resolver's order;
// empty when the name does not resolve.
[[nodiscard]] std::vector<SocketAddress> resolve_stream_addresses(const std::string& host,
                                                                  std::uint16_t port);

// The proxies the system's settings (the desktop's, or the usual environment variables) name for
// connections to `address` (a URL), in the order to try them, each as a URL: "direct://" for a
// direct connection, "http://proxy.example:3128", "socks5://...". Empty when the system cannot
// tell. May block for as long as the system takes to decide (a proxy auto-configuration script).
[[nodiscard]] std::vector<std::string> system_proxies_for(const std::string& address);

// What one receive of at most one byte heard.
enum class Heard {
  byte,     // a byte arrived
  silence,  // the wait ended without a byte and without the connection closing
  closed,   // the peer closed or shut down the connection
  failed,   // the wait could not be set up, or any other receive error
};

// A connected TCP stream, closed when destroyed.
class TcpConnection {
 public:
  // Opens a stream socket of the address's family and connects it within `timeout`; none on any
  // failure or when the time runs out.
  [[nodiscard]] static std::optional<TcpConnection> connect(const SocketAddress& address,
                                                            std::chrono::milliseconds timeout);
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&&) = delete;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Waits up to `wait` for one byte.
  [[nodiscard]] Heard receive_one(std::chrono::milliseconds wait);
  // Sends all of `data` within `wait`; false on any failure or when the time runs out.
  [[nodiscard]] bool send_all(std::string_view data, std::chrono::milliseconds wait);
  // Waits up to `wait` for bytes and appends those that came, at most `at_most`, to `into`:
  // `byte` when some came.
  [[nodiscard]] Heard receive_some(std::string& into, std::size_t at_most,
                                   std::chrono::milliseconds wait);

 private:
  explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // the system's socket handle; -1 once moved from
};

}  // namespace kl
