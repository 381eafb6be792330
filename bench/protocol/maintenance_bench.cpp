// The tick's housekeeping at the known-peer table's capacity: an idle tick
// with 1,000 known peers and 500 outbox entries, and the maintenance pass
// when none and when all of the 1,000 peers have gone stale.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/core/protocol_core.h"
#include "transport/transport.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

class QuietTransport final : public Transport {
 public:
  TransportType transport_type() const override { return TransportType::Internet; }
  TransportStatus status() const override { return TransportStatus::Available; }
  TransportMetrics metrics() const override { return {}; }
  Result<void, TransportError> send(const Message& m) override {
    benchmark::DoNotOptimize(m.id);
    return {};
  }
  Result<std::optional<Message>, TransportError> receive() override {
    return std::optional<Message>();
  }
  Result<void, TransportError> stop() override { return {}; }
  void set_status(TransportStatus) override {}
};

std::unique_ptr<ProtocolCore> core_with_peers(const Clock& clock, size_t outbox_entries) {
  ProtocolConfig c;
  c.app_id = "com.example.chat";
  c.local_user_id = "alice";
  c.initial_ttl = 8;
  c.transports.internet = true;
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  c.encryption.pending_queue.max_pending_per_peer = 32;
  c.encryption.pending_queue.max_pending_global = 256;
  c.encryption.pending_queue.pending_ttl_ms = 60'000;
  c.group.max_group_members = 64;
  c.ack.max_pending_acks = 1'000'000;
  auto core = std::move(ProtocolCore::create(c, clock)).value();
  core->transports().register_transport(TransportType::Internet,
                                        std::make_shared<QuietTransport>());
  (void)core->start();
  for (size_t i = 0; i < KnownPeers::kCapacity; ++i)
    core->on_neighbor_discovered("peer" + std::to_string(i), std::nullopt);
  for (size_t i = 0; i < outbox_entries; ++i)
    (void)core->send_message("peer" + std::to_string(i % 50), std::string(100, 'x'), {});
  return core;
}

void BM_IdleTick1000Peers500Outbox(benchmark::State& state) {
  ManualClock clock;
  auto core = core_with_peers(clock, 500);
  for (auto _ : state) {
    auto r = core->process_tick();
    benchmark::DoNotOptimize(r);
  }
  state.counters["known_peers"] = double(core->TEST_mesh().known_peers().size());
  state.counters["outbox"] = double(core->TEST_outbox().entries().size());
}
BENCHMARK(BM_IdleTick1000Peers500Outbox);

void BM_MaintenanceNoStalePeers(benchmark::State& state) {
  ManualClock clock;
  auto core = core_with_peers(clock, 0);
  for (auto _ : state) core->run_maintenance();
  state.counters["known_peers"] = double(core->TEST_mesh().known_peers().size());
}
BENCHMARK(BM_MaintenanceNoStalePeers);

void BM_MaintenanceAll1000PeersStale(benchmark::State& state) {
  ManualClock clock;
  size_t evicted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto core = core_with_peers(clock, 0);
    clock.advance(1801s);
    state.ResumeTiming();
    core->run_maintenance();
    state.PauseTiming();
    evicted += KnownPeers::kCapacity - core->TEST_mesh().known_peers().size();
    core.reset();
    state.ResumeTiming();
  }
  state.counters["evicted_per_pass"] =
      benchmark::Counter(double(evicted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MaintenanceAll1000PeersStale)->Iterations(200);

}  // namespace
}  // namespace brenvik
