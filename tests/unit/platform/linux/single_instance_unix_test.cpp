// The single-instance guard when it cannot listen for later launches: it still starts, and says
// so on standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log.h"
#include "platform/single_instance.h"
#include "services/exports_support.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// GLib reads XDG_RUNTIME_DIR once per process: the guard runs in a child with its own, and the
// child reports "{outcome}|{lines logged}".
std::string acquire_in_child(const fs::path& runtime) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    LogCapture log;
    const auto instance = acquire_single_instance("com.platform.terminal.test", {});
    const bool first = instance->outcome() == SingleInstance::Outcome::first;
    const std::string report = std::string(first ? "first" : "other") + "|" + log.text();
    const bool whole =
        ::write(pipe_fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + report;
  return report;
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

}  // namespace
}  // namespace kl
