// The record of a kept epoch state: what reads back, what is refused,
// which of two crossing commits wins, and which kept states go when.
#include "mls/kept_epochs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sha256.h"
#include "mls/mls_storage.h"

namespace brenvik::mls {
namespace {

KeptEpoch sample() {
  KeptEpoch k;
  k.epoch = 7;
  k.own_leaf = 3;
  k.left_by = crypto::sha256(as_bytes(std::string_view("commit")));
  k.records = {{"tree", Bytes{1, 2, 3}}, {"own_leaf_nodes", std::nullopt}, {"message_secrets", Bytes{}}};
  k.key_pairs = Bytes{9, 9};
  k.kept_at_ms = 1'700'000'000'000;
  k.own_change = KeptEpoch::OwnChange::Added;
  k.changed_member = "bob";
  return k;
}

TEST(KeptEpochRecord, ReadsBackAsWritten) {
  const KeptEpoch k = sample();
  EXPECT_EQ(decode_kept_epoch(encode_kept_epoch(k)), k);
  KeptEpoch none = k;
  none.key_pairs.reset();
  none.records.clear();
  EXPECT_EQ(decode_kept_epoch(encode_kept_epoch(none)), none);
}

TEST(KeptEpochRecord, RefusesWhatIsNotOneWholeRecord) {
  const Bytes good = encode_kept_epoch(sample());
  struct Row {
    const char* what;
    Bytes bytes;
  };
  std::vector<Row> rows = {{"empty", {}}, {"magic only", Bytes(good.begin(), good.begin() + 4)}};
  for (size_t cut : {size_t(10), size_t(50), good.size() - 1})
    rows.push_back({"cut short", Bytes(good.begin(), good.begin() + long(cut))});
  Bytes longer = good;
  longer.push_back(0);
  rows.push_back({"a byte past the end", longer});
  Bytes magic = good;
  magic[0] ^= 1;
  rows.push_back({"another magic", magic});
  KeptEpoch unknown = sample();
  unknown.records[0].first = "not_a_label";
  rows.push_back({"an unknown label", encode_kept_epoch(unknown)});
  KeptEpoch twice = sample();
  twice.records[1].first = "tree";
  rows.push_back({"a label twice", encode_kept_epoch(twice)});
  Bytes flag = good;
  flag[4 + 8 + 4 + 32 + 1 + 1 + 4] = 2;  // the first record's presence flag
  rows.push_back({"a presence flag of 2", flag});
  KeptEpoch change = sample();
  change.own_change = KeptEpoch::OwnChange(3);
  rows.push_back({"an unknown change", encode_kept_epoch(change)});
  change.own_change = KeptEpoch::OwnChange::None;
  rows.push_back({"no change, yet a member", encode_kept_epoch(change)});
  change.own_change = KeptEpoch::OwnChange::Removed;
  change.changed_member.clear();
  rows.push_back({"a change without its member", encode_kept_epoch(change)});
  for (const Row& r : rows) EXPECT_FALSE(decode_kept_epoch(r.bytes)) << r.what;
}

TEST(UndoneChangesRecord, ReadsBackAndRefusesWhatIsNotOneWholeRecord) {
  using Change = KeptEpoch::OwnChange;
  const std::vector<CrossingCommit::Undone> undone = {{Change::Added, "bob"},
                                                      {Change::Removed, "carol"}};
  const Bytes good = encode_undone_changes(undone);
  EXPECT_EQ(decode_undone_changes(good), undone);
  EXPECT_EQ(decode_undone_changes(encode_undone_changes({})),
            std::vector<CrossingCommit::Undone>{});
  struct Row {
    const char* what;
    Bytes bytes;
  };
  std::vector<Row> rows = {{"empty", {}}, {"cut short", Bytes(good.begin(), good.end() - 1)}};
  Bytes longer = good;
  longer.push_back(0);
  rows.push_back({"a byte past the end", longer});
  Bytes magic = good;
  magic[0] ^= 1;
  rows.push_back({"another magic", magic});
  rows.push_back({"no change", encode_undone_changes({{Change::None, "bob"}})});
  rows.push_back({"no member", encode_undone_changes({{Change::Added, ""}})});
  Bytes count = good;
  count[5] = 3;  // three announced, two there
  rows.push_back({"a count past what follows", count});
  for (const Row& r : rows) EXPECT_FALSE(decode_undone_changes(r.bytes)) << r.what;
}

// Records written before the time was kept ("BKE1", without its last
// eight bytes) still read, as states with no time.
// Records written before the time and the change were kept ("BKE1",
// without the time, the change and its member at the end) still read, as
// states with neither.
TEST(KeptEpochRecord, ReadsARecordWrittenWithoutItsTime) {
  KeptEpoch k = sample();
  k.own_change = KeptEpoch::OwnChange::None;
  k.changed_member.clear();
  Bytes old = encode_kept_epoch(k);
  old.resize(old.size() - 8 - 1 - 2);
  old[3] = '1';
  k.kept_at_ms = 0;
  EXPECT_EQ(decode_kept_epoch(old), k);
  Bytes newer_cut = encode_kept_epoch(sample());
  newer_cut.resize(newer_cut.size() - 8 - 1 - 2 - 3);
  EXPECT_FALSE(decode_kept_epoch(newer_cut)) << "a version 2 record without its time";
}

TEST(KeptEpochRecord, TheSmallerDigestWinsWhicheverAsks) {
  std::array<uint8_t, 32> low{}, high{};
  high[31] = 1;
  EXPECT_TRUE(commit_wins(low, high));
  EXPECT_FALSE(commit_wins(high, low));
  EXPECT_FALSE(commit_wins(low, low));
}

TEST(SentChangesRecord, ReadsBackAndRefusesWhatIsNotOneWholeRecord) {
  using Change = KeptEpoch::OwnChange;
  const std::vector<SentChange> sent = {
      {3, "bob", Bytes{1, 2}, Bytes{3}, "Team", Change::Added},
      {4, "carol", Bytes{5}, Bytes{6, 7}, std::nullopt, Change::Added},
      {5, "dave", Bytes{8}, Bytes{}, std::nullopt, Change::Removed}};
  const Bytes good = encode_sent_changes(sent);
  EXPECT_EQ(decode_sent_changes(good), sent);
  EXPECT_EQ(decode_sent_changes(encode_sent_changes({})), std::vector<SentChange>{});
  struct Row {
    const char* what;
    Bytes bytes;
  };
  std::vector<Row> rows = {{"empty", {}}, {"cut short", Bytes(good.begin(), good.end() - 1)}};
  Bytes longer = good;
  longer.push_back(0);
  rows.push_back({"a byte past the end", longer});
  Bytes magic = good;
  magic[0] ^= 1;
  rows.push_back({"another magic", magic});
  rows.push_back({"no member", encode_sent_changes({{3, "", Bytes{1}, Bytes{2}, {}}})});
  rows.push_back({"no commit", encode_sent_changes({{3, "bob", Bytes{}, Bytes{2}, {}}})});
  rows.push_back({"an addition without its Welcome",
                  encode_sent_changes({{3, "bob", Bytes{1}, Bytes{}, {}}})});
  rows.push_back({"a removal with a Welcome",
                  encode_sent_changes({{3, "bob", Bytes{1}, Bytes{2}, {}, Change::Removed}})});
  rows.push_back({"no change", encode_sent_changes({{3, "bob", Bytes{1}, Bytes{2}, {},
                                                     Change::None}})});
  Bytes count = good;
  count[7] = 4;  // four announced, three there
  rows.push_back({"a count past what follows", count});
  for (const Row& r : rows) EXPECT_FALSE(decode_sent_changes(r.bytes)) << r.what;
}

// Which kept states go: the last few always stay; older ones stay while
// young, unless every member is known past them; a state that does not
// read goes; another group's states (even one whose id extends this one's)
// are not touched.
TEST(KeptEpochRelease, OlderStatesGoOnceConfirmedOrAgedNeverTheLastFew) {
  constexpr int64_t kDay = int64_t(24) * 3600 * 1000;
  constexpr int64_t kNow = 100 * kDay;
  auto fill = [&](MlsStorage& st) {
    // Epochs 0..11 of "g", kept a day apart, the newest now.
    for (uint64_t e = 0; e < 12; ++e) {
      KeptEpoch k = sample();
      k.epoch = e;
      k.kept_at_ms = kNow - int64_t(11 - e) * kDay;
      ASSERT_TRUE(st.store(kKeptEpochType, kept_epoch_key("g", e), encode_kept_epoch(k)).ok());
    }
    KeptEpoch other = sample();
    other.kept_at_ms = 0;
    for (const char* gid : {"h", "g@1"})
      ASSERT_TRUE(st.store(kKeptEpochType, kept_epoch_key(gid, 0), encode_kept_epoch(other)).ok());
  };
  auto epochs = [](MlsStorage& st, std::string_view gid) {
    auto e = kept_epoch_numbers(st, gid);
    EXPECT_TRUE(e.ok());
    return e.ok() ? e.value() : std::vector<uint64_t>{};
  };
  using V = std::vector<uint64_t>;
  struct Row {
    const char* what;
    uint64_t current, below;
    bool break_epoch_5;
    V left;
  };
  const std::vector<Row> rows = {
      // 0..3 are 8 to 11 days old: past the 7-day lifetime.
      {"aged ones go, young ones stay", 12, 0, false, {5, 6, 7, 8, 9, 10, 11}},
      {"every member past: all but the last four go", 12, 12, false, {8, 9, 10, 11}},
      {"members past epoch 7 only", 12, 7, false, {7, 8, 9, 10, 11}},
      {"the last four stay however old", 6, 6, false, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"one that does not read goes as if aged", 12, 0, true, {6, 7, 8, 9, 10, 11}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MemoryMlsStorage st;
    fill(st);
    if (r.break_epoch_5)
      ASSERT_TRUE(st.store(kKeptEpochType, kept_epoch_key("g", 5), Bytes{1, 2}).ok());
    ASSERT_TRUE(release_kept_epochs(st, "g", r.current, r.below, kNow).ok());
    EXPECT_EQ(epochs(st, "g"), r.left);
    EXPECT_EQ(epochs(st, "h"), V{0});
    EXPECT_EQ(epochs(st, "g@1"), V{0});
  }
  MemoryMlsStorage st;
  fill(st);
  ASSERT_TRUE(drop_all_kept_epochs(st, "g").ok());
  EXPECT_EQ(epochs(st, "g"), V{});
  EXPECT_EQ(epochs(st, "g@1"), V{0});
}

// Keeping a state lets go of what aged out behind it, not of the last few.
TEST(KeptEpochRelease, KeepingAStateDropsOnlyWhatAgedOut) {
  constexpr int64_t kHour = int64_t(3600) * 1000;
  MemoryMlsStorage st;
  const Bytes commit = {1, 2, 3};
  for (uint64_t e = 0; e < 10; ++e) {
    KeptEpoch k = sample();
    k.epoch = e;
    // A state an hour apart, then the last one eight days later.
    const int64_t at = e < 9 ? int64_t(e) * kHour : int64_t(8 + 8 * 24) * kHour;
    ASSERT_TRUE(keep_left_epoch(st, "g", k, commit, at).ok());
    if (e == 8) {
      auto all = kept_epoch_numbers(st, "g");
      ASSERT_TRUE(all.ok());
      EXPECT_EQ(all.value().size(), 9u) << "none aged out yet";
    }
  }
  auto left = kept_epoch_numbers(st, "g");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), (std::vector<uint64_t>{6, 7, 8, 9}));
  auto kept = load_kept_epoch(st, "g", 9);
  ASSERT_TRUE(kept.ok() && kept.value());
  EXPECT_EQ(kept.value()->left_by, crypto::sha256(commit));
  EXPECT_EQ(kept.value()->kept_at_ms, int64_t(8 + 8 * 24) * kHour);
}

}  // namespace
}  // namespace brenvik::mls
