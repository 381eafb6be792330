// The early-arrival buffer: the drain of 16 buffered copies once the group
// caught up (real MLS: 16 decryptions, events and deferred acknowledgements;
// the receive of one fresh copy in group_bench.cpp is the reference), and
// the pruning of a seen window of 10,001 entries.
#include <benchmark/benchmark.h>

#include "../../tests/protocol/group_devices.h"
#include "../../tests/protocol/group_mesh_fakes.h"
#include "core_bench_support.h"
#include "protocol_core_test_access.h"

namespace brenvik::bench {
namespace {

using testing::GroupDevices;

const std::string kKiB(1024, 'm');

void BM_GroupDrainSixteenBuffered(benchmark::State& state) {
  ManualClock clock;
  GroupDevices devs(2, clock, bench_config(), /*record_events=*/false);
  const std::string gid = devs.form_group("Bench");
  if (gid.empty()) return state.SkipWithError("group not formed");
  auto& sender = devs[1];
  auto& receiver = devs[0];
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*receiver.core);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The sender moves one epoch on; its 16 messages reach the receiver
    // before the commit does and wait in the buffer.
    auto update = sender.manager()->self_update(gid);
    if (!update.ok()) return state.SkipWithError(update.error().message().c_str());
    for (int i = 0; i < 16; ++i)
      (void)ProtocolCoreTestAccess::groups(*sender.core)
          .send_group_message(gid, kKiB, std::nullopt, std::nullopt);
    for (Message& m : sender.link->outbound) receiver.link->inbound.push_back(std::move(m));
    sender.link->outbound.clear();
    receiver.core->drain_received();
    if (mesh.TEST_pending_count(gid) != 16) return state.SkipWithError("copies not buffered");
    if (!receiver.manager()->process_group_message(*update, sender.id()).ok())
      return state.SkipWithError("commit not applied");
    state.ResumeTiming();
    mesh.drain_pending_group_messages(gid);
    state.PauseTiming();
    if (mesh.TEST_pending_count(gid) != 0) return state.SkipWithError("drain left copies");
    devs.pump();
    state.ResumeTiming();
    ++n;
  }
  state.SetItemsProcessed(n * 16);
}
BENCHMARK(BM_GroupDrainSixteenBuffered)->Unit(benchmark::kMicrosecond);

void BM_PruneGroupBuffers10001(benchmark::State& state) {
  testing::FakeGroupMls mls;
  testing::FakeGroupEnv env;
  GroupMesh mesh{env, env, env, mls};
  int64_t next = 0;
  auto note = [&] {
    env.clock_.advance(std::chrono::microseconds(1));
    mesh.TEST_note_seen(display_message_id(new_message_id()) + std::to_string(next++),
                        env.clock_.monotonic());
  };
  for (int i = 0; i < 10'000; ++i) note();
  for (auto _ : state) {
    state.PauseTiming();
    note();  // 10,001
    state.ResumeTiming();
    mesh.prune_group_buffers();
  }
  if (mesh.TEST_seen_window().size() != 10'000) state.SkipWithError("window not pruned to 10,000");
}
BENCHMARK(BM_PruneGroupBuffers10001)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brenvik::bench
