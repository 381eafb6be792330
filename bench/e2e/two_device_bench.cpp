// Messages per second between two in-process devices through the exported C
// interface, over a simulated BLE link: each iteration sends one text from A
// to B, carries B's fragments (and its delivery acknowledgement back to A)
// and drains both event queues, as a host app would. The plaintext road, and
// the sealed road with encryption required and MLS over the host's storage
// (kept in this process, behind the storage callbacks).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "../../tools/ffi_host.h"
#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/sha256.h"

namespace {

using brenvik_host::carry;
using brenvik_host::Device;
using brenvik_host::MemoryHostStorage;

void drain(Device& d) {
  while (d.poll_event()) {
  }
}

// Carries both ways until the link is quiet; the events are kept.
void settle(Device& a, Device& b) {
  for (int i = 0; i < 64; ++i)
    if (carry(a, b) + carry(b, a) == 0) return;
}

// Whether one of `d`'s queued events received `text` sealed.
bool received_sealed(Device& d, const std::string& text) {
  bool seen = false;
  while (auto e = d.poll_event())
    if (e->find("\"encrypted\":true") != std::string::npos && e->find(text) != std::string::npos)
      seen = true;
  return seen;
}

void BM_PlaintextMessageWithAck(benchmark::State& state) {
  Device a("A", "alice"), b("B", "bob");
  a.start();
  b.start();
  a.discover(b);
  b.discover(a);
  drain(a);
  drain(b);
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  size_t fragments = 0;
  for (auto _ : state) {
    a.send(b, text);
    fragments += carry(a, b);
    fragments += carry(b, a);
    drain(a);
    drain(b);
  }
  if (a.pending_acks() != 0) state.SkipWithError("acknowledgements left pending");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["fragments_per_msg"] =
      benchmark::Counter(double(fragments) / double(state.iterations()));
}
BENCHMARK(BM_PlaintextMessageWithAck)->Arg(100)->Arg(4096);

// The same loop with every message sealed: A's first text starts the
// session and waits for it; the loop runs once both sides hold it. The
// second argument 1 turns on the base64 envelope form (0: the JSON form).
void BM_EncryptedMessageWithAck(benchmark::State& state) {
  const bool envelopes = state.range(1) != 0;
  auto sealed_device = [envelopes](const char* name) {
    auto d = std::make_unique<Device>(name, name,
                                      brenvik_host::sealed_config("demo.chat", name, envelopes));
    d->initialize_mls(MemoryHostStorage::new_store(), MemoryHostStorage::new_store());
    d->start();
    return d;
  };
  auto a = sealed_device("alice"), b = sealed_device("bob");
  a->discover(*b);
  b->discover(*a);
  settle(*a, *b);
  a->send(*b, "first");
  settle(*a, *b);
  drain(*a);
  if (!received_sealed(*b, "first")) {
    state.SkipWithError("the first text did not arrive sealed");
    return;
  }
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  size_t fragments = 0;
  for (auto _ : state) {
    a->send(*b, text);
    fragments += carry(*a, *b);
    fragments += carry(*b, *a);
    drain(*a);
    drain(*b);
  }
  a->send(*b, "last");
  settle(*a, *b);
  if (!received_sealed(*b, "last")) state.SkipWithError("the last text did not arrive sealed");
  if (a->pending_acks() != 0) state.SkipWithError("acknowledgements left pending");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["fragments_per_msg"] =
      benchmark::Counter(double(fragments) / double(state.iterations()));
}
BENCHMARK(BM_EncryptedMessageWithAck)->ArgsProduct({{100, 4096}, {0, 1}});

// The cryptography one sealed message with its acknowledgement cannot do
// without, timed alone in the same run as the road above: the sender's
// signature and the receiver's strict verification, three AES-128-GCM seals (the
// message, its sender data, the state record kept per message) and two
// opens, ten HKDF expansions (the ratchet steps and the nonce and key of
// each side), and one SHA-256. Each works on the message's size; a fresh
// key per seal, as message keys are. The road's cost over this is what is
// not cryptography.
void BM_EncryptedMessageCryptoFloor(benchmark::State& state) {
  using namespace brenvik;
  using namespace brenvik::crypto;
  const size_t n = size_t(state.range(0));
  auto signer = Ed25519PrivateKey::from_seed(Bytes(32, 9));
  if (!signer.ok()) return state.SkipWithError("no signing key");
  const Bytes message(n, 'x'), nonce(12, 1), aad(24, 2), prk(32, 3), info(40, 4);
  Bytes key(16, 5), sealed(n + kAeadTagSize), opened(n);
  uint8_t expanded[32];
  bool ok = true;
  for (auto _ : state) {
    auto sig = signer->sign(message);
    auto verified =
        ed25519_verify(signer->public_key(), message, *sig, Ed25519Verification::Strict);
    ok &= verified.ok() && *verified;
    for (int i = 0; i < 10; ++i) ok &= hkdf_expand(prk, info, expanded).ok();
    for (int i = 0; i < 3; ++i) {
      key[0] = uint8_t(i);
      ok &= aead_seal(AeadAlgorithm::Aes128Gcm, key, nonce, aad, message, sealed).ok();
      if (i < 2) ok &= aead_open(AeadAlgorithm::Aes128Gcm, key, nonce, aad, sealed, opened).ok();
    }
    benchmark::DoNotOptimize(sha256(message));
    benchmark::DoNotOptimize(opened.data());
  }
  if (!ok) state.SkipWithError("a cryptographic step failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptedMessageCryptoFloor)->Arg(100)->Arg(4096);

}  // namespace
