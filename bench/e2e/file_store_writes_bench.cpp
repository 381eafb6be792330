// What the sealed message road costs each device in storage when its stores
// are the library's sealed file stores: two in-process protocol cores joined
// by their BLE transports exchange sealed messages with acknowledgements
// (as sealed_two_device_bench does over memory stores), and every call the
// stores make into the file system is counted against the record it was
// made for. Reported per message and per device: fsyncs (record files and
// directories), record stores, deletes and loads, each named by the store
// (mls / state) and the record's type or category, plus the message rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench_core_config.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol/mls_state/file_mls_storage.h"
#include "protocol_core_test_access.h"
#include "store/fs_ops.h"
#include "store/state_storage_provider.h"
#include "store/store_pair.h"
#include "transport/ble_transport.h"

namespace brenvik {
namespace {

struct Tally {
  uint64_t stores = 0, deletes = 0, loads = 0;
  uint64_t file_fsyncs = 0, dir_syncs = 0, renames = 0, unlinks = 0;
};

// The record a store call is for, set by the labelling stores below for the
// length of the call; file system calls made meanwhile are counted for it.
thread_local const std::string* g_record = nullptr;

class ScopedRecord {
 public:
  explicit ScopedRecord(const std::string& label) : saved_(g_record) { g_record = &label; }
  ~ScopedRecord() { g_record = saved_; }
  ScopedRecord(const ScopedRecord&) = delete;
  ScopedRecord& operator=(const ScopedRecord&) = delete;

 private:
  const std::string* saved_;
};

// One device's tallies by record label ("mls <type>", "state <category>").
class Ledger {
 public:
  Tally& at(const std::string& label) { return by_label_[label]; }
  Tally& current() { return at(g_record ? *g_record : std::string("(no record)")); }
  const std::map<std::string, Tally>& all() const { return by_label_; }
  void reset() { by_label_.clear(); }

 private:
  std::map<std::string, Tally> by_label_;
};

// The real file system, counting the calls that make data durable.
class CountingFs final : public store::FsOps {
 public:
  explicit CountingFs(Ledger& ledger) : ledger_(ledger) {}
  int fsync(int fd) override {
    ++ledger_.current().file_fsyncs;
    return FsOps::fsync(fd);
  }
  int sync_dir(const std::string& path) override {
    ++ledger_.current().dir_syncs;
    return FsOps::sync_dir(path);
  }
  int rename(const std::string& from, const std::string& to) override {
    ++ledger_.current().renames;
    return FsOps::rename(from, to);
  }
  int unlink(const std::string& path) override {
    ++ledger_.current().unlinks;
    return FsOps::unlink(path);
  }

 private:
  Ledger& ledger_;
};

// Names every call of the state store after its category.
class LabelledStateStore final : public store::StateStorageProvider {
 public:
  LabelledStateStore(std::shared_ptr<store::StateStorageProvider> inner, Ledger& ledger)
      : inner_(std::move(inner)), ledger_(ledger) {}
  Result<void, store::StateStorageError> store(std::string_view c, std::string_view k,
                                               ByteView v) override {
    const std::string& label = label_of(c);
    ScopedRecord r(label);
    ++ledger_.at(label).stores;
    return inner_->store(c, k, v);
  }
  Result<std::optional<Bytes>, store::StateStorageError> load(std::string_view c,
                                                              std::string_view k) override {
    const std::string& label = label_of(c);
    ScopedRecord r(label);
    ++ledger_.at(label).loads;
    return inner_->load(c, k);
  }
  Result<void, store::StateStorageError> delete_(std::string_view c, std::string_view k) override {
    const std::string& label = label_of(c);
    ScopedRecord r(label);
    ++ledger_.at(label).deletes;
    return inner_->delete_(c, k);
  }
  Result<std::vector<std::string>, store::StateStorageError> list_keys(
      std::string_view c) override {
    ScopedRecord r(label_of(c));
    return inner_->list_keys(c);
  }

 private:
  const std::string& label_of(std::string_view c) {
    return labels_.try_emplace(std::string(c), "state " + std::string(c)).first->second;
  }
  std::shared_ptr<store::StateStorageProvider> inner_;
  Ledger& ledger_;
  std::map<std::string, std::string, std::less<>> labels_;
};

// Names every call of the MLS store after its record type.
class LabelledMlsStore final : public mls::MlsStorage {
 public:
  LabelledMlsStore(std::shared_ptr<mls::MlsStorage> inner, Ledger& ledger)
      : inner_(std::move(inner)), ledger_(ledger) {}
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    const std::string& label = label_of(t);
    ScopedRecord r(label);
    ++ledger_.at(label).stores;
    return inner_->store(t, k, v);
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    const std::string& label = label_of(t);
    ScopedRecord r(label);
    ++ledger_.at(label).loads;
    return inner_->load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    const std::string& label = label_of(t);
    ScopedRecord r(label);
    ++ledger_.at(label).deletes;
    return inner_->delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    ScopedRecord r(label_of(t));
    return inner_->list_keys(t);
  }

 private:
  const std::string& label_of(std::string_view t) {
    return labels_.try_emplace(std::string(t), "mls " + std::string(t)).first->second;
  }
  std::shared_ptr<mls::MlsStorage> inner_;
  Ledger& ledger_;
  std::map<std::string, std::string, std::less<>> labels_;
};

// A device over its own pair of sealed file stores in a fresh directory.
struct FileDevice {
  std::string name, root, id;
  Ledger ledger;
  std::unique_ptr<CountingFs> fs;
  store::FileStorePair pair;
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;

  explicit FileDevice(const std::string& n) : name(n), fs(std::make_unique<CountingFs>(ledger)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenvik-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
    auto opened = store::open_file_store_pair(*fs, root + "/mls", root + "/state", "demo.chat",
                                              name, Bytes(32, uint8_t(name[0])));
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    pair = std::move(opened).value();
    auto r = ProtocolCore::create(bench_core_config(name));
    if (!r.ok()) throw std::runtime_error(r.error().message());
    core = std::move(r).value();
    ble = std::make_shared<BleTransport>(system_clock());
    auto init = core->restore_protocol_state(
        std::make_shared<LabelledMlsStore>(std::make_shared<FileMlsStorage>(pair.mls), ledger),
        std::make_shared<LabelledStateStore>(pair.state, ledger));
    if (!init.ok()) throw std::runtime_error(init.error().message());
    id = core->local_user_id();
    core->register_transport(TransportType::Ble, ble);
    (void)core->start();
  }
  ~FileDevice() {
    core.reset();
    store::close_file_store_pair(pair);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;
};

size_t carry(FileDevice& from, FileDevice& to) {
  size_t n = 0;
  for (;;) {
    auto f = from.ble->get_next_fragment();
    if (!f.ok() || !f.value()) break;
    ++n;
    (void)to.ble->on_fragment_received_from(from.id, f.value()->bytes);
  }
  to.core->drain_received();
  return n;
}

void link(FileDevice& a, FileDevice& b) {
  a.ble->peer_discovered(BlePeer{b.id, -50, {}, 0, true});
  b.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  a.core->on_neighbor_discovered(b.id, TransportType::Ble);
  b.core->on_neighbor_discovered(a.id, TransportType::Ble);
  for (int i = 0; i < 32; ++i)
    if (carry(a, b) + carry(b, a) == 0) return;
}

void print_ledger(const FileDevice& d, double messages) {
  std::fprintf(stderr, "  %s, per message (%.0f messages):\n", d.name.c_str(), messages);
  std::fprintf(stderr, "    %-40s %7s %7s %7s %7s %7s\n", "record", "stores", "deletes", "loads",
               "fsyncs", "dirsync");
  Tally total;
  for (const auto& [label, t] : d.ledger.all()) {
    std::fprintf(stderr, "    %-40s %7.2f %7.2f %7.2f %7.2f %7.2f\n", label.c_str(),
                 double(t.stores) / messages, double(t.deletes) / messages,
                 double(t.loads) / messages, double(t.file_fsyncs) / messages,
                 double(t.dir_syncs) / messages);
    total.stores += t.stores, total.deletes += t.deletes, total.loads += t.loads;
    total.file_fsyncs += t.file_fsyncs, total.dir_syncs += t.dir_syncs;
  }
  std::fprintf(stderr, "    %-40s %7.2f %7.2f %7.2f %7.2f %7.2f\n", "total",
               double(total.stores) / messages, double(total.deletes) / messages,
               double(total.loads) / messages, double(total.file_fsyncs) / messages,
               double(total.dir_syncs) / messages);
}

Tally sum(const Ledger& l) {
  Tally total;
  for (const auto& [label, t] : l.all()) {
    total.stores += t.stores, total.deletes += t.deletes, total.loads += t.loads;
    total.file_fsyncs += t.file_fsyncs, total.dir_syncs += t.dir_syncs;
  }
  return total;
}

// It runs once with a fixed count, so that the table printed is of one run.
void BM_SealedFileStoreMessageWithAck(benchmark::State& state) {
  FileDevice a("alice"), b("bob");
  link(a, b);
  if (!ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id)) {
    state.SkipWithError("no confirmed session");
    return;
  }
  a.ledger.reset();
  b.ledger.reset();
  const std::string text(size_t(state.range(0)), 'x');
  for (auto _ : state) {
    auto id = a.core->send_message(b.id, text, SendOptions{});
    if (!id.ok()) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    carry(a, b);
    carry(b, a);
  }
  if (a.core->pending_ack_count() != 0) state.SkipWithError("acknowledgements left pending");
  const double n = double(state.iterations());
  for (FileDevice* d : {&a, &b}) {
    const Tally t = sum(d->ledger);
    const std::string p = d->name + "_";
    state.counters[p + "fsync_per_msg"] = double(t.file_fsyncs + t.dir_syncs) / n;
    state.counters[p + "stores_per_msg"] = double(t.stores) / n;
    state.counters[p + "deletes_per_msg"] = double(t.deletes) / n;
    state.counters[p + "loads_per_msg"] = double(t.loads) / n;
  }
  state.SetItemsProcessed(state.iterations());
  std::fprintf(stderr, "BM_SealedFileStoreMessageWithAck/%lld, storage calls by record:\n",
               static_cast<long long>(state.range(0)));
  print_ledger(a, n);
  print_ledger(b, n);
}
BENCHMARK(BM_SealedFileStoreMessageWithAck)
    ->Arg(100)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A burst of 100 sealed texts reaching a receiver at once, over the sealed
// file stores: the receiver's drain of the whole burst and its answer, timed
// per text (the sender's sealing is not timed). Every text its host is given
// must be on storage before the host or the sender hears of it; the
// benchmark shows what that costs.
void BM_SealedFileStoreBurstReceive(benchmark::State& state) {
  FileDevice a("alice"), b("bob");
  link(a, b);
  if (!ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id)) {
    state.SkipWithError("no confirmed session");
    return;
  }
  const size_t burst = size_t(state.range(0));
  uint64_t texts = 0;
  b.ledger.reset();
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < burst; ++i) {
      auto id = a.core->send_message(b.id, "burst text " + std::to_string(i), SendOptions{});
      if (!id.ok()) {
        state.SkipWithError(id.error().message().c_str());
        return;
      }
    }
    // The fragments cross; the receiver has not read them yet.
    for (;;) {
      auto f = a.ble->get_next_fragment();
      if (!f.ok() || !f.value()) break;
      (void)b.ble->on_fragment_received_from(a.id, f.value()->bytes);
    }
    state.ResumeTiming();
    texts += b.core->drain_received();
    state.PauseTiming();
    carry(b, a);
    state.ResumeTiming();
  }
  if (texts != burst * state.iterations()) state.SkipWithError("not every text was received");
  const Tally t = sum(b.ledger);
  state.counters["fsync_per_text"] = double(t.file_fsyncs + t.dir_syncs) / double(texts);
  state.counters["stores_per_text"] = double(t.stores) / double(texts);
  state.counters["us_per_text"] =
      benchmark::Counter(double(texts), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(int64_t(texts));
}
BENCHMARK(BM_SealedFileStoreBurstReceive)
    ->Arg(100)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A launch over sealed file stores that hold the seen set of `ids` received
// texts, alone (range(1) == 0) or with the records of the ids given since
// the set was last written: the restore of the protocol state, timed.
void BM_SealedFileStoreLaunchWithSeenIds(benchmark::State& state) {
  const size_t ids = size_t(state.range(0));
  const bool with_records = state.range(1) != 0;
  std::string root;
  {
    FileDevice a("alice"), b("bob");
    link(a, b);
    if (!ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id)) {
      state.SkipWithError("no confirmed session");
      return;
    }
    // One text a pass, as a host reading a slow conversation.
    for (size_t i = 0; i < ids; ++i) {
      (void)a.core->send_message(b.id, "text " + std::to_string(i), SendOptions{});
      carry(a, b);
      carry(b, a);
      if (i + 1 == ids) (void)b.core->process_tick();  // the set takes every id in
    }
    // Whatever the device did last, its release writes the set: copy the
    // store as the kill left it, before the release.
    root = (std::filesystem::temp_directory_path() /
            ("brenvik-launch-" + std::to_string(ids) + (with_records ? "-r" : "-s")))
               .string();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::copy(b.root, root, std::filesystem::copy_options::recursive, ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      return;
    }
  }
  store::FsOps fs;
  if (!with_records) {
    // The set alone: the per-pass records are taken out of the copy.
    auto opened = store::open_file_store_pair(fs, root + "/mls", root + "/state", "demo.chat",
                                              "bob", Bytes(32, uint8_t('b')));
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    store::FileStorePair pair = std::move(opened).value();
    auto keys = pair.state->list_keys("dedup_seen_ids");
    if (keys.ok())
      for (const std::string& k : keys.value())
        if (k.starts_with("received-")) (void)pair.state->delete_("dedup_seen_ids", k);
    store::close_file_store_pair(pair);
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Each launch starts from the same files.
    const std::string run = root + "-run";
    std::error_code ec;
    std::filesystem::remove_all(run, ec);
    std::filesystem::copy(root, run, std::filesystem::copy_options::recursive, ec);
    auto opened = store::open_file_store_pair(fs, run + "/mls", run + "/state", "demo.chat", "bob",
                                              Bytes(32, uint8_t('b')));
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    store::FileStorePair pair = std::move(opened).value();
    auto core = ProtocolCore::create(bench_core_config("bob"));
    state.ResumeTiming();
    auto init =
        (*core)->restore_protocol_state(std::make_shared<FileMlsStorage>(pair.mls), pair.state);
    state.PauseTiming();
    if (!init.ok()) state.SkipWithError(init.error().message().c_str());
    core = Err(ProtocolError::internal("released"));
    store::close_file_store_pair(pair);
    std::filesystem::remove_all(run, ec);
    state.ResumeTiming();
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SealedFileStoreLaunchWithSeenIds)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace brenvik
