// Imports of a real editing history, and checkouts across a long one.
//
// BM_TraceImport: the updates of the automerge-paper trace (one peer typing
// a paper) imported whole into a new document (first arg 0), and into one
// that holds the first half of them already (1), with no subscriber. The
// writer stores its transactions as it does by default, merged into few
// changes (second arg 0), or one change per transaction (1). Timed: the
// import alone; the counter heap_kib is what the document holds on the
// heap afterwards.
//
// BM_CheckoutDistance: a text of about one million ops (the trace typed
// four times over, one change per transaction), the same with style marks,
// or a movable list of 250,000 edits; the state is moved back and forth
// between two versions near the end that lie `distance` changes apart. A
// diff between close versions should cost in proportion to the distance,
// not to the history behind them. Timed: one checkout each way.
//
// The texts skip when the trace is absent (BRENVIK_VECTORS, else
// ../shared/vectors).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/slot_arena/slot_arena.h"

namespace kesu {
namespace {

struct Patch {
  size_t pos, del;
  std::string ins;
};
using Txn = std::vector<Patch>;

std::filesystem::path trace_path() {
  const char* env = std::getenv("BRENVIK_VECTORS");
  std::filesystem::path dir = env ? env : "../shared/vectors";
  return dir / "traces" / "automerge-paper.json.gz";
}

// The trace's transactions; empty when the file is absent.
const std::vector<Txn>& trace() {
  static const std::vector<Txn> txns = [] {
    std::vector<Txn> out;
    gzFile f = gzopen(trace_path().c_str(), "rb");
    if (!f) return out;
    std::string raw;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) raw.append(buf, size_t(n));
    gzclose(f);
    const auto j = nlohmann::json::parse(raw);
    for (const auto& txn : j.at("txns")) {
      Txn t;
      for (const auto& p : txn.at("patches"))
        t.push_back({p[0].get<size_t>(), p[1].get<size_t>(), p[2].get<std::string>()});
      out.push_back(std::move(t));
    }
    return out;
  }();
  return txns;
}

// Types the trace `rounds` times into text "t" of `doc`, one change per
// transaction; each round starts at the end of the text the last one left.
// Returns the frontiers after every change.
std::vector<Frontiers> type_trace(KesuDoc& doc, int rounds) {
  std::vector<Frontiers> versions;
  auto text = doc.get_text("t");
  for (int r = 0; r < rounds; ++r) {
    const size_t base = text.len();
    for (const Txn& t : trace()) {
      for (const Patch& p : t) {
        if (p.del) (void)text.erase(base + p.pos, p.del);
        if (!p.ins.empty()) (void)text.insert(base + p.pos, p.ins);
      }
      doc.commit();
      versions.push_back(doc.oplog_frontiers());
    }
  }
  return versions;
}

struct TraceBlobs {
  Bytes all, first_half;
  size_t chars = 0;  // the text's length at the end
};

DocOptions writer_options(bool per_txn) {
  DocOptions o{PeerID(1)};
  // A negative window merges no two commits.
  if (per_txn) o.merge_window_s = -1;
  return o;
}

const TraceBlobs& trace_blobs(bool per_txn) {
  static TraceBlobs cache[2];
  static bool made[2] = {false, false};
  TraceBlobs& b = cache[per_txn];
  if (!made[per_txn]) {
    made[per_txn] = true;
    if (trace().empty()) return b;
    KesuDoc src(writer_options(per_txn));
    (void)type_trace(src, 1);
    b.all = src.export_updates().value();
    b.chars = src.get_text("t").len();
    // Held by name: a loop over the entries of the returned temporary would
    // read a destroyed vector (and find no peer, leaving the half empty).
    const VersionVector all = src.oplog_vv();
    VersionVector half;
    for (const auto& [peer, end] : all.entries()) half.set(peer, end / 2);
    b.first_half = src.export_updates_range(VersionVector(), half).value();
  }
  return b;
}

size_t heap_in_use() {
  return mallinfo2().uordblks + kesu::arena_detail::chunk_bytes();
}

void BM_TraceImport(benchmark::State& st) {
  const TraceBlobs& b = trace_blobs(st.range(1) != 0);
  if (b.all.empty()) {
    st.SkipWithError("no automerge-paper trace");
    return;
  }
  const bool onto_half = st.range(0) != 0;
  size_t held = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto doc = std::make_unique<KesuDoc>(DocOptions{PeerID(2)});
    if (onto_half && !doc->import(b.first_half).ok()) st.SkipWithError("first half failed");
    const size_t before = heap_in_use();
    st.ResumeTiming();
    if (!doc->import(b.all).ok()) st.SkipWithError("import failed");
    st.PauseTiming();
    held = heap_in_use() - before;
    if (doc->get_text("t").len() != b.chars) st.SkipWithError("the imported text differs");
    doc.reset();
    st.ResumeTiming();
  }
  st.counters["heap_kib"] = double(held) / 1024.0;
}
BENCHMARK(BM_TraceImport)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

