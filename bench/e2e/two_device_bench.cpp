// Messages per second between two in-process devices through the exported C
// interface, over a simulated BLE link: each iteration sends one text from A
// to B, carries B's fragments (and its delivery acknowledgement back to A)
// and drains both event queues, as a host app would. The plaintext road, and
// the sealed road with encryption required and MLS over the host's storage
// (kept in this process, behind the storage callbacks). Then, over the
// library's sealed file stores (real files in a temporary directory), the
// receiver's cost per text of a burst and the time a device takes to launch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/ffi_host.h"
#include "bench_clock.h"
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

// Events of `d` that gave the host a sealed text holding `marker`; the
// others are dropped.
size_t sealed_texts_taken(Device& d, std::string_view marker) {
  size_t n = 0;
  while (auto e = d.poll_event())
    n += e->find("\"encrypted\":true") != std::string::npos && e->find(marker) != std::string::npos;
  return n;
}

// Whether one of `d`'s queued events received `text` sealed.
bool received_sealed(Device& d, const std::string& text) {
  return sealed_texts_taken(d, text) > 0;
}

// A and B see each other and A's first text starts their session; A's
// events so far are dropped.
void meet_with_a_first_text(Device& a, Device& b) {
  a.discover(b);
  b.discover(a);
  settle(a, b);
  a.send(b, "first");
  settle(a, b);
  drain(a);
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
  meet_with_a_first_text(*a, *b);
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

// ------------------------------------------------ over the sealed file stores
namespace fs = std::filesystem;

// A directory of its own under the temporary directory, removed with
// everything in it when this goes.
class TempRoot {
 public:
  explicit TempRoot(const std::string& what)
      : path_(fs::temp_directory_path() / ("brenvik-" + what + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

brenvik_host::Bytes store_key_of(const std::string& user_id) {
  return brenvik_host::Bytes(32, uint8_t(user_id[0]));
}

// What a host does at launch: the object, MLS over its file stores under
// `root`, start.
std::unique_ptr<Device> launch_over_files(const std::string& user_id, const fs::path& root) {
  auto d =
      std::make_unique<Device>(user_id, user_id, brenvik_host::sealed_config("demo.chat", user_id));
  d->initialize_mls_with_file_stores(root.string(), store_key_of(user_id));
  d->start();
  return d;
}

// Two devices over their own file stores under `root` ("a", "b") that see
// each other and hold a confirmed 1:1 session, the first text of which B
// has taken; every event so far is dropped. Empty when the session did not
// come.
std::pair<std::unique_ptr<Device>, std::unique_ptr<Device>> confirmed_pair_over_files(
    const fs::path& root) {
  auto a = launch_over_files("alice", root / "a");
  auto b = launch_over_files("bob", root / "b");
  meet_with_a_first_text(*a, *b);
  if (sealed_texts_taken(*b, "first") != 1 ||
      a->establishment_state(*b) != brenvik_host::EstablishmentState::SessionConfirmed)
    return {};
  return {std::move(a), std::move(b)};
}

// A burst of sealed 1:1 texts reaching a receiver at once, both devices
// over the sealed file stores, driven as a host drives its radio: every
// fragment handed over by its own call (which takes in whatever message it
// completes), then one process(), then the host takes its events and the
// fragments its radio is to write (the acknowledgements). Only the
// receiver's calls are timed: the sender's sealing and its handling of the
// acknowledgements happen between bursts. Two bursts go untimed first, so
// that each timed process() also does what the process() calls after an
// earlier burst leave to it. Reported per text: the median over the bursts
// of the wall time (median_us_per_text) and of the process's CPU time
// (cpu_us_per_text), and the mean wall time (us_per_text, and
// items_per_second); the iteration time is one burst.
void BM_FileStoreBurstReceive(benchmark::State& state) {
  const size_t burst = size_t(state.range(0));
  TempRoot root("burst-receive");
  auto [sender, receiver] = confirmed_pair_over_files(root.path());
  if (!sender) return state.SkipWithError("no confirmed session");
  Device &a = *sender, &b = *receiver;
  size_t taken = 0, pushed = 0;
  auto one_burst = [&]() -> std::pair<double, double> {
    for (size_t i = 0; i < burst; ++i) a.send(b, "burst text " + std::to_string(i));
    std::vector<brenvik_host::Bytes> fragments;
    while (auto f = a.next_fragment())
      if (f->first == b.id()) fragments.push_back(std::move(f->second));
    pushed += fragments.size();
    const brenvik::Stopwatch watch;
    for (const auto& f : fragments) b.fragment_received(a, f);
    b.process();
    taken += sealed_texts_taken(b, "burst text ");
    std::vector<brenvik_host::Bytes> answers;
    while (auto f = b.next_fragment())
      if (f->first == a.id()) answers.push_back(std::move(f->second));
    const std::pair<double, double> timed{watch.wall(), watch.cpu()};
    for (const auto& f : answers) a.fragment_received(b, f);
    a.process();
    drain(a);
    return timed;
  };
  for (int warm = 0; warm < 2; ++warm) (void)one_burst();
  taken = pushed = 0;
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    const auto [w, c] = one_burst();
    wall.push_back(w);
    cpu.push_back(c);
    state.SetIterationTime(w);
  }
  const size_t texts = burst * size_t(state.iterations());
  if (taken != texts) state.SkipWithError("the host was not given every text once");
  if (a.pending_acks() != 0) state.SkipWithError("acknowledgements left pending");
  double total = 0;
  for (double w : wall) total += w;
  state.counters["us_per_text"] = total * 1e6 / double(texts);
  state.counters["median_us_per_text"] = brenvik::median(wall) * 1e6 / double(burst);
  state.counters["cpu_us_per_text"] = brenvik::median(cpu) * 1e6 / double(burst);
  state.counters["fragments_per_text"] = double(pushed) / double(texts);
  state.SetItemsProcessed(int64_t(texts));
}
BENCHMARK(BM_FileStoreBurstReceive)
    ->Arg(100)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A launch of a device over its sealed file stores, timed from the object's
// creation to started (new, initialize_mls_with_file_stores, start). The
// stores hold a confirmed session and a history of range(0) texts each way,
// one exchange per process(), then ten texts taken in without a process()
// after them. range(1) 0: the device had stopped and closed its stores
// cleanly; 1: it was killed right after taking those ten in (its files as
// they were then). Every launch starts from a copy of the same files, and
// must come up with the session confirmed. Reported besides the mean: the
// median over the launches of the wall time (median_ms) and of the
// process's CPU time (cpu_ms).
void BM_FileStoreLaunch(benchmark::State& state) {
  const size_t history = size_t(state.range(0));
  const bool killed = state.range(1) != 0;
  TempRoot root("launch");
  const fs::path saved = root.path() / "saved", run = root.path() / "run";
  std::string alice_id, bob_id;
  {
    auto [a, b] = confirmed_pair_over_files(root.path());
    if (!a) return state.SkipWithError("no confirmed session");
    alice_id = a->id();
    bob_id = b->id();
    for (size_t i = 0; i < history; ++i) {
      a->send(*b, "history from a " + std::to_string(i));
      b->send(*a, "history from b " + std::to_string(i));
      settle(*a, *b);
      a->process();
      b->process();
      drain(*a);
      drain(*b);
    }
    for (int i = 0; i < 10; ++i) a->send(*b, "last text " + std::to_string(i));
    brenvik_host::carry(*a, *b);
    drain(*a);
    if (sealed_texts_taken(*b, "last text ") != 10)
      return state.SkipWithError("the last texts did not arrive");
    if (!killed) b->shutdown();
    fs::copy(root.path() / "b", saved, fs::copy_options::recursive);
  }
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    fs::remove_all(run);
    fs::copy(saved, run, fs::copy_options::recursive);
    const brenvik::Stopwatch watch;
    auto b = launch_over_files("bob", run);
    wall.push_back(watch.wall());
    cpu.push_back(watch.cpu());
    state.SetIterationTime(wall.back());
    if (b->id() != bob_id ||
        b->establishment_state(alice_id) != brenvik_host::EstablishmentState::SessionConfirmed) {
      state.SkipWithError("the launch did not restore the confirmed session");
      break;
    }
  }
  if (wall.empty()) return;
  state.counters["median_ms"] = brenvik::median(wall) * 1e3;
  state.counters["cpu_ms"] = brenvik::median(cpu) * 1e3;
}
BENCHMARK(BM_FileStoreLaunch)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
