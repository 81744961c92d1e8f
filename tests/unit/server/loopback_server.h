#pragma once
// Real TCP servers on 127.0.0.1 or ::1 that behave like the servers the reachability check
// meets: silent, closing at once, refusing, or never completing a connection.
#ifdef _WIN32
#include <winsock2.h>
// After winsock2.h:
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/url.h"

namespace kl::test_support {

// The few calls where Windows Sockets differ from POSIX sockets.
#ifdef _WIN32
using Socket = SOCKET;
inline bool socket_failed(Socket s) {
  return s == INVALID_SOCKET;
}
inline Socket stream_socket(int family) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  return ::socket(family, SOCK_STREAM, IPPROTO_TCP);
}
inline void close_socket(Socket s) {
  ::closesocket(s);
}
inline Socket accept_socket(Socket listener) {
  return ::accept(listener, nullptr, nullptr);
}
inline int wait_readable(Socket s, int milliseconds) {
  WSAPOLLFD entry{s, POLLRDNORM, 0};
  return ::WSAPoll(&entry, 1, milliseconds);
}
// Sends every byte (Windows raises no signal for a closed peer); false when the peer is gone.
inline bool send_all(Socket s, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const int sent = ::send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}
#else
using Socket = int;
inline bool socket_failed(Socket s) {
  return s < 0;
}
inline Socket stream_socket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}
inline void close_socket(Socket s) {
  ::close(s);
}
inline Socket accept_socket(Socket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}
inline int wait_readable(Socket s, int milliseconds) {
  pollfd entry{s, POLLIN, 0};
  return ::poll(&entry, 1, milliseconds);
}
// Sends every byte without SIGPIPE; false when the peer is gone.
inline bool send_all(Socket s, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t sent = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}
#endif

enum class Family { v4, v6 };

enum class Behaviour {
  silent,       // accepts and keeps every connection without a word
  closing,      // accepts and closes at once
  close_first,  // closes the first connection it accepts, then keeps the others silently
  refusing,     // the port is held but nobody listens: connections are refused
  hanging,      // accept queue full and never served: connection attempts are left unanswered
};

class LoopbackServer {
 public:
  // `port` 0 picks a free one. Throws when the socket cannot be set up (a broken test machine).
  explicit LoopbackServer(Behaviour behaviour, Family family = Family::v4, std::uint16_t port = 0)
      : behaviour_(behaviour), family_(family) {
    listener_ = stream_socket(family == Family::v4 ? AF_INET : AF_INET6);
    if (socket_failed(listener_)) throw std::runtime_error("socket");
    const int on = 1;
    if (family == Family::v6)
      ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                   sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == Family::v4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      close_socket(listener_);
      throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == Family::v4 ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (behaviour == Behaviour::hanging) {
      // Backlog 0 admits one finished connection; with it queued and never accepted, the
      // kernel drops every later SYN and the client keeps retransmitting.
      if (::listen(listener_, 0) != 0) throw std::runtime_error("listen");
      filler_ = stream_socket(family == Family::v4 ? AF_INET : AF_INET6);
      if (socket_failed(filler_) ||
          ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0)
        throw std::runtime_error("filling the accept queue");
    } else if (behaviour != Behaviour::refusing) {
      start_serving();
    }
  }

  ~LoopbackServer() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    for (Socket fd : held_) close_socket(fd);
    if (!socket_failed(filler_)) close_socket(filler_);
    close_socket(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // A refusing server starts listening and from then on keeps connections silently.
  void listen_silently() {
    behaviour_ = Behaviour::silent;
    start_serving();
  }

  std::uint16_t port() const { return port_; }
  std::string host() const { return family_ == Family::v4 ? "127.0.0.1" : "::1"; }
  int accepted() const { return accepted_.load(); }

  // "http://127.0.0.1:{port}{path}" or "http://[::1]:{port}{path}", built field by field so
  // these tests do not lean on the parser.
  Url url(const std::string& path = "/") const {
    Url url;
    url.scheme = "http";
    url.host_kind = family_ == Family::v4 ? HostKind::ipv4 : HostKind::ipv6;
    url.host = family_ == Family::v4 ? "127.0.0.1" : "[::1]";
    url.port = port_;
    url.path.clear();
    std::size_t start = 1;
    while (start <= path.size()) {
      const std::size_t end = path.find('/', start);
      url.path.push_back(path.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return url;
  }

 private:
  void start_serving() {
    if (::listen(listener_, SOMAXCONN) != 0) throw std::runtime_error("listen");
    server_ = std::thread([this] { serve(); });
  }

  void serve() {
    while (!stop_) {
      if (wait_readable(listener_, 20) <= 0) continue;
      const Socket fd = accept_socket(listener_);
      if (socket_failed(fd)) continue;
      const int number = ++accepted_;
      const bool close_now =
          behaviour_ == Behaviour::closing || (behaviour_ == Behaviour::close_first && number == 1);
      if (close_now)
        close_socket(fd);
      else
        held_.push_back(fd);
    }
  }

  static Socket stream_socket_none() {
#ifdef _WIN32
    return INVALID_SOCKET;
#else
    return -1;
#endif
  }

  std::atomic<Behaviour> behaviour_;
  Family family_;
  Socket listener_ = stream_socket_none();
  Socket filler_ = stream_socket_none();
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<Socket> held_;  // only the serving thread touches it until it is joined
  std::thread server_;
};

}  // namespace kl::test_support
