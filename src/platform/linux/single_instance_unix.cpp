// Single instance on Linux: a lock file held for the life of the process (the "mutex") and a
// Unix socket the running instance listens on (the "hidden window"), both in the user's runtime
// folder, which only the user can enter.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "core/log.h"
#include "platform/single_instance.h"

namespace kl {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

bool socket_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

bool send_handover(const std::string& socket_path, const std::string& message) {
  sockaddr_un address;
  if (!socket_address(socket_path, address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  bool taken = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(message.size())) {
    shutdown(fd, SHUT_WR);
    char ack = 0;
    taken = recv(fd, &ack, 1, 0) == 1;  // the running instance confirms it took the message
  }
  close(fd);
  return taken;
}

// A later launch's handover is read without blocking: each connection is read at once and then
// watched on the main loop as its bytes arrive, so a client that sends slowly, or not at all,
// never holds the window thread, nor a later launch that sends its message. A connection gets
// `kHandoverTime` to send its message; at most `kMaxClients` are kept at once, and a new one lets
// go of the one kept longest.
constexpr guint kHandoverTime = 5000;  // milliseconds
constexpr std::size_t kMaxClients = 64;

class UnixSingleInstance final : public SingleInstance {
 public:
  UnixSingleInstance(Outcome outcome, int lock_fd, int listen_fd)
      : outcome_(outcome), lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  ~UnixSingleInstance() override {
    on_handover_ = nullptr;
    while (!clients_.empty()) drop(clients_.begin()->first);
    if (watch_) g_source_remove(watch_);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  Outcome outcome() const override { return outcome_; }
  void listen(std::function<void()> on_handover) override {
    if (listen_fd_ < 0) return;
    on_handover_ = std::move(on_handover);
    watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &UnixSingleInstance::on_connection, this);
  }

 private:
  struct Client {
    UnixSingleInstance* owner = nullptr;
    int fd = -1;
    std::uint64_t order = 0;  // of acceptance
    guint watch = 0;
    guint timer = 0;
    std::string message;
  };

  static gboolean on_connection(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<UnixSingleInstance*>(data);
    for (;;) {
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) break;  // nothing more waiting (or the client left already)
      if (self->clients_.size() >= kMaxClients) self->drop(self->oldest());
      auto owned = std::make_unique<Client>();
      Client* c = owned.get();
      c->owner = self;
      c->fd = client;
      c->order = self->accepted_++;
      c->watch = g_unix_fd_add(client, G_IO_IN, &UnixSingleInstance::on_readable, c);
      c->timer = g_timeout_add(kHandoverTime, &UnixSingleInstance::on_timeout, c);
      self->clients_.emplace(client, std::move(owned));
      // A later launch sends its message right after connecting: it is mostly here already.
      self->read_from(*c);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_readable(gint, GIOCondition, gpointer data) {
    auto* c = static_cast<Client*>(data);
    const guint watch = c->watch;
    c->watch = 0;  // a client let go while it is read leaves its watch to this callback's return
    if (!c->owner->read_from(*c)) return G_SOURCE_REMOVE;
    c->watch = watch;
    return G_SOURCE_CONTINUE;
  }

  // Reads what the client has sent so far. False when the client is let go: its message was
  // whole and is taken, or it closed, failed or sent too much before that.
  bool read_from(Client& c) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) break;  // the client closed or failed before its message was whole
      const std::size_t room = kMaxMessage - c.message.size();
      c.message.append(buffer, std::min(static_cast<std::size_t>(got), room));
      if (c.message.find('\0') != std::string::npos) {
        take_handover(c);
        return false;
      }
      if (c.message.size() >= kMaxMessage) break;  // too long to be a handover
    }
    drop(c.fd);
    return false;
  }

  static gboolean on_timeout(gpointer data) {
    auto* c = static_cast<Client*>(data);
    c->timer = 0;
    c->owner->drop(c->fd);
    return G_SOURCE_REMOVE;
  }

  int oldest() const {
    const auto found = std::min_element(
        clients_.begin(), clients_.end(),
        [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    return found->first;
  }

  // The message is read and confirmed; its directory and arguments are not used.
  void take_handover(Client& c) {
    const char ack = 1;
    // Unconfirmed, the later launch starts alongside this one; the handover still happens here.
    if (send(c.fd, &ack, 1, MSG_NOSIGNAL) != 1)
      log_failure("could not confirm a later launch's handover", std::strerror(errno));
    drop(c.fd);
    if (on_handover_) on_handover_();
  }

  void drop(int fd) {
    const auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    Client& c = *found->second;
    if (c.watch) g_source_remove(c.watch);
    if (c.timer) g_source_remove(c.timer);
    close(c.fd);
    clients_.erase(found);
  }

  Outcome outcome_;
  int lock_fd_;
  int listen_fd_;
  guint watch_ = 0;
  std::function<void()> on_handover_;
  std::map<int, std::unique_ptr<Client>> clients_;
  std::uint64_t accepted_ = 0;
};

}  // namespace

std::unique_ptr<SingleInstance> acquire_single_instance(const std::string& identifier,
                                                        const std::vector<std::string>& arguments) {
  const std::filesystem::path folder = g_get_user_runtime_dir();
  const std::string lock_path = (folder / (identifier + "-sim")).string();
  const std::string socket_path = (folder / (identifier + "-sic")).string();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    log_failure("could not make the single-instance lock " + lock_path, std::strerror(errno));
  if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd);
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    if (send_handover(socket_path, handover_message(cwd, arguments)))
      return std::make_unique<UnixSingleInstance>(SingleInstance::Outcome::handed_over, -1, -1);
    return std::make_unique<UnixSingleInstance>(SingleInstance::Outcome::alongside, -1, -1);
  }
  // This process holds the lock (or no lock could be made at all): listen for later launches.
  // Without a listening socket this instance runs on, and later launches start alongside it.
  const std::string not_listening = "later launches cannot hand over: " + socket_path;
  int listen_fd = -1;
  sockaddr_un address;
  if (!socket_address(socket_path, address)) {
    log_failure(not_listening, "the path is too long for a socket");
  } else {
    unlink(socket_path.c_str());
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) log_failure(not_listening, std::strerror(errno));
    const mode_t previous = umask(077);
    if (listen_fd >= 0 &&
        (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
         ::listen(listen_fd, 8) != 0)) {
      log_failure(not_listening, std::strerror(errno));
      close(listen_fd);
      listen_fd = -1;
    }
    umask(previous);
  }
  return std::make_unique<UnixSingleInstance>(SingleInstance::Outcome::first, lock_fd, listen_fd);
}

}  // namespace kl
