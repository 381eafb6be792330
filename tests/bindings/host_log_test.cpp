// The host log sink hookup: nothing before it; after it only the telemetry
// pipe's records, DEBUG only while the debug switch is on, never TRACE;
// installed once, and a logger the host process installed first keeps the
// slot. Installation is process-wide, so each case runs in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "bindings/host_log.h"
#include "util/log.h"

namespace brenvik::ffi {
namespace host_log_test {

// Runs `body` in a child whose stderr goes to a pipe; returns what it wrote
// and expects a clean exit.
std::string child_stderr(void (*body)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    body();
    fflush(stderr);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

TEST(HostLog, OnlyThePipesRecordsAndDebugBehindTheSwitch) {
  std::string out = child_stderr([] {
    constexpr const char* pipe = "brenvik_protocol::telemetry::pipe";
    BRENVIK_LOG(LogLevel::Warn, pipe, {"message", "before"});
    install_host_log_sink();
    install_host_log_sink();
    BRENVIK_LOG(LogLevel::Warn, "brenvik_protocol::protocol", {"message", "other target"});
    BRENVIK_LOG(LogLevel::Info, pipe, {"message", "info"});
    BRENVIK_LOG(LogLevel::Debug, pipe, {"message", "debug off"});
    set_host_debug_logging(true);
    BRENVIK_LOG(LogLevel::Debug, pipe, {"message", "debug"}, {"n", 3});
    BRENVIK_LOG(LogLevel::Debug, "brenvik_protocol::x", {"message", "debug other"});
    BRENVIK_LOG(LogLevel::Trace, pipe, {"message", "trace"});
    set_host_debug_logging(false);
    BRENVIK_LOG(LogLevel::Debug, pipe, {"message", "debug off again"});
    BRENVIK_LOG(LogLevel::Error, pipe, {"message", "error"});
  });
  EXPECT_EQ(out,
            "[brenvik-protocol] INFO brenvik_protocol::telemetry::pipe: info\n"
            "[brenvik-protocol] DEBUG brenvik_protocol::telemetry::pipe: debug n=3\n"
            "[brenvik-protocol] ERROR brenvik_protocol::telemetry::pipe: error\n");
}

TEST(HostLog, AHostLoggerInstalledFirstKeepsTheSlot) {
  std::string out = child_stderr([] {
    struct HostLogger final : LogSink {
      bool enabled(LogLevel, std::string_view) const override { return true; }
      void log(const LogRecord& r) override {
        std::fprintf(stderr, "host:%.*s\n", int(r.message.size()), r.message.data());
      }
      void flush() override {}
    };
    set_logger(std::make_unique<HostLogger>());
    set_max_log_level(LogLevel::Warn);
    install_host_log_sink();
    BRENVIK_LOG(LogLevel::Warn, "t", {"message", "w"});
    BRENVIK_LOG(LogLevel::Debug, "t", {"message", "d"});
  });
  EXPECT_EQ(out, "host:w\n");
}

}  // namespace host_log_test
}  // namespace brenvik::ffi
