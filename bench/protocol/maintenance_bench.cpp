// The tick's housekeeping at the known-peer table's capacity: an idle tick
// with 1,000 known peers and 500 outbox entries, and the maintenance pass
// when none and when all of the 1,000 peers have gone stale.
#include <benchmark/benchmark.h>

#include <string>

#include "core_bench_support.h"
#include "protocol_core_test_access.h"

namespace brenvik {
namespace {

using namespace std::chrono_literals;

// Starts a core whose known-peer table is filled to capacity and whose sends end in a sink. Both
// encryption flags are off because no MLS storage is restored here. The core goes on reading the
// caller's clock, so the clock must outlive it.
std::unique_ptr<ProtocolCore> core_with_peers(const Clock& clock, size_t outbox_entries) {
  ProtocolConfig c = bench::bench_config();
  c.encryption.enabled = false;
  c.encryption.require_encryption = false;
  auto core = std::move(ProtocolCore::create(c, clock)).value();
  core->register_transport(TransportType::Internet, std::make_shared<bench::SinkTransport>());
  (void)core->start();
  for (size_t i = 0; i < KnownPeers::kCapacity; ++i)
    core->on_neighbor_discovered("peer" + std::to_string(i), std::nullopt);
  // Recipients rotate over the first 50 peers, so 500 entries put ten messages on each of peer0 to
  // peer49.
  for (size_t i = 0; i < outbox_entries; ++i)
    (void)core->send_message("peer" + std::to_string(i % 50), std::string(100, 'x'), {});
  return core;
}

void BM_IdleTick1000Peers500Outbox(benchmark::State& state) {
  ManualClock clock;
  auto core = core_with_peers(clock, 500);
  // The clock stands still here, so no timer comes due between ticks and each one meets the same
  // state.
  for (auto _ : state) {
    auto r = core->process_tick();
    benchmark::DoNotOptimize(r);
  }
  state.counters["known_peers"] = double(ProtocolCoreTestAccess::mesh(*core).known_peers().size());
  state.counters["outbox"] = double(ProtocolCoreTestAccess::outbox(*core).entries().size());
}
BENCHMARK(BM_IdleTick1000Peers500Outbox);

void BM_MaintenanceNoStalePeers(benchmark::State& state) {
  ManualClock clock;
  auto core = core_with_peers(clock, 0);
  // With the clock unmoved the peers do not age, so one core serves the whole loop.
  for (auto _ : state) ProtocolCoreTestAccess::impl(*core).run_maintenance();
  state.counters["known_peers"] = double(ProtocolCoreTestAccess::mesh(*core).known_peers().size());
}
BENCHMARK(BM_MaintenanceNoStalePeers);

void BM_MaintenanceAll1000PeersStale(benchmark::State& state) {
  ManualClock clock;
  size_t evicted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A pass empties the table it measures, so each iteration needs a newly filled core, built off
    // the timer.
    auto core = core_with_peers(clock, 0);
    // Advancing only after discovery gives the whole table the same age of 1801 s.
    clock.advance(1801s);
    state.ResumeTiming();
    ProtocolCoreTestAccess::impl(*core).run_maintenance();
    state.PauseTiming();
    evicted += KnownPeers::kCapacity - ProtocolCoreTestAccess::mesh(*core).known_peers().size();
    // Destroyed while the timer is paused, so teardown stays out of the measured pass.
    core.reset();
    state.ResumeTiming();
  }
  // kAvgIterations divides the sum by the iteration count: 200 passes evicting 1,000 each give
  // 200,000 / 200 = 1,000.
  state.counters["evicted_per_pass"] =
      benchmark::Counter(double(evicted), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MaintenanceAll1000PeersStale)->Iterations(200);

}  // namespace
}  // namespace brenvik
