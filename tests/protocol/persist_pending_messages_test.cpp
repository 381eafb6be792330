// The restore of messages waiting for a session over an in-memory provider:
// misfiled and corrupt records, the per-recipient caps, invalid recipients,
// and the migration of the legacy per-recipient queues with its rollbacks.
#include <gtest/gtest.h>

#include "persist_test_support.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/queue_records.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

namespace persist_pending_test {

// Fills a fault-injecting in-memory store with message records and legacy queues, runs the restore
// over it, and compares the in-memory queue, the records left in storage and the reported events.
// The fixture holds one persistence object, store, queue and delete budget, which the restores of
// a test share, so a test that needs a clean start resets them or makes its own. Set-up goes
// through the record store, which seals these categories and so needs the key installed first.
// Write faults are armed after the set-up, or the set-up would fail too.
const Bytes kKey(32, 0x29);
// In seconds; the fixture multiplies it by 1'000'000'000 for its clock, and the product, 1.7e18,
// still fits a signed 64-bit integer.
constexpr int64_t kNow = 1'700'000'000;
constexpr uint64_t kLifetime = 604'800'000;

// Each call draws a new id, so two messages with the same text and time are still distinct. The
// recipient is not set here; it comes from the record or queue the message is filed in.
PendingMessage waiting(int64_t queued_s, std::string content = "waiting") {
  PendingMessage m;
  m.content = std::move(content);
  m.message_id = new_message_id();
  m.queued_at = UnixTime{queued_s, 0};
  return m;
}

class PendingRestore : public ::testing::Test {
 protected:
  // The pending categories are sealed, and the record store refuses to write a sealed category
  // without a key, so the key goes in before a test can call put.
  PendingRestore() : p(clock.monotonic()) { p.records().install_record_key(kKey); }
  // Takes the storage key apart from the message, so that a test can file a valid record under a
  // key that is not its id. A failed ASSERT ends this helper, not the test that called it.
  void put(const std::string& key, const std::string& recipient, const PendingMessage& m) {
    ASSERT_TRUE(p.records()
                    .store(store, "pending_message_entries", key,
                           as_bytes(persist::pending_message_record_to_json({recipient, m})))
                    .ok());
  }
  // Files the record under the display form of its own id, which is where the restore expects it.
  void put(const std::string& recipient, const PendingMessage& m) {
    put(display_message_id(m.message_id), recipient, m);
  }
  // Builds the old layout: one record per recipient, keyed by the recipient and holding a JSON
  // array. The comma goes before every element but the first, so two messages give [a,b] and an
  // empty list gives [].
  void put_legacy(const std::string& recipient, const std::vector<PendingMessage>& list) {
    std::string json = "[";
    for (size_t i = 0; i < list.size(); ++i) json += (i ? "," : "") + list[i].to_json_text();
    json += "]";
    ASSERT_TRUE(p.records().store(store, "pending_messages", recipient, as_bytes(json)).ok());
  }
  // Looks at the raw store, so it tells that a record exists under the id, not that it can be
  // opened.
  bool has_record(const PendingMessage& m) {
    return store.peek("pending_message_entries", display_message_id(m.message_id)).has_value();
  }
  // A failed restore is recorded without ending the test, and an empty result is returned so that
  // the caller's checks still run. Repeated calls reuse the same queue and delete budget.
  persist::PendingMessagesRestoreResult restore() {
    auto r = p.restore_pending_messages(&store, queue, budget, kLifetime);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : persist::PendingMessagesRestoreResult{};
  }
  // The list may be null, which comes back as an empty vector. Otherwise the ids keep queue order,
  // so comparing them checks the order too.
  std::vector<std::string> queued_ids(const std::string& recipient) {
    std::vector<std::string> out;
    if (const auto* l = queue.list(recipient))
      for (const PendingMessage& m : *l) out.push_back(display_message_id(m.message_id));
    return out;
  }

  // Must stay declared before p: members are initialised in declaration order, and the constructor
  // builds p from this clock.
  ManualClock clock{kNow * 1'000'000'000};
  FaultyStateStore store;
  persist::ProtocolPersistence p;
  SessionPendingQueue queue;
  persist::LaunchDeleteBudget budget;
};

// Matches the whole reason text and keeps event order, so an equality check on the result also
// catches a wrong order, a duplicate or a missing event.
std::vector<std::string> failed_ids(const std::vector<ProtocolEvent>& events,
                                    std::string_view reason) {
  std::vector<std::string> out;
  for (const ProtocolEvent& e : events)
    if (const auto* f = e.get_if<event::MessageFailed>(); f && f->reason == reason)
      out.push_back(f->message_id);
  return out;
}

constexpr std::string_view kCapacity = "Pending session queue capacity exceeded";
constexpr std::string_view kLost =
    "Queued message awaiting session establishment could not be recovered from protocol-state "
    "storage";

TEST_F(PendingRestore, RecordsComeBackInOrderAndBadOnesAreSettled) {
  // The newer message is written first, so the order expected below has to come from queued_at and
  // not from the order of writing.
  const PendingMessage newer = waiting(kNow - 10, "second");
  const PendingMessage older = waiting(kNow - 20, "first");
  put("bob", newer);
  put("bob", older);
  // Stored under the upper-case form of its id: misfiled.
  const PendingMessage upper = waiting(kNow - 5);
  std::string upper_key = display_message_id(upper.message_id);
  // The cast matters where char is signed: toupper is defined for unsigned char values and EOF,
  // not for other negative numbers.
  for (char& c : upper_key) c = char(std::toupper(static_cast<unsigned char>(c)));
  put(upper_key, "bob", upper);
  // A key that is no message id at all.
  put("not-an-id", "bob", waiting(kNow - 5));
  // An invalid recipient.
  const PendingMessage nowhere = waiting(kNow - 5);
  put("a/b", nowhere);
  // Bytes that are no record.
  ASSERT_TRUE(p.records().store(store, "pending_message_entries", "garbage", as_bytes("{}")).ok());

  // Six records went in and two may survive. How a bad one is reported depends on its key: an id
  // in the wrong case gives a MessageFailed with the id in its normal form, while a key that is no
  // id gives a diagnostic carrying the key itself, even when the message inside is valid.
  auto r = restore();
  EXPECT_EQ(queued_ids("bob"), (std::vector<std::string>{display_message_id(older.message_id),
                                                         display_message_id(newer.message_id)}));
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(failed_ids(r.lost, kLost),
            (std::vector<std::string>{display_message_id(upper.message_id)}));
  std::vector<std::string> diags;
  for (const ProtocolEvent& e : r.lost)
    if (const auto* d = e.get_if<event::ConvergenceDiag>()) {
      EXPECT_EQ(d->stage, "pending_state_lost");
      diags.push_back(d->peer_id);
    }
  // Sorted so that the check does not depend on the order in which the records are visited.
  std::sort(diags.begin(), diags.end());
  EXPECT_EQ(diags, (std::vector<std::string>{"garbage", "not-an-id"}));
  EXPECT_EQ(
      failed_ids(r.invalid, "Recipient is not a valid user ID; queued message cannot be delivered"),
      (std::vector<std::string>{display_message_id(nowhere.message_id)}));
  // Every bad record is gone, the good ones stay.
  EXPECT_EQ(store.count("pending_message_entries"), 2u);
  EXPECT_TRUE(has_record(older));
  // The sizes the byte limits count are set.
  EXPECT_EQ(queue.list("bob")->front().size, SessionPendingQueue::compute_size(older));
  ASSERT_TRUE(queue.deadline().has_value());
}

// Both limits drop from the old end: 65 messages of 10 bytes lose one to the count limit of 64,
// and 1,572,864 plus 1,048,576 bytes, 2,621,440 together, lose the older to the byte limit.
TEST_F(PendingRestore, CapsSettleTheOldest) {
  struct Case {
    std::string name;
    std::vector<size_t> content_bytes;  // per message, oldest first
    size_t kept;
  } cases[] = {
      {"65 messages", std::vector<size_t>(65, 10), 64},
      {"1.5 MiB then 1 MiB", {1'572'864, 1'048'576}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share the fixture, so records, queue and budget are all reset; records left by the
    // first row would otherwise be restored again in the second.
    const auto old_keys = store.list_keys("pending_message_entries");
    for (const std::string& k : old_keys.value()) (void)store.delete_("pending_message_entries", k);
    queue.replace_all({}, kLifetime);
    budget = {};
    std::vector<PendingMessage> sent;
    for (size_t i = 0; i < c.content_bytes.size(); ++i) {
      // Times rise with i, so sent[0] is the oldest and the first entries of sent are the ones
      // expected to be dropped.
      sent.push_back(waiting(kNow - 1000 + int64_t(i), std::string(c.content_bytes[i], 'x')));
      put("bob", sent.back());
    }
    // Opened after the writes and anew for each row, so the count below covers this restore alone.
    ScopedLogCapture logs;
    auto r = restore();
    EXPECT_EQ(queue.size(), c.kept);
    const size_t dropped = sent.size() - c.kept;
    std::vector<std::string> expect;
    for (size_t i = 0; i < dropped; ++i) expect.push_back(display_message_id(sent[i].message_id));
    EXPECT_EQ(failed_ids(r.overflow, kCapacity), expect);
    // A settled message loses its record as well; if the record stayed, the next launch would find
    // a message already reported as failed.
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(has_record(sent[i]), i >= dropped);
    size_t byte_warnings = 0;
    for (const auto& e : logs.entries())
      if (e.message.starts_with("Restored pending queue exceeded the per-peer byte budget"))
        ++byte_warnings;
    // Tells the rows apart by size: 10 bytes expects no byte warning, 1'572'864 expects exactly
    // one.
    EXPECT_EQ(byte_warnings, c.content_bytes[0] > 1000 ? 1u : 0u);
  }
}

TEST_F(PendingRestore, LegacyQueuesMigrateOnce) {
  // This message sits in its own record and in two legacy queues, yet must be queued for bob once,
  // so the migration may add just those messages that have no record yet.
  const PendingMessage own = waiting(kNow - 30, "own record");
  const PendingMessage legacy_only = waiting(kNow - 20, "legacy");
  put("bob", own);
  put_legacy("bob", {own, legacy_only});
  // A queue whose messages all have their own records, and a corrupt one.
  put_legacy("carol", {own});
  ASSERT_TRUE(p.records().store(store, "pending_messages", "dave", as_bytes("{}")).ok());

  auto r = restore();
  EXPECT_EQ(queued_ids("bob"),
            (std::vector<std::string>{display_message_id(own.message_id),
                                      display_message_id(legacy_only.message_id)}));
  EXPECT_TRUE(has_record(legacy_only));
  EXPECT_EQ(store.count("pending_messages"), 0u);
  // The {} stored for dave is valid JSON but no array. Its queue is deleted like the other two and
  // reported in lost_legacy, while lost stays empty.
  ASSERT_EQ(r.lost_legacy.size(), 1u);
  EXPECT_EQ(r.lost_legacy[0].get_if<event::ConvergenceDiag>()->peer_id, "dave");
  EXPECT_TRUE(r.overflow.empty());
  EXPECT_TRUE(r.lost.empty());

  // A second launch finds no legacy queue and the same two messages.
  SessionPendingQueue again;
  // Queue and budget are new, as in a fresh process, while the store carries over. With the legacy
  // queues gone, both messages can come back from their own records alone.
  persist::LaunchDeleteBudget b2;
  auto second = p.restore_pending_messages(&store, again, b2, kLifetime);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(again.size(), 2u);
}

// A legacy recipient whose migration fails is taken back whole before the
// caps are applied: its own-record messages all stay queued, none is
// settled to make room for messages that then leave memory again.
TEST_F(PendingRestore, RolledBackRecipientLeavesOwnRecordsQueuedAndUnreported) {
  // These 64 fill the count limit exactly, so the newer legacy message would be the 65th and push
  // out own[0] if the caps were applied before the rollback.
  std::vector<PendingMessage> own;
  for (int i = 0; i < 64; ++i) {
    own.push_back(waiting(kNow - 1000 + i));
    put("bob", own.back());
  }
  const PendingMessage legacy = waiting(kNow - 1);
  put_legacy("bob", {legacy});
  struct Case {
    std::string name;
    std::function<void(FaultyStateStore&)> fault;
  } cases[] = {
      {"failed write",
       [](FaultyStateStore& s) {
         s.store_error["pending_message_entries"] =
             storage_error(StateStorageError::Kind::Store, "disk full");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed after the set-up, so the 64 records are written and the failure hits the migration's
    // write of the legacy message.
    c.fault(store);
    auto r = restore();
    EXPECT_EQ(queue.size(), 64u);
    EXPECT_TRUE(r.overflow.empty());
    for (const PendingMessage& m : own) EXPECT_TRUE(has_record(m));
    EXPECT_FALSE(has_record(legacy));
    // The legacy queue must stay when its message got no record, as it then holds the sole stored
    // copy.
    EXPECT_TRUE(store.peek("pending_messages", "bob").has_value());
  }
}

TEST_F(PendingRestore, MigrationWriteBudgetLeavesTheLargeQueueForLater) {
  std::vector<PendingMessage> big;
  for (int i = 0; i < 513; ++i) big.push_back(waiting(kNow - 1000 + i));
  put_legacy("anna", big);
  const PendingMessage small = waiting(kNow - 5);
  put_legacy("zed", {small});
  ScopedLogCapture logs;
  // The large queue is left whole, not migrated in part: one record exists afterwards, the one for
  // zed, and none of the 513 messages for anna is in memory. They exceed the count limit of 64
  // too, but as they were not taken over, none may be reported as overflow.
  auto r = restore();
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queued_ids("zed"), (std::vector<std::string>{display_message_id(small.message_id)}));
  EXPECT_TRUE(store.peek("pending_messages", "anna").has_value());
  EXPECT_FALSE(store.peek("pending_messages", "zed").has_value());
  EXPECT_EQ(store.count("pending_message_entries"), 1u);
  EXPECT_TRUE(r.overflow.empty());
  size_t cut = 0;
  for (const auto& e : logs.entries())
    if (e.message.starts_with("Legacy pending migration reached its per-launch write budget"))
      ++cut;
  EXPECT_EQ(cut, 1u);
}

TEST_F(PendingRestore, ListingFailuresAndNoProvider) {
  SessionPendingQueue untouched;
  persist::LaunchDeleteBudget b;
  // Without a provider there is nothing to restore, which counts as success, whereas storing
  // returns false because nothing was saved.
  EXPECT_TRUE(p.restore_pending_messages(nullptr, untouched, b, kLifetime).ok());
  EXPECT_FALSE(p.store_pending_message(nullptr, "bob", waiting(kNow)));

  store.list_error["pending_messages"] = storage_error(StateStorageError::Kind::Load, "io");
  auto r = p.restore_pending_messages(&store, untouched, b, kLifetime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to list legacy pending messages: Failed to load protocol state: io");
  // The legacy error set above is still armed. With both listings failing, the message names the
  // per-message one, so its failure is reported first.
  store.list_error["pending_message_entries"] = storage_error(StateStorageError::Kind::Load, "io");
  r = p.restore_pending_messages(&store, untouched, b, kLifetime);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Failed to list pending messages: Failed to load protocol state: io");
  // NotFound from a listing means an empty category, unlike Load, so with both errors replaced the
  // restore succeeds and queues nothing.
  store.list_error["pending_message_entries"] =
      storage_error(StateStorageError::Kind::NotFound, "none");
  store.list_error["pending_messages"] = storage_error(StateStorageError::Kind::NotFound, "none");
  EXPECT_TRUE(p.restore_pending_messages(&store, untouched, b, kLifetime).ok());
  EXPECT_TRUE(untouched.empty());
}

}  // namespace persist_pending_test
}  // namespace
}  // namespace brenvik::testing
