// The send road's hot paths: a 100-byte plaintext send to a transport's
// queue, an idle tick over a full outbox, and a send no transport takes
// while the outbox is full (each one evicts the least recently sent entry,
// which leaves the retry queue too).
#include <benchmark/benchmark.h>

#include "core_bench_support.h"
#include "protocol_core_test_access.h"

namespace brenvik {
namespace {

using bench::bench_config;
using bench::SinkTransport;

std::unique_ptr<ProtocolCore> started_core(const Clock& clock) {
  auto core = std::move(ProtocolCore::create(bench_config(), clock)).value();
  core->register_transport(TransportType::Internet, std::make_shared<SinkTransport>());
  (void)core->start();
  return core;
}

void BM_SendMessagePlaintext100B(benchmark::State& state) {
  ManualClock clock;
  auto core = started_core(clock);
  std::string content(100, 'x');
  SendOptions opts;
  size_t n = 0;
  for (auto _ : state) {
    auto r = core->send_message("bob", content, opts);
    benchmark::DoNotOptimize(r);
    // Keep the outbox and the acknowledgement table from filling up.
    if (++n % 400 == 0) {
      state.PauseTiming();
      core = started_core(clock);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SendMessagePlaintext100B);

void BM_IdleTickWith500OutboxEntries(benchmark::State& state) {
  ManualClock clock;
  auto core = started_core(clock);
  for (int i = 0; i < 500; ++i) (void)core->send_message("bob", std::string(100, 'x'), {});
  for (auto _ : state) {
    auto r = core->process_tick();
    benchmark::DoNotOptimize(r);
  }
  state.counters["outbox"] = double(ProtocolCoreTestAccess::outbox(*core).entries().size());
}
BENCHMARK(BM_IdleTickWith500OutboxEntries);

// A transport that refuses every frame: each send is deferred.
class RefusingTransport final : public Transport {
 public:
  TransportType transport_type() const override { return TransportType::Internet; }
  TransportStatus status() const override { return TransportStatus::Available; }
  TransportMetrics metrics() const override { return {}; }
  Result<void, TransportError> send(const Message&) override {
    return Err(TransportError::send_failed("refused"));
  }
  Result<std::optional<Message>, TransportError> receive() override {
    return std::optional<Message>();
  }
  Result<void, TransportError> stop() override { return {}; }
  void set_status(TransportStatus) override {}
};

void BM_DeferredSendIntoFullOutbox(benchmark::State& state) {
  ManualClock clock;
  auto core = std::move(ProtocolCore::create(bench_config(), clock)).value();
  core->register_transport(TransportType::Internet, std::make_shared<RefusingTransport>());
  (void)core->start();
  const std::string content(100, 'x');
  for (int i = 0; i < 500; ++i) (void)core->send_message("bob", content, {});
  for (auto _ : state) {
    auto r = core->send_message("bob", content, {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["outbox"] = double(ProtocolCoreTestAccess::outbox(*core).entries().size());
  state.counters["retry_queue"] = double(core->retry_queue_length());
}
BENCHMARK(BM_DeferredSendIntoFullOutbox);

}  // namespace
}  // namespace brenvik
