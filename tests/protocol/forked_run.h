// Runs a part of a test in a copy of the test process: a sweep that goes
// on in many ways from one long, identical start (hundreds of texts
// written, a member far behind) makes that start once and branches from it,
// instead of making it again for every branch.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace brenvik::testing {

// Runs `branch` in a child process that starts as an exact copy of this
// one (every device, store and clock as they are at the call) and returns
// what it returned; this process is left as it was. The test failures the
// child raised are raised here, with their place and text; a child that
// dies instead (a crash, a sanitizer report) is a failure too, and the
// call returns `on_death`.
inline int64_t run_in_a_copy(const std::function<int64_t()>& branch, int64_t on_death = -1) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for the forked run";
    return on_death;
  }
  std::fflush(nullptr);  // nothing buffered here is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ADD_FAILURE() << "fork failed";
    return on_death;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Every failure the branch raises is caught here, whoever else listens.
    ::testing::TestPartResultArray failures;
    int64_t value = 0;
    {
      ::testing::ScopedFakeTestPartResultReporter catcher(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      value = branch();
    }
    // The value on the first line, then each failure ended by a NUL.
    std::string out = std::to_string(value) + "\n";
    for (int i = 0; i < failures.size(); ++i) {
      const ::testing::TestPartResult& part = failures.GetTestPartResult(i);
      if (!part.failed()) continue;
      out += std::string(part.file_name() ? part.file_name() : "?") + ":" +
             std::to_string(part.line_number()) + ": " + part.message();
      out.push_back('\0');
    }
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(2);
      done += size_t(n);
    }
    std::fflush(nullptr);
    ::_exit(0);  // none of the test process's teardown runs twice
  }
  ::close(fds[1]);
  std::string in;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(chunk, size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const size_t eol = in.find('\n');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || eol == std::string::npos) {
    ADD_FAILURE() << "the forked run died ("
                  << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "exit " + std::to_string(WEXITSTATUS(status)))
                  << ")";
    return on_death;
  }
  for (size_t at = eol + 1; at < in.size();) {
    const size_t end = in.find('\0', at);
    ADD_FAILURE() << "in the forked run: " << in.substr(at, end - at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::stoll(in.substr(0, eol));
}

}  // namespace brenvik::testing
