#pragma once
// Runs a test step in a forked child and returns the text the child reported. For what a library
// reads once per process (GLib's environment, the user's folders): each case gets a fresh
// process of its own. A child that fails or dies answers "child failed: " and what it sent.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kl::test_support {

inline std::string report_from_child(const std::function<std::string()>& step) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string report = step();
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

}  // namespace kl::test_support
