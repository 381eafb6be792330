// Messages per second along a line of in-process devices through the
// exported C interface, over simulated BLE links between neighbours only:
// each iteration sends one plaintext text from the first device to the
// last, every relay ticks and forwards it, and the delivery acknowledgement
// travels back the same way before the next message leaves. Relays run
// without forwarding jitter and with budgets that never bind, so the
// figure is the cost of the road, not of a policy limit.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "../../tools/ffi_host.h"

namespace {

using brenvik_host::Device;

// Empties the event queue; returns how many deliveries it reported.
size_t drain(Device& d) {
  size_t delivered = 0;
  while (auto e = d.poll_event())
    if (e->find("\"message_delivered\"") != std::string::npos) ++delivered;
  return delivered;
}

// Carries every fragment any device pulled to the neighbour it is for.
size_t carry_line(std::vector<std::unique_ptr<Device>>& line) {
  size_t moved = 0;
  for (size_t i = 0; i < line.size(); ++i)
    while (auto f = line[i]->next_fragment()) {
      ++moved;
      for (size_t j : {i - 1, i + 1})
        if (j < line.size() && line[j]->id() == f->first)
          line[j]->fragment_received(*line[i], f->second);
    }
  return moved;
}

// range(0): devices on the line; range(1): messages sent between two
// rounds of the relays' tick (1: every message waits for its own ticks; more:
// the host's timer fires less often than messages leave, as on a phone).
void BM_LineWithAck(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const size_t batch = size_t(state.range(1));
  std::vector<std::unique_ptr<Device>> line;
  for (size_t i = 0; i < n; ++i)
    line.push_back(
        std::make_unique<Device>("D" + std::to_string(i), "dev" + std::to_string(i), true));
  for (auto& d : line) d->start();
  for (size_t i = 0; i + 1 < n; ++i) {
    line[i]->discover(*line[i + 1]);
    line[i + 1]->discover(*line[i]);
  }
  for (auto& d : line) drain(*d);
  const std::string text(100, 'x');
  Device& first = *line.front();
  Device& last = *line.back();
  size_t delivered = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < batch; ++k) first.send(last, text);
    // Out and back: each hop is one carry, then the relays' tick.
    for (size_t hop = 0; hop < 2 * (n - 1); ++hop) {
      carry_line(line);
      for (size_t i = 1; i + 1 < n; ++i) line[i]->process();
    }
    carry_line(line);
    delivered += drain(first);
    for (size_t i = 1; i < n; ++i) drain(*line[i]);
  }
  if (delivered != size_t(state.iterations()) * batch)
    state.SkipWithError("not every message was acknowledged");
  state.SetItemsProcessed(int64_t(state.iterations() * batch));
}
BENCHMARK(BM_LineWithAck)->ArgsProduct({{2, 3, 4}, {1, 16}});

}  // namespace
