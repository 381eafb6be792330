// What a device keeps until its host has it: the MLS writes of an opening
// wait behind HeldMlsWrites until the pass kept what the opening brought,
// and the kept events read back as the host would have had them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mls/mls_storage.h"
#include "protocol/events/kept_event_json.h"
#include "protocol/mls_state/held_mls_writes.h"
#include "protocol/persist/owed_reports_record.h"

namespace brenvik {
namespace {

// Records every call that reaches the storage, and can fail a store.
class RecordingStorage final : public mls::MlsStorage {
 public:
  std::vector<std::string> log;
  int fail_next_stores = 0;
  int fail_next_deletes = 0;
  // Writes from this one on never land (a kill): -1, never.
  int die_at = -1;
  int writes = 0;
  // The store numbered so (from 0) fails once.
  int stores = 0;
  int fail_store_at = -1;

  bool dies() {
    if (die_at >= 0 && writes >= die_at) return true;
    ++writes;
    return false;
  }
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    if (dies()) return {};
    if (stores++ == fail_store_at)
      return Err(mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "disk full"});
    if (fail_next_stores > 0) {
      --fail_next_stores;
      return Err(mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "disk full"});
    }
    log.push_back("store " + std::string(k));
    return inner_.store(t, k, v);
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    return inner_.load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    if (dies()) return {};
    if (fail_next_deletes > 0) {
      --fail_next_deletes;
      return Err(mls::MlsStorageError{mls::MlsStorageError::Kind::StoreFailed, "disk full"});
    }
    log.push_back("delete " + std::string(k));
    return inner_.delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    return inner_.list_keys(t);
  }

 private:
  mls::MemoryMlsStorage inner_;
};

Bytes b(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

struct HeldFixture : ::testing::Test {
  std::shared_ptr<RecordingStorage> disk = std::make_shared<RecordingStorage>();
  HeldMlsWrites held{disk};
  std::vector<std::string> hook_saw;  // what had landed when the hook ran
  void SetUp() override {
    held.set_before_flush([this] {
      hook_saw = disk->log;
      hook_saw.push_back("hook");
    });
    ASSERT_TRUE(held.store("t", "before", b("0")).ok());
    disk->log.clear();
  }
};

TEST_F(HeldFixture, AnOpeningsWritesWaitWhileAPassHoldsAndReadsSeeThem) {
  held.hold();
  {
    HeldMlsWrites::Opening opening(&held);
    ASSERT_TRUE(held.store("t", "a", b("1")).ok());
    ASSERT_TRUE(held.store("t", "a", b("2")).ok());
    ASSERT_TRUE(held.delete_("t", "before").ok());
  }
  EXPECT_TRUE(disk->log.empty());
  EXPECT_EQ(held.load("t", "a").value(), b("2"));
  EXPECT_EQ(held.load("t", "before").value(), std::nullopt);
  EXPECT_EQ(held.list_keys("t").value(), std::vector<std::string>{"a"});
  auto same = held.load_compared("t", "a", b("2"), true);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->same);
  held.unhold();
  ASSERT_TRUE(held.flush());
  // The hook ran before any of them landed; they landed in their order,
  // a record written twice in one opening once, with its last value.
  EXPECT_EQ(hook_saw, std::vector<std::string>{"hook"});
  EXPECT_EQ(disk->log, (std::vector<std::string>{"store a", "delete before"}));
  EXPECT_EQ(held.waiting(), 0u);
}

TEST_F(HeldFixture, AWriteOutsideAnOpeningLandsAfterTheHookAndTheWritesBeforeIt) {
  held.hold();
  {
    HeldMlsWrites::Opening opening(&held);
    ASSERT_TRUE(held.store("t", "opened", b("1")).ok());
  }
  // A seal of our own inside the same pass must land before its frame can
  // leave, and after what the opening wrote.
  ASSERT_TRUE(held.store("t", "sealed", b("2")).ok());
  EXPECT_EQ(hook_saw, std::vector<std::string>{"hook"});
  EXPECT_EQ(disk->log, (std::vector<std::string>{"store opened", "store sealed"}));
  held.unhold();
}

