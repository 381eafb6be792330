// Remote keystrokes imported one by one into a long text that has a
// subscriber: each import is a chain on top of the follower's version, so
// its text diff is composed from the ops (`Linear`), or, with that road
// turned off, replayed in the text's tracker (the road every import took
// before). The cost per import should not grow with the text's length.
//
// Args: characters in the text (typed as runs of 1,000), and 1 for the
// composed road, 0 for the tracker's. Timed: 999 imports of one-character
// inserts spread over the text (the first import, which warms the follower
// up, is not timed); items = imports.
//
// BM_ConcurrentImportIntoOwnHistory: a replica that typed a long text
// itself (runs of 1,000 characters, one commit each) takes in one edit of a
// peer that forked from it a few edits ago, with a subscriber. Its trackers
// never replayed the history: the import diffs from where both sides met
// (second arg 1), or, with start versions off, replays the whole history
// into the shared trackers, which the document then keeps (0). Timed: the
// import; heap_kib: what the document holds afterwards beyond what it held
// before.
//
// Release preset, one pinned core of the shared machine (load average 25),
// both roads in one run, CPU medians of three repetitions, per 999 imports:
//   characters   composed   tracker
//   10,000       3.81 ms    3.70 ms
//   100,000      3.39 ms    4.11 ms
//   1,000,000    3.59 ms    10.3 ms
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/slot_arena/slot_arena.h"

namespace kesu {
namespace {

// The allocator's bytes in use, plus the chunks the engine's large arenas
// map for themselves.
size_t heap_in_use() {
  return mallinfo2().uordblks + kesu::arena_detail::chunk_bytes();
}

constexpr size_t kImports = 1000;

struct Keystrokes {
  Bytes base;                // the whole text, as one update
  std::vector<Bytes> blobs;  // one per keystroke, in the order typed
};

Keystrokes make_keystrokes(size_t chars) {
  KesuDoc writer(DocOptions{PeerID(7)});
  auto t = writer.get_text("t");
  const std::string run(1000, 'x');
  for (size_t n = 0; n < chars; n += run.size()) (void)t.insert(n, run);
  writer.commit();
  Keystrokes k;
  k.base = writer.export_updates().value();
  writer.subscribe_local_update([&k](const Bytes& b) {
    k.blobs.push_back(b);
    return true;
  });
  for (size_t i = 0; i < kImports; ++i) {
    (void)t.insert((i * 7919) % (t.len() + 1), "y");
    writer.commit();
  }
  return k;
}

void BM_KeystrokeImportsWithSubscriber(benchmark::State& st) {
  const size_t chars = size_t(st.range(0));
  const bool composed = st.range(1) != 0;
  const Keystrokes k = make_keystrokes(chars);
  size_t events = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto follower = std::make_unique<KesuDoc>(DocOptions{PeerID(8)});
    follower->TEST_set_linear_text_diffs(composed);
    if (!follower->import(k.base).ok()) st.SkipWithError("base import failed");
    follower->subscribe_root([&events](const SubscriberEvent&) {
      ++events;
      return true;
    });
    if (!follower->import(k.blobs[0]).ok()) st.SkipWithError("import failed");
    st.ResumeTiming();
    for (size_t i = 1; i < k.blobs.size(); ++i)
      if (!follower->import(k.blobs[i]).ok()) st.SkipWithError("import failed");
    st.PauseTiming();
    follower.reset();
    st.ResumeTiming();
  }
  benchmark::DoNotOptimize(events);
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(kImports - 1));
}
BENCHMARK(BM_KeystrokeImportsWithSubscriber)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

struct OwnHistory {
  std::unique_ptr<KesuDoc> doc;
  Bytes peer_edit;
};

OwnHistory make_own_history(size_t chars) {
  OwnHistory h;
  h.doc = std::make_unique<KesuDoc>(DocOptions{PeerID(1)});
  auto t = h.doc->get_text("t");
  const std::string run(1000, 'x');
  for (size_t n = 0; n < chars; n += run.size()) {
    (void)t.insert(n / 2, run);
    h.doc->commit();
  }
  KesuDoc peer(DocOptions{PeerID(2)});
  (void)peer.import(h.doc->export_updates().value());
  for (size_t i = 0; i < 5; ++i) {
    (void)t.insert((i * 7919) % (t.len() + 1), "own");
    h.doc->commit();
  }
  (void)peer.get_text("t").insert(chars / 3, "peer");
  (void)peer.get_text("t").erase(chars / 5, 3);
  peer.commit();
  h.peer_edit = peer.export_updates(h.doc->oplog_vv()).value();
  return h;
}

void BM_ConcurrentImportIntoOwnHistory(benchmark::State& st) {
  const size_t chars = size_t(st.range(0));
  const bool from_meet = st.range(1) != 0;
  const StartVersions was =
      TEST_set_start_versions(from_meet ? StartVersions::Near : StartVersions::Off);
  size_t events = 0, held = 0;
  for (auto _ : st) {
    st.PauseTiming();
    OwnHistory h = make_own_history(chars);
    h.doc->subscribe_root([&events](const SubscriberEvent&) {
      ++events;
      return true;
    });
    const size_t before = heap_in_use();
    st.ResumeTiming();
    if (!h.doc->import(h.peer_edit).ok()) st.SkipWithError("import failed");
    st.PauseTiming();
    held = heap_in_use() - before;
    h.doc.reset();
    st.ResumeTiming();
  }
  TEST_set_start_versions(was);
  benchmark::DoNotOptimize(events);
  st.counters["heap_kib"] = double(held) / 1024.0;
}
// Each iteration types its history first (untimed): a fixed count keeps
// the run short.
BENCHMARK(BM_ConcurrentImportIntoOwnHistory)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1, 0}})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

// Two replicas that typed a text of about 40,000 characters together
// (exchanging every 50 keystrokes, so that the receiver's trackers are
// warm) have merged; then each types `edits` keystrokes of its own at
// scattered places, and the receiver takes in the peer's in one import.
// Args: edits per side, and 1 when the receiver let go of its trackers
// after the merge (release_diff_trackers), 0 when it kept them. Timed: the
// import; merged_kib: what the receiver held after the merge (after the
// release, with it).
struct Merged {
  std::unique_ptr<KesuDoc> doc;
  Bytes peer_edits;
  size_t merged_bytes = 0;
};

Merged make_merged(size_t edits, bool release) {
  Merged m;
  malloc_trim(0);
  const size_t before = heap_in_use();
  m.doc = std::make_unique<KesuDoc>(DocOptions{PeerID(1)});
  KesuDoc peer(DocOptions{PeerID(2)});
  auto a = m.doc->get_text("t");
  auto b = peer.get_text("t");
  for (size_t round = 0; round < 400; ++round) {
    for (size_t i = 0; i < 50; ++i) {
      (void)a.insert((round * 131 + i * 7919) % (a.len() + 1), "a");
      m.doc->commit();
      (void)b.insert((round * 17 + i * 104729) % (b.len() + 1), "b");
      peer.commit();
    }
    (void)m.doc->import(peer.export_updates(m.doc->oplog_vv()).value());
    (void)peer.import(m.doc->export_updates(peer.oplog_vv()).value());
  }
  if (release) m.doc->release_diff_trackers();
  malloc_trim(0);
  m.merged_bytes = heap_in_use() - before;
  const VersionVector met = m.doc->oplog_vv();
  for (size_t i = 0; i < edits; ++i) {
    (void)a.insert((i * 7919) % (a.len() + 1), "x");
    m.doc->commit();
    (void)b.insert((i * 104729) % (b.len() + 1), "y");
    peer.commit();
  }
  m.peer_edits = peer.export_updates(met).value();
  return m;
}

void BM_LargeConcurrentImportAfterMerge(benchmark::State& st) {
  const size_t edits = size_t(st.range(0));
  const bool release = st.range(1) != 0;
  size_t merged = 0;
  for (auto _ : st) {
    st.PauseTiming();
    Merged m = make_merged(edits, release);
    merged = m.merged_bytes;
    st.ResumeTiming();
    if (!m.doc->import(m.peer_edits).ok()) st.SkipWithError("import failed");
    st.PauseTiming();
    m.doc.reset();
    st.ResumeTiming();
  }
  st.counters["merged_kib"] = double(merged) / 1024.0;
}
// Each iteration replays the exchange first (untimed).
BENCHMARK(BM_LargeConcurrentImportAfterMerge)
    ->ArgsProduct({{10, 10'000}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesu
