// Group messaging: one send to a group of 5, 32 and 100 members (one
// encryption, a signed copy per member), the receive of one copy up to its
// host event (with the seen window empty and full), five devices exchanging messages end to end,
// and the MLS layer's own protect and unprotect of the same 1 KiB as the reference.
#include <benchmark/benchmark.h>

#include "../../tests/protocol/group_devices.h"
#include "core_bench_support.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol_core_test_access.h"

namespace brenvik::bench {
namespace {

using testing::GroupDevices;

const std::string kKiB(1024, 'm');

// A formed group of `n` devices on a manual clock.
struct Formed {
  explicit Formed(size_t n) : devs(n, clock, bench_config(), /*record_events=*/false) {
    gid = devs.form_group("Bench");
  }
  ManualClock clock;
  GroupDevices devs;
  std::string gid;
};

void BM_GroupSend(benchmark::State& state) {
  Formed f(size_t(state.range(0)));
  if (f.gid.empty()) return state.SkipWithError("group not formed");
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*f.devs[0].core);
  int64_t n = 0;
  for (auto _ : state) {
    auto ids = mesh.send_group_message(f.gid, kKiB, std::nullopt, std::nullopt);
    if (!ids.ok()) return state.SkipWithError(ids.error().message().c_str());
    if (++n % 256 == 0) {
      // Let the members take their copies and acknowledge them, so the
      // sender's tables stay the size they have in use.
      state.PauseTiming();
      f.devs.pump();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GroupSend)->Arg(5)->Arg(32)->Arg(100)->Unit(benchmark::kMicrosecond);

// Arg 1: the receiver's seen window is already full (10,000 ids taken in
// the last 300 s), as on a device in a busy group: every receive then
// prunes the window.
void BM_GroupReceiveOneCopy(benchmark::State& state) {
  Formed f(5);
  if (f.gid.empty()) return state.SkipWithError("group not formed");
  auto& sender = f.devs[1];
  auto& receiver = f.devs[0];
  if (state.range(0) == 1)
    for (int i = 0; i < 10'000; ++i)
      ProtocolCoreTestAccess::groups(*receiver.core)
          .TEST_note_seen("earlier-" + std::to_string(i), f.clock.monotonic());
  std::vector<Message> batch;
  auto refill = [&] {
    for (int i = 0; i < 256; ++i) {
      (void)ProtocolCoreTestAccess::groups(*sender.core)
          .send_group_message(f.gid, kKiB, std::nullopt, std::nullopt);
      for (Message& m : sender.link->outbound)
        if (m.recipient == receiver.id()) batch.push_back(std::move(m));
      sender.link->outbound.clear();
    }
  };
  size_t next = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      next = 0;
      receiver.link->outbound.clear();
      refill();
      state.ResumeTiming();
    }
    receiver.link->inbound.push_back(std::move(batch[next++]));
    receiver.core->drain_received();
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_GroupReceiveOneCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FiveDeviceExchange(benchmark::State& state) {
  Formed f(5);
  if (f.gid.empty()) return state.SkipWithError("group not formed");
  size_t turn = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto& d = f.devs[turn++ % f.devs.size()];
    (void)ProtocolCoreTestAccess::groups(*d.core).send_group_message(f.gid, "short group message",
                                                                     std::nullopt, std::nullopt);
    f.devs.pump();
    ++n;
  }
  state.SetItemsProcessed(n);  // messages delivered to all four other members
}
BENCHMARK(BM_FiveDeviceExchange)->Unit(benchmark::kMicrosecond);

// The reference: the MLS layer alone on the same 1 KiB.
void BM_MlsProtect1KiB(benchmark::State& state) {
  Formed f(2);
  if (f.gid.empty()) return state.SkipWithError("group not formed");
  auto m = f.devs[0].manager();
  for (auto _ : state) benchmark::DoNotOptimize(m->encrypt_group_message(f.gid, as_bytes(kKiB)));
}
BENCHMARK(BM_MlsProtect1KiB)->Unit(benchmark::kMicrosecond);

void BM_MlsUnprotect1KiB(benchmark::State& state) {
  Formed f(2);
  if (f.gid.empty()) return state.SkipWithError("group not formed");
  auto a = f.devs[0].manager();
  auto b = f.devs[1].manager();
  std::vector<EncryptedMessage> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      next = 0;
      for (int i = 0; i < 256; ++i)
        batch.push_back(a->encrypt_group_message(f.gid, as_bytes(kKiB)).value());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b->process_group_message(batch[next++], f.devs[0].id()));
  }
}
BENCHMARK(BM_MlsUnprotect1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brenvik::bench
