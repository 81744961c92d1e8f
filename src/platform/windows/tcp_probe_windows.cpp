// The TCP probe over Windows Sockets: getaddrinfo, a non-blocking connect bounded by select, and
// a receive with SO_RCVTIMEO.
#include <winsock2.h>
// After winsock2.h:
#include <ws2tcpip.h>

#include <cstring>

#include "platform/tcp_probe.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;

// Windows Sockets for the life of the process, started on first use from any thread.
bool sockets_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET socket_of(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

// A non-blocking connect bounded by `timeout`. True once connected.
bool connect_within(SOCKET socket, const sockaddr* address, int length,
                    std::chrono::milliseconds timeout) {
  u_long non_blocking = 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return false;
  if (::connect(socket, address, length) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket, &writable);
    FD_SET(socket, &failed);
    timeval wait{};
    wait.tv_sec = static_cast<long>(left.count() / 1000000);
    wait.tv_usec = static_cast<long>(left.count() % 1000000);
    // The first argument is ignored by Windows Sockets.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready == SOCKET_ERROR) return false;
    if (ready == 0) continue;  // the time is checked again at the top
    if (FD_ISSET(socket, &failed)) return false;
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
      return false;
    return error == 0;
  }
}

}  // namespace

std::vector<SocketAddress> resolve_stream_addresses(const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> addresses;
  if (!sockets_ready()) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SocketAddress address;
    if (entry->ai_addrlen > address.bytes.size()) continue;
    std::memcpy(address.bytes.data(), entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::optional<TcpConnection> TcpConnection::connect(const SocketAddress& address,
                                                    std::chrono::milliseconds timeout) {
  if (!sockets_ready()) return std::nullopt;
  sockaddr_storage storage{};
  std::memcpy(&storage, address.bytes.data(), address.length);
  const SOCKET socket = WSASocketW(storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return std::nullopt;
  TcpConnection connection(static_cast<std::intptr_t>(socket));
  if (!connect_within(socket, reinterpret_cast<const sockaddr*>(&storage),
                      static_cast<int>(address.length), timeout))
    return std::nullopt;
  return connection;
}

TcpConnection::~TcpConnection() {
  if (handle_ != -1) ::closesocket(socket_of(handle_));
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

Heard TcpConnection::receive_one(std::chrono::milliseconds wait) {
  std::string ignored;
  return receive_some(ignored, 1, wait);
}

std::vector<std::string> system_proxies_for(const std::string&) {
  // The system's proxy settings are not read on Windows yet: every check is direct.
  return {};
}

bool TcpConnection::send_all(std::string_view data, std::chrono::milliseconds wait) {
  const SOCKET socket = socket_of(handle_);
  u_long non_blocking = 0;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return false;
  const DWORD milliseconds = static_cast<DWORD>(wait.count());
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0)
    return false;
  while (!data.empty()) {
    const int piece = data.size() > 0x10000 ? 0x10000 : static_cast<int>(data.size());
    const int sent = ::send(socket, data.data(), piece, 0);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Heard TcpConnection::receive_some(std::string& into, std::size_t at_most,
                                  std::chrono::milliseconds wait) {
  const SOCKET socket = socket_of(handle_);
  u_long non_blocking = 0;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return Heard::failed;
  const DWORD milliseconds = static_cast<DWORD>(wait.count());
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&milliseconds),
                   sizeof milliseconds) != 0)
    return Heard::failed;
  std::string buffer(at_most > 0x10000 ? 0x10000 : at_most, '\0');
  if (buffer.empty()) return Heard::silence;
  const int got = ::recv(socket, buffer.data(), static_cast<int>(buffer.size()), 0);
  if (got > 0) {
    into.append(buffer.data(), static_cast<std::size_t>(got));
    return Heard::byte;
  }
  if (got == 0) return Heard::closed;
  switch (WSAGetLastError()) {
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return Heard::silence;
    case WSAESHUTDOWN:
    case WSAEDISCON:
      return Heard::closed;
    default:
      return Heard::failed;
  }
}

}  // namespace kl
