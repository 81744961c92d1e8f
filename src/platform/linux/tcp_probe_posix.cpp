// The TCP probe over POSIX sockets: getaddrinfo, a non-blocking connect bounded by poll, and a
// receive with SO_RCVTIMEO; the system's proxy settings through GIO's proxy resolver.
#include <fcntl.h>
#include <gio/gio.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/tcp_probe.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up to whole milliseconds, so 0.3 ms left still waits 1 ms instead of polling with 0 again
// and again; a deadline already passed gives 0, and poll returns at once.
int poll_milliseconds(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// A non-blocking connect bounded by `timeout`. True once connected.
bool connect_within(int fd, const sockaddr* address, socklen_t length,
                    std::chrono::milliseconds timeout) {
  // A non-blocking connect normally fails with EINPROGRESS; an interrupted one also goes on in the
  // background, so both are waited for.
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const auto deadline = Clock::now() + timeout;
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    // Each try after a signal polls only for the time left, so signals do not stretch the timeout.
    const int ready = ::poll(&entry, 1, poll_milliseconds(deadline - Clock::now()));
    if (ready > 0) break;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
  // Writable only means the attempt ended; SO_ERROR tells whether it succeeded, as a refused
  // connection reports its error here.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  return error == 0;
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, poll_milliseconds(deadline - Clock::now()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// A failed lookup gives an empty list and its error is dropped; the strings are copied before
// GIO's array is freed.
std::vector<std::string> system_proxies_for(const std::string& address) {
  std::vector<std::string> proxies;
  GError* error = nullptr;
  // The default resolver is GIO's own object, not ours to free.
  gchar** found =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), address.c_str(), nullptr, &error);
  if (found == nullptr) {
    g_clear_error(&error);
    return proxies;
  }
  for (gchar** entry = found; *entry != nullptr; ++entry) proxies.emplace_back(*entry);
  g_strfreev(found);
  return proxies;
}

std::vector<SocketAddress> resolve_stream_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  std::vector<SocketAddress> addresses;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return addresses;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    // An address too large for SocketAddress's buffer is skipped; a failed lookup gives an empty
    // list.
    if (entry->ai_addrlen > address.bytes.size()) continue;
    std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

std::optional<TcpConnection> TcpConnection::connect(const SocketAddress& address,
                                                    std::chrono::milliseconds timeout) {
  // Copied into aligned storage so that the family can be read for socket().
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), address.length);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Wrapped before connecting, so the destructor closes the descriptor when the connect fails or
  // times out.
  TcpConnection connection(fd);
  if (!connect_within(fd, reinterpret_cast<const sockaddr*>(&storage),
                      static_cast<socklen_t>(address.length), timeout))
    return std::nullopt;
  return connection;
}

TcpConnection::~TcpConnection() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// A moved-from connection holds -1, so its destructor closes nothing.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

Heard TcpConnection::receive_one(std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  // The socket is made blocking so that SO_RCVTIMEO bounds the recv, and it stays so afterwards;
  // send_all and receive_some do not depend on that, as they pass MSG_DONTWAIT on each call.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Heard::failed;
  timeval timeout{};
  // A wait of 1500 ms becomes 1 s and 500000 µs.
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return Heard::failed;
  const auto deadline = Clock::now() + wait;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got > 0) return Heard::byte;
    if (got == 0) return Heard::closed;
    // An expired SO_RCVTIMEO shows as EAGAIN or EWOULDBLOCK and is reported as silence.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Heard::silence;
    if (errno != EINTR) return Heard::failed;
    // A signal cut the wait short; it goes on for what is left of it.
    if (Clock::now() >= deadline) return Heard::silence;
  }
}

bool TcpConnection::send_all(std::string_view data, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(handle_);
  // One deadline covers the whole text; a partial send advances the view and waits for room again.
  const auto deadline = Clock::now() + wait;
  while (!data.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

Heard TcpConnection::receive_some(std::string& into, std::size_t at_most,
                                  std::chrono::milliseconds wait) {
  // Returns after the first recv that gets any bytes, not once at_most is reached; each read asks
  // for at_most clamped to 1..4096, so an at_most of 0 still reads one byte.
  const int fd = static_cast<int>(handle_);
  const auto deadline = Clock::now() + wait;
  char buffer[4096];
  for (;;) {
    // Before the deadline, a false answer can only be poll failing, so it is reported as failure.
    if (!wait_ready(fd, POLLIN, deadline))
      return Clock::now() >= deadline ? Heard::silence : Heard::failed;
    const ssize_t got =
        ::recv(fd, buffer, std::clamp<std::size_t>(at_most, 1, sizeof buffer), MSG_DONTWAIT);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      return Heard::byte;
    }
    if (got == 0) return Heard::closed;
    // EINTR, or a wakeup with nothing to read, goes back to poll with the same deadline.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Heard::failed;
  }
}

}  // namespace kl