struct LongDoc {
  std::unique_ptr<KesuDoc> doc;
  std::vector<Frontiers> versions;
};

// The trace typed four times over, with a bold or italic mark over the few
// characters before the cursor after every twentieth transaction.
std::vector<Frontiers> type_styled_trace(KesuDoc& doc) {
  std::vector<Frontiers> versions;
  auto text = doc.get_text("t");
  size_t n = 0;
  for (int r = 0; r < 4; ++r) {
    const size_t base = text.len();
    for (const Txn& t : trace()) {
      size_t at = base;
      for (const Patch& p : t) {
        if (p.del) (void)text.erase(base + p.pos, p.del);
        if (!p.ins.empty()) (void)text.insert(base + p.pos, p.ins);
        at = base + p.pos + p.ins.size();
      }
      if (++n % 20 == 0 && at >= 8 && at <= text.len())
        (void)text.mark(at - 8, at, n % 40 == 0 ? "bold" : "italic", KesuValue(true));
      doc.commit();
      versions.push_back(doc.oplog_frontiers());
    }
  }
  return versions;
}

// A movable list of about 250,000 changes of one edit each: inserts (half
// of them, so the list grows to tens of thousands of items), moves, sets
// and deletes at positions from a fixed random stream.
std::vector<Frontiers> edit_movable_list(KesuDoc& doc) {
  std::vector<Frontiers> versions;
  auto ml = doc.get_movable_list("ml");
  uint64_t x = 88172645463325252ull;
  auto next = [&](uint64_t below) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return below == 0 ? 0 : x % below;
  };
  for (int i = 0; i < 250'000; ++i) {
    const size_t len = ml.len();
    const uint64_t what = len < 16 ? 0 : next(8);
    if (what < 4)
      (void)ml.insert(next(len + 1), KesuValue(int64_t(i)));
    else if (what < 6)
      (void)ml.move(next(len), next(len));
    else if (what == 6)
      (void)ml.set(next(len), KesuValue(int64_t(-i)));
    else
      (void)ml.erase(next(len), 1);
    doc.commit();
    versions.push_back(doc.oplog_frontiers());
  }
  return versions;
}

enum class Kind { Text = 0, StyledText = 1, MovableList = 2 };

LongDoc& long_doc(Kind kind) {
  static LongDoc docs[3];
  static bool made[3] = {false, false, false};
  LongDoc& out = docs[int(kind)];
  if (made[int(kind)]) return out;
  made[int(kind)] = true;
  if (kind != Kind::MovableList && trace().empty()) return out;
  out.doc = std::make_unique<KesuDoc>(DocOptions{PeerID(3)});
  switch (kind) {
    case Kind::Text:
      out.versions = type_trace(*out.doc, 4);
      break;
    case Kind::StyledText:
      out.versions = type_styled_trace(*out.doc);
      break;
    case Kind::MovableList:
      out.versions = edit_movable_list(*out.doc);
      break;
  }
  return out;
}

void BM_CheckoutDistance(benchmark::State& st) {
  LongDoc& d = long_doc(Kind(st.range(1)));
  if (!d.doc) {
    st.SkipWithError("no automerge-paper trace");
    return;
  }
  const size_t distance = size_t(st.range(0));
  const size_t n = d.versions.size();
  const Frontiers& near = d.versions[n - 1 - 1000];
  const Frontiers& far = d.versions[n - 1 - 1000 + distance];
  if (!d.doc->checkout(near).ok()) st.SkipWithError("checkout failed");
  for (auto _ : st) {
    if (!d.doc->checkout(far).ok()) st.SkipWithError("checkout failed");
    if (!d.doc->checkout(near).ok()) st.SkipWithError("checkout failed");
  }
  (void)d.doc->checkout_to_latest();
  st.SetItemsProcessed(int64_t(st.iterations()) * 2);
}
// Second argument: 0 plain text, 1 styled text, 2 movable list.
BENCHMARK(BM_CheckoutDistance)
    ->ArgsProduct({{1, 10, 100, 1000}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesu
