// The single-instance guard: a later launch hands over while other clients of the socket idle,
// and a guard that cannot listen for later launches still starts and says so on standard error.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/linux/child_report.h"
#include "platform/single_instance.h"
#include "services/exports_support.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// GLib reads XDG_RUNTIME_DIR once per process: the guard runs in a child with its own, and the
// child reports "{outcome}|{lines logged}".
std::string acquire_in_child(const fs::path& runtime) {
  return test_support::report_from_child([&] {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    LogCapture log;
    const auto instance = acquire_single_instance("com.platform.terminal.test", {});
    const bool first = instance->outcome() == SingleInstance::Outcome::first;
    return std::string(first ? "first" : "other") + "|" + log.text();
  });
}

TEST(SingleInstance, ASocketThatCannotBeBoundWritesALine) {
  test_support::TempDir tmp;
  // Longer than a Unix socket address can hold (108 bytes), but a usable folder for the lock.
  const fs::path runtime = tmp.path() / std::string(120, 'r');
  fs::create_directories(runtime);
  const std::string socket_path = (runtime / "com.platform.terminal.test-sic").string();
  EXPECT_EQ(acquire_in_child(runtime), "first|later launches cannot hand over: " + socket_path +
                                           ": the path is too long for a socket\n");
}

// A connection to the instance's socket, or -1.
int connect_to(const fs::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// In a child with its own runtime folder: the first instance listens; a client connects and
// dribbles a byte every 0.9 s; meanwhile a later launch hands over. The child reports
// "{handover while the idle client was still sending}|{idle client let go}|{later launch's
// outcome}".
std::string idle_client_in_child(const fs::path& runtime) {
  return test_support::report_from_child([&] {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto first = acquire_single_instance("com.platform.terminal.test", {});
    std::atomic<bool> dribbling{true};
    std::atomic<bool> handed_during_dribble{false};
    std::atomic<bool> handed{false};
    first->listen([&] {
      handed = true;
      handed_during_dribble = dribbling.load();
    });

    std::atomic<bool> let_go{false};
    std::thread idle([&] {
      const int fd = connect_to(runtime / "com.platform.terminal.test-sic");
      if (fd < 0) return;
      for (int i = 0; i < 5; ++i) {
        if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
      }
      dribbling = false;
      // The instance drops a client that does not finish its message in time.
      timeval wait{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte = 0;
      let_go = ::recv(fd, &byte, 1, 0) == 0;
      ::close(fd);
    });
    std::string later_outcome = "none";
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the idle client is in
      const auto second = acquire_single_instance("com.platform.terminal.test", {"--x"});
      later_outcome = second->outcome() == SingleInstance::Outcome::handed_over ? "handed_over"
                                                                                : "not handed over";
    });

    // The window thread's loop, until both clients are done (bounded).
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while ((!handed || dribbling || !let_go) && g_get_monotonic_time() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
    }
    later.join();
    idle.join();
    return std::string(handed_during_dribble ? "during" : "after") + "|" +
           (let_go ? "let go" : "kept") + "|" + later_outcome;
  });
}

TEST(SingleInstance, AnIdleClientDoesNotHoldTheWindowThread) {
  test_support::TempDir tmp;
  EXPECT_EQ(idle_client_in_child(tmp.path()), "during|let go|handed_over");
}

// Whether the other end of a connection has closed it.
bool closed_by_peer(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// In a child with its own runtime folder: the first instance listens; `idle` clients connect
// (each retried while the listening queue is full, for at most 20 s) and send nothing; once all
// are in, a later launch hands over. The child reports "{idle clients let go when the handover
// was taken}|{later launch's outcome}".
std::string idle_crowd_in_child(const fs::path& runtime, int idle) {
  return test_support::report_from_child([&] {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const fs::path socket_path = runtime / "com.platform.terminal.test-sic";
    const auto first = acquire_single_instance("com.platform.terminal.test", {});
    std::vector<int> crowd;
    std::atomic<bool> crowd_in{false};
    std::atomic<bool> handed{false};
    int let_go_at_handover = -1;
    first->listen([&] {
      handed = true;
      let_go_at_handover = 0;
      for (const int fd : crowd) let_go_at_handover += closed_by_peer(fd) ? 1 : 0;
    });

    std::thread crowding([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (static_cast<int>(crowd.size()) < idle && std::chrono::steady_clock::now() < give_up) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          crowd.push_back(fd);
        } else {
          ::close(fd);  // the queue is full: again in a moment
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      crowd_in = true;
    });
    std::string later_outcome = "none";
    std::atomic<bool> later_done{false};
    std::thread later([&] {
      while (!crowd_in) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto second = acquire_single_instance("com.platform.terminal.test", {"--x"});
      later_outcome = second->outcome() == SingleInstance::Outcome::handed_over ? "handed_over"
                                                                                : "not handed over";
      later_done = true;
    });

    // The window thread's loop, until the later launch is done (bounded).
    const gint64 deadline = g_get_monotonic_time() + 45 * G_USEC_PER_SEC;
    while (!(later_done && handed) && g_get_monotonic_time() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10000);
    }
    later.join();
    crowding.join();
    for (const int fd : crowd) ::close(fd);
    return std::to_string(let_go_at_handover) + "|" + later_outcome;
  });
}

TEST(SingleInstance, IdleClientsDoNotKeepALaterLaunchWaiting) {
  // Two dozen idle clients are all kept while the later launch is served beside them. However
  // many there are, the later launch is served: each new client lets go of the oldest one.
  test_support::TempDir tmp;
  EXPECT_EQ(idle_crowd_in_child(tmp.path() / "some", 24), "0|handed_over");
  const std::string crowded = idle_crowd_in_child(tmp.path() / "many", 200);
  EXPECT_TRUE(crowded.ends_with("|handed_over")) << crowded;
}

}  // namespace
}  // namespace kl
