// The telemetry methods through the facade bodies: configuration refusals,
// replacing and disabling the pipe, the calls without a pipe, the install id
// before MLS initialisation, and the worker thread's system name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../telemetry/telemetry_test_util.h"
#include "bindings/ffi_bodies.h"
#include "facade_fixture.h"
#include "protocol/telemetry/pipe_sink.h"
#include "protocol_core_test_access.h"
#include "telemetry/curl_transport.h"

namespace brenvik::ffi {
namespace telemetry_bodies_test {

TelemetryConfig valid_config() {
  TelemetryConfig c;
  c.api_key = "key";
  c.app_id = "demo.chat";
  c.os = TelemetryOs::Linux;
  c.os_major = 6;
  return c;
}

// Live threads of this process whose system name is the telemetry
// worker's. A joined thread can still be listed for a moment while the
// kernel releases it (its state then reads Z or X): it is not counted.
int telemetry_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name != "brenvik-telemet") continue;
    std::ifstream st(e.path() / "stat");
    std::string stat;
    std::getline(st, stat);
    const size_t close = stat.rfind(')');
    const char state =
        close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    if (state == 'Z' || state == 'X' || stat.empty()) continue;
    ++n;
  }
  return n;
}

// The count once it reached `want`, or what it was after 10 s: the release
// of an exited task by the kernel is not this library's to time.
int telemetry_threads_settled(int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n = telemetry_threads();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = telemetry_threads();
  }
  return n;
}

TEST(TelemetryBodies, InvalidFieldsAreNamed) {
  ManualClock clock;
  testing::Device d("alice", clock);
  // Each refusal is the prefix and the field's name, nothing more.
  struct Case {
    void (*edit)(TelemetryConfig&);
    std::string field;
  } cases[] = {
      {[](TelemetryConfig& c) { c.api_key = ""; }, "api_key"},
      {[](TelemetryConfig& c) { c.api_key = "a\tb"; }, "api_key"},
      {[](TelemetryConfig& c) { c.app_id = "caf\xC3\xA9"; }, "app_id"},
      {[](TelemetryConfig& c) { c.app_version = ""; }, "app_version"},
      {[](TelemetryConfig& c) { c.max_batch_bytes = 0; }, "max_batch_bytes"},
      {[](TelemetryConfig& c) { c.max_batch_bytes = 1048577; }, "max_batch_bytes"},
      {[](TelemetryConfig& c) { c.max_buffered_records = 0; }, "max_buffered_records"},
      {[](TelemetryConfig& c) { c.flush_interval_ms = 999; }, "flush_interval_ms"},
      // Two faults: the first rule in order names its field.
      {[](TelemetryConfig& c) {
         c.app_id = "";
         c.flush_interval_ms = 5;
       },
       "app_id"},
  };
  for (const Case& c : cases) {
    TelemetryConfig cfg = valid_config();
    c.edit(cfg);
    auto r = body::brenvikprotocol_enable_telemetry(*d, cfg, AppState::Foreground);
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(r.error().display(), "telemetry config invalid: " + c.field);
  }
  for (uint64_t interval : {1000u, 1500u}) {
    TelemetryConfig edge = valid_config();
    edge.api_key = "   ";
    edge.flush_interval_ms = interval;
    edge.max_batch_bytes = 1048576;
    edge.max_buffered_records = 1;
    ASSERT_TRUE(body::brenvikprotocol_enable_telemetry(*d, edge, AppState::Foreground).ok())
        << interval;
    ASSERT_TRUE(body::brenvikprotocol_disable_telemetry(*d).ok());
  }
}

TEST(TelemetryBodies, LifecycleAndCallsWithoutAPipe) {
  ManualClock clock;
  testing::Device d("alice", clock);
  const int before = telemetry_threads();
  EXPECT_TRUE(body::brenvikprotocol_disable_telemetry(*d).ok());
  EXPECT_FALSE(body::brenvikprotocol_flush_telemetry_blocking(*d, 10));
  EXPECT_FALSE(body::brenvikprotocol_telemetry_stats(*d));
  body::brenvikprotocol_flush_telemetry(*d);
  body::brenvikprotocol_notify_app_state(*d, AppState::Background);
  body::brenvikprotocol_end_telemetry_session(*d);

  ASSERT_TRUE(
      body::brenvikprotocol_enable_telemetry(*d, valid_config(), AppState::Foreground).ok());
  ASSERT_TRUE(
      body::brenvikprotocol_enable_telemetry(*d, valid_config(), AppState::Foreground).ok());
  EXPECT_EQ(telemetry_threads(), before + 1);
  auto stats = body::brenvikprotocol_telemetry_stats(*d);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->session_id.size(), 36u);
  EXPECT_TRUE(body::brenvikprotocol_flush_telemetry_blocking(*d, 5000));
  // Before MLS initialisation there is no per-install secret, so no id.
  EXPECT_FALSE(body::brenvikprotocol_telemetry_install_id(*d));
  // An invalid configuration leaves the running pipe as it was.
  TelemetryConfig bad = valid_config();
  bad.app_id = "";
  EXPECT_FALSE(body::brenvikprotocol_enable_telemetry(*d, bad, AppState::Foreground).ok());
  EXPECT_TRUE(body::brenvikprotocol_telemetry_stats(*d));

  ASSERT_TRUE(body::brenvikprotocol_disable_telemetry(*d).ok());
  EXPECT_FALSE(body::brenvikprotocol_telemetry_stats(*d));
  EXPECT_FALSE(body::brenvikprotocol_flush_telemetry_blocking(*d, 10));
  EXPECT_EQ(telemetry_threads_settled(before), before);
}

