// The record store: size, category and sealing rules on store; the load
// outcomes and the deletions they take from a delete share; the budget and
// its shares.
#include <gtest/gtest.h>

#include "persist_test_support.h"
#include "protocol/persist/delete_budget.h"
#include "protocol/persist/record_store.h"
#include "protocol/persist/state_category.h"
#include "store/sealed_record.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

using persist::DeleteShare;
using persist::LaunchDeleteBudget;
using persist::StateRecordLoad;
using persist::StateRecordStore;
using Kind = StateRecordLoad::Kind;

// Checks the layer between the persistence code and a storage provider, from category names
// through sealing to the limit on deletions. A category name gives a code, and the code decides
// whether the value is sealed, which in turn settles whether a key is needed and how large the
// stored bytes may be. Loading can delete a bad record, and asks the delete share, if it was given
// one, before doing so. The store and load tables build a provider and a record store for each
// row, so no key, fault or counter carries over to the next.
const Bytes kStoreTestKey(32, 0x42);

TEST(StateCategoryTest, CodesAndSealedMask) {
  EXPECT_EQ(persist::state_category_code("pending_messages"), 0);
  EXPECT_EQ(persist::state_category_code("data_doc_meta"), 22);
  EXPECT_EQ(persist::state_category_code("inbound_media"), 23);
  // Names match by exact case, and an unknown or empty one gives 255, which is outside the table
  // and counts as not sealed. The store therefore has to refuse such names itself, as StoreRules
  // checks.
  EXPECT_EQ(persist::state_category_code("Outbox"), 255);
  EXPECT_EQ(persist::state_category_code(""), 255);
  std::string sealed;
  // Runs one past the last code, 26, to show that 27 is not sealed. to_string takes the uint8_t as
  // an integer, so it gives digits and not a character.
  for (uint8_t c = 0; c <= 27; ++c)
    if (persist::category_code_sealed(c)) sealed += std::to_string(c) + ",";
  EXPECT_EQ(sealed, "0,1,2,3,4,5,6,13,15,16,18,19,20,21,22,23,24,25,26,");
  EXPECT_FALSE(persist::category_code_sealed(255));
  // Names and codes are stored: the whole table, in code order.
  std::string names;
  // A name inserted anywhere but at the end shifts the codes after it: outbox is 4, and a new name
  // before it would make it 5.
  for (std::string_view n : persist::state_category_names()) names += std::string(n) + ",";
  EXPECT_EQ(names,
            "pending_messages,pending_message_entries,pending_decrypt_entries,custody_entries,"
            "outbox,media_descriptors,peer_key_packages,peer_capabilities,session_states,"
            "welcome_lifecycles,blocked_users,both_create_awaiting_decrypt,lamport_clock,"
            "dedup_seen_ids,nostr_watermark,nostr_key_package_slots,nostr_discovery_claim,"
            "protocol_state_adoption,data_docs,data_delta_log,data_spaces,data_sync,"
            "data_doc_meta,inbound_media,owed_reports,spent_key_packages,owed_group_changes,");
}

// One row of StoreRules; size is that of the plain value, before sealing adds to it.
struct StoreCase {
  const char* name;
  std::string category;
  size_t size;
  bool with_key;
  std::string error;  // empty: stored
};

// No key is installed here, so tests that use these records see the store as it is before a key
// arrives.
class RecordStoreTest : public ::testing::Test {
 protected:
  FaultyStateStore provider;
  StateRecordStore records;
};

TEST_F(RecordStoreTest, StoreRules) {
  // The limit applies to the plain value, so 4'194'304 bytes fit in a sealed category as well as
  // in a plain one. An oversized value for a sealed category is refused for its size even when the
  // key is missing, which fixes the order of the two checks.
  const StoreCase cases[] = {
      {"exactly the limit", "session_states", 4'194'304, false, ""},
      {"one byte over", "session_states", 4'194'305, true,
       "Failed to store protocol state: record is 4194305 bytes, over the 4194304 byte limit"},
      {"sealed over the limit, checked before the key", "outbox", 4'194'305, false,
       "Failed to store protocol state: record is 4194305 bytes, over the 4194304 byte limit"},
      {"unknown category", "Outbox", 3, true,
       "Failed to store protocol state: unknown protocol-state category 'Outbox'; refusing to "
       "persist a record whose sensitivity has not been decided"},
      {"sealed without a key", "outbox", 3, false,
       "Failed to store protocol state: protocol state record key unavailable; refusing to "
       "persist in the clear"},
      {"sealed with a key", "outbox", 3, true, ""},
      {"sealed exactly the limit", "outbox", 4'194'304, true, ""},
      {"empty value", "protocol_state_adoption", 0, false, ""},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStateStore p;
    StateRecordStore s;
    if (c.with_key) s.install_record_key(kStoreTestKey);
    auto r = s.store(p, c.category, "k", Bytes(c.size, 'x'));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto stored = p.peek(c.category, "k");
      ASSERT_TRUE(stored);
      const bool sealed = persist::category_sealed(c.category);
      // Sealing adds 32 bytes: 3 become 35 and 4'194'304 become 4'194'336, while a plain value is
      // stored at its own length, including 0.
      EXPECT_EQ(stored->size(), c.size + (sealed ? 32 : 0));
      if (sealed) {
        EXPECT_EQ(std::string(stored->begin(), stored->begin() + 4), "BPS1");
      }
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // The refusal has to come before the provider is called, or a value that needs sealing could
      // reach it in the clear.
      EXPECT_EQ(p.stores, 0);
      EXPECT_EQ(p.size(), 0u);
    }
  }
}

