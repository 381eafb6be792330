// Sealed messages per second between two in-process protocol cores joined
// by their BLE transports (each iteration: A seals one text for B, the
// fragments cross, B decrypts and acknowledges, the acknowledgement
// crosses back), the same loop on the plaintext road as the reference of
// the same run, sealed files with their acknowledgements, and the CPU time
// of a first message to a new peer (key packages both ways, session,
// Welcome, confirmation, the message).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_clock.h"
#include "bench_core_config.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/ble_transport.h"

namespace brenvik {
namespace {

struct Dev {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::string id;
};

Dev make(bool sealed, const std::string& name) {
  auto r = ProtocolCore::create(bench_core_config(name, sealed));
  if (!r.ok()) throw std::runtime_error(r.error().message());
  Dev d{std::move(r).value(), std::make_shared<BleTransport>(system_clock()), name};
  if (sealed) {
    auto init = d.core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                               std::make_shared<store::MemoryStateStore>());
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

// Process CPU time from discovery to the first sealed message received
// (both devices' work: key packages, session, Welcome, confirmation).
void BM_FirstSealedMessageToNewPeer(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dev a = make(true, "alice"), b = make(true, "bob");
    state.ResumeTiming();
    const double t0 = process_cpu_seconds();
    link(a, b);
    auto id = a.core->send_message(b.id, "first", SendOptions{});
    pump(a, b);
    cpu += process_cpu_seconds() - t0;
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
