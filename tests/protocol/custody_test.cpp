// The custodian on its own: the deposit's refusal order, the shares and
// eviction, the records kept in step with the holds, the launch restore,
// expiry, the erase and the receipt reader.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "persist_test_support.h"
#include "protocol/custody/custodian.h"
#include "protocol/custody/custody_record.h"
#include "protocol/persist/delete_budget.h"
#include "protocol/persist/record_store.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"

namespace brenvik {
namespace custody_test {

// Drives a custodian over an in-memory store and compares what it holds, its counters and the
// records on storage after each step. Deposits go through the Harness, which supplies the clock,
// the known peers and the battery answer; restore tests instead write records straight to storage
// and then let the custodian read them. A hold and its record are expected to come and go
// together, except where a delete fails or the launch delete budget is spent. The last tests check
// the text forms of records and receipts.
constexpr std::string_view kCat = "custody_entries";
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kHour = 3'600'000;

// A memory store that counts loads and can fail chosen deletes (by their
// 1-based call number).
class CountingStore final : public store::MemoryStateStore {
 public:
  using Base = store::MemoryStateStore;
  Result<std::optional<Bytes>, StateStorageError> load(std::string_view c,
                                                       std::string_view k) override {
    ++loads;
    return Base::load(c, k);
  }
  // The count goes up before the check, so the first call is number 1. A failing call never
  // reaches the base store and the record stays. The number goes into the error text so that a
  // test can tell which failure was reported.
  Result<void, StateStorageError> delete_(std::string_view c, std::string_view k) override {
    ++deletes;
    if (failing_deletes.contains(deletes))
      return Err(
          StateStorageError{StateStorageError::Kind::Delete, "disk " + std::to_string(deletes)});
    return Base::delete_(c, k);
  }
  size_t count(std::string_view c) {
    auto r = Base::list_keys(c);
    return r.ok() ? r.value().size() : 0;
  }
  // This and the other inspection helpers call the base class directly, so looking at the storage
  // does not move the load and delete counts that tests assert on.
  std::optional<Bytes> peek_raw(std::string_view c, std::string_view k) {
    auto r = Base::load(c, k);
    return r.ok() ? r.value() : std::nullopt;
  }
  bool has(std::string_view c, std::string_view k) {
    auto r = Base::load(c, k);
    return r.ok() && r.value().has_value();
  }
  int loads = 0;
  int deletes = 0;
  std::set<int> failing_deletes;
};

// Each frame has a fresh id, so two calls never make a duplicate. The marker adds 11 bytes to the
// payload: the default of 16 gives 27 bytes of content, and a frame from alice costs 27 + 5 + 5 +
// 3 = 40.
Message sealed_frame(const std::string& sender, size_t payload = 16) {
  Message m;
  m.id = new_message_id();
  m.sender = sender;
  m.recipient = "carol";
  m.app_id = "app";
  m.content = "__MLS_ENC__" + std::string(payload, 'x');
  return m;
}

CustodyConfig enabled_config() {
  CustodyConfig c;
  c.enabled = true;
  return c;
}

struct Harness {
  explicit Harness(CustodyConfig config = enabled_config())
      : custodian(config, records, installed) {
    std::array<uint8_t, 32> key{};
    // The key is the same in each Harness, so raw bytes stored by one can be read by another, as
    // the spent budget test does.
    key.fill(7);
    records.install_record_key(ByteView(key.data(), key.size()));
  }
  // The time is copied when the environment is made, while the two callbacks read the harness when
  // they are called. They capture this, so an environment must not outlive its harness.
  CustodyDepositEnv env() {
    CustodyDepositEnv e;
    e.now_ms = now_ms;
    e.is_known = [this](const std::string& p) { return known.contains(p); };
    e.battery_allows = [this] {
      ++battery_asks;
      return battery_ok;
    };
    return e;
  }
  std::optional<std::string> deposit(Message m, std::optional<std::string> cls = "data",
                                     std::optional<std::string> arrival = std::nullopt) {
    // The sender has to be read before m is moved into the deposit. Because an absent arrival is
    // filled in here, this helper cannot express a deposit with no arrival peer; such a test must
    // call the custodian itself.
    if (!arrival) arrival = m.sender;
    return custodian.deposit(CustodyDeposit{std::move(m), std::move(arrival), std::move(cls)},
                             env());
  }
  // Members are initialised in the order they are declared, so records, counting and installed
  // must stay above custodian, whose constructor is given them.
  persist::StateRecordStore records;
  std::shared_ptr<CountingStore> counting = std::make_shared<CountingStore>();
  CountingStore& storage = *counting;
  // The slot the custodian reads its storage from; empty is "not installed".
  std::shared_ptr<ProtocolStateStorage> installed = counting;
  Custodian custodian;
  std::set<std::string> known{"alice", "bob"};
  bool battery_ok = true;
  int battery_asks = 0;
  int64_t now_ms = kNow;
};

// ------------------------------------------------------------- deposits

struct RefusalRow {
  const char* name;
  bool custody_on = true;
  std::optional<std::string> cls = "data";
  bool plaintext = false;
  bool no_arrival = false;
  const char* arrival = "alice";
  bool duplicate = false;
  bool stranger = false;
  bool battery_ok = true;
  size_t payload = 16;
  uint64_t CustodyCounters::*counter = nullptr;  // null: taken
  // How often the battery gate is asked during the tested deposit. It is once even for rows
  // refused on other grounds, such as an unknown class; the two rows with custody off expect none.
  int battery_asks = 1;
};

// Each row makes one deposit and expects one counter to move by one. The first refusal row also
// turns custody off, which fixes the order of those two checks: a missing request is counted as
// such, not as custody being disabled.
TEST(CustodyDeposit, RefusalOrderEachRowChangesOneInput) {
  using C = CustodyCounters;
  const RefusalRow rows[] = {
      {.name = "accepted", .counter = nullptr},
      {.name = "no request, custody off too",
       .custody_on = false,
       .cls = std::nullopt,
       .counter = &C::refused_no_request,
       .battery_asks = 0},
      {.name = "custody off",
       .custody_on = false,
       .counter = &C::refused_disabled,
       .battery_asks = 0},
      {.name = "class Data", .cls = "Data", .counter = &C::refused_unknown_class},
      {.name = "plaintext", .plaintext = true, .counter = &C::refused_not_sealed},
      {.name = "no arrival peer", .no_arrival = true, .counter = &C::refused_unproven_peer},
      {.name = "arrival is not the sender", .arrival = "bob", .counter = &C::refused_not_depositor},
      {.name = "same id twice", .duplicate = true, .counter = &C::duplicates_absorbed},
      {.name = "unconfirmed depositor, 0/0 stranger limits",
       .stranger = true,
       .counter = &C::refused_stranger},
      {.name = "battery gate closed", .battery_ok = false, .counter = &C::refused_battery},
      {.name = "cost over 2 MiB", .payload = 2'097'152, .counter = &C::refused_depositor_full},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    CustodyConfig cfg = enabled_config();
    cfg.enabled = row.custody_on;
    Harness h(cfg);
    h.battery_ok = row.battery_ok;
    if (row.stranger) h.known.erase("alice");
    // One earlier hold of the depositor that no refusal may touch.
    Message earlier = sealed_frame("alice");
    // The earlier hold is made only where the row's own settings would let it in; with custody
    // off, a stranger or a closed battery gate this deposit would itself be refused.
    if (row.custody_on && !row.stranger && row.battery_ok) {
      ASSERT_TRUE(h.deposit(earlier).has_value());
      h.battery_asks = 0;
    }
    const CustodyCounters before = h.custodian.store().counters();
    // In the last row the payload alone is 2,097,152 bytes, exactly 2 MiB. The marker, names and
    // app id add 24 more, which takes the cost over the depositor's limit.
    Message m = sealed_frame("alice", row.payload);
    if (row.plaintext) m.content = "hello";
    if (row.duplicate) (void)h.deposit(m, row.cls);
    // The duplicate row has by now taken m once, so its baseline must include that acceptance. For
    // the other rows nothing happened since the earlier snapshot.
    const CustodyCounters mid = h.custodian.store().counters();
    h.battery_asks = 0;
    std::optional<std::string> arrival;
    if (!row.no_arrival) arrival = row.arrival;
    // Calls the custodian directly so that an empty arrival stays empty instead of being filled in
    // with the sender.
    auto taken = h.custodian.deposit(CustodyDeposit{m, arrival, row.cls}, h.env());
    EXPECT_EQ(h.battery_asks, row.battery_asks);
    CustodyCounters expected = row.duplicate ? mid : before;
    if (row.counter == nullptr) {
      EXPECT_EQ(taken, std::optional<std::string>("alice"));
      expected.accepted += 1;
    } else {
      EXPECT_FALSE(taken.has_value());
      expected.*row.counter += 1;
    }
    // Comparing the whole set of counters also catches a refusal that moves a second counter
    // besides its own.
    EXPECT_EQ(h.custodian.store().counters(), expected);
    if (row.duplicate) {
      EXPECT_EQ(h.custodian.store().size(), 2u);  // earlier + m, once
    }
    // A refused deposit must leave the earlier hold's record on storage as well as the hold in
    // memory.
    if (h.custodian.store().holds(earlier.id)) {
      EXPECT_TRUE(h.storage.has(kCat, display_message_id(earlier.id)));
    }
    EXPECT_EQ(h.custodian.store().counters().evicted, 0u);
    EXPECT_TRUE(h.custodian.store().TEST_invariants_hold());
  }
}

// The default limit is 64 frames for a known depositor. DropOldest takes the 65th and gives up the
// first, so 65 were accepted and one evicted; DropNewest refuses the 65th and keeps the first.
// Either way 64 holds and 64 records remain.
TEST(CustodyDeposit, SixtyFifthFrameOfAKnownDepositor) {
  for (OverflowPolicy policy : {OverflowPolicy::DropOldest, OverflowPolicy::DropNewest}) {
    SCOPED_TRACE(policy == OverflowPolicy::DropOldest ? "DropOldest" : "DropNewest");
    CustodyConfig cfg = enabled_config();
    cfg.overflow_policy = policy;
    Harness h(cfg);
    std::vector<MessageId> ids;
    // The harness clock stands still, so these frames share one time and the order of deposit
    // alone makes ids[0] the oldest.
    for (int i = 0; i < 64; ++i) {
      Message m = sealed_frame("alice");
      ids.push_back(m.id);
      ASSERT_TRUE(h.deposit(m).has_value());
    }
    Message m65 = sealed_frame("alice");
    auto taken = h.deposit(m65);
    const CustodyCounters& c = h.custodian.store().counters();
    if (policy == OverflowPolicy::DropOldest) {
      EXPECT_TRUE(taken.has_value());
      EXPECT_FALSE(h.custodian.store().holds(ids[0]));
      EXPECT_FALSE(h.storage.has(kCat, display_message_id(ids[0])));
      EXPECT_TRUE(h.storage.has(kCat, display_message_id(m65.id)));
      EXPECT_EQ(c.evicted, 1u);
      EXPECT_EQ(c.accepted, 65u);
    } else {
      EXPECT_FALSE(taken.has_value());
      EXPECT_TRUE(h.custodian.store().holds(ids[0]));
      EXPECT_EQ(c.refused_depositor_full, 1u);
      EXPECT_EQ(c.evicted, 0u);
    }
    EXPECT_EQ(h.custodian.store().ledger("alice")->count, 64u);
    EXPECT_EQ(h.storage.count(kCat), 64u);
    EXPECT_TRUE(h.custodian.store().TEST_invariants_hold());
  }
}

TEST(CustodyDeposit, StoreLimitsBelowTheDepositorsNeverStrandRecords) {
  // A frame larger than the whole store is refused before anything goes.
  CustodyConfig cfg = enabled_config();
  cfg.max_bytes_per_depositor = 4096;
  cfg.max_bytes = 1024;
  cfg.max_entries = 3;
  Harness h(cfg);
  Message a1 = sealed_frame("alice", 300);
  Message b1 = sealed_frame("bob", 300);
  ASSERT_TRUE(h.deposit(a1));
  ASSERT_TRUE(h.deposit(b1));
  // This frame costs 1100 + 24 = 1124 bytes: within alice's 4096 but more than the store's 1024.
  // No eviction could make room for it, so nothing may be deleted on the way to refusing it.
  EXPECT_FALSE(h.deposit(sealed_frame("alice", 1100)));
  EXPECT_EQ(h.custodian.store().counters().refused_store_full, 1u);
  EXPECT_EQ(h.custodian.store().counters().evicted, 0u);
  EXPECT_TRUE(h.custodian.store().holds(a1.id));
  EXPECT_TRUE(h.storage.has(kCat, display_message_id(a1.id)));
  EXPECT_EQ(h.storage.deletes, 0);

  // A frame that fits only once the oldest hold of the store goes: bob's
  // hold is evicted for alice's frame and its record leaves with it.
  Message b0 = b1;
  // By custody_frame_cost the holds now come to 324 + 322 + 324 = 970 bytes in three entries, so
  // a2 goes in without an eviction. A fourth frame of 324 would make 1,294 bytes; giving up a1
  // brings the store back to 970 and three, and bob's hold stays.
  Message a2 = sealed_frame("alice", 300);
  ASSERT_TRUE(h.deposit(a2));
  Message a3 = sealed_frame("alice", 300);
  ASSERT_TRUE(h.deposit(a3));  // 4 holds > max_entries 3: the oldest (a1) goes
  EXPECT_FALSE(h.custodian.store().holds(a1.id));
  EXPECT_FALSE(h.storage.has(kCat, display_message_id(a1.id)));
  EXPECT_TRUE(h.custodian.store().holds(b0.id));
  // If an eviction left its record behind, storage would count four here against three holds.
  EXPECT_EQ(h.storage.count(kCat), h.custodian.store().size());
  EXPECT_TRUE(h.custodian.store().TEST_invariants_hold());
}

TEST(CustodyStore, LedgerRemovalAndCost) {
  CustodyStore s;
  Message m = sealed_frame("alice", 10);
  m.metadata["k"] = "vv";
  m.binary_content = Bytes(5, 1);
  MediaMetadata mm;
  mm.mime_type = "a/b";
  mm.file_name = "f";
  mm.thumbnail_base64 = "tt";
  m.media_metadata = mm;
  // content 21 + sender 5 + recipient 5 + app 3 + binary 5 + 1 + 2 + 3 + 1 + 2.
  EXPECT_EQ(custody_frame_cost(m), 48u);
  // Goes straight into the store, so no record is written and no deposit check runs. The last
  // value is the frame's cost, which the ledger's byte count relies on.
  s.ledger_insert(CustodyHold{m, "alice", "data", {}, {}, kNow, 48});
  // The arguments after the name are the added cost, the entry limit and the byte limit. With one
  // hold of 48 bytes, adding 0 makes two entries and 48 bytes, which just fits. Adding 1 makes 49
  // bytes, and a limit of one entry fails however many bytes are allowed.
  EXPECT_TRUE(s.ledger_admits("alice", 0, 2, 48));
  EXPECT_FALSE(s.ledger_admits("alice", 1, 2, 48));
  EXPECT_FALSE(s.ledger_admits("alice", 0, 1, 1000));
  EXPECT_FALSE(s.remove(new_message_id()).has_value());
  EXPECT_EQ(s.held_count(), 1u);
  ASSERT_TRUE(s.remove(m.id).has_value());
  // Removing a depositor's last hold drops its ledger entry altogether, so the lookup gives null
  // and not an entry of zeros.
  EXPECT_EQ(s.ledger("alice"), nullptr);
  EXPECT_EQ(s.held_bytes(), 0u);
  EXPECT_TRUE(s.fifo().empty());
}

// -------------------------------------------------------------- restore

std::string record_json(const Message& m, const std::string& depositor, int64_t at) {
  return custody_record_to_json(CustodyRecord{1, depositor, m, at, "data"});
}

// Writes through the harness's own record store, so the custodian can read the record back, but
// past the custodian itself, so no hold or counter changes. A failed assertion here ends only this
// helper, not the test that called it.
void put(Harness& h, const std::string& key, std::string_view json) {
  ASSERT_TRUE(h.records.store(h.storage, kCat, key, as_bytes(json)).ok());
}

TEST(CustodyRestore, ExaminesAtMostFourTimesMaxEntries) {
  Harness h;
  for (int i = 0; i < 3000; ++i) {
    // There are 1,500 records for each depositor, so any 2,048 of them include at least 548 of
    // each, enough to fill both shares whatever order they are examined in. The times span only
    // three seconds, so none has expired.
    Message m = sealed_frame(i % 2 ? "alice" : "dave", 4);
    put(h, display_message_id(m.id), record_json(m, m.sender, kNow - i));
  }
  h.storage.loads = 0;
  persist::LaunchDeleteBudget b;
  // Of the 2,048 examined, 128 are restored and 1,920 are over capacity. The budget pays for
  // deleting 512 of those, and the other 1,408 are deferred and stay on storage, as do the 952 not
  // examined.
  CustodyRestoreCounts n = h.custodian.restore(b, kNow);
  EXPECT_EQ(n.examined, 2048u);
  EXPECT_EQ(h.storage.loads, 2048);
  // 64 per depositor (the larger pair) for each of the two depositors.
  EXPECT_EQ(n.restored, 128u);
  EXPECT_EQ(n.deferred, 2048u - 128u - 512u);
  EXPECT_EQ(b.remaining, 0u);
  EXPECT_EQ(h.storage.count(kCat), 3000u - 512u);
  // Restored holds are not new deposits, so the accepted counter stays at zero.
  EXPECT_EQ(h.custodian.store().counters(), CustodyCounters{});
  EXPECT_TRUE(h.custodian.store().TEST_invariants_hold());
}

TEST(CustodyRestore, HoldEndsAtItsTimeAcrossALaunch) {
  const int64_t ten = kNow;  // "10:00"
  Harness h;
  Message m = sealed_frame("alice");
  put(h, display_message_id(m.id), record_json(m, "alice", ten));
  Message future = sealed_frame("bob");
  // This record's time is a day after the other's, and so still ahead of the clock when the launch
  // restores it at 15:59. It must be kept and not taken for expired.
  put(h, display_message_id(future.id), record_json(future, "bob", ten + 24 * kHour));
  persist::LaunchDeleteBudget b;
  auto n = h.custodian.restore(b, ten + 6 * kHour - 60'000);  // 15:59
  EXPECT_EQ(n.restored, 2u);
  EXPECT_EQ(h.custodian.expire(ten + 6 * kHour), 0u);           // exactly 6 h stays
  EXPECT_EQ(h.custodian.expire(ten + 6 * kHour + 60'000), 1u);  // 16:01
  EXPECT_FALSE(h.custodian.store().holds(m.id));
  EXPECT_FALSE(h.storage.has(kCat, display_message_id(m.id)));
  EXPECT_TRUE(h.custodian.store().holds(future.id));
  EXPECT_EQ(h.custodian.store().counters().expired, 1u);

  // The same record read by a launch after 16:00 is dropped at once.
  Harness late;
  put(late, display_message_id(m.id), record_json(m, "alice", ten));
  persist::LaunchDeleteBudget b2;
  // One millisecond past the six hours is enough: the record is counted as expired, never becomes
  // a hold, and leaves storage within the same call.
  auto n2 = late.custodian.restore(b2, ten + 6 * kHour + 1);
  EXPECT_EQ(n2.expired, 1u);
  EXPECT_EQ(late.storage.count(kCat), 0u);
}

TEST(CustodyRestore, EqualTimesAdmittedByIdText) {
  CustodyConfig cfg = enabled_config();
  cfg.max_entries_per_depositor = 1;
  Harness h(cfg);
  Message a = sealed_frame("alice"), b = sealed_frame("alice");
  put(h, display_message_id(a.id), record_json(a, "alice", kNow));
  put(h, display_message_id(b.id), record_json(b, "alice", kNow));
  persist::LaunchDeleteBudget budget;
  (void)h.custodian.restore(budget, kNow);
  // With room for one of two records of the same time, the smaller id text wins. The ids are made
  // fresh in each run, so the expected winner is worked out here and not fixed by the order of the
  // writes.
  const MessageId& first = display_message_id(a.id) < display_message_id(b.id) ? a.id : b.id;
  EXPECT_TRUE(h.custodian.store().holds(first));
  EXPECT_EQ(h.custodian.store().size(), 1u);
}

// Six records go in: one seven hours old, two of bob's competing for his single place, one cut
// short, one stored under an id other than its message's, and one with version 2. With no
// deletions to spend, all six must still be on storage afterwards.
TEST(CustodyRestore, SpentBudgetDefersAndBadRecordsAreHandled) {
  CustodyConfig cfg = enabled_config();
  cfg.max_entries_per_depositor = 1;
  Harness h(cfg);
  Message old = sealed_frame("alice"), keep = sealed_frame("bob"), over = sealed_frame("bob");
  put(h, display_message_id(old.id), record_json(old, "alice", kNow - 7 * kHour));
  put(h, display_message_id(keep.id), record_json(keep, "bob", kNow - 2));
  put(h, display_message_id(over.id), record_json(over, "bob", kNow - 1));
  put(h, "corrupt", "{\"version\":1");
  Message wrong = sealed_frame("bob");
  put(h, display_message_id(new_message_id()), record_json(wrong, "bob", kNow));
  std::string v2 = record_json(keep, "bob", kNow);
  // The text searched for is 11 characters long and its replacement is too, so only the version
  // digit changes.
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  put(h, "v2", v2);
  persist::LaunchDeleteBudget spent;
  spent.remaining = 0;
  auto n = h.custodian.restore(spent, kNow);
  EXPECT_EQ(n.restored, 1u);
  // An expired record counts as expired only once it has been deleted. Here the budget forbids
  // that, so it is counted as deferred.
  EXPECT_EQ(n.expired, 0u);
  EXPECT_EQ(n.deferred, 2u);  // the expired one and the over-capacity one
  EXPECT_EQ(h.storage.deletes, 0);
  EXPECT_EQ(h.storage.count(kCat), 6u);

  // With deletions available, each bad record goes.
  Harness again(cfg);
  for (const std::string& k :
       {display_message_id(old.id), std::string("corrupt"), std::string("v2")}) {
    // The raw stored bytes are copied across, so the second harness meets exactly what the first
    // had on storage. Its deletions then cost three from the budget, one for each record.
    auto v = h.storage.peek_raw(kCat, k);
    ASSERT_TRUE(v.has_value());
    (void)again.storage.store(kCat, k, *v);
  }
  persist::LaunchDeleteBudget b;
  auto n2 = again.custodian.restore(b, kNow);
  EXPECT_EQ(n2.expired, 1u);
  EXPECT_EQ(again.storage.count(kCat), 0u);
  EXPECT_EQ(b.remaining, persist::LaunchDeleteBudget::kDeletions - 3);
}

// With custody off, restore holds nothing and erases what it examines, still limited to four times
// max_entries: 4 × 512 = 2,048 of the 2,100 records go and 52 stay for later. The stored values
// are empty, so erasing does not depend on a readable record.
TEST(CustodyRestore, DisabledCustodyErasesWhatItExaminesAndSaysSo) {
  CustodyConfig cfg;  // off
  cfg.max_entries = 512;
  {
    Harness h(cfg);
    ScopedLogCapture logs(LogLevel::Info);
    persist::LaunchDeleteBudget b;
    (void)h.custodian.restore(b, kNow);
    EXPECT_TRUE(logs.entries().empty());  // nothing stored: nothing said
  }
  Harness h(cfg);
  for (int i = 0; i < 2100; ++i)
    (void)h.storage.store(kCat, display_message_id(new_message_id()), {});
  persist::LaunchDeleteBudget b;
  // Raised above the number of records so that the limit on examined records, and not the delete
  // budget, is what stops the erase.
  b.remaining = 5000;
  ScopedLogCapture logs(LogLevel::Info);
  auto n = h.custodian.restore(b, kNow);
  EXPECT_EQ(n.erased, 2048u);
  EXPECT_EQ(n.deferred, 0u);
  EXPECT_EQ(h.storage.count(kCat), 52u);
  bool said = false;
  for (const auto& e : logs.entries())
    said |= e.level == LogLevel::Info &&
            e.message.find("Erased custody records left by a launch with custody enabled") !=
                std::string::npos;
  EXPECT_TRUE(said);
}

// ---------------------------------------------------------------- erase

TEST(CustodyErase, EveryDeleteAttemptedFirstFailureReported) {
  Harness h;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.deposit(sealed_frame("alice")));
  // The count restarts after the deposits, so the failing numbers 2 and 3 mean the erase's own
  // second and third deletes.
  h.storage.deletes = 0;
  h.storage.failing_deletes = {2, 3};
  // Calls 1 to 3 delete the held records and the last two fail; calls 4 and 5 remove what the
  // listing still shows. Storage ends up empty, yet the erase still reports an error, and it is
  // the first one, from call 2.
  auto r = h.custodian.erase();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "failed to delete every custody record: Failed to delete protocol state: disk 2");
  // Three record deletes, then the listing's leftovers (the two that failed).
  EXPECT_EQ(h.storage.deletes, 5);
  EXPECT_EQ(h.storage.count(kCat), 0u);
  EXPECT_EQ(h.custodian.stats().held_entries, 0u);
  EXPECT_EQ(h.custodian.store().counters(), CustodyCounters{});
}

// -------------------------------------------------------------- formats

TEST(CustodyFormats, RecordRoundTripAndStrictReading) {
  Message m = sealed_frame("alice");
  // The negative time shows that the field is signed and has to survive the round trip.
  const std::string json = record_json(m, "alice", -5);
  EXPECT_EQ(json.rfind("{\"version\":1,\"depositor\":\"alice\",\"message\":{", 0), 0u);
  EXPECT_NE(json.find("},\"accepted_at_ms\":-5,\"class\":\"data\"}"), std::string::npos);
  auto back = custody_record_from_json(as_bytes(json));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), (CustodyRecord{1, "alice", m, -5, "data"}));

  struct Bad {
    const char* name;
    std::string text;
  };
  std::string dup = json;
  // Position 1 is just after the opening brace, so the object now has two class keys. The reader
  // must refuse it and not pick one of them.
  dup.insert(1, "\"class\":\"x\",");
  // Each text is the good record with one part changed. Version 256 is one more than 8 bits can
  // hold, and 9223372036854775808 is one more than the largest signed 64-bit value. The cuts
  // search from the end because an id earlier in the text could also contain -5.
  const Bad bad[] = {
      {"missing class", json.substr(0, json.rfind(",\"class\"")) + "}"},
      {"repeated key", dup},
      {"trailing bytes", json + "x"},
      {"version over 8 bits", "{\"version\":256" + json.substr(json.find(",\"depositor\""))},
      {"time beyond 64 bits", json.substr(0, json.rfind("-5")) + "9223372036854775808," +
                                  json.substr(json.rfind("\"class\""))},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(custody_record_from_json(as_bytes(b.text)).ok());
  }
  // A key the reader does not know is passed over, even when its value is an array, so added
  // fields do not make a record unreadable.
  std::string extra = json;
  extra.insert(1, "\"later\":[1,2],");
  EXPECT_TRUE(custody_record_from_json(as_bytes(extra)).ok());
}

TEST(CustodyFormats, ReceiptContentAndRejections) {
  const MessageId id = new_message_id();
  // The hold of 21,600,000 ms is six hours, written as a plain number.
  const std::string content = custody_receipt_content(id, 21'600'000);
  EXPECT_EQ(content, "__CUSTODY_RECEIPT__{\"v\":1,\"id\":\"" + display_message_id(id) +
                         "\",\"hold_ms\":21600000}");
  auto ok = read_custody_receipt(std::string_view(content).substr(kCustodyReceiptMarker.size()));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().hold_ms, 21'600'000u);

  using F = CustodyReceiptFailure;
  struct Row {
    const char* json;
    F failure;
  };
  // A whole version number other than 1 is told apart from a broken receipt, but -1 and the string
  // "1" count as malformed. An empty id has its own failure, while an id that is a number is
  // malformed.
  const Row rows[] = {
      {R"({"v":2,"id":"x","hold_ms":1})", F::UnknownVersion},
      {R"({"v":1,"id":"","hold_ms":1})", F::EmptyId},
      {R"({"v":"1","id":"x","hold_ms":1})", F::Malformed},
      {R"({"v":-1,"id":"x","hold_ms":1})", F::Malformed},
      {R"({"id":"x","hold_ms":1})", F::Malformed},
      {R"([1,"x",1])", F::Malformed},
      {R"({"v":1,"id":"x"})", F::Malformed},
      {R"({"v":1,"id":"x","hold_ms":-1})", F::Malformed},
      {R"({"v":1,"id":7,"hold_ms":1})", F::Malformed},
      {"not json", F::Malformed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    auto got = read_custody_receipt(r.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), r.failure);
  }
}

}  // namespace custody_test
}  // namespace brenvik
