// Telemetry hot paths: recording one accepted event (sink -> pairer ->
// record buffer), with the worker idle and with the worker stuck in an
// upload that never answers; one rate-gate admission; cutting and encoding
// 4,096 records. Run with --benchmark_repetitions for medians. The
// *Latency variants time every operation on its own and report the median
// and the 99th percentile per operation (p50_ns, p99_ns, averaged over the
// threads), less the cost of reading the clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "telemetry/pipe.h"
#include "telemetry/rate_gate.h"
#include "telemetry/wire.h"

namespace brenvik::telemetry {
namespace {

// An upload that blocks until the transport is destroyed.
class StuckTransport final : public HttpTransport {
 public:
  Result<HttpResponse, std::string> post(const std::string&, const HttpHeaders&,
                                         std::string_view) override {
    std::unique_lock lock(*mu_);
    cv_->wait(lock, [&] { return *released_; });
    return Err(std::string("released"));
  }
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv_ = std::make_shared<std::condition_variable>();
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
};

class NullTransport final : public HttpTransport {
 public:
  Result<HttpResponse, std::string> post(const std::string&, const HttpHeaders&,
                                         std::string_view) override {
    return HttpResponse{200, "", {}};
  }
};

// Runs `op` once per iteration, timing each call, and reports the median
// and the 99th percentile in ns per call on this thread.
template <typename Op>
void time_each(benchmark::State& state, Op&& op) {
  using Clock = std::chrono::steady_clock;
  auto ns = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::nano>(b - a).count();
  };
  std::vector<double> overhead(1001);
  for (double& o : overhead) {
    const auto a = Clock::now();
    o = ns(a, Clock::now());
  }
  std::nth_element(overhead.begin(), overhead.begin() + 500, overhead.end());
  const double clock_cost = overhead[500];
  std::vector<double> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto a = Clock::now();
    op();
    samples.push_back(std::max(ns(a, Clock::now()) - clock_cost, 0.0));
  }
  if (samples.empty()) return;
  auto at = [&](double q) {
    auto it = samples.begin() + ptrdiff_t(q * double(samples.size() - 1));
    std::nth_element(samples.begin(), it, samples.end());
    return *it;
  };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

std::shared_ptr<TelemetryPipe> make_pipe(bool stuck, StuckTransport** handle) {
  PipeConfig c;
  c.api_key = "k";
  c.app_id = "a";
  c.max_buffered_records = 4096;
  PipeDeps deps;
  if (stuck) {
    auto t = std::make_unique<StuckTransport>();
    *handle = t.get();
    deps.transport = std::move(t);
  } else {
    deps.transport = std::make_unique<NullTransport>();
  }
  return TelemetryPipe::start(c, AppState::Foreground, std::move(deps)).value();
}

void record_event(benchmark::State& state, bool stuck, bool each = false) {
  static std::shared_ptr<TelemetryPipe> pipe;
  static StuckTransport* transport = nullptr;
  if (state.thread_index() == 0) {
    pipe = make_pipe(stuck, &transport);
    if (stuck) {
      // Put the worker into an upload that never ends.
      pipe->on_event(PipeEvent{PipeEvent::Kind::Measured, MessageRelayed{1, 2}});
      pipe->flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const PipeEvent ev{PipeEvent::Kind::Measured, MessageDelivered{120, 2, 0}};
  if (each)
    time_each(state, [&] { pipe->on_event(ev); });
  else
    for (auto _ : state) pipe->on_event(ev);
  if (state.thread_index() == 0) {
    if (stuck) {
      {
        std::lock_guard lock(*transport->mu_);
        *transport->released_ = true;
      }
      transport->cv_->notify_all();
    }
    pipe->shutdown(std::chrono::seconds(3));
    pipe.reset();
  }
}
void BM_RecordEvent(benchmark::State& s) {
  record_event(s, false);
}
void BM_RecordEventWorkerStuck(benchmark::State& s) {
  record_event(s, true);
}
void BM_RecordEventLatency(benchmark::State& s) {
  record_event(s, false, true);
}
void BM_RecordEventWorkerStuckLatency(benchmark::State& s) {
  record_event(s, true, true);
}
BENCHMARK(BM_RecordEvent)->Threads(1)->Threads(4);
BENCHMARK(BM_RecordEventWorkerStuck)->Threads(1)->Threads(4);
BENCHMARK(BM_RecordEventLatency)->Threads(1)->Threads(4);
BENCHMARK(BM_RecordEventWorkerStuckLatency)->Threads(1)->Threads(4);

void BM_RateGateAdmit(benchmark::State& state) {
  static RateGate gate;
  int64_t now = 0;
  const std::string key = "session_missing:" + std::to_string(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(gate.allow(key, now += 100));
}
BENCHMARK(BM_RateGateAdmit)->Threads(1)->Threads(4);

void BM_RateGateAdmitLatency(benchmark::State& state) {
  static RateGate gate;
  int64_t now = 0;
  const std::string key = "session_missing:" + std::to_string(state.thread_index());
  time_each(state, [&] { benchmark::DoNotOptimize(gate.allow(key, now += 100)); });
}
BENCHMARK(BM_RateGateAdmitLatency)->Threads(1)->Threads(4);

class FixedRandom final : public RandomSource {
 public:
  Result<void, std::string> fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = uint8_t(n++);
    return {};
  }
  uint64_t n = 0;
};

void BM_CutAndEncode4096(benchmark::State& state) {
  FixedRandom rnd;
  SessionId s{};
  std::vector<QueuedRecord> recs;
  for (int i = 0; i < 4096; ++i)
    recs.push_back(QueuedRecord{MessageDelivered{120 + i, 2, 0}, 1700000000000 + i, s});
  for (auto _ : state) {
    auto cut = cut_batches(recs, {"1.0.0", 2, 12, {}, false}, 262144, 1, rnd);
    benchmark::DoNotOptimize(cut.batches.data());
  }
}
BENCHMARK(BM_CutAndEncode4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik::telemetry
