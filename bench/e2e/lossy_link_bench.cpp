// A 1 MiB file over a simulated BLE link at 0 %, 0.1 % and 1 % random
// fragment loss (lossy_link.h): the link time the file takes, its goodput,
// and the fragments on the air per fragment of payload. One deterministic
// run per case; the wall time is what the two devices cost to simulate it.
#include <benchmark/benchmark.h>

#include "lossy_link.h"

namespace {

void BM_FileOverLossyBle(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  brenvik::lossy_link::Link link;
  link.loss = double(state.range(1)) / 1000.0;
  link.seed = 7;
  brenvik::lossy_link::Run run;
  for (auto _ : state) run = brenvik::lossy_link::send_file(size, link);
  if (!run.delivered || !run.sender_reported)
    state.SkipWithError(run.stalled ? "the transfer stalled" : "the file did not arrive in time");
  state.counters["link_seconds"] = run.seconds;
  state.counters["goodput_KBps"] = run.seconds > 0 ? double(size) / 1024.0 / run.seconds : 0;
  state.counters["fragments"] = double(run.fragments);
  state.counters["lost"] = double(run.lost);
}
// Arguments: file size, loss in tenths of a percent.
BENCHMARK(BM_FileOverLossyBle)
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
