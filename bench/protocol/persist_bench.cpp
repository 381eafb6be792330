// Protocol-state persistence: the record store's store and load of 1 KiB
// values (sealed and plain), the seen-set write, and the restore of the
// record-heavy categories (outbox, Welcome lifecycles, pending decryptions,
// pending messages, peer key packages and capabilities) per category and
// all 10,000 together, over the in-memory store and the sealed file store.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "protocol/persist/outbox_record.h"
#include "protocol/persist/peer_records.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/queue_records.h"
#include "store/fs_ops.h"
#include "store/memory_state_store.h"
#include "store/store_pair.h"

namespace brenvik::bench {
namespace {

const Bytes kBenchKey(32, 0x5A);
const std::string kKiB(1000, 'k');  // plus the record's own fields: about 1 KiB each
// The fixed "now" for both sides: the fill functions date records relative to it and the restores
// are given the same instant, so record ages do not depend on when the benchmark runs.
constexpr int64_t kNowSecs = 1'700'000'000;

// A persistence component with its record key installed.
struct Keyed : persist::ProtocolPersistence {
  // The key goes in during construction, so a Keyed can store sealed categories from its first
  // call.
  Keyed() : persist::ProtocolPersistence(MonoTime{}) { records().install_record_key(kBenchKey); }
};

// The category name alone selects the path: argument 1 uses "outbox", which is sealed, and 0 uses
// "session_states", which is plain. The key stays "k", so iterations rewrite one record and the
// store does not grow.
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

// One record is written before the loop and read back under the same category, so the sealed case
// includes opening the record.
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
  // ManualClock takes nanoseconds; 1.7e9 s times 1e9 is 1.7e18, which still fits a signed 64-bit
  // integer.
  ManualClock clock(kNowSecs * 1'000'000'000);
  DedupConfig cfg;
  // The limit is twice the 5,000 ids inserted, so none is pushed out for lack of room.
  cfg.max_tracked_messages = 10'000;
  Deduplicator dedup(cfg, clock);
  for (int i = 0; i < 5000; ++i) {
    (void)dedup.check_seen(display_message_id(new_message_id()));
    // Gives each id its own time; the 5,000 ids span five seconds.
    clock.advance(std::chrono::milliseconds(1));
  }
  for (auto _ : st) {
    // Set again on each iteration, so the call starts from one pending change whatever it did to
    // the counter before.
    uint32_t changes = 1;
    p.persist_seen_set(&mem, dedup, clock.monotonic(), changes);
  }
}
BENCHMARK(BM_SeenSetWrite5000)->Unit(benchmark::kMillisecond);

// The shared message body for the record fills. Each call draws a new id, which keeps records that
// are keyed by message id from overwriting each other.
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
    // Sent 60 s before now, with i added in nanoseconds so that no two entries share a send time.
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
    // Created 60 s ago with 240 s left, so the restore at kNowSecs finds the lifecycle unexpired.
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
    // Receipt times run from 1,000 ms before now upwards: with n = 1000 the last, i = 999, is 1 ms
    // before now. A larger n would reach now and pass it.
    r.first_received_at_ms = kNowSecs * 1000 - 1000 + i;
    (void)p.records().store(s, "pending_decrypt_entries", display_message_id(r.message.id),
                            as_bytes(persist::pending_decrypt_record_to_json(r)));
  }
}

// 4000 messages waiting for a session, 40 for each of 100 recipients.
void fill_pending_messages(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int n) {
  for (int i = 0; i < n; ++i) {
    PendingMessage m;
    m.content = kKiB;
    m.message_id = new_message_id();
    // The index goes into the nanosecond part, so messages queued in the same second keep
    // distinct, rising times.
    m.queued_at = UnixTime{kNowSecs - 60, uint32_t(i)};
    (void)p.store_pending_message(&s, "peer" + std::to_string(i % 100), m);
  }
}

void fill_key_packages(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int n) {
  for (int i = 0; i < n; ++i)
    p.store_peer_key_package(&s, "kp-peer" + std::to_string(i),
                             ReceivedKeyPackage{Bytes(300, 7), uint64_t(kNowSecs + 3600) * 1000});
}

// Writes straight to the storage instead of through a persistence component, which is why it takes
// no p. The peers share one JSON text and differ only by key.
void fill_capabilities(ProtocolStateStorage& s, int n) {
  const std::string caps =
      "{\"env_versions\":[1],\"rich_versions\":[1],\"data_versions\":[1,2,3,4,5,6,7],"
      "\"ctrl_versions\":[2],\"nostr_pubkey\":\"" +
      std::string(64, 'a') + "\"}";
  for (int i = 0; i < n; ++i)
    (void)s.store("peer_capabilities", "cap-peer" + std::to_string(i), as_bytes(caps));
}

// A restore hook with no queue behind it: it lists no entries, and each record handed over is
// dropped once its id has been touched. The pending-decryption case thus measures reading and
// decoding, not a queue's own work.
class KeepAll final : public persist::PendingDecryptRestoreHook {
 public:
  std::vector<std::string> enumerate() const override { return {}; }
  Enqueued restore_entry(persist::PendingDecryptRecord r) override {
    benchmark::DoNotOptimize(r.message.id);
    return {};
  }
};

// Category 0 outbox (2000, of which 500 restored), 1 Welcome lifecycles
// (1000), 2 pending decryptions (1000), 3 pending messages (4000), 4 peer
// key packages (1000), 5 peer capabilities (1000), 6 all 10,000.
constexpr int kAll = 6;
// Selects one category, or each of them for kAll: runs(3, 3) and runs(6, 3) are true, runs(2, 3)
// is false.
bool runs(int which, int category) {
  return which == category || which == kAll;
}

// Only the outbox count varies between callers; the other categories add up to 8,000 records, so
// 2,000 outbox entries make 10,000 and 500 make 8,500.
void fill_categories(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int which,
                     int outbox) {
  if (runs(which, 0)) fill_outbox(p, s, outbox);
  if (runs(which, 1)) fill_lifecycles(p, s, 1000);
  if (runs(which, 2)) fill_pending_decrypt(p, s, 1000);
  if (runs(which, 3)) fill_pending_messages(p, s, 4000);
  if (runs(which, 4)) fill_key_packages(p, s, 1000);
  if (runs(which, 5)) fill_capabilities(s, 1000);
}

// Budgets and target tables are local, so a repeated call starts from empty ones and does not meet
// what an earlier iteration restored. Key packages, capabilities and lifecycles are all given the
// same budget, b.c, so under kAll they are not independent of each other.
void restore_categories(persist::ProtocolPersistence& p, ProtocolStateStorage& s, int which) {
  persist::LaunchBudgets b;
  const UnixTime now{kNowSecs, 0};
  if (runs(which, 3)) {
    SessionPendingQueue queue;
    benchmark::DoNotOptimize(p.restore_pending_messages(&s, queue, b.a, 604'800'000));
  }
  if (runs(which, 2)) {
    KeepAll q;
    // This restore takes now in milliseconds, while the lifecycle and outbox restores take a
    // UnixTime; both come from kNowSecs.
    benchmark::DoNotOptimize(p.restore_pending_decrypt_entries(&s, q, b.b, kNowSecs * 1000));
  }
  if (runs(which, 4)) {
    PeerKeyPackages table;
    benchmark::DoNotOptimize(
        p.restore_peer_key_packages(&s, {}, table, b.c, uint64_t(kNowSecs) * 1000));
  }
  if (runs(which, 5)) {
    PeerKeyPackages table;
    p.restore_peer_capabilities(&s, {}, b.c,
                                [&](const std::string& peer, const PeerCapabilities& c) {
                                  table.restore_capabilities(peer, c, {true, true, true});
                                });
  }
  if (runs(which, 1)) benchmark::DoNotOptimize(p.restore_welcome_lifecycles(&s, b.c, now));
  if (runs(which, 0)) {
    Outbox outbox;
    benchmark::DoNotOptimize(p.restore_outbox(&s, outbox, b.d, 604'800'000, now));
  }
}

// Indexed by the benchmark argument, so the order must match the category numbers and the last
// entry must sit at kAll.
const char* const kCategoryNames[] = {"outbox 2000",
                                      "welcome lifecycles 1000",
                                      "pending decryptions 1000",
                                      "pending messages 4000",
                                      "peer key packages 1000",
                                      "peer capabilities 1000",
                                      "all 10000"};

void BM_RestoreInMemory(benchmark::State& st) {
  const int which = int(st.range(0));
  Keyed p;
  for (auto _ : st) {
    st.PauseTiming();
    // Filled anew on each iteration with the timer paused; a reused store would give later
    // iterations fewer outbox records to read.
    store::MemoryStateStore mem;  // the outbox restore deletes what it settles
    fill_categories(p, mem, which, 2000);
    st.ResumeTiming();
    restore_categories(p, mem, which);
  }
  st.SetLabel(kCategoryNames[which]);
}
// DenseRange includes both ends, giving seven cases, 0 to 6. The count is fixed because the
// untimed refill would otherwise be repeated as often as the timed part alone suggests.
BENCHMARK(BM_RestoreInMemory)->DenseRange(0, kAll)->Unit(benchmark::kMillisecond)->Iterations(5);

// Over the sealed file store; the outbox holds 500 (all restored, nothing
// deleted) so that the directory is the same at every iteration.
void BM_RestoreSealedFileStore(benchmark::State& st) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent runs in separate directories; the removal below clears
  // anything left under a reused id.
  const fs::path dir =
      fs::temp_directory_path() / ("brenvik-persist-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto pair = store::open_file_store_pair(store::real_fs(), (dir / "mls").string(),
                                          (dir / "state").string(), "com.example.chat", "alice",
                                          Bytes(32, 7));
  // Without an open pair there is no state store to bind below, so the benchmark has to return
  // here.
  if (!pair.ok()) {
    st.SkipWithError("file stores did not open");
    return;
  }
  Keyed p;
  // Refers into the pair, so it is valid only until the pair is reset at the end.
  auto& s = *pair.value().state;
  // Filled once, outside the loop, so the sealed writes are not part of the timing.
  fill_categories(p, s, kAll, 500);
  for (auto _ : st) restore_categories(p, s, kAll);
  st.SetLabel("all, the outbox at 500: 8500 records");
  // Lets go of the stores before their directory is deleted; s must not be used after this.
  pair.value() = {};
  fs::remove_all(dir);
}
BENCHMARK(BM_RestoreSealedFileStore)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brenvik::bench
