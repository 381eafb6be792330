// The data layer: map_set of a small text plus flush (commit, delta export,
// sealed record write to an in-memory provider, event), text_insert plus
// flush, doc_json of a 1,000-key map, compaction of a 1,024-delta document,
// and opening 1,000 stored documents of one space (each a snapshot and a few
// deltas): list_docs, then every document opened. Opening also reports the
// heap held per open small document.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>

#include "datastore/data_layer.h"
#include "sealed_memory_storage.h"

namespace brenvik {
namespace {

namespace ds = datastore;

using bench_support::SealedMemoryStorage;

// Counts the host's change events over a sealed in-memory storage.
struct CountingEnv : ds::DetachedDataEnv {
  explicit CountingEnv(
      std::shared_ptr<SealedMemoryStorage> s = std::make_shared<SealedMemoryStorage>())
      : DetachedDataEnv(s), storage(std::move(s)) {}
  std::shared_ptr<SealedMemoryStorage> storage;
  uint64_t events = 0;
  void data_changed(const std::string&, const std::string&, uint64_t) override { ++events; }
};

DataValue small_text(int i) {
  return DataValue{DataValue::Text{"hello " + std::to_string(i)}};
}

void BM_MapSetFlush(benchmark::State& state) {
  CountingEnv env;
  ds::DataLayer layer(true, env);
  int i = 0;
  for (auto _ : state) {
    (void)layer.map_set("s", "d", "m", "k", small_text(i++));
    auto r = layer.flush("s", "d");
    benchmark::DoNotOptimize(r);
  }
  state.counters["events"] = static_cast<double>(env.events);
}
BENCHMARK(BM_MapSetFlush)->Unit(benchmark::kMicrosecond);

void BM_TextInsertFlush(benchmark::State& state) {
  CountingEnv env;
  ds::DataLayer layer(true, env);
  for (auto _ : state) {
    (void)layer.text_insert("s", "d", "t", 0, "hello ");
    auto r = layer.flush("s", "d");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TextInsertFlush)->Unit(benchmark::kMicrosecond);

void BM_DocJson1000Keys(benchmark::State& state) {
  CountingEnv env;
  ds::DataLayer layer(true, env);
  for (int i = 0; i < 1000; ++i)
    (void)layer.map_set("s", "d", "m", "key" + std::to_string(i), small_text(i));
  for (auto _ : state) {
    auto j = layer.doc_json("s", "d");
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_DocJson1000Keys)->Unit(benchmark::kMicrosecond);

// The 1,024th flush of a document stores its delta and compacts (snapshot
// written, 1,024 delta records deleted); timed alone.
void BM_Compaction1024Deltas(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    CountingEnv env;
    ds::DataLayer layer(true, env);
    layer.TEST_set_measure_seam([](uint64_t) { return uint64_t{300'000}; });
    for (int i = 0; i < 1023; ++i) {
      (void)layer.map_set("s", "d", "m", "k", small_text(i));
      (void)layer.flush("s", "d");
    }
    (void)layer.map_set("s", "d", "m", "k", small_text(-1));
    state.ResumeTiming();
    auto r = layer.flush("s", "d");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Compaction1024Deltas)->Unit(benchmark::kMillisecond)->Iterations(5);

std::shared_ptr<SealedMemoryStorage> thousand_stored_docs() {
  CountingEnv env;
  {
    ds::DataLayer layer(true, env);
    for (int d = 0; d < 1000; ++d) {
      const std::string doc = "doc" + std::to_string(d);
      (void)layer.create_doc("s", doc);
      layer.TEST_set_delta_size_seam([](uint64_t) { return uint64_t{5'000'000}; });
      (void)layer.map_set("s", doc, "m", "title", small_text(d));
      (void)layer.flush("s", doc);  // compacts: the snapshot
      layer.TEST_set_delta_size_seam({});
      for (int k = 0; k < 3; ++k) {
        (void)layer.map_set("s", doc, "m", "n", DataValue{DataValue::Int{k}});
        (void)layer.flush("s", doc);
      }
    }
  }
  return env.storage;
}

void BM_Open1000StoredDocs(benchmark::State& state) {
  auto stored = thousand_stored_docs();
  double per_doc = 0;
  for (auto _ : state) {
    CountingEnv env(stored);
    const size_t heap_before = mallinfo2().uordblks;
    ds::DataLayer layer(true, env);
    auto docs = layer.list_docs("s");
    for (const auto& d : *docs) {
      auto v = layer.doc_version("s", d);
      benchmark::DoNotOptimize(v);
    }
    per_doc = double(mallinfo2().uordblks - heap_before) / double(docs->size());
  }
  state.counters["heap_bytes_per_open_doc"] = per_doc;
}
BENCHMARK(BM_Open1000StoredDocs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik
