// Protocol-state persistence: the record store's store and load of 1 KiB
// values (sealed and plain), the seen-set write, and the restore of the
// categories this build restores (outbox, Welcome lifecycles, pending
// decryptions), over the in-memory store and over the sealed file store.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "protocol/persist/outbox_record.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/queue_records.h"
#include "store/fs_ops.h"
#include "store/memory_state_store.h"
#include "store/store_pair.h"

namespace brenvik::bench {
namespace {

const Bytes kBenchKey(32, 0x5A);
const std::string kKiB(1000, 'k');  // plus the record's own fields: about 1 KiB each
constexpr int64_t kNowSecs = 1'700'000'000;

// A persistence component with its record key installed.
struct Keyed : persist::ProtocolPersistence {
  Keyed() : persist::ProtocolPersistence(MonoTime{}) { records().install_record_key(kBenchKey); }
};

void BM_StoreStateRecord(benchmark::State& st) {
  const bool sealed = st.range(0) == 1;
  Keyed p;
  store::MemoryStateStore mem;
  const Bytes value(1024, 'v');
  const std::string_view cat = sealed ? "outbox" : "session_states";
  for (auto _ : st) benchmark::DoNotOptimize(p.records().store(mem, cat, "k", value));
  st.SetLabel(sealed ? "sealed 1 KiB" : "plain 1 KiB");
}
BENCHMARK(BM_StoreStateRecord)->Arg(1)->Arg(0);

void BM_LoadStateRecord(benchmark::State& st) {
  const bool sealed = st.range(0) == 1;
  Keyed p;
  store::MemoryStateStore mem;
  const std::string_view cat = sealed ? "outbox" : "session_states";
  (void)p.records().store(mem, cat, "k", Bytes(1024, 'v'));
  for (auto _ : st) benchmark::DoNotOptimize(p.records().load(mem, cat, "k", nullptr));
  st.SetLabel(sealed ? "sealed 1 KiB" : "plain 1 KiB");
}
BENCHMARK(BM_LoadStateRecord)->Arg(1)->Arg(0);

void BM_SeenSetWrite5000(benchmark::State& st) {
  Keyed p;
  store::MemoryStateStore mem;
  ManualClock clock(kNowSecs * 1'000'000'000);
  DedupConfig cfg;
  cfg.max_tracked_messages = 10'000;
  Deduplicator dedup(cfg, clock);
  for (int i = 0; i < 5000; ++i) {
    (void)dedup.check_seen(display_message_id(new_message_id()));
    clock.advance(std::chrono::milliseconds(1));
  }
  for (auto _ : st) {
    uint32_t changes = 1;
    p.persist_seen_set(&mem, dedup, clock.monotonic(), changes);
  }
}
BENCHMARK(BM_SeenSetWrite5000)->Unit(benchmark::kMillisecond);

Message bench_message(const std::string& to) {
  Message m;
  m.id = new_message_id();
  m.sender = "alice";
  m.recipient = to;
  m.content = kKiB;
  m.app_id = "com.example.chat";
  m.timestamp = kNowSecs * 1000;
  m.requires_ack = true;
  return m;
}

void fill_outbox(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int n) {
  for (int i = 0; i < n; ++i) {
    OutboxEntry e;
    e.message = bench_message("bob");
    e.first_sent_at_ns = (kNowSecs - 60) * 1'000'000'000 + i;
    e.last_sent_at_ns = e.first_sent_at_ns;
    e.attempt_count = 1;
    (void)p.store_outbox_record(&s, e);
  }
}

void fill_lifecycles(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int n) {
  for (int i = 0; i < n; ++i) {
    WelcomeLifecycleRecord r;
    r.peer_id = "peer" + std::to_string(i);
    r.group_id = "session:" + std::to_string(i);
    r.welcome_message = bench_message(r.peer_id);
    r.state = WelcomeLifecycleState::Sent;
    r.created_at = UnixTime{kNowSecs - 60, 0};
    r.expires_at = UnixTime{kNowSecs + 240, 0};
    (void)p.records().store(s, "welcome_lifecycles", r.peer_id,
                            as_bytes(welcome_lifecycle_to_json(r)));
  }
}

void fill_pending_decrypt(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int n) {
  for (int i = 0; i < n; ++i) {
    persist::PendingDecryptRecord r;
    r.peer_id = "bob";
    r.message = bench_message("alice");
    r.first_received_at_ms = kNowSecs * 1000 - 1000 + i;
    (void)p.records().store(s, "pending_decrypt_entries", display_message_id(r.message.id),
                            as_bytes(persist::pending_decrypt_record_to_json(r)));
  }
}

class KeepAll final : public persist::PendingDecryptRestoreHook {
 public:
  std::vector<std::string> enumerate() const override { return {}; }
  Enqueued restore_entry(persist::PendingDecryptRecord r) override {
    benchmark::DoNotOptimize(r.message.id);
    return {};
  }
};

// Category 0 outbox (2000, of which 500 restored), 1 Welcome lifecycles
// (1000), 2 pending decryptions (1000), 3 all three.
void restore_categories(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int which) {
  persist::LaunchBudgets b;
  const UnixTime now{kNowSecs, 0};
  if (which == 0 || which == 3) {
    Outbox outbox;
    benchmark::DoNotOptimize(p.restore_outbox(&s, outbox, b.d, 604'800'000, now));
  }
  if (which == 1 || which == 3)
    benchmark::DoNotOptimize(p.restore_welcome_lifecycles(&s, b.c, now));
  if (which == 2 || which == 3) {
    KeepAll q;
    benchmark::DoNotOptimize(p.restore_pending_decrypt_entries(&s, q, b.b, kNowSecs * 1000));
  }
}

void BM_RestoreInMemory(benchmark::State& st) {
  const int which = int(st.range(0));
  Keyed p;
  for (auto _ : st) {
    st.PauseTiming();
    store::MemoryStateStore mem;  // the outbox restore deletes what it settles
    if (which == 0 || which == 3) fill_outbox(p, mem, 2000);
    if (which == 1 || which == 3) fill_lifecycles(p, mem, 1000);
    if (which == 2 || which == 3) fill_pending_decrypt(p, mem, 1000);
    st.ResumeTiming();
    restore_categories(p, mem, which);
  }
  static const char* kNames[] = {"outbox 2000", "welcome lifecycles 1000",
                                 "pending decryptions 1000", "all 4000"};
  st.SetLabel(kNames[which]);
}
BENCHMARK(BM_RestoreInMemory)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(5);

// Over the sealed file store; the outbox holds 500 (all restored, nothing
// deleted) so that the directory is the same at every iteration.
void BM_RestoreSealedFileStore(benchmark::State& st) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("brenvik-persist-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto pair = store::open_file_store_pair(store::real_fs(), (dir / "mls").string(),
                                          (dir / "state").string(), "com.example.chat", "alice",
                                          Bytes(32, 7));
  if (!pair.ok()) {
    st.SkipWithError("file stores did not open");
    return;
  }
  Keyed p;
  auto& s = *pair.value().state;
  fill_outbox(p, s, 500);
  fill_lifecycles(p, s, 1000);
  fill_pending_decrypt(p, s, 1000);
  for (auto _ : st) restore_categories(p, s, 3);
  st.SetLabel("outbox 500 + welcome lifecycles 1000 + pending decryptions 1000");
  pair.value() = {};
  fs::remove_all(dir);
}
BENCHMARK(BM_RestoreSealedFileStore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brenvik::bench
