// Presence updates per second between two in-process protocol cores joined
// by their BLE transports: each iteration A sends one presence update to B,
// the fragments cross and B's control gate admits it. With MLS set up on
// both devices every update is signed and verified; the reference of the
// same run is a plaintext text message on devices without MLS. The argument
// is the signing payload version the two devices know each other to verify.
// The last run makes the same exchange through the exported C interface.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../../tools/ffi_host.h"
#include "bench_core_config.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"
#include "transport/ble_transport.h"

namespace brenvik {
namespace {

struct PresenceDev {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::string id;
  size_t presence_seen = 0;
  size_t messages_seen = 0;
};

std::unique_ptr<PresenceDev> make_dev(const std::string& name, bool with_mls) {
  auto r = ProtocolCore::create(bench_core_config(name, /*sealed=*/false));
  if (!r.ok()) throw std::runtime_error(r.error().message());
  auto d = std::make_unique<PresenceDev>();
  d->core = std::move(r).value();
  d->ble = std::make_shared<BleTransport>(system_clock());
  d->id = name;
  if (with_mls) {
    auto init = d->core->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr);
    if (!init.ok()) throw std::runtime_error(init.error().message());
    d->id = d->core->local_user_id();
  }
  PresenceDev* raw = d.get();
  d->core->add_observer([raw](ProtocolEvent e) {
    raw->presence_seen += e.get_if<event::PresenceUpdated>() != nullptr;
    raw->messages_seen += e.get_if<event::MessageReceived>() != nullptr;
  });
  d->core->register_transport(TransportType::Ble, d->ble);
  (void)d->core->start();
  return d;
}

void carry_frames(PresenceDev& from, PresenceDev& to) {
  for (;;) {
    auto f = from.ble->get_next_fragment();
    if (!f.ok() || !f.value()) break;
    (void)to.ble->on_fragment_received_from(from.id, f.value()->bytes);
  }
  to.core->drain_received();
}

void join(PresenceDev& a, PresenceDev& b) {
  a.ble->peer_discovered(BlePeer{b.id, -50, {}, 0, true});
  b.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  a.core->on_neighbor_discovered(b.id, TransportType::Ble);
  b.core->on_neighbor_discovered(a.id, TransportType::Ble);
  for (int i = 0; i < 8; ++i) {
    carry_frames(a, b);
    carry_frames(b, a);
  }
}

void BM_SignedPresenceUpdate(benchmark::State& state) {
  auto a = make_dev("alice", true), b = make_dev("bob", true);
  join(*a, *b);
  // Peers that exchanged key packages know each other verifies the
  // timestamp-binding payload; without that every frame is sent v1 and the
  // receiver tries v2 first (two verifications).
  if (state.range(0) == 2) {
    ProtocolCoreTestAccess::control_gate(*a->core).mark_v2_verifier(b->id);
    ProtocolCoreTestAccess::control_gate(*b->core).mark_v2_verifier(a->id);
  }
  b->presence_seen = 0;
  for (auto _ : state) {
    if (!a->core->send_presence_update(b->id, PresenceStatus::Online).ok()) {
      state.SkipWithError("presence update refused");
      break;
    }
    carry_frames(*a, *b);
    carry_frames(*b, *a);
  }
  if (b->presence_seen != size_t(state.iterations()))
    state.SkipWithError("an update was not admitted");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedPresenceUpdate)->Arg(1)->Arg(2);

void BM_PlaintextTextReference(benchmark::State& state) {
  auto a = make_dev("alice", false), b = make_dev("bob", false);
  join(*a, *b);
  b->messages_seen = 0;
  for (auto _ : state) {
    if (!a->core->send_message(b->id, "online", SendOptions{}).ok()) {
      state.SkipWithError("message refused");
      break;
    }
    carry_frames(*a, *b);
    carry_frames(*b, *a);
  }
  if (b->messages_seen != size_t(state.iterations()))
    state.SkipWithError("a message was not delivered");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaintextTextReference);

// The same exchange as a host drives it, through the exported C interface
// only: MLS over the sealed file stores, key packages swapped on discovery
// (so each device knows the other verifies v2), then per iteration one
// signed presence update from A, its fragments carried to B, B's answer
// carried back, and both event queues drained. The reference of the same
// run is BM_PlaintextMessageWithAck in two_device_bench.cpp.
size_t drain_counting(brenvik_host::Device& d, std::string_view tag) {
  size_t n = 0;
  while (auto e = d.poll_event()) n += e->find(tag) != std::string::npos;
  return n;
}

void BM_SignedPresenceUpdateThroughC(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path root =
      fs::temp_directory_path() / ("brenvik-presence-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  size_t received = 0;
  {
    brenvik_host::Device a("A", "alice", false, true), b("B", "bob", false, true);
    a.initialize_mls_with_file_stores((root / "a").string(), brenvik_host::Bytes(32, 1));
    b.initialize_mls_with_file_stores((root / "b").string(), brenvik_host::Bytes(32, 2));
    a.start();
    b.start();
    a.discover(b);
    b.discover(a);
    for (int i = 0; i < 8; ++i) {
      brenvik_host::carry(a, b);
      brenvik_host::carry(b, a);
      a.process();
      b.process();
    }
    (void)drain_counting(a, "");
    (void)drain_counting(b, "");
    for (auto _ : state) {
      a.send_presence(b);
      brenvik_host::carry(a, b);
      brenvik_host::carry(b, a);
      (void)drain_counting(a, "");
      received += drain_counting(b, "presence_updated");
    }
  }
  fs::remove_all(root);
  if (received != size_t(state.iterations())) state.SkipWithError("an update was not admitted");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedPresenceUpdateThroughC);

}  // namespace
}  // namespace brenvik