TEST_F(HeldFixture, WithoutAPassOrOutsideAnOpeningEveryWriteLandsAtOnce) {
  {
    HeldMlsWrites::Opening opening(&held);
    ASSERT_TRUE(held.store("t", "no pass", b("1")).ok());
  }
  held.hold();
  ASSERT_TRUE(held.store("t", "no opening", b("2")).ok());
  held.unhold();
  EXPECT_EQ(disk->log, (std::vector<std::string>{"store no pass", "store no opening"}));
  EXPECT_TRUE(hook_saw.empty());
}

TEST_F(HeldFixture, AWriteThatFailsToLandWaitsOnAndLandsAtTheNextFlush) {
  held.hold();
  {
    HeldMlsWrites::Opening opening(&held);
    ASSERT_TRUE(held.store("t", "a", b("1")).ok());
    ASSERT_TRUE(held.store("t", "b", b("2")).ok());
  }
  held.unhold();
  disk->fail_next_stores = 1;
  EXPECT_FALSE(held.flush());
  EXPECT_EQ(held.waiting(), 2u);
  EXPECT_EQ(held.load("t", "b").value(), b("2"));
  // A write of our own is refused rather than landing before them.
  disk->fail_next_stores = 1;
  EXPECT_FALSE(held.store("t", "c", b("3")).ok());
  ASSERT_TRUE(held.flush());
  EXPECT_EQ(disk->log, (std::vector<std::string>{"store a", "store b"}));
}

// The host may use the MLS layer directly from another thread while a pass
// holds: that write lands at once, runs no hook, and the older waiting
// write of its key can no longer land over it.
TEST_F(HeldFixture, AnotherThreadsWriteLandsAtOnceAndSupersedesTheWaitingOne) {
  held.hold();
  {
    HeldMlsWrites::Opening opening(&held);
    ASSERT_TRUE(held.store("t", "group", b("opened")).ok());
    ASSERT_TRUE(held.store("t", "other", b("1")).ok());
    std::thread direct([&] {
      // Not this thread's opening: nothing here is held.
      ASSERT_TRUE(held.store("t", "group", b("sealed elsewhere")).ok());
    });
    direct.join();
  }
  EXPECT_EQ(disk->log, std::vector<std::string>{"store group"});
  EXPECT_TRUE(hook_saw.empty());
  held.unhold();
  ASSERT_TRUE(held.flush());
  EXPECT_EQ(held.load("t", "group").value(), b("sealed elsewhere"));
  EXPECT_EQ(disk->log, (std::vector<std::string>{"store group", "store other"}));
}

// Every kind kept, with its optional parts present and absent, reads back
// equal from the record its host's JSON form is written into.
// One operation's records land together: killed at each of the writes of
// a unit of four records (one written twice), the store a launch reads
// (after recover()) holds either every old value or every new one, never a
// mix, and no journal.
TEST(HeldUnits, AKillAtAnyWriteOfAUnitLeavesAllOrNothingAfterRecovery) {
  const std::vector<std::string> keys = {"tree", "context", "secrets", "leaf"};
  auto make_disk = [&] {
    auto disk = std::make_shared<RecordingStorage>();
    for (const std::string& k : keys) EXPECT_TRUE(disk->store("g", k, b("old")).ok());
    EXPECT_TRUE(disk->store("g", "gone", b("old")).ok());
    disk->writes = 0;
    disk->log.clear();
    return disk;
  };
  auto run_unit = [&](HeldMlsWrites& held) {
    HeldMlsWrites::Unit unit(&held);
    EXPECT_TRUE(held.store("g", "secrets", b("step")).ok());  // superseded below
    for (const std::string& k : keys) EXPECT_TRUE(held.store("g", k, b("new")).ok());
    EXPECT_TRUE(held.delete_("g", "gone").ok());
    // Nothing lands while the unit is open; reads see it.
    EXPECT_EQ(held.load("g", "tree").value(), b("new"));
    return unit.close();
  };
  // With no kill: the journal, each record once, the journal's deletion.
  auto whole = make_disk();
  {
    HeldMlsWrites held{whole};
    ASSERT_TRUE(run_unit(held).ok());
  }
  EXPECT_EQ(whole->log,
            (std::vector<std::string>{"store unit", "store tree", "store context", "store secrets",
                                      "store leaf", "delete gone", "delete unit"}));
  const int points = whole->writes;
  int news = 0, olds = 0;
  for (int k = 0; k <= points; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    auto disk = make_disk();
    disk->die_at = k;
    {
      HeldMlsWrites held{disk};
      (void)run_unit(held);
    }
    disk->die_at = -1;
    HeldMlsWrites launched{disk};
    ASSERT_TRUE(launched.recover().ok());
    EXPECT_EQ(disk->load(HeldMlsWrites::kJournalType, HeldMlsWrites::kJournalKey).value(),
              std::nullopt);
    const Bytes first = disk->load("g", keys[0]).value().value_or(Bytes{});
    for (const std::string& key : keys) EXPECT_EQ(disk->load("g", key).value(), first) << key;
    const bool is_new = first == b("new");
    EXPECT_EQ(disk->load("g", "gone").value().has_value(), !is_new);
    (is_new ? news : olds)++;
  }
  // Only a kill before the journal landed leaves the old values.
  EXPECT_EQ(olds, 1);
  EXPECT_EQ(news, points);
}