// A row gives the outcome and the fate of the record separately, since the two can differ: a
// Dropped record is still stored if the share refused its deletion.
struct LoadCase {
  const char* name;
  std::string category;
  std::function<void(FaultyStateStore&)> setup;
  bool with_key;
  // None passes a null share, Lenient one over a fresh budget, and StrictZero a strict one over an
  // empty budget.
  enum ShareKind { None, Lenient, StrictZero } share;
  Kind expect;
  bool stays;              // the record is still stored afterwards
  std::string expect_log;  // a WARN of the store, or empty
};

// The storage key goes into the sealing, so a value sealed for one key does not open under
// another; a row below uses this to get a record that is sealed but unreadable.
Bytes sealed_value(std::string_view category, std::string_view key, size_t plain) {
  return store::seal_state_record(kStoreTestKey, category, key, Bytes(plain, 'p')).value();
}

TEST_F(RecordStoreTest, LoadOutcomes) {
  // The size check on loading looks at the stored bytes: a sealed value may have 4'194'336 and is
  // dropped at 4'194'337, a plain one is dropped at 4'194'305. That check needs no key, whereas a
  // sealed record of allowed size is left in place when there is no key to open it.
  const LoadCase cases[] = {
      {"absent", "outbox", [](auto&) {}, true, LoadCase::None, Kind::Absent, false, ""},
      {"provider NotFound", "outbox",
       [](auto& p) {
         // A provider may report a missing record as an error; the load turns that into Absent,
         // the same as finding no value.
         p.load_error["outbox"] = storage_error(StateStorageError::Kind::NotFound, "gone");
       },
       true, LoadCase::None, Kind::Absent, false, ""},
      {"provider Corrupted", "session_states",
       [](auto& p) {
         // The record is really there, so finding it gone afterwards proves that the load deleted
         // it.
         p.poke("session_states", "k", as_bytes("x"));
         p.load_error["session_states"] =
             storage_error(StateStorageError::Kind::Corrupted, "bad crc");
       },
       true, LoadCase::None, Kind::Dropped, false,
       "Protocol state record reported corrupt by its store; dropping"},
      {"sealed at the limit opens", "outbox",
       [](auto& p) { p.poke("outbox", "k", sealed_value("outbox", "k", 4'194'304)); }, true,
       LoadCase::None, Kind::Found, true, ""},
      {"sealed one over is dropped without a key", "outbox",
       [](auto& p) { p.poke("outbox", "k", Bytes(4'194'337, 'B')); }, false, LoadCase::None,
       Kind::Dropped, false, "Dropping oversized protocol state record"},
      {"plain one over is dropped", "session_states",
       [](auto& p) { p.poke("session_states", "k", Bytes(4'194'305, 'x')); }, true, LoadCase::None,
       Kind::Dropped, false, "Dropping oversized protocol state record"},
      {"unknown category reads plain", "Outbox",
       [](auto& p) { p.poke("Outbox", "k", as_bytes("plain")); }, false, LoadCase::None,
       Kind::Found, true, ""},
      {"sealed without a key stays", "outbox",
       [](auto& p) { p.poke("outbox", "k", sealed_value("outbox", "k", 10)); }, false,
       LoadCase::None, Kind::LeftInPlace, true,
       "Protocol state record key unavailable; skipping sealed record"},
      {"sealed value moved to another key", "outbox",
       [](auto& p) { p.poke("outbox", "k", sealed_value("outbox", "other", 10)); }, true,
       LoadCase::Lenient, Kind::Dropped, false, "Protocol state record failed to open; deleting"},
      {"strict share of limit 0 keeps the unreadable record", "outbox",
       [](auto& p) { p.poke("outbox", "k", as_bytes("not sealed")); }, true, LoadCase::StrictZero,
       Kind::Dropped, true, "Protocol state record failed to open; deleting"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyStateStore p;
    StateRecordStore s;
    if (c.with_key) s.install_record_key(kStoreTestKey);
    c.setup(p);
    LaunchDeleteBudget budget;
    DeleteShare share = DeleteShare::whole(budget, false);
    if (c.share == LoadCase::StrictZero) {
      // The budget is emptied before the share is built again, so that the strict share starts
      // with a limit of 0.
      budget.remaining = 0;
      share = DeleteShare::whole(budget, true);
    }
    ScopedLogCapture logs(LogLevel::Warn);
    auto r = s.load(p, c.category, "k", c.share == LoadCase::None ? nullptr : &share);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().kind, c.expect);
    p.load_error.clear();
    EXPECT_EQ(p.peek(c.category, "k").has_value(), c.stays);
    bool logged = false;
    for (const auto& e : logs.entries())
      if (e.message.starts_with(c.expect_log) && !c.expect_log.empty()) logged = true;
    EXPECT_EQ(logged, !c.expect_log.empty())
        << (logs.entries().empty() ? "" : logs.entries()[0].message);
    if (c.share == LoadCase::Lenient) {
      EXPECT_EQ(share.deleted, 1u);
    }
    // The flag is how a caller learns that the deletion was refused, as the outcome is Dropped
    // either way.
    if (c.share == LoadCase::StrictZero) {
      EXPECT_TRUE(share.exhausted);
    }
    // Picks the row with the sealed value at the limit; the other Found row has the category
    // Outbox, with a capital, and is skipped.
    if (c.expect == Kind::Found && c.category == "outbox") {
      EXPECT_EQ(r.value().value, Bytes(4'194'304, 'p'));
    }
  }
}

