// kesu_trace: replays an editing trace into Kesu documents and checks the
// final text.
//
//   kesu_trace <trace.json[.gz]>
//   kesu_trace --synthetic <edits>
//
// The second form types <edits> single characters into one text, one
// commit each, twice: at the end (typing) and at pseudo-random positions
// (a fixed sequence, the same in every build). Prints one JSON line with,
// per pattern, the CPU time and the heap memory the document holds per
// edit.
//
// Sequential traces (startContent, endContent, txns[].patches[] =
// [pos, del, ins]) go into one document, one transaction per trace
// transaction. Concurrent traces (kind "concurrent": txns name their agent
// and parents) get one document per agent; before an agent's transaction its
// document takes in exactly the changes its parents saw (which ranges go
// where is worked out from the trace before the clock starts; the documents'
// versions are checked after every import and at the end), and at the end
// the documents merge. Positions count Unicode code points.
//
// Prints one JSON line (each *_ms figure is wall time; replay, snapshot
// export, load and updates import also give *_cpu_ms, the CPU time): ok, replay_ms, encoded_bytes
// (the snapshot of the final document; history_bytes and state_bytes are its two main parts),
// snapshot_export_ms, load_ms (importing that snapshot into a new document),
// updates_bytes, updates_export_ms and updates_import_ms (the whole history
// as an updates blob, and its import into a new document),
// shallow_bytes, shallow_export_ms and shallow_load_ms (a shallow snapshot
// at the latest version: the state and the last op), final_len (code
// points), replay_heap_kb (heap memory in use after the
// replay minus before it: what the documents hold; the trace is read and
// its JSON freed before the replay starts), replay_peak_rss_kb (the
// process's peak resident memory during the replay: the peak is reset after
// the JSON is freed; -1 where the system cannot reset it; it includes
// rss_before_replay_kb, what the process held when the replay started:
// code, libraries and the trace's patches), replay_page_faults (pages the
// replay touched for the first time: the freed JSON's memory went back to
// the system, so this is about the memory the documents came to hold),
// warm_replay_cpu_ms and warm_replay_page_faults (the same replay run
// again at the end into new documents, with the process's memory warm),
// and snapshot_crc, updates_crc
// and shallow_crc (CRC-32 of each blob, to compare the bytes two builds
// export for the same trace), reload_snapshot_crc and reload_updates_crc
// (the same for the snapshot and updates that the document loaded from the
// snapshot exports), merged_doc_kb (heap memory the first document holds
// after the replay, the others dropped: for a concurrent trace, a document
// grown by imports, which lets go of its diff trackers once the agents have
// merged), loaded_doc_kb (heap memory of a document loaded from
// that document's snapshot, its text read), merged_to_loaded (their
// ratio) and segment_cache_kb (arena segments that documents freed and the
// thread keeps for reuse: merged_doc_kb counts them, as they are heap in
// use, though no document holds them). Exits 1
// when the text differs, 2 on bad input.
#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kesu/doc/kesu_doc.h"
#include "kesu/slot_arena/slot_arena.h"

namespace {

using kesu::KesuDoc;
using Clock = std::chrono::steady_clock;

bool read_file(const char* path, std::string& out) {
  gzFile f = gzopen(path, "rb");  // reads plain files as they are
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Page faults the process took so far that needed no disk read: each is a
// page the process touched for the first time (on virtual machines, where
// the host backs the page only then, one costs several microseconds).
long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// The process's CPU time in ms: on a shared machine the figure that other
// loads disturb least (the tool runs on one thread).
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Starts a new peak of the process's resident memory (Linux: "5" to
// clear_refs resets VmHWM); false where that is not offered.
bool reset_peak_rss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = std::fputs("5", f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// A memory figure of the process in KiB ("VmHWM: %ld kB" for the peak
// resident memory, "VmRSS: %ld kB" for the present one), or -1.
long status_kb(const char* format) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, format, &kb) == 1) break;
  std::fclose(f);
  return kb;
}

