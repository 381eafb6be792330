// The core's telemetry doors: MLS records pass the record level and the
// per-peer rate gate (unless the configuration bypasses it) on their way to
// the pipe, and identifiers never leave in the clear, also when telemetry was
// enabled before MLS initialisation put the per-install secret in place.
#include <gtest/gtest.h>

#include <mutex>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "persist_test_support.h"
#include "protocol/metrics/metrics_reporter.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol_core_test_access.h"
#include "telemetry/uploader.h"
#include "util/log.h"

namespace brenvik::testing {
namespace telemetry_core_test {

// The collector, in process: answers 200 and keeps every body.
class RecordingCollector final : public telemetry::HttpTransport {
 public:
  explicit RecordingCollector(std::shared_ptr<std::vector<std::string>> bodies)
      : bodies_(std::move(bodies)) {}
  Result<telemetry::HttpResponse, std::string> post(const std::string&,
                                                    const telemetry::HttpHeaders&,
                                                    std::string_view body) override {
    std::lock_guard l(mu_);
    bodies_->emplace_back(body);
    return telemetry::HttpResponse{200, "{}", std::nullopt};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<std::vector<std::string>> bodies_;
};

telemetry::PipeConfig pipe_config() {
  telemetry::PipeConfig c;
  c.api_key = "key";
  c.app_id = "demo.chat";
  c.os = 2;
  c.os_major = 6;
  return c;
}

class TelemetryCoreTest : public CoreFixture {
 protected:
  void SetUp() override { make_core(plaintext_config()); }
  void TearDown() override {
    if (auto p = ProtocolCoreTestAccess::telemetry(*core).disable())
      p->shutdown(std::chrono::seconds(3));
  }
  void enable(telemetry::PipeConfig c) {
    telemetry::PipeDeps deps;
    deps.clock = &clock;
    deps.transport = std::make_unique<RecordingCollector>(bodies);
    deps.url = "https://collector.invalid/v1/events";
    auto r = ProtocolCoreTestAccess::telemetry(*core).enable(
        std::move(c), telemetry::AppState::Foreground, std::move(deps));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  uint64_t buffered() {
    return ProtocolCoreTestAccess::telemetry(*core).pipe()->stats().buffered_records;
  }
  std::string all_bodies() {
    std::string out;
    for (const std::string& b : *bodies) out += b;
    return out;
  }

  std::shared_ptr<std::vector<std::string>> bodies = std::make_shared<std::vector<std::string>>();
};

TEST_F(TelemetryCoreTest, RecordLevelAndRateGate) {
  struct Case {
    const char* name;
    bool bypass;
    uint8_t level;
    uint64_t records;
  } cases[] = {{"gated", false, 1, 10}, {"bypass", true, 1, 11}, {"level 0", false, 0, 0}};
  int round = 0;
  for (const Case& c : cases) {
    telemetry::PipeConfig cfg = pipe_config();
    cfg.bypass_rate_limit = c.bypass;
    cfg.mls_record_level = c.level;
    enable(cfg);
    // A peer per round: the gate outlives pipes, so each round has its key.
    const std::string peer = "peer-" + std::to_string(round++);
    for (int i = 0; i < 11; ++i)
      ProtocolCoreTestAccess::impl(*core).note_session_missing(peer, std::nullopt, false);
    EXPECT_EQ(buffered(), c.records) << c.name;
  }
  // A new window 1000 ms later admits the peer again; other kinds of
  // decryption failure count in windows of their own.
  enable(pipe_config());
  advance_ms(1000);
  ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-0", std::nullopt, false);
  ProtocolCoreTestAccess::impl(*core).note_decryption_failed("peer-0", std::nullopt,
                                                             DecryptFailureKind::InvalidCiphertext);
  ProtocolCoreTestAccess::impl(*core).note_decryption_failed("peer-0", std::nullopt,
                                                             DecryptFailureKind::CryptoFailure);
  EXPECT_EQ(buffered(), 3u);
  // Switched off: records reach no pipe.
  ProtocolCoreTestAccess::telemetry(*core).pipe()->set_enabled(false);
  ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-9", std::nullopt, false);
  EXPECT_EQ(buffered(), 3u);
}

// The record hook sees what the level and the gate let through, with or
// without a pipe, and before the pipe does.
TEST_F(TelemetryCoreTest, TheRecordHookSeesEveryAdmittedRecord) {
  std::vector<uint8_t> kinds;
  uint64_t buffered_at_hook = 0;
  ProtocolCoreTestAccess::telemetry(*core).set_record_hook([&](const telemetry::MlsObservation& r) {
    kinds.push_back(r.kind);
    if (auto p = ProtocolCoreTestAccess::telemetry(*core).pipe())
      buffered_at_hook = p->stats().buffered_records;
  });
  // No pipe: the gate still counts.
  for (int i = 0; i < 11; ++i)
    ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-a", std::nullopt, false);
  ProtocolCoreTestAccess::impl(*core).note_session_ready("peer-a", std::nullopt, 4);
  EXPECT_EQ(kinds.size(), 11u) << "ten gated records and the ready note";
  EXPECT_EQ(kinds.back(), 5);
  // Level 0 drops records before the hook.
  kinds.clear();
  telemetry::PipeConfig silent = pipe_config();
  silent.mls_record_level = 0;
  enable(silent);
  ProtocolCoreTestAccess::impl(*core).note_encryption_used("peer-a", std::nullopt);
  EXPECT_TRUE(kinds.empty());
  // A pipe that takes them: the hook first, then the pipe.
  enable(pipe_config());
  ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-b", std::nullopt, false);
  ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-b", std::nullopt, false);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{3, 3}));
  EXPECT_EQ(buffered_at_hook, 1u) << "the second record met the hook before the pipe";
  EXPECT_EQ(buffered(), 2u);
  // Switched off, the pipe takes nothing and the hook still sees them.
  ProtocolCoreTestAccess::telemetry(*core).pipe()->set_enabled(false);
  ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-c", std::nullopt, false);
  EXPECT_EQ(kinds.size(), 3u);
  // An empty hook is the default: nothing is called.
  ProtocolCoreTestAccess::telemetry(*core).set_record_hook({});
  ProtocolCoreTestAccess::impl(*core).note_session_missing("peer-d", std::nullopt, false);
  EXPECT_EQ(kinds.size(), 3u);
}

// Both encryption doors note a missing session when there is no MLS at all,
// the one that would start a session as well as the one that never does.
TEST_F(TelemetryCoreTest, EncryptionWithoutMlsNotesAMissingSessionOnBothDoors) {
  std::vector<uint8_t> kinds;
  ProtocolCoreTestAccess::telemetry(*core).set_record_hook(
      [&](const telemetry::MlsObservation& r) { kinds.push_back(r.kind); });
  SecureSessions& secure = ProtocolCoreTestAccess::secure(*core);
  EXPECT_EQ(ProtocolCoreTestAccess::encrypt_for_session(*core, "peer-a", "hi").error().kind(),
            ProtocolError::Kind::MlsNotInitialized);
  EXPECT_EQ(kinds, std::vector<uint8_t>{3});
  EXPECT_EQ(secure.encrypt_confirmed("peer-b", "hi").error().kind(),
            ProtocolError::Kind::MlsNotInitialized);
  EXPECT_EQ(kinds, (std::vector<uint8_t>{3, 3}));
}

// Enabled before MLS initialisation: identifiers are hashed with the core's
// session-local secret until the restore hands over the per-install one; a
// start and its stop under one secret meet (one latency sample), across the
// switch they do not, and no body the collector receives holds a raw peer or
// group identifier.
TEST_F(TelemetryCoreTest, NoIdentifierInTheClearBeforeMlsInitialisation) {
  telemetry::PipeConfig cfg = pipe_config();
  cfg.include_device_id = true;
  enable(cfg);
  EXPECT_FALSE(ProtocolCoreTestAccess::telemetry(*core).install_id());
  const std::string peer = "bob-raw-peer-identifier";
  const std::string group = "raw-group-identifier";
  ProtocolCoreTestAccess::impl(*core).note_session_started(peer, group);
  advance_ms(120);
  ProtocolCoreTestAccess::impl(*core).note_session_ready(peer, group, 1);
  ProtocolCoreTestAccess::impl(*core).note_encryption_used(peer, group);
  ProtocolCoreTestAccess::impl(*core).note_decryption_failed(peer, group,
                                                             DecryptFailureKind::SessionNotFound);
  ProtocolCoreTestAccess::impl(*core).note_session_missing(peer, group, false);
  auto pipe = ProtocolCoreTestAccess::telemetry(*core).pipe();
  pipe->end_session();
  ASSERT_TRUE(pipe->flush_blocking(std::chrono::seconds(5)));
  ASSERT_FALSE(bodies->empty());
  const std::string before = all_bodies();
  EXPECT_NE(before.find("\"mls_encryption_used_count\":1"), std::string::npos) << before;
  EXPECT_NE(before.find("\"mls_session_ready_latency_p50_ms\""), std::string::npos) << before;
  EXPECT_NE(before.find("mls.decryption_failed"), std::string::npos);
  EXPECT_NE(before.find("mls.session_missing"), std::string::npos);
  // No install id yet, so no device id either.
  EXPECT_EQ(before.find("device_id"), std::string::npos);

  // A start recorded under the session-local secret ...
  const std::string carol = "carol-raw-peer-identifier";
  ProtocolCoreTestAccess::impl(*core).note_session_started(carol, std::nullopt);

  // MLS initialisation: the per-install secret arrives, the pipe gets the
  // install id as its device id.
  auto secure = std::make_shared<mls::MemoryMlsStorage>();
  auto state = std::make_shared<FaultyStateStore>();
  ASSERT_TRUE(core->restore_protocol_state(secure, state).ok());
  const auto install_id = ProtocolCoreTestAccess::telemetry(*core).install_id();
  ASSERT_TRUE(install_id);
  ProtocolCoreTestAccess::impl(*core).note_session_started(peer, group);
  advance_ms(80);
  ProtocolCoreTestAccess::impl(*core).note_session_ready(peer, group, 1);
  // ... meets no stop under the per-install one: the peer hashes
  // differently across the switch (had it paired, the p50 of 80 and 1080
  // would read 580).
  advance_ms(1000);
  ProtocolCoreTestAccess::impl(*core).note_session_ready(carol, std::nullopt, 1);
  pipe->end_session();
  ASSERT_TRUE(pipe->flush_blocking(std::chrono::seconds(5)));
  const std::string after = all_bodies().substr(before.size());
  EXPECT_NE(after.find("\"device_id\":\"" + *install_id + "\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"mls_session_ready_latency_p50_ms\":80"), std::string::npos) << after;
  const std::string everything = all_bodies();
  EXPECT_EQ(everything.find(peer), std::string::npos);
  EXPECT_EQ(everything.find(group), std::string::npos);
  EXPECT_EQ(everything.find(carol), std::string::npos);
}

// A sink that throws loses the one record it threw on: one ERROR line names
// it, and the metrics step goes on with the next record and the next tick.
TEST(TelemetryCoreSinkGuard, AThrowingSinkCostsOneErrorLinePerRecord) {
  struct ThrowingSink final : TelemetrySink {
    void record(TelemetryInput) override {
      ++calls;
      throw std::runtime_error("sink broke");
    }
    bool observe(const ProtocolEvent&) override { return true; }
    int calls = 0;
  };
  auto sink = std::make_shared<ThrowingSink>();
  auto tap = std::make_shared<TelemetryTap>();
  tap->sink = sink;
  tap->snapshot_interval = std::chrono::seconds(0);
  MetricsReporter reporter;
  reporter.attach(tap, nullptr, TransportStatusSnapshot{}, std::nullopt);
  ScopedLogCapture logs(LogLevel::Debug);
  MetricsReading r;
  r.transports.statuses[TransportType::Ble] = TransportStatus::Available;
  reporter.report(r);  // a transport change, the first device report, a snapshot
  EXPECT_EQ(sink->calls, 3);
  std::vector<std::string> lines;
  for (const auto& e : logs.entries())
    if (e.target == "brenvik_protocol::telemetry::dispatch" && e.level == LogLevel::Error)
      lines.push_back(e.message);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("TelemetrySink panicked; record dropped."), std::string::npos);
  EXPECT_NE(lines[0].find("protocol.transport.state_changed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("protocol.device.capability_changed"), std::string::npos);
  EXPECT_NE(lines[2].find("protocol.metrics.snapshot"), std::string::npos);
  EXPECT_NE(lines[2].find("sink broke"), std::string::npos);
  // What was learned stays learned: the same reading again changes nothing.
  r.now = r.now + std::chrono::seconds(1);
  reporter.report(r);
  EXPECT_EQ(sink->calls, 4);  // the snapshot only
}

// MLS initialisation passes one "mls.initialized" record, naming no peer
// and no group, stamped with the wall clock; the pipe keeps nothing of it.
TEST_F(TelemetryCoreTest, MlsInitialisationPassesOneInitializedRecord) {
  std::vector<telemetry::MlsObservation> seen;
  ProtocolCoreTestAccess::telemetry(*core).set_record_hook(
      [&](const telemetry::MlsObservation& r) { seen.push_back(r); });
  enable(pipe_config());
  auto secure = std::make_shared<mls::MemoryMlsStorage>();
  auto state = std::make_shared<FaultyStateStore>();
  ASSERT_TRUE(core->restore_protocol_state(secure, state).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, TelemetryAttachment::kMlsInitializedRecord);
  EXPECT_FALSE(seen[0].peer.has_value());
  EXPECT_FALSE(seen[0].group.has_value());
  EXPECT_EQ(seen[0].ts_ms, clock.wall_unix_ms());
  EXPECT_EQ(buffered(), 0u);
}

}  // namespace telemetry_core_test
}  // namespace brenvik::testing
