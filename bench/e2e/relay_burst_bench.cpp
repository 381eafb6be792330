// How long sealed bursts both ways through a relay take to settle (the model
// of bench/e2e/relay_burst.h): 100 texts each way at one instant over a line
// A–B–C whose relay forwards within its default budgets. Reports the
// simulated seconds until every text had its final report, how many were
// delivered and failed, and what the relay dropped; the wall time is the
// cost of simulating it.
#include <benchmark/benchmark.h>

#include "relay_burst.h"

namespace {

void run_burst(benchmark::State& state, const brenvik::RetryConfig& retry) {
  brenvik::relay_burst::Settings s;
  s.texts_each_way = size_t(state.range(0));
  s.retry = retry;
  brenvik::relay_burst::Run r;
  for (auto _ : state) r = brenvik::relay_burst::run(s);
  state.counters["settled_sim_s"] = r.settled_s();
  state.counters["delivered"] = double(r.a_to_c.delivered + r.c_to_a.delivered);
  state.counters["failed"] = double(r.a_to_c.failed + r.c_to_a.failed);
  state.counters["failed_yet_received"] =
      double(r.a_to_c.failed_yet_received + r.c_to_a.failed_yet_received);
  state.counters["relay_dropped_seen"] = double(r.relay_dropped_seen);
  state.counters["relay_rate_limited"] = double(r.relay_rate_limited);
}

void BM_RelayBurstBothWaysShortRetries(benchmark::State& state) {
  brenvik::RetryConfig retry;
  retry.initial_delay_ms = 500;
  retry.max_delay_ms = 30'000;
  run_burst(state, retry);
}
void BM_RelayBurstBothWaysDefaultRetries(benchmark::State& state) {
  run_burst(state, brenvik::RetryConfig{});
}
BENCHMARK(BM_RelayBurstBothWaysShortRetries)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayBurstBothWaysDefaultRetries)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