// Heap bytes in use (small blocks and mapped ones), in KiB.
// The allocator's figures, plus the chunks the engine's large arenas map
// for themselves.
long heap_kb() {
  struct mallinfo2 m = mallinfo2();
  return long((m.uordblks + m.hblkhd + kesu::arena_detail::chunk_bytes()) / 1024);
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

struct Failure {
  std::string what;
};

void check(const kesu::KesuResult<void>& r, const char* what) {
  if (!r.ok()) throw Failure{std::string(what) + ": " + r.error().message()};
}

struct Patch {
  size_t pos = 0, del = 0;
  std::string ins;
};

// A trace transaction, read out of the JSON before the clock starts.
struct Txn {
  size_t agent = 0;
  std::vector<size_t> parents;
  std::vector<Patch> patches;
};

std::vector<Txn> read_txns(const nlohmann::json& trace, bool concurrent) {
  std::vector<Txn> out;
  const auto& txns = trace.at("txns");
  out.reserve(txns.size());
  for (const auto& t : txns) {
    Txn x;
    if (concurrent) {
      x.agent = t.at("agent").get<size_t>();
      for (const auto& p : t.at("parents")) x.parents.push_back(p.get<size_t>());
    }
    for (const auto& p : t.at("patches")) {
      if (!p.is_array() || p.size() != 3) throw Failure{"a patch is not [pos, del, ins]"};
      x.patches.push_back({p[0].get<size_t>(), p[1].get<size_t>(), p[2].get<std::string>()});
    }
    out.push_back(std::move(x));
  }
  return out;
}

void apply_patches(kesu::TextHandler& text, const std::vector<Patch>& patches) {
  for (const auto& p : patches) {
    if (p.del) check(text.erase(p.pos, p.del), "delete");
    if (!p.ins.empty()) check(text.insert(p.pos, p.ins), "insert");
  }
}

// Not inlined, so that a profiler can collect exactly the replay.
[[gnu::noinline]] std::string replay_sequential(const std::string& start,
                                                const std::vector<Txn>& txns,
                                                std::vector<KesuDoc>& docs) {
  docs.emplace_back(kesu::DocOptions{kesu::PeerID(1)});
  KesuDoc& doc = docs.back();
  auto text = doc.get_text("text");
  if (!start.empty()) {
    check(text.insert(0, start), "start content");
    doc.commit();
  }
  for (const auto& txn : txns) {
    apply_patches(text, txn.patches);
    doc.commit();
  }
  return text.to_string();
}

// The exchanges of a concurrent trace, worked out from the trace alone
// before the replay starts: which agent's document gives which range of its
// changes to which other before each transaction, and the version the
// receiving document must be at afterwards. The bookkeeping of which
// transaction saw what is the tool's, not the engine's; the replay only
// follows the plan and checks the documents against it.
using Entry = std::pair<kesu::PeerID, kesu::Counter>;
using FlatVersion = std::vector<Entry>;

struct Exchange {
  uint32_t src = 0;  // the agent whose document exports; its peer is src + 1
  kesu::Counter from = 0, to = 0;
};

struct Step {
  // exchanges[ex_at, ex_end) go into the agent's document before the
  // transaction; with any, the document must then be at
  // versions[version_at, version_end).
  uint32_t ex_at = 0, ex_end = 0;
  uint32_t version_at = 0, version_end = 0;
};

struct Plan {
  size_t agents = 0;
  std::vector<Step> steps;  // one per transaction
  std::vector<Exchange> exchanges;
  FlatVersion versions;
  // Where each agent's document ends: versions[end_at[a], end_at[a + 1]).
  std::vector<uint32_t> end_at;
};

// A view of a version.
struct VersionView {
  const Entry* b = nullptr;
  const Entry* e = nullptr;
};

// The largest end of each peer of `x` and `y`, appended to `out`.
void merge_into(FlatVersion& out, VersionView x, VersionView y) {
  while (x.b != x.e || y.b != y.e) {
    if (y.b == y.e || (x.b != x.e && x.b->first < y.b->first)) {
      out.push_back(*x.b++);
    } else if (x.b == x.e || y.b->first < x.b->first) {
      out.push_back(*y.b++);
    } else {
      out.emplace_back(x.b->first, std::max(x.b->second, y.b->second));
      ++x.b;
      ++y.b;
    }
  }
}

// Versions are (peer, end counter) pairs sorted by peer, none of them 0. A
// transaction's version is its parents' version with its own change: one
// counter of the agent's own peer per code point it inserts or deletes.
Plan plan_exchanges(size_t agents, const std::vector<Txn>& txns) {
  if (agents == 0 || agents > 4096) throw Failure{"bad numAgents"};
  Plan plan;
  plan.agents = agents;
  plan.steps.reserve(txns.size());
  // Transaction i ends at pool[at[i], at[i + 1]); each agent's document is
  // at the version of its last transaction (none yet: empty).
  FlatVersion pool;
  std::vector<size_t> at{0};
  at.reserve(txns.size() + 1);
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> last(agents, kNone);
  auto version_of = [&](size_t i) {
    return VersionView{pool.data() + at[i], pool.data() + at[i + 1]};
  };
  FlatVersion target, more;
  for (const auto& txn : txns) {
    const size_t a = txn.agent;
    if (a >= agents) throw Failure{"agent out of range"};
    target.clear();
    for (size_t i : txn.parents) {
      if (i + 1 >= at.size()) throw Failure{"a parent comes after its child"};
      more.clear();
      merge_into(more, {target.data(), target.data() + target.size()}, version_of(i));
      target.swap(more);
    }
    // The part of each agent's changes the parents saw and the document
    // lacks; the document must have nothing the parents did not see.
    Step step;
    step.ex_at = step.ex_end = uint32_t(plan.exchanges.size());
    const VersionView have = last[a] == kNone ? VersionView{} : version_of(last[a]);
    const Entry* h = have.b;
    for (const auto& [peer, end] : target) {
      if (h != have.e && h->first < peer)
        throw Failure{"an agent edits without a change it has seen"};
      kesu::Counter had = 0;
      if (h != have.e && h->first == peer) had = (h++)->second;
      if (had > end) throw Failure{"an agent edits without a change it has seen"};
      if (had < end) plan.exchanges.push_back({uint32_t(peer - 1), had, end});
    }
    if (h != have.e) throw Failure{"an agent edits without a change it has seen"};
    step.ex_end = uint32_t(plan.exchanges.size());
    if (step.ex_end > step.ex_at) {
      step.version_at = uint32_t(plan.versions.size());
      plan.versions.insert(plan.versions.end(), target.begin(), target.end());
      step.version_end = uint32_t(plan.versions.size());
    }
    plan.steps.push_back(step);
    // The counters the transaction's change takes: one per code point
    // inserted or deleted.
    size_t atoms = 0;
    for (const Patch& p : txn.patches) atoms += p.del + code_points(p.ins);
    const kesu::PeerID own = kesu::PeerID(a + 1);
    if (atoms > 0) {
      auto it = std::lower_bound(target.begin(), target.end(), Entry{own, 0},
                                 [](const Entry& x, const Entry& y) { return x.first < y.first; });
      if (it != target.end() && it->first == own)
        it->second += kesu::Counter(atoms);
      else
        target.insert(it, {own, kesu::Counter(atoms)});
    }
    last[a] = at.size() - 1;
    pool.insert(pool.end(), target.begin(), target.end());
    at.push_back(pool.size());
  }
  for (size_t a = 0; a < agents; ++a) {
    plan.end_at.push_back(uint32_t(plan.versions.size()));
    if (last[a] == kNone) continue;
    const VersionView v = version_of(last[a]);
    plan.versions.insert(plan.versions.end(), v.b, v.e);
  }
  plan.end_at.push_back(uint32_t(plan.versions.size()));
  return plan;
}

// Whether the document's history is exactly versions[from, to).
bool holds(const KesuDoc& doc, const FlatVersion& versions, uint32_t from, uint32_t to) {
  const kesu::VersionVector vv = doc.oplog_vv();
  size_t n = 0;
  for (const auto& e : vv.entries()) n += e.second > 0;
  if (n != to - from) return false;
  for (uint32_t i = from; i < to; ++i)
    if (vv.get(versions[i].first) != versions[i].second) return false;
  return true;
}

// Not inlined, so that a profiler can collect exactly the replay.
[[gnu::noinline]] std::string replay_concurrent(const Plan& plan, const std::vector<Txn>& txns,
                                                std::vector<KesuDoc>& docs) {
  const size_t agents = plan.agents;
  for (size_t a = 0; a < agents; ++a) docs.emplace_back(kesu::DocOptions{kesu::PeerID(a + 1)});
  std::vector<kesu::TextHandler> texts;
  for (auto& d : docs) texts.push_back(d.get_text("text"));
  // The two versions an export names, one pair per source agent: each holds
  // only that agent's peer, and setting its end allocates nothing.
  std::vector<std::pair<kesu::VersionVector, kesu::VersionVector>> ranges(agents);
  const kesu::CommitOptions commit_options;
  for (size_t i = 0; i < txns.size(); ++i) {
    const Txn& txn = txns[i];
    const Step& step = plan.steps[i];
    const size_t a = txn.agent;
    // Take in, from each agent's own document, the part of its changes the
    // parents saw and this document lacks.
    for (uint32_t k = step.ex_at; k < step.ex_end; ++k) {
      const Exchange& x = plan.exchanges[k];
      const kesu::PeerID peer = kesu::PeerID(x.src + 1);
      auto& [from, to] = ranges[x.src];
      from.set(peer, x.from);
      to.set(peer, x.to);
      auto blob = docs[x.src].export_updates_range(from, to);
      if (!blob.ok()) throw Failure{"export: " + blob.error().message()};
      auto r = docs[a].import(*blob);
      if (!r.ok()) throw Failure{"import: " + r.error().message()};
    }
    // Without an import the document is where its last commit left it.
    if (step.ex_end > step.ex_at &&
        !holds(docs[a], plan.versions, step.version_at, step.version_end))
      throw Failure{"the parents' version was not reached"};
    apply_patches(texts[a], txn.patches);
    docs[a].commit(commit_options);
  }
  for (size_t a = 0; a < agents; ++a)
    if (!holds(docs[a], plan.versions, plan.end_at[a], plan.end_at[a + 1]))
      throw Failure{"an agent's history is not the one its edits made"};
  // Merge everything into the first document, and it back into the others.
  for (size_t a = 1; a < agents; ++a) {
    auto blob = docs[a].export_updates(docs[0].oplog_vv());
    if (!blob.ok() || !docs[0].import(*blob).ok()) throw Failure{"merge failed"};
  }
  std::string out = texts[0].to_string();
  for (size_t a = 1; a < agents; ++a) {
    auto blob = docs[0].export_updates(docs[a].oplog_vv());
    if (!blob.ok() || !docs[a].import(*blob).ok()) throw Failure{"merge failed"};
    if (texts[a].to_string() != out) throw Failure{"agents disagree after merging"};
  }
  // Merged: the trackers the exchanges kept warm are let go, as a host
  // does once it has merged.
  for (auto& d : docs) d.release_diff_trackers();
  return out;
}

template <class Blob>
unsigned long blob_crc(const Blob& blob) {
  if (!blob.ok()) return 0;
  return crc32(0L, reinterpret_cast<const Bytef*>(blob->data()), uInt(blob->size()));
}

// What a replay needs of the trace, read out of its JSON.
struct Prepared {
  std::vector<Txn> txns;
  Plan plan;
  std::string start;
};

Prepared prepare(const nlohmann::json& trace, bool concurrent) {
  Prepared p;
  p.txns = read_txns(trace, concurrent);
  if (concurrent) p.plan = plan_exchanges(trace.at("numAgents").get<size_t>(), p.txns);
  p.start = trace.value("startContent", std::string());
  return p;
}

std::string replay(const Prepared& p, bool concurrent, std::vector<KesuDoc>& docs) {
  return concurrent ? replay_concurrent(p.plan, p.txns, docs)
                    : replay_sequential(p.start, p.txns, docs);
}

// One single-character edit after another into a new document; `random`:
// at positions of a fixed pseudo-random sequence, else at the end.
nlohmann::json synthetic(size_t edits, bool random) {
  malloc_trim(0);
  const long heap0 = heap_kb();
  const double c0 = cpu_ms();
  std::string out;
  {
    KesuDoc doc(kesu::DocOptions{kesu::PeerID(1)});
    auto text = doc.get_text("text");
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < edits; ++i) {
      size_t pos = i;
      if (random) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        pos = size_t((x >> 33) % (i + 1));
      }
      check(text.insert(pos, std::string_view(&"abcdefghijklmnopqrstuvwxyz"[i % 26], 1)), "insert");
      doc.commit();
    }
    const double cpu = cpu_ms() - c0;
    const long held = heap_kb() - heap0;
    const bool ok = code_points(text.to_string()) == edits;
    return {{"ok", ok},
            {"cpu_ms", cpu},
            {"heap_kb", held},
            {"bytes_per_edit", edits ? double(held) * 1024.0 / double(edits) : 0.0}};
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--synthetic") {
    const long long n = std::atoll(argv[2]);
    if (n <= 0) {
      std::cerr << "usage: kesu_trace --synthetic <edits>\n";
      return 2;
    }
    try {
      nlohmann::json typing = synthetic(size_t(n), false);
      nlohmann::json random = synthetic(size_t(n), true);
      const bool ok = typing["ok"].get<bool>() && random["ok"].get<bool>();
      std::cout
          << nlohmann::json{{"ok", ok}, {"edits", n}, {"typing", typing}, {"random", random}}.dump()
          << "\n";
      return ok ? 0 : 1;
    } catch (const Failure& f) {
      std::cerr << "synthetic replay failed: " << f.what << "\n";
      return 1;
    }
  }
  if (argc != 2) {
    std::cerr << "usage: kesu_trace <trace.json[.gz]> | --synthetic <edits>\n";
    return 2;
  }
  std::string raw;
  if (!read_file(argv[1], raw)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  nlohmann::json trace = nlohmann::json::parse(raw, nullptr, false);
  if (trace.is_discarded() || !trace.is_object() || !trace.contains("txns") ||
      !trace.contains("endContent")) {
    std::cerr << "not an editing trace\n";
    return 2;
  }
  raw.clear();
  raw.shrink_to_fit();
  const bool concurrent = trace.value("kind", std::string()) == "concurrent";
  std::vector<KesuDoc> docs;
  std::string text;
  double replay_ms = 0, replay_cpu_ms = 0;
  long heap_before = 0, heap_after = 0, merged_doc_kb = 0, loaded_doc_kb = 0;
  long segment_cache_kb = 0;
  bool peak_reset = false;
  long replay_peak_rss_kb = -1, rss_before_kb = -1, replay_page_faults = 0;
  std::string expect;
  try {
    const Prepared prepared = prepare(trace, concurrent);
    expect = trace.at("endContent").get<std::string>();
    trace = nlohmann::json();
    malloc_trim(0);
    heap_before = heap_kb();
    peak_reset = reset_peak_rss();
    rss_before_kb = status_kb("VmRSS: %ld kB");
    const long faults0 = minor_faults();
    const double c0 = cpu_ms();
    auto t0 = Clock::now();
    text = replay(prepared, concurrent, docs);
    replay_ms = ms_since(t0);
    replay_cpu_ms = cpu_ms() - c0;
    replay_page_faults = minor_faults() - faults0;
    heap_after = heap_kb();
    if (peak_reset) replay_peak_rss_kb = status_kb("VmHWM: %ld kB");
    // Only the first document is used from here on.
    docs.erase(docs.begin() + 1, docs.end());
    merged_doc_kb = heap_kb() - heap_before;
    segment_cache_kb = long(kesu::arena_detail::segment_cache_bytes() / 1024);
  } catch (const Failure& f) {
    std::cerr << "replay failed: " << f.what << "\n";
    std::cout << nlohmann::json{{"ok", false}, {"error", f.what}}.dump() << "\n";
    return 1;
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "bad trace: " << e.what() << "\n";
    return 2;
  }
  bool ok = text == expect;

  double c0 = cpu_ms();
  auto t0 = Clock::now();
  auto snap = docs[0].export_snapshot();
  const double snapshot_export_ms = ms_since(t0);
  const double snapshot_export_cpu_ms = cpu_ms() - c0;
  size_t encoded = snap.ok() ? snap->size() : 0;
  // The snapshot body's first two parts (u32 little-endian lengths after
  // the 22-byte header): the history and the state.
  auto part_len = [&](size_t at) -> size_t {
    if (!snap.ok() || snap->size() < at + 4) return 0;
    return size_t((*snap)[at]) | size_t((*snap)[at + 1]) << 8 | size_t((*snap)[at + 2]) << 16 |
           size_t((*snap)[at + 3]) << 24;
  };
  // KESU_TRACE_SAVE=<path> keeps the snapshot blob, for looking into its
  // parts with other tools.
  if (const char* save = std::getenv("KESU_TRACE_SAVE"); save && snap.ok()) {
    if (FILE* f = std::fopen(save, "wb")) {
      std::fwrite(snap->data(), 1, snap->size(), f);
      std::fclose(f);
    }
  }
  const size_t history_bytes = part_len(22);
  const size_t state_bytes = part_len(26 + history_bytes);
  double load_ms = 0, load_cpu_ms = 0;
  unsigned long reload_snapshot_crc = 0, reload_updates_crc = 0;
  if (snap.ok()) {
    const long heap0 = heap_kb();
    c0 = cpu_ms();
    auto t1 = Clock::now();
    KesuDoc loaded(kesu::DocOptions{kesu::PeerID(1000)});
    auto r = loaded.import(*snap);
    std::string back = loaded.get_text("text").to_string();
    load_ms = ms_since(t1);
    load_cpu_ms = cpu_ms() - c0;
    loaded_doc_kb = heap_kb() - heap0 - long(back.capacity() / 1024);
    ok = ok && r.ok() && back == expect;
    reload_snapshot_crc = blob_crc(loaded.export_snapshot());
    reload_updates_crc = blob_crc(loaded.export_updates());
  } else {
    ok = false;
  }
  // The whole history as updates, and its import into a new document.
  t0 = Clock::now();
  auto updates = docs[0].export_updates();
  const double updates_export_ms = ms_since(t0);
  double updates_import_ms = 0, updates_import_cpu_ms = 0;
  if (updates.ok()) {
    c0 = cpu_ms();
    t0 = Clock::now();
    KesuDoc other(kesu::DocOptions{kesu::PeerID(1001)});
    auto r = other.import(*updates);
    std::string back = other.get_text("text").to_string();
    updates_import_ms = ms_since(t0);
    updates_import_cpu_ms = cpu_ms() - c0;
    ok = ok && r.ok() && back == expect;
  } else {
    ok = false;
  }
  // The state alone with the last op (a shallow snapshot at the latest
  // version: what the data layer stores), and its load.
  t0 = Clock::now();
  auto shallow = docs[0].export_blob(kesu::ExportMode::shallow_snapshot(docs[0].oplog_frontiers()));
  const double shallow_export_ms = ms_since(t0);
  double shallow_load_ms = 0;
  if (shallow.ok()) {
    t0 = Clock::now();
    KesuDoc loaded(kesu::DocOptions{kesu::PeerID(1002)});
    auto r = loaded.import(*shallow);
    std::string back = loaded.get_text("text").to_string();
    shallow_load_ms = ms_since(t0);
    ok = ok && r.ok() && back == expect;
  } else {
    ok = false;
  }
  // The same replay once more into new documents, after the first ones are
  // gone and with their memory kept by the process: without first-touch
  // page faults, whose cost depends on the machine more than on the engine
  // (a few microseconds each on a virtual machine, and far more when the
  // host is short of memory), this time is the engine's work alone. The
  // trace is read again for it, so that nothing of it was held while the
  // figures above were taken.
  double warm_replay_cpu_ms = -1;
  long warm_replay_page_faults = -1;
  docs.clear();
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    Prepared prepared;
    {
      std::string again_raw;
      if (!read_file(argv[1], again_raw)) throw Failure{"cannot read the trace again"};
      prepared = prepare(nlohmann::json::parse(again_raw), concurrent);
    }
    std::vector<KesuDoc> again;
    const long faults0 = minor_faults();
    c0 = cpu_ms();
    std::string t = replay(prepared, concurrent, again);
    warm_replay_cpu_ms = cpu_ms() - c0;
    warm_replay_page_faults = minor_faults() - faults0;
    ok = ok && t == expect;
  } catch (const Failure& f) {
    std::cerr << "second replay failed: " << f.what << "\n";
    ok = false;
  } catch (const nlohmann::json::exception& e) {
    std::cerr << "second replay: bad trace: " << e.what() << "\n";
    ok = false;
  }
  const double merged_to_loaded =
      loaded_doc_kb > 0 ? double(merged_doc_kb) / double(loaded_doc_kb) : 0.0;
  nlohmann::json out{{"ok", ok},
                     {"shallow_bytes", shallow.ok() ? shallow->size() : 0},
                     {"shallow_export_ms", shallow_export_ms},
                     {"shallow_load_ms", shallow_load_ms},
                     {"replay_ms", replay_ms},
                     {"replay_cpu_ms", replay_cpu_ms},
                     {"replay_page_faults", replay_page_faults},
                     {"warm_replay_cpu_ms", warm_replay_cpu_ms},
                     {"warm_replay_page_faults", warm_replay_page_faults},
                     {"encoded_bytes", encoded},
                     {"history_bytes", history_bytes},
                     {"state_bytes", state_bytes},
                     {"snapshot_export_ms", snapshot_export_ms},
                     {"snapshot_export_cpu_ms", snapshot_export_cpu_ms},
                     {"load_ms", load_ms},
                     {"load_cpu_ms", load_cpu_ms},
                     {"updates_bytes", updates.ok() ? updates->size() : 0},
                     {"updates_export_ms", updates_export_ms},
                     {"updates_import_ms", updates_import_ms},
                     {"updates_import_cpu_ms", updates_import_cpu_ms},
                     {"final_len", code_points(text)},
                     {"replay_heap_kb", heap_after - heap_before},
                     {"merged_doc_kb", merged_doc_kb},
                     {"loaded_doc_kb", loaded_doc_kb},
                     {"merged_to_loaded", merged_to_loaded},
                     {"segment_cache_kb", segment_cache_kb},
                     {"replay_peak_rss_kb", replay_peak_rss_kb},
                     {"rss_before_replay_kb", rss_before_kb},
                     {"snapshot_crc", blob_crc(snap)},
                     {"updates_crc", blob_crc(updates)},
                     {"shallow_crc", blob_crc(shallow)},
                     {"reload_snapshot_crc", reload_snapshot_crc},
                     {"reload_updates_crc", reload_updates_crc}};
  std::cout << out.dump() << "\n";
  return ok ? 0 : 1;
}
