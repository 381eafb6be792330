// The session machinery's hot spots, each beside the primitive it rests on
// measured in the same run: signing a control message (raw Ed25519 sign),
// the control gate admitting a v2 and a v1 frame (raw Ed25519 verify; a v1
// frame is tried as v2 first), the Welcome retry delay, an idle tick over
// 1,000 Welcome lifecycles none of which is due (and with 1,000 sessions and
// probe entries besides), and the blocked-user test at 10,000 ids.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "core_bench_support.h"
#include "crypto/ed25519.h"
#include "message_model/address.h"
#include "message_model/message_id.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "protocol/control/control_gate.h"
#include "protocol_core_test_access.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"

namespace brenvik {
namespace {

constexpr int64_t kNowMs = 1'700'000'000'000;

std::unique_ptr<ProtocolCore> core_with_mls(const Clock& clock) {
  ProtocolConfig c = bench::bench_config();
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  auto core = std::move(ProtocolCore::create(c, clock)).value();
  (void)core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr);
  return core;
}

Message control_message(std::string sender) {
  Message m;
  m.id = new_message_id();
  m.sender = std::move(sender);
  m.recipient = "brv1recipient";
  m.content = "__PRESENCE__{\"status\":\"online\"}";
  m.timestamp = kNowMs;
  return m;
}

void BM_SignControlMessage(benchmark::State& state) {
  ManualClock clock;
  auto core = core_with_mls(clock);
  Message m = control_message(core->local_user_id());
  for (auto _ : state) {
    m.metadata.clear();
    auto r = ProtocolCoreTestAccess::messages(*core).sign_control(m);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignControlMessage);

void BM_Ed25519SignReference(benchmark::State& state) {
  auto key = *crypto::Ed25519PrivateKey::generate();
  Message m = control_message("alice");
  Bytes payload = *control_payload_v1(m);
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519SignReference);

// The gate over one signed frame; a fresh gate every 4,096 frames keeps the
// capability set from being the thing measured.
void gate_admission(benchmark::State& state, bool v2) {
  auto key = *crypto::Ed25519PrivateKey::generate();
  Message m = control_message(*derive_address(key.public_key()));
  Bytes payload = v2 ? *control_payload_v2(m) : *control_payload_v1(m);
  m.metadata["__ctrl_sig"] = base64_encode(*key.sign(payload));
  m.metadata["__ctrl_pk"] = base64_encode(key.public_key());
  ControlGate::WarningSink sink = [](ProtocolEvent) {};
  auto gate = std::make_unique<ControlGate>();
  size_t admitted = 0;
  for (auto _ : state) {
    ControlAdmission a = gate->authenticate(m, std::nullopt, {}, kNowMs, sink);
    admitted += a.admitted;
  }
  if (admitted != size_t(state.iterations())) state.SkipWithError("a frame was refused");
  state.SetItemsProcessed(state.iterations());
}
void BM_GateAdmitV2(benchmark::State& state) {
  gate_admission(state, true);
}
void BM_GateAdmitV1(benchmark::State& state) {
  gate_admission(state, false);
}
BENCHMARK(BM_GateAdmitV2);
BENCHMARK(BM_GateAdmitV1);

void BM_Ed25519VerifyReference(benchmark::State& state) {
  auto key = *crypto::Ed25519PrivateKey::generate();
  Bytes payload = *control_payload_v2(control_message("alice"));
  auto sig = *key.sign(payload);
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::ed25519_verify(key.public_key(), payload, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyReference);

// A started core with MLS whose frames leave into a sink, for the ticks.
auto started_core_with_mls(ManualClock& clock) {
  auto core = core_with_mls(clock);
  core->register_transport(TransportType::Internet, std::make_shared<bench::SinkTransport>());
  (void)core->start();
  return core;
}

void BM_WelcomeRetryDelay(benchmark::State& state) {
  ManualClock clock;
  auto core = core_with_mls(clock);
  const std::string peer = "brv1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";
  uint32_t attempt = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ProtocolCoreTestAccess::sessions(*core).welcome_retry_delay_ms(peer, ++attempt % 10));
}
BENCHMARK(BM_WelcomeRetryDelay);

void BM_IdleTick1000Lifecycles(benchmark::State& state) {
  ManualClock clock;
  auto core = started_core_with_mls(clock);
  const int64_t now_s = clock.wall_unix_ns() / 1'000'000'000;
  std::map<std::string, WelcomeLifecycleRecord> table;
  for (int i = 0; i < 1000; ++i) {
    WelcomeLifecycleRecord r;
    r.peer_id = "peer" + std::to_string(i);
    r.group_id = "session:" + r.peer_id;
    r.welcome_message = control_message(core->local_user_id());
    r.state = WelcomeLifecycleState::Sent;
    r.attempt = 1;
    r.created_at = UnixTime{now_s, 0};
    r.expires_at = UnixTime{now_s + 300, 0};
    table.emplace(r.peer_id, std::move(r));
  }
  ProtocolCoreTestAccess::sessions(*core).restore_lifecycles(std::move(table));
  for (auto _ : state) benchmark::DoNotOptimize(core->process_tick());
  state.counters["lifecycles"] =
      double(ProtocolCoreTestAccess::sessions(*core).lifecycles().size());
}
BENCHMARK(BM_IdleTick1000Lifecycles);

// 1,000 unconfirmed sessions, each with a Sent Welcome lifecycle and a probe
// due in 600 s (none due). Argument 0: ticks inside the 2 s scan throttle,
// the common case; 1: the clock moves 2 s per tick, so every tick runs the
// retry and probe scans over the 1,000 sessions (250 ticks stay short of the
// probes' due time).
void BM_IdleTick1000LifecyclesAndProbes(benchmark::State& state) {
  ManualClock clock;
  auto core = started_core_with_mls(clock);
  const int64_t now_s = clock.wall_unix_ns() / 1'000'000'000;
  std::vector<std::string> peers;
  {
    auto cell = ProtocolCoreTestAccess::mls_state(*core).manager_handle();
    auto own = cell->read();
    for (int i = 0; i < 1000; ++i) {
      auto peer =
          mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false, clock);
      if (!peer.ok()) return state.SkipWithError("peer identity");
      auto kp = peer.value()->generate_key_package(false);
      const std::string& id = peer.value()->user_id();
      if (!kp.ok() || !(*own)->import_key_package(id, kp.value().key_package_data).ok() ||
          !(*own)->create_session(id).ok())
        return state.SkipWithError("session");
      peers.push_back(id);
    }
  }
  std::map<std::string, WelcomeLifecycleRecord> table;
  for (const std::string& peer : peers) {
    WelcomeLifecycleRecord r;
    r.peer_id = peer;
    r.group_id = "session:" + peer;
    r.welcome_message = control_message(core->local_user_id());
    r.state = WelcomeLifecycleState::Sent;
    r.attempt = 1;
    r.created_at = UnixTime{now_s, 0};
    r.expires_at = UnixTime{now_s + 300, 0};
    table.emplace(peer, std::move(r));
  }
  ProtocolCoreTestAccess::sessions(*core).restore_lifecycles(std::move(table));
  for (const std::string& peer : peers) {
    ProtocolCoreTestAccess::sessions(*core).send_confirmation_probe(peer, "bench");
    for (int i = 0; i < 7; ++i)
      ProtocolCoreTestAccess::sessions(*core).backoff_unreachable_probe(peer);
  }
  // The probes were handed off and acknowledged: nothing waits in the outbox.
  std::vector<MessageId> sent;
  for (const auto& [id, entry] : ProtocolCoreTestAccess::outbox(*core).entries())
    sent.push_back(id);
  for (const MessageId& id : sent) (void)ProtocolCoreTestAccess::carriage(*core).settle(id);
  (void)core->process_tick();
  const bool scan = state.range(0) == 1;
  for (auto _ : state) {
    if (scan) clock.advance(std::chrono::seconds(2));
    benchmark::DoNotOptimize(core->process_tick());
  }
  if (ProtocolCoreTestAccess::sessions(*core).probe_due_at().size() != peers.size())
    state.SkipWithError("a probe entry left the table");
  state.counters["lifecycles"] =
      double(ProtocolCoreTestAccess::sessions(*core).lifecycles().size());
  state.counters["probes"] = double(ProtocolCoreTestAccess::sessions(*core).probe_due_at().size());
}
BENCHMARK(BM_IdleTick1000LifecyclesAndProbes)->Arg(0);
BENCHMARK(BM_IdleTick1000LifecyclesAndProbes)->Arg(1)->Iterations(250);

void BM_IsUserBlocked10000(benchmark::State& state) {
  BlockedUsers blocked;
  for (size_t i = 0; i < BlockedUsers::kCapacity; ++i)
    (void)blocked.block("user" + std::to_string(i), "me", nullptr);
  const std::string hit = "user5000", miss = "stranger";
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(blocked.contains(flip ? hit : miss));
  }
  state.counters["blocked"] = double(blocked.size());
}
BENCHMARK(BM_IsUserBlocked10000);

}  // namespace
}  // namespace brenvik
