#include "server/reachability.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;
using Latency = std::optional<std::chrono::nanoseconds>;

// Carries the connecting thread's one result to the waiter. Both sides hold it, so whichever
// ends last frees it; a result posted after the waiter gave up is simply never read.
struct Channel {
  std::mutex lock;
  std::condition_variable posted;
  std::optional<Latency> result;
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int poll_milliseconds(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

// A non-blocking connect bounded by the connect timeout. True once connected.
bool connect_within(int fd, const sockaddr* address, socklen_t length) {
  if (::connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  const auto deadline = Clock::now() + connect_timeout;
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, poll_milliseconds(deadline - Clock::now()));
    if (ready > 0) break;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  return error == 0;
}

// Waits up to the receive wait for one byte. A byte or silence means the server keeps the
// connection; a close, a reset or any other failure means it does not.
bool stays_open(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval timeout{};
  timeout.tv_sec = 0;
  timeout.tv_usec = std::chrono::microseconds(receive_wait).count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return false;
  const auto deadline = Clock::now() + receive_wait;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got > 0) return true;
    if (got == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EINTR) return false;
    // A signal cut the wait short; silence for the whole wait still counts as answered.
    if (Clock::now() >= deadline) return true;
  }
}

// One socket address: the latency when it answers.
Latency check_socket_address(const addrinfo& entry) {
  const auto start = Clock::now();
  Socket socket(::socket(entry.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  if (!connect_within(socket.fd(), entry.ai_addr, entry.ai_addrlen)) return std::nullopt;
  const auto latency = Clock::now() - start;
  if (!stays_open(socket.fd())) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(latency);
}

// Resolves one name and tries its socket addresses in the resolver's order. Fills `answered`
// and returns true at the first one that answers.
bool check_name(const std::string& name, std::uint16_t port, Latency& answered) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto latency = check_socket_address(*entry)) {
      answered = latency;
      return true;
    }
  }
  return false;
}

// The connecting thread's work: owns its copies of host and port.
Latency connect_and_listen(const std::string& host, std::uint16_t port,
                           const reach_internal::HostLookup& lookup) {
  const std::vector<std::string> names = lookup ? lookup(host) : std::vector<std::string>{host};
  Latency answered;
  for (const auto& name : names)
    if (check_name(name, port, answered)) return answered;
  return std::nullopt;
}

std::string host_for_socket(const Url& address) {
  std::string host = address.host;
  if (address.host_kind == HostKind::ipv6 && host.size() >= 2 && host.front() == '[' &&
      host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

namespace reach_internal {

std::optional<std::chrono::nanoseconds> check_reachable(std::string host, std::uint16_t port,
                                                        HostLookup lookup) {
  auto channel = std::make_shared<Channel>();
  try {
    std::thread([channel, host = std::move(host), port, lookup = std::move(lookup)] {
      Latency result = connect_and_listen(host, port, lookup);
      std::lock_guard guard(channel->lock);
      channel->result = result;
      channel->posted.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no check: the server counts as not answering rather than the caller waiting.
    return std::nullopt;
  }
  const auto give_up = Clock::now() + check_wait;
  std::unique_lock guard(channel->lock);
  if (!channel->posted.wait_until(guard, give_up, [&] { return channel->result.has_value(); }))
    return std::nullopt;
  return *channel->result;
}

}  // namespace reach_internal

std::optional<std::chrono::nanoseconds> check_reachable(std::string host, std::uint16_t port) {
  return reach_internal::check_reachable(std::move(host), port, nullptr);
}

std::optional<std::chrono::nanoseconds> check_reachable(const Url& address) {
  if (!address.has_host() || address.host.empty()) return std::nullopt;
  const auto port = address.port_or_default();
  if (!port) return std::nullopt;
  return check_reachable(host_for_socket(address), *port);
}

Measurement measure(const std::vector<Url>& addresses) {
  Measurement measurement;
  measurement.reserve(addresses.size());
  for (const auto& address : addresses) measurement.push_back({address, std::nullopt});
  // Each thread writes only its own entry, and the entries do not move while they run.
  std::vector<std::thread> checks;
  checks.reserve(addresses.size());
  for (auto& entry : measurement) {
    try {
      checks.emplace_back([&entry] { entry.latency = check_reachable(entry.address); });
    } catch (const std::system_error&) {
      // Left unanswered: waiting for it in series would break the bound on the whole list.
    }
  }
  for (auto& check : checks) check.join();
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

std::optional<Url> startup_choice(const AccessState& access, const std::optional<Url>& remembered) {
  return startup_choice(access, measure(access.trusted_addresses()), remembered);
}

std::optional<Url> startup_choice(const AccessState& access, const Measurement& measurement,
                                  const std::optional<Url>& remembered) {
  std::optional<Url> chosen = choose(measurement, remembered);
  const std::string shown = chosen ? chosen->href() : access.configured.href();
  log_line("opens " + shown + " of " + std::to_string(measurement.size()) + " trusted");
  return chosen;
}

std::optional<Url> connection_lost(AccessState& access, const Url& page_address,
                                   std::chrono::steady_clock::time_point now) {
  if (!access.take_report_slot(now, report_interval)) return std::nullopt;
  if (check_reachable(page_address)) return std::nullopt;
  std::vector<Url> others;
  for (auto& address : access.trusted_addresses())
    if (!same_origin(address, page_address)) others.push_back(std::move(address));
  std::optional<Url> chosen = choose(measure(others), std::nullopt);
  if (chosen) log_line(page_address.href() + " does not answer; opening " + chosen->href());
  return chosen;
}

}  // namespace kl
