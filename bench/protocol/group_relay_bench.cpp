// A group of 64 over the internet relay: one message as a relay broadcast
// (one encryption, one relay frame, one tracker entry), the same message as
// per-member copies (the reference: 63 signed copies), the downgrade of a
// broadcast to 63 copies, and a delivery report that re-issues 8 copies.
#include <benchmark/benchmark.h>

#include "../../tests/protocol/group_devices.h"
#include "core_bench_support.h"
#include "message_model/message_id.h"
#include "protocol/groups/group_relay.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol_core_test_access.h"

namespace brenvik::bench {
namespace {

using testing::GroupDevices;

const std::string kRelayKiB(1024, 'r');

// 64 devices, the group synced with the relay on device 0.
struct RelayGroup {
  RelayGroup() : devs(64, clock, config(), /*record_events=*/false) {
    gid = devs.form_group("Relay");
    if (gid.empty()) return;
    relay().internet_relay_capabilities({"group_delivery_v3"});
    (void)relay().request_group_relay_registration(gid);
    relay().handle_relay_group_frame(
        "relay", R"(__GROUP_CREATED__{"group_id":")" + gid + R"(","name":"Relay"})",
        TransportType::Internet);
    synced = relay().group_relay_sync_state(gid) == GroupRelaySyncState::Synced;
    devs[0].link->outbound.clear();
  }
  static ProtocolConfig config() {
    ProtocolConfig c = bench_config();
    c.group.relay_enabled = true;
    c.group.relay_broadcast_enabled = true;
    return c;
  }
  GroupRelay& relay() { return ProtocolCoreTestAccess::group_relay(*devs[0].core); }
  // The members other than device 0, as the roster names them (their
  // identity addresses, not the names the devices were configured with).
  std::vector<std::string> members() {
    std::vector<std::string> out;
    for (size_t i = 1; i < devs.size(); ++i) out.push_back(devs[i].id());
    return out;
  }
  // A report naming the first `reached` members as delivered.
  std::string report(const std::string& msg_id, size_t reached) {
    std::string r =
        R"({"group_id":")" + gid + R"(","message_id":")" + msg_id + R"(","delivered":[)";
    std::vector<std::string> m = members();
    for (size_t i = 0; i < reached; ++i) r += (i ? ",\"" : "\"") + m[i] + "\"";
    return r + "]}";
  }
  // Settles every tracked broadcast with a report naming everyone.
  void settle_tracker() {
    std::vector<std::string> ids;
    for (const auto& [id, b] : relay().TEST_broadcasts()) ids.push_back(id);
    for (const std::string& id : ids) (void)relay().internet_group_report_received(report(id, 63));
  }

  ManualClock clock;
  GroupDevices devs;
  std::string gid;
  bool synced = false;
};

RelayGroup& shared_group() {
  static RelayGroup g;
  return g;
}

void BM_GroupRelaySend64(benchmark::State& state) {
  RelayGroup& g = shared_group();
  if (!g.synced) return state.SkipWithError("group not synced with the relay");
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*g.devs[0].core);
  int64_t n = 0;
  for (auto _ : state) {
    auto ids = mesh.send_group_message(g.gid, kRelayKiB, std::nullopt, std::nullopt);
    if (!ids.ok() || ids->size() != 1) return state.SkipWithError("not sent as one broadcast");
    if (++n % 32 == 0) {
      state.PauseTiming();
      g.settle_tracker();
      g.devs[0].link->outbound.clear();
      state.ResumeTiming();
    }
  }
  g.settle_tracker();
  g.devs[0].link->outbound.clear();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GroupRelaySend64)->Unit(benchmark::kMicrosecond);

// The reference: the same message as 63 per-member copies.
void BM_GroupFanOutSend64(benchmark::State& state) {
  RelayGroup& g = shared_group();
  if (!g.synced) return state.SkipWithError("group not synced with the relay");
  g.relay().internet_relay_capabilities({});
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*g.devs[0].core);
  int64_t n = 0;
  for (auto _ : state) {
    auto ids = mesh.send_group_message(g.gid, kRelayKiB, std::nullopt, std::nullopt);
    if (!ids.ok() || ids->size() != 63) return state.SkipWithError("not fanned out");
    if (++n % 8 == 0) {
      state.PauseTiming();
      g.devs.pump();
      state.ResumeTiming();
    }
  }
  g.devs.pump();
  g.relay().internet_relay_capabilities({"group_delivery_v3"});
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GroupFanOutSend64)->Unit(benchmark::kMicrosecond);

// A broadcast of a real ciphertext, taken from the tracker once sent.
InFlightRelayBroadcast sample_broadcast(RelayGroup& g, std::string* id) {
  InFlightRelayBroadcast b;
  auto ids = ProtocolCoreTestAccess::groups(*g.devs[0].core)
                 .send_group_message(g.gid, kRelayKiB, std::nullopt, std::nullopt);
  if (ids.ok() && ids->size() == 1) {
    *id = display_message_id(ids->at(0));
    b = g.relay().TEST_broadcasts().at(*id);
  }
  g.settle_tracker();
  g.devs[0].link->outbound.clear();
  return b;
}

void BM_GroupRelayDowngrade63(benchmark::State& state) {
  RelayGroup& g = shared_group();
  if (!g.synced) return state.SkipWithError("group not synced with the relay");
  std::string id;
  const InFlightRelayBroadcast b = sample_broadcast(g, &id);
  if (b.ciphertext.empty()) return state.SkipWithError("no broadcast to downgrade");
  int64_t n = 0;
  for (auto _ : state) {
    g.relay().downgrade_relay_broadcast(id, b);
    if (++n % 8 == 0) {
      state.PauseTiming();
      g.devs.pump();
      state.ResumeTiming();
    }
  }
  g.devs.pump();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GroupRelayDowngrade63)->Unit(benchmark::kMicrosecond);

void BM_GroupRelayReportReissue8(benchmark::State& state) {
  RelayGroup& g = shared_group();
  if (!g.synced) return state.SkipWithError("group not synced with the relay");
  std::string id;
  const InFlightRelayBroadcast b = sample_broadcast(g, &id);
  if (b.ciphertext.empty()) return state.SkipWithError("no broadcast to report");
  std::vector<std::string> reports;
  size_t next = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (next == reports.size()) {
      state.PauseTiming();
      g.devs.pump();
      reports.clear();
      next = 0;
      // Few at a time: the members take and acknowledge the copies in
      // between, so the sender's tables stay the size they have in use.
      for (int i = 0; i < 4; ++i) {
        auto sent = g.relay().send_via_relay_broadcast(g.gid, b.ciphertext, b.epoch, std::nullopt,
                                                       std::nullopt, MessagePriority::Medium);
        if (sent.ok()) reports.push_back(g.report(display_message_id(sent.value()), 55));
      }
      g.devs[0].link->outbound.clear();
      state.ResumeTiming();
      if (reports.empty()) return state.SkipWithError("no broadcast tracked");
    }
    const size_t before = g.devs[0].link->outbound.size();
    if (!g.relay().internet_group_report_received(reports[next++]).ok())
      return state.SkipWithError("report refused");
    // A report that names the wrong ids re-issues the whole roster instead.
    if (g.devs[0].link->outbound.size() - before != 8)
      return state.SkipWithError("the report did not re-issue exactly 8 copies");
    ++n;
  }
  g.devs.pump();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GroupRelayReportReissue8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brenvik::bench