// Enabling hands the tick's metrics step the pipe's tap and disabling takes
// it back; the sink turns each metrics input into what the pipe keeps.
TEST(TelemetryBodies, MetricsStepFeedsTheEnabledPipe) {
  ManualClock clock;
  testing::Device d("alice", clock);
  auto metrics_active = [&] {
    auto g = (*d).lock_inner();
    return g.ok() && ProtocolCoreTestAccess::metrics(*(*g.value())).active();
  };
  EXPECT_FALSE(metrics_active());
  ASSERT_TRUE(
      body::brenvikprotocol_enable_telemetry(*d, valid_config(), AppState::Foreground).ok());
  EXPECT_TRUE(metrics_active());
  auto pipe = (*d).telemetry_facade().get();
  ASSERT_TRUE(pipe);
  const uint64_t before = pipe->stats().buffered_records;

  PipeSink sink(pipe);
  sink.record(telemetry_input::TransportStateChanged{1'700'000'000'000, brenvik::TransportType::Ble,
                                                     brenvik::TransportStatus::Connecting,
                                                     brenvik::TransportStatus::Available});
  EXPECT_EQ(pipe->stats().buffered_records, before + 1);
  DeviceState device{true, 40, true, false};
  sink.record(telemetry_input::DeviceCapabilityChanged{1'700'000'000'001, 7, device});
  EXPECT_EQ(pipe->stats().buffered_records, before + 2);
  // A sample opens a one-minute bucket; only a later minute closes it.
  telemetry_input::MetricsSnapshot first;
  first.time_ms = 1'700'000'000'002;
  first.known_peers = 3;
  sink.record(first);
  EXPECT_EQ(pipe->stats().buffered_records, before + 2);
  // A routing step of a send becomes one routing-decision record.
  telemetry_input::RoutingDecision step;
  step.time_ms = 1'700'000'000'003;
  step.phase = 2;
  step.from = brenvik::TransportType::Ble;
  step.to = brenvik::TransportType::Internet;
  step.reason = 2;
  step.score = 61.5f;
  step.scores = {{brenvik::TransportType::Internet, TransportScore{}}};
  sink.record(step);
  EXPECT_EQ(pipe->stats().buffered_records, before + 3);

  ASSERT_TRUE(body::brenvikprotocol_disable_telemetry(*d).ok());
  EXPECT_FALSE(metrics_active());
  ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
}

// flush_telemetry_blocking answers whether a flush pass that began after the
// call finished in time, whatever the collector said: a batch met by a retry
// answer stays queued and the statistics carry the answer, while one the
// collector takes counts as sent.
TEST(TelemetryBodies, ABlockingFlushReportsThePassAndTheStatisticsTheCollector) {
  struct Case {
    int status;
    std::optional<std::string> last_error;
    uint64_t sent;
  } cases[] = {
      {503, "ingest responded 503", 0},
      {200, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    auto server = telemetry::testing::TestServer::collector(
        nlohmann::json::array({{{"status", c.status}, {"body", ""}}}).dump());
    const std::string url = server->url();
    TEST_set_telemetry_pipe_deps([url] {
      telemetry::PipeDeps deps;
      deps.transport =
          std::make_unique<telemetry::CurlTransport>(telemetry::testing::TestPki::get().ca_pem);
      deps.url = url;
      return deps;
    });
    ManualClock clock;
    testing::Device d("alice", clock);
    ASSERT_TRUE(
        body::brenvikprotocol_enable_telemetry(*d, valid_config(), AppState::Foreground).ok());
    TEST_set_telemetry_pipe_deps({});
    auto pipe = (*d).telemetry_facade().get();
    ASSERT_TRUE(pipe);
    for (int i = 0; i < 3; ++i)
      pipe->on_event(telemetry::PipeEvent{telemetry::PipeEvent::Kind::Measured,
                                          telemetry::MessageRelayed{1, 2}});
    EXPECT_TRUE(body::brenvikprotocol_flush_telemetry_blocking(*d, 10000)) << c.status;
    auto stats = body::brenvikprotocol_telemetry_stats(*d);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->last_error, c.last_error) << c.status;
    EXPECT_EQ(stats->records_sent, c.sent) << c.status;
    EXPECT_EQ(stats->last_upload_ms.has_value(), c.sent > 0) << c.status;
    EXPECT_EQ(server->requests().size(), 1u) << c.status;
    ASSERT_TRUE(body::brenvikprotocol_disable_telemetry(*d).ok());
  }
}

}  // namespace telemetry_bodies_test
}  // namespace brenvik::ffi
