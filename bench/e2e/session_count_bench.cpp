// The sealed message road as the number of sessions grows: one device
// (alice) holds confirmed sessions with 1 to 1,000 peers, each a protocol
// core of its own joined to alice by BLE, and sends 100-byte sealed messages
// with acknowledgements to them in turn. The cost per message should not
// grow with the number of sessions. Setting up the peers (key packages both
// ways, session, Welcome, confirmation) is outside the timing; its CPU time
// per peer is reported as a counter.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_core_config.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/ble_transport.h"

namespace brenvik {
namespace {

struct Dev {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::string id;
};

std::unique_ptr<Dev> make(const std::string& name) {
  auto r = ProtocolCore::create(bench_core_config(name));
  if (!r.ok()) throw std::runtime_error(r.error().message());
  auto d = std::make_unique<Dev>();
  d->core = std::move(r).value();
  d->ble = std::make_shared<BleTransport>(system_clock());
  auto init = d->core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                              std::make_shared<store::MemoryStateStore>());
  if (!init.ok()) throw std::runtime_error(init.error().message());
  d->id = d->core->local_user_id();
  d->core->register_transport(TransportType::Ble, d->ble);
  (void)d->core->start();
  return d;
}

// Devices by id; frames go to the device their target names.
class Air {
 public:
  void add(Dev* d) { by_id_[d->id] = d; }
  // Moves the frames `from` has queued; false when it had none.
  bool carry(Dev& from) {
    bool any = false;
    std::vector<Dev*> touched;
    for (;;) {
      auto f = from.ble->get_next_fragment();
      if (!f.ok() || !f.value()) break;
      any = true;
      ++frames;
      auto it = by_id_.find(f.value()->target);
      if (it == by_id_.end()) continue;
      (void)it->second->ble->on_fragment_received_from(from.id, f.value()->bytes);
      if (touched.empty() || touched.back() != it->second) touched.push_back(it->second);
    }
    for (Dev* d : touched) d->core->drain_received();
    devices_reached += touched.size();
    return any;
  }
  uint64_t frames = 0;           // frames carried
  uint64_t devices_reached = 0;  // devices handed frames by one carry, summed
  // Until no device between `a` and `b` has anything left to send.
  void settle(Dev& a, Dev& b) {
    for (int i = 0; i < 64; ++i) {
      const bool x = carry(a);
      const bool y = carry(b);
      if (!x && !y) return;
    }
  }

 private:
  std::map<std::string, Dev*> by_id_;
};

void BM_SealedMessageWithSessions(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Air air;
  auto alice = make("alice");
  air.add(alice.get());
  std::vector<std::unique_ptr<Dev>> peers;
  const double t0 = process_cpu_seconds();
  for (size_t i = 0; i < n; ++i) {
    peers.push_back(make("peer" + std::to_string(i)));
    Dev& p = *peers.back();
    air.add(&p);
    alice->ble->peer_discovered(BlePeer{p.id, -50, {}, 0, true});
    p.ble->peer_discovered(BlePeer{alice->id, -50, {}, 0, true});
    alice->core->on_neighbor_discovered(p.id, TransportType::Ble);
    p.core->on_neighbor_discovered(alice->id, TransportType::Ble);
    air.settle(*alice, p);
    if (!ProtocolCoreTestAccess::sessions(*alice->core).is_confirmed(p.id))
      return state.SkipWithError("no confirmed session");
  }
  state.counters["setup_ms_per_peer"] = (process_cpu_seconds() - t0) * 1e3 / double(n);
  const std::string text(100, 'x');
  // With the second argument 1, every session carries one message before the
  // timing starts: a session's first message pays once for what follows its
  // set-up (the confirmation it brings), and with 2,000 messages over 1,000
  // sessions that one-time cost would be half of what is timed.
  if (state.range(1) != 0) {
    for (auto& p : peers) {
      if (!alice->core->send_message(p->id, text, SendOptions{}).ok())
        return state.SkipWithError("the warm-up message was not sent");
      air.settle(*alice, *p);
    }
  }
  size_t next = 0;
  air.frames = air.devices_reached = 0;
  for (auto _ : state) {
    Dev& p = *peers[next];
    next = (next + 1) % n;
    auto id = alice->core->send_message(p.id, text, SendOptions{});
    if (!id.ok()) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    air.carry(*alice);
    air.carry(p);
  }
  if (alice->core->pending_ack_count() != 0) state.SkipWithError("acknowledgements left pending");
  // Frames and receiving devices per message show whether the road's work
  // per message (not only its cost) changes with the number of peers.
  state.counters["frames_per_msg"] = double(air.frames) / double(state.iterations());
  state.counters["receivers_per_msg"] = double(air.devices_reached) / double(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedMessageWithSessions)
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);

}  // namespace
}  // namespace brenvik
