// bubblewrap's trial run: whether the web engine can put its web processes in a sandbox here.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/linux/host_gtk.h"

extern char** environ;

namespace kl::gtk {
namespace {

// Where this system's web engine looks for the sandbox's two helpers (fixed when it was built).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr auto kSandboxTrialLimit = std::chrono::seconds(3);

}  // namespace

// Whether the engine could put its web processes in a bubblewrap sandbox here: both helpers
// present, and bubblewrap able to make the namespaces the engine asks for. Tried first, so that a
// system where bubblewrap cannot work still shows the terminal, with one line saying why. The
// trial run starts before GTK does and is waited for after, so that the two overlap.
SandboxTrial SandboxTrial::start() {
  SandboxTrial trial;
  if (::access(kBubblewrap, X_OK) != 0) {
    trial.failure_ = std::string(kBubblewrap) + " is missing";
    return trial;
  }
  if (::access(kDbusProxy, X_OK) != 0) {
    trial.failure_ = std::string(kDbusProxy) + " is missing";
    return trial;
  }
  const char* argv[] = {kBubblewrap,
                        "--unshare-all",
                        "--die-with-parent",
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "true",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, kBubblewrap, &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    trial.failure_ = std::string(kBubblewrap) + " cannot be started";
    return trial;
  }
  trial.child_ = child;
  trial.until_ = std::chrono::steady_clock::now() + kSandboxTrialLimit;
  return trial;
}

SandboxTrial::SandboxTrial(SandboxTrial&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      until_(other.until_),
      failure_(std::move(other.failure_)) {}

SandboxTrial::~SandboxTrial() {
  // A trial nobody waited for (GTK did not start) is ended, not left behind.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
}

Result<void> SandboxTrial::finish() {
  if (child_ <= 0) return fail(failure_.empty() ? "bubblewrap's trial run was lost" : failure_);
  const pid_t child = std::exchange(child_, -1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return fail("bubblewrap's trial run was lost");
    if (std::chrono::steady_clock::now() >= until_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return fail("bubblewrap did not finish a trial run");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("bubblewrap cannot make a sandbox here");
  return {};
}

}  // namespace kl::gtk
