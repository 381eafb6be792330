// Custody: a deposit of a 1 KiB sealed frame (hold, ledger, CustodyRecord
// JSON, seal, write to an in-memory store), the same with the receipt's
// content and its Ed25519 signature beside it, the expiry sweep over 512
// holds, the launch restore of 2,048 sealed records, and the blocked-user
// lookup on a full set of 10,000 ids.
#include <benchmark/benchmark.h>

#include "crypto/ed25519.h"
#include "protocol/custody/custodian.h"
#include "protocol/custody/custody_record.h"
#include "protocol/persist/delete_budget.h"
#include "protocol/persist/record_store.h"
#include "protocol/sessions/blocked_users.h"
#include "store/memory_state_store.h"

namespace brenvik::bench {
namespace {

// Measures custody and the blocked-user lookup with all storage in memory. A Setup ties one record
// store, with its key installed, to one memory store, and each Custodian is built on that pair, so
// a later custodian can restore what an earlier one wrote. Time is passed in as a fixed value,
// which makes expiry independent of the machine's clock. Filling and clearing are done before the
// loop or while timing is paused.
constexpr int64_t kNowMs = 1'700'000'000'000;
const Bytes kKey(32, 0x5A);

// About a million entries and 2^40 bytes, so the limits do not refuse deposits here: the deposit
// benchmark holds at most 4,096 frames of 1 KiB content, about 4 MiB.
CustodyConfig roomy() {
  CustodyConfig c;
  c.enabled = true;
  c.max_entries_per_depositor = 1u << 20;
  c.max_bytes_per_depositor = uint64_t(1) << 40;
  c.max_entries = 1u << 20;
  c.max_bytes = uint64_t(1) << 40;
  return c;
}

Message frame_1k(const std::string& sender) {
  Message m;
  m.id = new_message_id();
  m.sender = sender;
  m.recipient = "carol";
  m.app_id = "demo.chat";
  // The prefix is 11 characters, and 11 + 1013 makes exactly 1,024.
  m.content = "__MLS_ENC__" + std::string(1013, 'x');
  return m;
}

struct Setup {
  Setup() { records.install_record_key(kKey); }
  CustodyDepositEnv env() {
    CustodyDepositEnv e;
    e.now_ms = kNowMs;
    // This and the battery check below say yes to everything, so neither turns a deposit away.
    e.is_known = [](const std::string&) { return true; };
    e.battery_allows = [] { return true; };
    return e;
  }
  // The custodians' records go through `records` into `mem`.
  persist::StateRecordStore records;
  std::shared_ptr<store::MemoryStateStore> mem_ptr = std::make_shared<store::MemoryStateStore>();
  // Must stay declared after mem_ptr: members are initialised in declaration order, and this
  // reference binds to the object it owns.
  store::MemoryStateStore& mem = *mem_ptr;
  std::shared_ptr<ProtocolStateStorage> slot = mem_ptr;
};

void BM_CustodyDeposit1KiB(benchmark::State& st) {
  const bool receipt = st.range(0) == 1;
  Setup s;
  auto custodian = std::make_unique<Custodian>(roomy(), s.records, s.slot);
  auto signer = crypto::Ed25519PrivateKey::generate().value();
  const CustodyDepositEnv env = s.env();
  const Message base = frame_1k("alice");
  int n = 0;
  for (auto _ : st) {
    // Clears the holds at intervals, untimed, so a long run does not keep growing the ledger and
    // the store.
    if (++n == 4096) {
      st.PauseTiming();
      (void)custodian->erase();
      n = 0;
      st.ResumeTiming();
    }
    Message m = base;
    // The copied frame would otherwise carry the same id on each deposit.
    m.id = new_message_id();
    auto taken =
        custodian->deposit(CustodyDeposit{std::move(m), std::string("alice"), "data"}, env);
    // The receipt is built from the last entry in the queue, so it needs a deposit that succeeded.
    if (receipt && taken) {
      const std::string content = custody_receipt_content(custodian->store().fifo().back(), 1);
      benchmark::DoNotOptimize(signer.sign(as_bytes(content)));
    }
    benchmark::DoNotOptimize(taken);
  }
  st.SetLabel(receipt ? "with receipt content and Ed25519 signature" : "no receipt");
}
BENCHMARK(BM_CustodyDeposit1KiB)->Arg(0)->Arg(1);

void BM_CustodyExpirySweep512(benchmark::State& st) {
  Setup s;
  for (auto _ : st) {
    st.PauseTiming();
    Custodian c(roomy(), s.records, s.slot);
    const CustodyDepositEnv env = s.env();
    for (int i = 0; i < 512; ++i)
      (void)c.deposit(CustodyDeposit{frame_1k("alice"), std::string("alice"), "data"}, env);
    st.ResumeTiming();
    // 21,600,000 ms is six hours; the sweep runs as if one millisecond more than that had passed
    // since the deposits.
    benchmark::DoNotOptimize(c.expire(kNowMs + 21'600'001));
  }
}
BENCHMARK(BM_CustodyExpirySweep512)->Unit(benchmark::kMicrosecond);

void BM_CustodyRestore2048(benchmark::State& st) {
  Setup s;
  {
    // Lives only in this block, so the loop's custodians start without its in-memory state and
    // must read the records back.
    Custodian fill(roomy(), s.records, s.slot);
    const CustodyDepositEnv env = s.env();
    // Spreads the holds over 32 depositors, 64 each.
    for (int i = 0; i < 2048; ++i)
      (void)fill.deposit(CustodyDeposit{frame_1k("d" + std::to_string(i % 32)),
                                        "d" + std::to_string(i % 32), "data"},
                         env);
  }
  CustodyConfig cfg = roomy();
  // Exactly the number of records stored, so a full restore just fits.
  cfg.max_entries = 2048;
  for (auto _ : st) {
    Custodian c(cfg, s.records, s.slot);
    // A new budget each round, so no restore starts with one that an earlier round has drawn on.
    persist::LaunchDeleteBudget b;
    benchmark::DoNotOptimize(c.restore(b, kNowMs));
  }
}
BENCHMARK(BM_CustodyRestore2048)->Unit(benchmark::kMillisecond);

void BM_IsUserBlocked10000(benchmark::State& st) {
  BlockedUsers blocked;
  for (int i = 0; i < 10'000; ++i) (void)blocked.block("user" + std::to_string(i), "me", nullptr);
  const std::string hit = "user5000", miss = "stranger";
  bool flip = false;
  for (auto _ : st) {
    // Alternates a listed id with an unlisted one, so the reported time is an average of both
    // cases.
    flip = !flip;
    benchmark::DoNotOptimize(blocked.contains(flip ? hit : miss));
  }
}
BENCHMARK(BM_IsUserBlocked10000);

}  // namespace
}  // namespace brenvik::bench
