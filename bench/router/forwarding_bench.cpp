// The relay's per-frame cost: the forwarding decision for a decoded 1 KiB
// frame addressed to another device, then the fan-out that hands it to the
// recipient's link, where it is encoded onto the outbound queue (BLE
// fragmenting, which happens when the radio pulls, is left out). A second
// case fans out to three onward neighbours (recipient out of reach).
#include <benchmark/benchmark.h>

#include <deque>

#include "protocol/forwarding/mesh_forwarder.h"
#include "protocol/mesh/mesh_relay_budget.h"
#include "transport/message_codec.h"
#include "util/clock.h"

namespace {

using namespace brenvik;

// Encodes every handed frame onto a queue, as a mesh transport does.
struct EncodingLinks final : RelayLinks {
  std::vector<NeighborEntry> neighbors;
  std::deque<Bytes> outbound;
  std::vector<NeighborEntry> connected_neighbors() override { return neighbors; }
  Result<TransportType, ProtocolError> send_to_peer(const std::string&, const Message& m) override {
    auto bytes = encode_message_for_transport(m);
    if (!bytes.ok()) return Err(ProtocolError::internal("encode"));
    outbound.push_back(std::move(*bytes));
    return TransportType::Ble;
  }
};

void run(benchmark::State& state, bool recipient_in_reach) {
  ManualClock clock;
  MeshRelayConfig mesh;
  mesh.jitter_min = mesh.jitter_max = ConfigDuration::from_millis(0);
  mesh.burst = mesh.rate_per_sec = 1e9f;
  mesh.peer_burst = mesh.peer_rate_per_sec = 1e9f;
  RelayConfig relay;
  MeshRelayBudget budget(mesh, clock.monotonic(), clock);
  EncodingLinks links;
  for (const char* p : {"left", "n1", "n2", "n3"})
    links.neighbors.push_back({ConnectedPeer{p, -60}, TransportType::Ble});
  if (recipient_in_reach)
    links.neighbors.push_back({ConnectedPeer{"far", -60}, TransportType::Ble});
  MeshForwarder fwd;
  const ForwardingContext ctx{mesh, relay, BatteryReading{}, "relay-me", budget};
  Message m =
      MessageBuilder("origin", "far", "demo.chat").with_content(std::string(1024, 'x')).build();
  m.transport_peer_id = "left";
  size_t copies = 0;
  for (auto _ : state) {
    m.id = new_message_id();  // a new frame each time: the seen window must not match
    if (fwd.consider(m, clock.monotonic(), ctx, links) != ForwardVerdict::Queued) {
      state.SkipWithError("frame not queued");
      break;
    }
    FanOutResult r = fwd.fan_out(clock.monotonic(), ctx, links);
    benchmark::DoNotOptimize(r);
    copies += links.outbound.size();
    links.outbound.clear();
    clock.advance(std::chrono::microseconds(1));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["copies_per_frame"] =
      benchmark::Counter(double(copies) / double(std::max<int64_t>(state.iterations(), 1)));
}

void BM_ForwardToRecipient1KiB(benchmark::State& state) {
  run(state, true);
}
void BM_ForwardFanOutThree1KiB(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_ForwardToRecipient1KiB);
BENCHMARK(BM_ForwardFanOutThree1KiB);

}  // namespace