TEST_F(RecordStoreTest, ProviderFailuresOtherThanAbsentOrCorruptReachTheCaller) {
  // These kinds say nothing about the state of the record, so they are passed on unchanged; turned
  // into Absent or Dropped, a failing disk would look like lost data.
  for (auto kind : {StateStorageError::Kind::Load, StateStorageError::Kind::Store,
                    StateStorageError::Kind::Delete}) {
    provider.load_error["outbox"] = storage_error(kind, "disk");
    auto r = records.load(provider, "outbox", "k", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
  }
}

TEST_F(RecordStoreTest, OversizeLogCarriesTheLimitOfTheCategoryKind) {
  // This category is not sealed, so the limit in the log must be 4194304 and not the one for
  // sealed values, which is 32 bytes larger.
  provider.poke("session_states", "k", Bytes(4'194'305, 'x'));
  ScopedLogCapture logs(LogLevel::Warn);
  (void)records.load(provider, "session_states", "k", nullptr);
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_NE(logs.entries()[0].message.find("len=4194305 limit=4194304"), std::string::npos)
      << logs.entries()[0].message;
}

TEST(DeleteBudgetTest, SharesAndConsumption) {
  // A limit of 3 over a pool of 2: two deletions, then exhausted; a lenient
  // share still allows (counting it), a strict one refuses.
  for (bool strict : {false, true}) {
    LaunchDeleteBudget b;
    b.remaining = 2;
    DeleteShare s = DeleteShare::whole(b, strict);
    s.limit = 3;
    EXPECT_TRUE(persist::consume_delete_budget(&s));
    EXPECT_TRUE(persist::consume_delete_budget(&s));
    // Taking the last unit does not set the flag; the third request, which finds nothing left,
    // does.
    EXPECT_FALSE(s.exhausted);
    EXPECT_EQ(persist::consume_delete_budget(&s), !strict);
    EXPECT_TRUE(s.exhausted);
    EXPECT_EQ(b.remaining, 0u);
    // One counter holds what was charged to the pool, the other what was allowed, so the lenient
    // share ends with 2 used and 3 deleted, the strict one with 2 and 2.
    EXPECT_EQ(s.used, 2u);
    EXPECT_EQ(s.deleted, strict ? 2u : 3u);
  }
  // A null share puts no limit on deletions, which is what a load without a share relies on.
  EXPECT_TRUE(persist::consume_delete_budget(nullptr));

  // Reserved shares leave 64 per share still to come; the last takes all.
  LaunchDeleteBudget c;
  uint64_t limits[5];
  for (uint64_t& l : limits) {
    DeleteShare s = DeleteShare::reserved(c, true);
    // A share gets what remains less 64 for each share after it, and 10 are used before the next
    // is made: 512 - 256 = 256, then 502 - 192 = 310, and 472 for the fifth, which reserves
    // nothing.
    l = s.limit;
    for (int i = 0; i < 10; ++i) (void)persist::consume_delete_budget(&s);
  }
  EXPECT_EQ(limits[0], 512u - 4 * 64);
  EXPECT_EQ(limits[1], 502u - 3 * 64);
  EXPECT_EQ(limits[4], 512u - 40);
  EXPECT_EQ(c.shares_left, 0u);
  // A sixth share (none left) takes what remains.
  EXPECT_EQ(DeleteShare::reserved(c, true).limit, 512u - 50);
  // A reserve larger than what remains gives a share of 0.
  LaunchDeleteBudget small;
  // The first of five shares must keep 4 * 64 = 256 for the others, more than the 100 left. The
  // limit is unsigned, so a plain subtraction would wrap round to a huge share instead of giving
  // 0.
  small.remaining = 100;
  EXPECT_EQ(DeleteShare::reserved(small, true).limit, 0u);
}

}  // namespace
}  // namespace brenvik::testing