TEST(HeldUnits, OneOrTwoRecordsLandAsTheyAreAndAUnitStandsOnlyOnceSomeOfItLanded) {
  auto disk = std::make_shared<RecordingStorage>();
  HeldMlsWrites held{disk};
  {
    HeldMlsWrites::Unit unit(&held);
    ASSERT_TRUE(held.store("g", "secrets", b("1")).ok());
    ASSERT_TRUE(held.store("g", "row", b("1")).ok());
    ASSERT_TRUE(unit.close().ok());
  }
  EXPECT_EQ(disk->log, (std::vector<std::string>{"store secrets", "store row"}));
  // A write of a three-record unit fails. A unit of which nothing landed
  // is dropped and its operation fails: the caller does not send the
  // commit, so the group must not move to its epoch later either (its
  // writes used to wait and land at the next flush). A unit whose journal
  // landed stands: the operation succeeds and what did not land waits for
  // the next flush (a launch would land the journal).
  struct Row {
    const char* name;
    int fail_store_at;  // the store that fails, counted from the unit's first; -1: none
    int fail_deletes;
    bool operation_ok;
    size_t waiting;
    std::vector<std::string> log;  // after the next flush
  };
  const Row rows[] = {
      {"the journal", 0, 0, false, 0, {}},
      {"a record",
       2,
       0,
       true,
       2,
       {"store unit", "store a", "store unit", "store b", "store c", "delete unit"}},
      {"the journal's delete",
       -1,
       1,
       true,
       0,
       {"store unit", "store a", "store b", "store c", "delete unit"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    disk->log.clear();
    disk->fail_store_at = row.fail_store_at < 0 ? -1 : disk->stores + row.fail_store_at;
    disk->fail_next_deletes = row.fail_deletes;
    {
      HeldMlsWrites::Unit unit(&held);
      for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(held.store("g", k, b(row.name)).ok());
      EXPECT_EQ(unit.close().ok(), row.operation_ok);
    }
    EXPECT_EQ(held.waiting(), row.waiting);
    const std::optional<Bytes> kept =
        row.operation_ok ? std::optional<Bytes>(b(row.name)) : std::nullopt;
    EXPECT_EQ(held.load("g", "c").value(), kept) << "what the next operation reads";
    EXPECT_TRUE(held.flush());
    EXPECT_EQ(held.waiting(), 0u);
    EXPECT_EQ(disk->log, row.log);
    for (const char* k : {"a", "b", "c"}) EXPECT_EQ(disk->load("g", k).value(), kept) << k;
    EXPECT_FALSE(disk->load("write_journal", "unit").value()) << "no journal is left behind";
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(disk->delete_("g", k).ok());
  }
}

TEST(HeldUnits, AJournalThatDoesNotReadIsRefusedAndDropped) {
  const Bytes good = HeldMlsWrites::encode_journal(
      {{"g", "tree", b("new")}, {"g", "gone", std::nullopt}, {"g", "leaf", Bytes{}}});
  auto back = HeldMlsWrites::decode_journal(good);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].value, std::nullopt);
  EXPECT_EQ((*back)[2].value, Bytes{});
  struct Row {
    const char* name;
    Bytes bytes;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes version = good;
  version[0] = 2;
  Bytes count = good;
  count[4] = 200;  // more writes than bytes
  Bytes presence = good;
  presence[1 + 4 + 4 + 1 + 4 + 4] = 7;
  const Row rows[] = {{"empty", {}},
                      {"cut", Bytes(good.begin(), good.end() - 1)},
                      {"trailing byte", trailing},
                      {"unknown version", version},
                      {"count past the bytes", count},
                      {"presence neither 0 nor 1", presence}};
  for (const Row& row : rows)
    EXPECT_FALSE(HeldMlsWrites::decode_journal(row.bytes).has_value()) << row.name;
  // A launch that finds one drops it and goes on.
  auto disk = std::make_shared<RecordingStorage>();
  ASSERT_TRUE(disk->store(HeldMlsWrites::kJournalType, HeldMlsWrites::kJournalKey, trailing).ok());
  HeldMlsWrites held{disk};
  EXPECT_TRUE(held.recover().ok());
  EXPECT_EQ(disk->load(HeldMlsWrites::kJournalType, HeldMlsWrites::kJournalKey).value(),
            std::nullopt);
}

TEST(KeptEvents, EveryKeptKindReadsBackAsItsHostWouldHaveHadIt) {
  event::MessageReceived text;
  text.message_id = "m1";
  text.sender = "alice";
  text.recipient = "bob";
  text.content = std::string(300, 'x') + "\"quoted\"\n";  // long: copied pre-escaped
  text.hop_count = 3;
  text.transport = "ble";
  text.timestamp = -5;
  text.lamport_clock = 1ull << 60;
  text.reply_to_msg = "m0";
  text.reply_context = ReplyContext{"carol", "quoted", 5, std::nullopt, "text/plain"};
  text.media_metadata = MediaMetadata{};
  ForwardInfo forwarded;
  forwarded.original_sender = "dave";
  forwarded.original_timestamp = 4;
  forwarded.forward_count = 2;
  text.forward_info = forwarded;
  text.encrypted = true;
  text.app_id = "chat";
  event::MessageReceived bare;
  bare.message_id = "m2";
  event::GroupMessageReceived group;
  group.group_id = "g";
  group.message_id = "gm";
  group.content_type = "text/plain";
  event::FileReceived file;
  file.file_id = "f";
  file.file_size = 42;
  file.file_data = "aGVsbG8=";
  file.timestamp = 7;
  event::ReadReceiptReceived receipt{"carol", {"m1", "m2"}, 9};
  event::MediaSent sent{"f", "image/png", "dave"};
  event::MediaSendFailed failed{"f2", "dave", "interrupted_by_restart"};
  const std::vector<ProtocolEvent> kept = {text, bare, group, file, receipt, sent, failed};
  for (const ProtocolEvent& e : kept)
    EXPECT_TRUE(is_taken_in(e) || is_file_report(e)) << e.kind_name();

  const std::vector<SeenId> ids = {{"m1", 1}, {"wire-7", -2}};
  auto back = persist::given_events_from_json(as_bytes(persist::given_events_to_json(kept, ids)));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back->events, kept);
  EXPECT_EQ(back->ids, ids);
}

TEST(KeptEvents, ARecordThatIsNotOneIsRefused) {
  const struct {
    const char* name;
    std::string_view json;
  } cases[] = {
      {"not a kept kind", R"({"events":[{"type":"neighbor_lost","peer_id":"p"}]})"},
      {"a field twice",
       R"({"events":[{"type":"media_sent","file_id":"f","file_id":"g","content_type":"","recipient":""}]})"},
      {"a field missing", R"({"events":[{"type":"media_sent","file_id":"f","content_type":""}]})"},
      {"a field of another type",
       R"({"events":[{"type":"media_sent","file_id":1,"content_type":"","recipient":""}]})"},
      {"no type", R"({"events":[{"file_id":"f"}]})"},
      {"no events", R"({})"},
      {"an id without its time", R"({"events":[],"ids":[{"id":"m"}]})"},
      {"ids twice", R"({"events":[],"ids":[],"ids":[]})"},
      {"trailing bytes", R"({"events":[]}x)"},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(persist::given_events_from_json(as_bytes(c.json)).ok()) << c.name;
}

}  // namespace
}  // namespace brenvik
