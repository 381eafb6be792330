// Container states: list inserts at random positions, map set and get, a
// 1,000-key map as JSON, and the entry encoding of a 100 KiB text.
//
// Release preset, shared 8-core machine (load average 7-13), medians of
// three repetitions, runs alternated with the former node hash map
// (targets in brackets):
//   BM_MapStateSet   17.6-19.3 ms per 100,000 keys  [<= 30 ms]  was 26.7-33.8
//   BM_MapStateGet   49-64 ns                       [<= 100 ns] was 90-170
// Set fills a fresh map each iteration, so it also measures how memory
// comes back from the allocator: on a virtual machine with costly page
// faults a layout that makes the allocator hand large blocks back to the
// system runs several times slower with fewer instructions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "datastore/value_convert.h"
#include "kesu/state/container_wrapper.h"

namespace kesu {
namespace {

// 1 M inserts of one value each at uniformly random positions.
void BM_ListStateRandomInserts(benchmark::State& st) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("l", ContainerType::Kind::List));
  const size_t n = size_t(st.range(0));
  for (auto _ : st) {
    ListState s(idx);
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; ++i)
      s.insert(rng() % (i + 1), {KesuValue(int64_t(i))}, {1, uint32_t(i), int32_t(i)});
    benchmark::DoNotOptimize(s.len());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_ListStateRandomInserts)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

std::vector<InternalString> keys(size_t n) {
  std::vector<InternalString> k;
  for (size_t i = 0; i < n; ++i) k.emplace_back("key-" + std::to_string(i));
  return k;
}

void BM_MapStateSet(benchmark::State& st) {
  ContainerIdx idx = ContainerIdx::make(0, ContainerType::Kind::Map);
  auto ks = keys(100'000);
  for (auto _ : st) {
    MapState m(idx);
    for (size_t i = 0; i < ks.size(); ++i)
      m.insert(ks[i], MapValue{KesuValue(int64_t(i)), uint32_t(i), 1});
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(ks.size()));
}
BENCHMARK(BM_MapStateSet)->Unit(benchmark::kMillisecond);

void BM_MapStateGet(benchmark::State& st) {
  ContainerIdx idx = ContainerIdx::make(0, ContainerType::Kind::Map);
  auto ks = keys(100'000);
  std::vector<std::string> texts;
  for (const auto& k : ks) texts.emplace_back(k.as_str());
  MapState m(idx);
  for (size_t i = 0; i < ks.size(); ++i)
    m.insert(ks[i], MapValue{KesuValue(int64_t(i)), uint32_t(i), 1});
  std::mt19937 rng(2);
  std::vector<uint32_t> order(1 << 16);
  for (auto& o : order) o = rng() % ks.size();
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(m.get(texts[order[i++ & 0xFFFF]]));
  }
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_MapStateGet);

// A root map of 1,000 short texts as the data store's document JSON: the
// map's value in key order, then the writer. `changed` writes a new value to
// one key before every rendering (the key order stays as it was).
void BM_MapToJson1000Keys(benchmark::State& st, bool changed) {
  ContainerIdx idx = ContainerIdx::make(0, ContainerType::Kind::Map);
  auto ks = keys(1000);
  std::mt19937 rng(3);
  std::shuffle(ks.begin(), ks.end(), rng);
  MapState m(idx);
  for (size_t i = 0; i < ks.size(); ++i)
    m.insert(ks[i], MapValue{KesuValue::string("hello " + std::to_string(i)), uint32_t(i), 1});
  size_t bytes = 0;
  uint32_t lamport = 1000;
  for (auto _ : st) {
    if (changed) {
      m.insert(ks[lamport % ks.size()], MapValue{KesuValue::string("changed"), lamport, 1});
      ++lamport;
    }
    std::string json =
        brenvik::datastore::render_doc_json(KesuValue::map_from_pairs({{"m", m.get_value()}}));
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  st.counters["json_bytes"] = double(bytes);
}
BENCHMARK_CAPTURE(BM_MapToJson1000Keys, unchanged, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MapToJson1000Keys, one_value_changed, true)->Unit(benchmark::kMicrosecond);

// A 100 KiB text written in 1 KiB runs by two peers (so that it has many
// runs), encoded as an entry and decoded back to its state.
Bytes text_entry(SharedArena& arena, ContainerIdx idx) {
  TextState t(idx);
  std::string run(1024, 'x');
  for (int i = 0; i < 100; ++i) {
    auto at = arena.alloc_str(run);
    RawOp op{{uint64_t(1 + i % 2), uint32_t(i * 1024), i * 1024},
             idx,
             TextInsertOp{at.bytes, at.unicode_start, at.unicode_len, uint32_t(t.len_entity() / 2)},
             {}};
    (void)t.apply_local_op(op);
  }
  return encode_entry(ContainerState(std::move(t)), 1, std::nullopt);
}

void BM_TextSnapshotEncode(benchmark::State& st) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  Bytes entry = text_entry(arena, idx);
  auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(ByteView(entry)));
  (void)w->decode_state(idx);
  for (auto _ : st) benchmark::DoNotOptimize(encode_entry(w->state(), 1, std::nullopt));
  st.SetBytesProcessed(int64_t(st.iterations()) * 100 * 1024);
}
BENCHMARK(BM_TextSnapshotEncode)->Unit(benchmark::kMicrosecond);

void BM_TextSnapshotDecode(benchmark::State& st) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  SharedBytes entry = SharedBytes::from_vector(text_entry(arena, idx));
  for (auto _ : st) {
    auto w = ContainerWrapper::from_bytes(entry);
    benchmark::DoNotOptimize(w->decode_state(idx).ok());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 100 * 1024);
}
BENCHMARK(BM_TextSnapshotDecode)->Unit(benchmark::kMicrosecond);

// Decoding keeps the text's elements as a flat list; this adds building the
// tree, which the first edit or position query does.
void BM_TextSnapshotDecodeAndLoad(benchmark::State& st) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::root("t", ContainerType::Kind::Text));
  SharedBytes entry = SharedBytes::from_vector(text_entry(arena, idx));
  for (auto _ : st) {
    auto w = ContainerWrapper::from_bytes(entry);
    (void)w->decode_state(idx);
    benchmark::DoNotOptimize(&std::get<TextState>(w->state()).inner());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 100 * 1024);
}
BENCHMARK(BM_TextSnapshotDecodeAndLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesu
