// The cost of an idle tick as the outbox grows: every message was handed to
// a transport and waits for its acknowledgement, none of which is due yet.
// Such a tick has nothing to do, so its cost should follow what falls due,
// not how many messages are held.
#include <benchmark/benchmark.h>

#include "core_bench_support.h"
#include "protocol_core_test_access.h"

namespace brenvik {
namespace {

void BM_IdleTickByOutboxSize(benchmark::State& state) {
  ManualClock clock;
  ProtocolConfig config = bench::bench_config();
  config.reliability.dedup.max_tracked_messages = 1'000'000;
  auto core = std::move(ProtocolCore::create(config, clock)).value();
  core->register_transport(TransportType::Internet, std::make_shared<bench::SinkTransport>());
  (void)core->start();
  const auto held = size_t(state.range(0));
  const std::string content(100, 'x');
  for (size_t i = 0; i < held; ++i) (void)core->send_message("bob", content, {});
  for (auto _ : state) {
    auto r = core->process_tick();
    benchmark::DoNotOptimize(r);
  }
  state.counters["outbox"] = double(ProtocolCoreTestAccess::outbox(*core).entries().size());
  state.counters["ack_waits"] = double(core->pending_ack_count());
}
BENCHMARK(BM_IdleTickByOutboxSize)
    ->RangeMultiplier(10)
    ->Range(10, 100'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brenvik
