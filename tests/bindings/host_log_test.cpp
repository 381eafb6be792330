// The host log sink hookup: nothing before it; after it every module's
// records up to DEBUG whatever the debug switch says, never TRACE; installed
// once, and a logger the host process installed first keeps the slot.
// Installation is process-wide, so each case runs in a fresh child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bindings/ffi_bodies.h"
#include "bindings/host_log.h"
#include "facade_fixture.h"
#include "message_model/message.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik::ffi {
namespace host_log_test {

// Runs `body` in a fresh process whose stderr goes to a pipe; returns what it
// wrote and expects a clean exit. A forked copy of this process would inherit
// whatever sink an earlier test installed, so the child re-executes this
// binary for the current test alone and runs `body` there.
constexpr const char* kChildVariable = "BRENVIK_HOST_LOG_TEST_CHILD";

std::string child_stderr(void (*body)()) {
  if (std::getenv(kChildVariable) != nullptr) {
    body();
    fflush(stderr);
    _exit(0);
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    setenv(kChildVariable, "1", 1);
    // A sharded run's shard would leave the one test of the child to
    // another shard, and the child would run nothing.
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_SHARD_INDEX");
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
    _exit(127);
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

TEST(HostLog, EveryModuleUpToDebugWhateverTheDebugSwitch) {
  std::string out = child_stderr([] {
    constexpr const char* pipe = "brenvik_protocol::telemetry::pipe";
    BRENVIK_LOG(LogLevel::Warn, pipe, {"message", "before"});
    install_host_log_sink();
    install_host_log_sink();
    BRENVIK_LOG(LogLevel::Warn, "brenvik_protocol::protocol::send",
                {"message", "Send failed, message deferred"}, {"peer_id", "bob"});
    BRENVIK_LOG(LogLevel::Info, pipe, {"message", "info"});
    set_host_debug_logging(false);
    BRENVIK_LOG(LogLevel::Debug, "brenvik_protocol::x", {"message", "debug"}, {"n", 3});
    BRENVIK_LOG(LogLevel::Trace, pipe, {"message", "trace"});
    BRENVIK_LOG(LogLevel::Error, "brenvik_protocol::lock", {"n", -2});
  });
  EXPECT_EQ(out,
            "[brenvik-protocol] WARN brenvik_protocol::protocol::send: Send failed, message "
            "deferred peer_id=\"bob\"\n"
            "[brenvik-protocol] INFO brenvik_protocol::telemetry::pipe: info\n"
            "[brenvik-protocol] DEBUG brenvik_protocol::x: debug n=3\n"
            "[brenvik-protocol] ERROR brenvik_protocol::lock: n=-2\n");
}

// A security warning of the receive road reaches the host's standard error
// once the host has enabled telemetry, and not before.
TEST(HostLog, ASecurityWarningReachesTheHostAfterEnableTelemetry) {
  std::string out = child_stderr([] {
    ManualClock clock;
    BrenvikProtocolConfig c = testing::plain_config("alice");
    c.enable_internet = true;
    testing::Device d(c, clock);
    if (!body::brenvikprotocol_start(*d).ok()) _exit(3);
    // An unsigned group removal claiming to come from the relay: the
    // control gate drops it with a security warning.
    auto removal = [&] {
      Message m;
      m.id = new_message_id();
      m.sender = "relay";
      m.recipient = "alice";
      m.app_id = "demo.chat";
      m.content =
          "__GROUP_MEMBER_REMOVED__{\"group_id\":\"team\",\"user_id\":\"alice\","
          "\"removed_by\":\"alice\"}";
      return *encode_message_json(m);
    };
    if (!body::brenvikprotocol_internet_message_received(*d, "relay", removal()).ok()) _exit(4);
    std::fputs("-- enabled --\n", stderr);
    TelemetryConfig t;
    t.api_key = "key";
    t.app_id = "demo.chat";
    t.os = TelemetryOs::Linux;
    t.os_major = 6;
    if (!body::brenvikprotocol_enable_telemetry(*d, t, AppState::Foreground).ok()) _exit(5);
    if (!body::brenvikprotocol_internet_message_received(*d, "relay", removal()).ok()) _exit(6);
    (void)body::brenvikprotocol_disable_telemetry(*d);
  });
  const size_t enabled = out.find("-- enabled --\n");
  ASSERT_NE(enabled, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, enabled), "");
  const std::string line =
      "[brenvik-protocol] WARN brenvik_protocol::protocol::security: Dropping unsigned control "
      "message: control traffic must be signed sender=\"relay\" message_id=";
  EXPECT_NE(out.find(line, enabled), std::string::npos) << out;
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
