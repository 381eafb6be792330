// Sealed messages per second between two in-process protocol cores joined
// by their BLE transports (each iteration: A seals one text for B, the
// fragments cross, B decrypts and acknowledges, the acknowledgement
// crosses back), the same loop on the plaintext road as the reference of
// the same run, sealed files with their acknowledgements, and the CPU time
// of a first message to a new peer (key packages both ways, session,
// Welcome, confirmation, the message).
#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"
#include "store/state_storage_provider.h"
#include "transport/ble_transport.h"

namespace brenvik {
namespace {

class MemoryStateStorage final : public store::StateStorageProvider {
 public:
  Result<void, store::StateStorageError> store(std::string_view c, std::string_view k,
                                               ByteView v) override {
    data_[{std::string(c), std::string(k)}] = Bytes(v.begin(), v.end());
    return {};
  }
  Result<std::optional<Bytes>, store::StateStorageError> load(std::string_view c,
                                                              std::string_view k) override {
    auto it = data_.find({std::string(c), std::string(k)});
    if (it == data_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  Result<void, store::StateStorageError> delete_(std::string_view c, std::string_view k) override {
    data_.erase({std::string(c), std::string(k)});
    return {};
  }
  Result<std::vector<std::string>, store::StateStorageError> list_keys(
      std::string_view c) override {
    std::vector<std::string> out;
    for (const auto& [key, v] : data_)
      if (key.first == c) out.push_back(key.second);
    return out;
  }

 private:
  std::map<std::pair<std::string, std::string>, Bytes> data_;
};

ProtocolConfig bench_config(bool sealed) {
  ProtocolConfig c;
  c.app_id = "demo.chat";
  c.local_user_id = "dev";
  c.initial_ttl = 8;
  c.transports.ble = true;
  c.encryption.enabled = sealed;
  c.encryption.require_encryption = sealed;
  c.encryption.auto_key_exchange = sealed;
  c.encryption.auto_establish_sessions = sealed;
  c.encryption.pending_queue.max_pending_per_peer = 100;
  c.encryption.pending_queue.max_pending_global = 1000;
  c.encryption.pending_queue.pending_ttl_ms = 86'400'000;
  c.group.max_group_members = 50;
  return c;
}

struct Dev {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::string id;
};

Dev make(bool sealed, const std::string& name) {
  ProtocolConfig c = bench_config(sealed);
  c.local_user_id = name;
  auto r = ProtocolCore::create(std::move(c));
  if (!r.ok()) throw std::runtime_error(r.error().message());
  Dev d{std::move(r).value(), std::make_shared<BleTransport>(system_clock()), name};
  if (sealed) {
    auto init = d.core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                               std::make_shared<MemoryStateStorage>());
    if (!init.ok()) throw std::runtime_error(init.error().message());
    d.id = d.core->local_user_id();
  }
  d.core->register_transport(TransportType::Ble, d.ble);
  (void)d.core->start();
  return d;
}

size_t carry(Dev& from, Dev& to) {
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

void pump(Dev& a, Dev& b) {
  for (int i = 0; i < 32; ++i)
    if (carry(a, b) + carry(b, a) == 0) return;
}

void link(Dev& a, Dev& b) {
  a.ble->peer_discovered(BlePeer{b.id, -50, {}, 0, true});
  b.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  a.core->on_neighbor_discovered(b.id, TransportType::Ble);
  b.core->on_neighbor_discovered(a.id, TransportType::Ble);
  pump(a, b);
}

void run_messages(benchmark::State& state, bool sealed) {
  Dev a = make(sealed, "alice"), b = make(sealed, "bob");
  link(a, b);
  if (sealed && !ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id)) {
    state.SkipWithError("no confirmed session");
    return;
  }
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
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SealedMessageWithAck(benchmark::State& state) {
  run_messages(state, true);
}
void BM_PlaintextCoreMessageWithAck(benchmark::State& state) {
  run_messages(state, false);
}
BENCHMARK(BM_SealedMessageWithAck)->Arg(100)->Arg(4096);
BENCHMARK(BM_PlaintextCoreMessageWithAck)->Arg(100)->Arg(4096);

// Sealed files between the same two cores: each iteration A sends one file,
// its chunks cross sealed in windows (the tick refills the window as the
// acknowledgements come back), B reassembles it and A hears media_sent.
void BM_SealedFileWithAck(benchmark::State& state) {
  Dev a = make(true, "alice"), b = make(true, "bob");
  link(a, b);
  if (!ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id)) {
    state.SkipWithError("no confirmed session");
    return;
  }
  size_t received = 0, sent = 0;
  b.core->add_observer(
      [&](ProtocolEvent e) { received += e.get_if<event::FileReceived>() != nullptr; });
  a.core->add_observer([&](ProtocolEvent e) { sent += e.get_if<event::MediaSent>() != nullptr; });
  const Bytes file(size_t(state.range(0)), 0x5a);
  for (auto _ : state) {
    const size_t want = sent + 1;
    auto id = a.core->send_media(b.id, file, "bench.bin", ContentType::File, MediaSendRequest{});
    if (!id.ok()) {
      state.SkipWithError(id.error().message().c_str());
      break;
    }
    for (int i = 0; i < 100000 && sent < want; ++i) {
      pump(a, b);
      (void)a.core->process_tick();
    }
    if (sent < want) {
      state.SkipWithError("the file was not reported sent");
      break;
    }
  }
  if (received != sent) state.SkipWithError("a file was reported sent but not received");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedFileWithAck)->Arg(16 << 10)->Arg(256 << 10);

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Process CPU time from discovery to the first sealed message received
// (both devices' work: key packages, session, Welcome, confirmation).
void BM_FirstSealedMessageToNewPeer(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dev a = make(true, "alice"), b = make(true, "bob");
    state.ResumeTiming();
    const double t0 = cpu_seconds();
    link(a, b);
    auto id = a.core->send_message(b.id, "first", SendOptions{});
    pump(a, b);
    cpu += cpu_seconds() - t0;
    if (!id.ok()) state.SkipWithError(id.error().message().c_str());
    state.PauseTiming();
    a.core.reset();
    b.core.reset();
    state.ResumeTiming();
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / double(state.iterations()));
}
BENCHMARK(BM_FirstSealedMessageToNewPeer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik
