// The sealed file MLS store, the file state store and their pairing.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "store/record_files.h"
#include "store/store_pair.h"
#include "store_test_util.h"
#include "util/log.h"

namespace brenvik::store {
namespace file_stores_test {

using testing::FaultyFs;
using testing::Op;
using testing::TempDir;

// Default key for Roots::open and Roots::entry_path alike, so a path worked out by a test matches
// the file that a store opened without arguments wrote.
const Bytes kKey(32, 0x5a);
const Bytes kOtherKey(32, 0x6b);
// Derived from the same "app" and "user" that Roots::open passes, so mls_ns() and state_ns() name
// the directories the opened pair uses. If one changes, the other must follow.
const std::string kNs = derive_storage_namespace("app", "user");

// Holds two disjoint root paths below one temporary directory without creating them, so a test can
// also check that a refused opening made nothing. The initialisers of mls and state read t, so t
// has to stay declared before them.
struct Roots {
  TempDir t;
  std::string mls = t / "mls", state = t / "state";
  std::string mls_ns() const { return mls + "/" + kNs; }
  std::string state_ns() const { return state + "/" + kNs; }
  Result<FileStorePair, FileStoreError> open(ByteView key = kKey, FsOps& fs = real_fs()) {
    return open_file_store_pair(fs, mls, state, "app", "user", key);
  }
  // Recomputes where the MLS store keeps an entry. The directory and file names both depend on the
  // names key, so key must be the one the store was opened with.
  std::string entry_path(std::string_view type, std::string_view id, ByteView key = kKey) {
    auto keys = derive_file_store_keys(crypto::SecretArray<32>(key), kNs);
    return mls_ns() + "/" + mls_type_dir_name(keys.names_key.view(), type) + "/" +
           mls_entry_file_name(keys.names_key.view(), type, id);
  }
  // State names take no key, so category and id are enough to find a record.
  std::string state_path(std::string_view cat, std::string_view id) {
    return state_ns() + "/" + state_category_dir(cat) + "/" + state_record_name(cat, id);
  }
  // Opens the pair, lets `fill` write into it and closes it again, as a
  // previous run of the library would have left the directories.
  template <typename Fill>
  void seed(Fill&& fill) {
    // A failed ASSERT here returns from seed alone; the failure is recorded, but the calling test
    // runs on.
    auto p = open();
    ASSERT_TRUE(p.ok()) << p.error().message();
    fill(p.value());
    // Releases both locks, without which the next opening of the same roots would be refused as
    // Locked.
    close_file_store_pair(p.value());
  }
};

// A freshly opened pair over two new directories.
class OpenStores : public ::testing::Test {
 protected:
  // gtest skips the test body after a fatal failure here, so tests can use pair.mls and pair.state
  // without checking them again.
  void SetUp() override {
    auto p = r.open();
    ASSERT_TRUE(p.ok()) << p.error().message();
    pair = std::move(p).value();
  }
  SealedFileMlsStore& mls() { return *pair.mls; }
  SealedFileStateStore& state() { return *pair.state; }

  // Members are destroyed in reverse order, so pair goes before the TempDir inside r that holds
  // its directories.
  Roots r;
  FileStorePair pair;
};
class MlsStore : public OpenStores {};
class StateStore : public OpenStores {};
class PairedStores : public OpenStores {};

// Compares only the start of a message, so a test need not spell out whatever follows the fixed
// wording.
size_t count_warns(const ScopedLogCapture& logs, std::string_view prefix) {
  size_t n = 0;
  for (const auto& e : logs.entries())
    if (e.level == LogLevel::Warn && e.message.starts_with(prefix)) ++n;
  return n;
}

TEST_F(MlsStore, RoundTripEmptyValueListingAndDelete) {
  auto& m = mls();
  // Stored before "a" on purpose for the listing below, which must come back sorted rather than in
  // order of insertion.
  ASSERT_TRUE(m.store("t", "b", as_bytes("2")).ok());
  // An empty value is still a record: load gives an engaged optional with no bytes, while a
  // missing id gives an empty optional.
  ASSERT_TRUE(m.store("t", "a", {}).ok());
  // This type name starts with the other one, "t", so it shows that listing and clearing "t" do
  // not reach into types that share its prefix.
  ASSERT_TRUE(m.store("t_other", "z", as_bytes("3")).ok());
  auto empty = m.load("t", "a");
  ASSERT_TRUE(empty.ok() && empty.value().has_value());
  EXPECT_TRUE(empty.value()->empty());
  EXPECT_FALSE(m.load("t", "missing").value().has_value());
  EXPECT_EQ(m.list_keys("t").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(m.list_keys("never").value().empty());
  EXPECT_TRUE(m.delete_("t", "a").ok());
  // Deleting a record that is already gone succeeds as well.
  EXPECT_TRUE(m.delete_("t", "a").ok());
  EXPECT_TRUE(m.exists("t", "b").value());
  EXPECT_TRUE(m.clear("t").ok());
  EXPECT_TRUE(m.list_keys("t").value().empty());
  EXPECT_EQ(m.list_keys("t_other").value(), std::vector<std::string>{"z"});
  close_file_store_pair(pair);
  auto closed = m.load("t", "b");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(),
            "Failed to load data: the store at " + r.mls_ns() + " is closed");
  EXPECT_EQ(m.store("t", "b", {}).error().kind, MlsStorageError::Kind::Store);
}

TEST_F(MlsStore, FlippedByteAnywhereIsCorruptedLeftInPlaceAndWarnedPerLoad) {
  auto& m = mls();
  ASSERT_TRUE(m.store("t", "k", as_bytes("value")).ok());
  const std::string path = r.entry_path("t", "k");
  const Bytes good = testing::read_file(path);
  for (size_t i = 0; i < good.size(); ++i) {
    // Starts from the good bytes in each round, so exactly one byte of the file is wrong at a
    // time.
    Bytes bad = good;
    bad[i] ^= 0x01;
    testing::write_file(path, bad);
    ScopedLogCapture logs(LogLevel::Warn);
    // A load warns each time it meets the damaged file, hence two warnings for two loads. Listings
    // behave differently and warn once per path.
    for (int n = 0; n < 2; ++n) {
      auto v = m.load("t", "k");
      ASSERT_FALSE(v.ok()) << i;
      EXPECT_EQ(v.error().kind, MlsStorageError::Kind::Corrupted);
      EXPECT_EQ(v.error().text, "sealed record does not authenticate under this store key: " +
                                    path + "; left in place");
    }
    EXPECT_EQ(count_warns(logs, "sealed MLS record is unreadable; left in place"), 2u) << i;
    EXPECT_EQ(testing::read_file(path), bad);
  }
}

TEST_F(MlsStore, UnreadableFileIsWarnedOncePerPathInListingsUntilRewritten) {
  auto& m = mls();
  ASSERT_TRUE(m.store("t", "good", as_bytes("1")).ok());
  ASSERT_TRUE(m.store("t", "bad", as_bytes("2")).ok());
  const std::string bad = r.entry_path("t", "bad");
  Bytes b = testing::read_file(bad);
  b.back() ^= 0xFF;
  testing::write_file(bad, b);
  ScopedLogCapture logs(LogLevel::Warn);
  constexpr std::string_view kWarn = "sealed MLS record does not open under this store key";
  // A damaged entry does not fail the listing; it is left out and reported in the log.
  EXPECT_EQ(m.list_keys("t").value(), std::vector<std::string>{"good"});
  EXPECT_EQ(m.list_keys("t").value(), std::vector<std::string>{"good"});
  EXPECT_EQ(count_warns(logs, kWarn), 1u);
  // A successful store makes the listing forget that it warned about this path, so the same damage
  // put back afterwards is reported a second time.
  ASSERT_TRUE(m.store("t", "bad", as_bytes("2")).ok());
  testing::write_file(bad, b);
  (void)m.list_keys("t");
  EXPECT_EQ(count_warns(logs, kWarn), 2u);
}

TEST_F(MlsStore, CopiedFileDoesNotAuthenticateUnderAnotherName) {
  auto& m = mls();
  ASSERT_TRUE(m.store("t", "a", as_bytes("1")).ok());
  ASSERT_TRUE(m.store("t", "b", as_bytes("2")).ok());
  // The copied bytes are intact and sealed under the right key; only the file name has changed.
  // The refusal therefore shows that a record is bound to its name.
  std::filesystem::copy_file(r.entry_path("t", "a"), r.entry_path("t", "b"),
                             std::filesystem::copy_options::overwrite_existing);
  auto v = m.load("t", "b");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(
      v.error().text.starts_with("sealed record does not authenticate under this store key"));
}

// A check that opens proves the key. If it is missing or does not open, the records decide: one
// that opens proves the key and the check is rewritten, while records that do not open mean a
// wrong key. With a failing check and no records there is nothing to judge by, so the opening is
// refused as unproven.
TEST(MlsStoreOpening, KeyCheckDecisions) {
  {  // A new store writes its check; reopening proves the key at once.
    Roots r;
    // The returned pair is a temporary that dies at the end of this statement and frees its locks,
    // which is what lets the next opening succeed.
    ASSERT_TRUE(r.open().ok());
    EXPECT_EQ(std::filesystem::file_size(r.mls_ns() + "/store-key-check"), 83u);
    auto again = r.open();
    ASSERT_TRUE(again.ok());
  }
  {  // Wrong key on a store with records: WrongKey, nothing written.
    Roots r;
    r.seed([](FileStorePair& p) { ASSERT_TRUE(p.mls->store("t", "k", as_bytes("v")).ok()); });
    // Covers both roots, since they lie below the same temporary directory. It is taken after seed
    // has closed the stores, so any difference later comes from the refused opening.
    auto before = testing::snapshot(r.t.path());
    auto p = r.open(kOtherKey);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(),
              "the store key does not open the store at " + r.mls_ns() + "; nothing was changed");
    EXPECT_EQ(testing::snapshot(r.t.path()), before);
  }
  {  // Wrong key on a store holding only its check: KeyCheckUnproven.
    Roots r;
    { ASSERT_TRUE(r.open().ok()); }
    auto before = testing::snapshot(r.t.path());
    auto p = r.open(kOtherKey);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, FileStoreError::Kind::KeyCheckUnproven);
    EXPECT_TRUE(p.error().message().starts_with("the store key check at " + r.mls_ns() +
                                                "/store-key-check does not open"));
    EXPECT_EQ(testing::snapshot(r.t.path()), before);
  }
  {  // Check deleted but records open: rewritten without a warning; damaged: with one.
    Roots r;
    r.seed([](FileStorePair& p) { ASSERT_TRUE(p.mls->store("t", "k", as_bytes("v")).ok()); });
    std::filesystem::remove(r.mls_ns() + "/store-key-check");
    {
      ScopedLogCapture logs(LogLevel::Warn);
      ASSERT_TRUE(r.open().ok());
      EXPECT_EQ(count_warns(logs, "store key check does not open"), 0u);
    }
    EXPECT_TRUE(std::filesystem::exists(r.mls_ns() + "/store-key-check"));
    // Has the length of a real check, 83 bytes, but lacks the record magic, so it fails on its
    // content and not on its size.
    testing::write_file(r.mls_ns() + "/store-key-check", Bytes(83, 1));
    ScopedLogCapture logs(LogLevel::Warn);
    ASSERT_TRUE(r.open().ok());
    EXPECT_EQ(
        count_warns(logs, "store key check does not open but a record does; rebuilding the check"),
        1u);
  }
}

TEST_F(StateStore, RoundTripLimitsAndDroppedRecords) {
  auto& s = state();
  ASSERT_TRUE(s.store("outbox", "m1", as_bytes("v1")).ok());
  EXPECT_EQ(to_string(*s.load("outbox", "m1").value()), "v1");
  ASSERT_TRUE(s.store("outbox", "big", Bytes(8388608, 7)).ok());
  EXPECT_EQ(s.load("outbox", "big").value()->size(), 8388608u);
  // One byte over the limit. The refused write leaves the earlier "big" record alone, and the
  // listing further down still finds it.
  auto over = s.store("outbox", "big", Bytes(8388609));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "Failed to store protocol state: record is 8388609 bytes, over the 8388608 byte limit");

  // A flipped framing byte: the file is dropped.
  const std::string path = r.state_path("outbox", "m1");
  Bytes b = testing::read_file(path);
  // The first byte belongs to the framing magic, so the header no longer parses. Unlike the MLS
  // store, which leaves a damaged file in place, the state store deletes it on load.
  b[0] ^= 1;
  testing::write_file(path, b);
  auto v = s.load("outbox", "m1");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "Protocol state entry corrupted: dropped unreadable protocol-state record: " + path);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A file that frames another key id is dropped too.
  ASSERT_TRUE(s.store("outbox", "a", as_bytes("x")).ok());
  ASSERT_TRUE(s.store("outbox", "b", as_bytes("y")).ok());
  // The copy parses, but its header still names "a", and that mismatch with the requested id is
  // what makes the load fail.
  std::filesystem::copy_file(r.state_path("outbox", "a"), r.state_path("outbox", "b"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(s.load("outbox", "b").error().kind, StateStorageError::Kind::Corrupted);
  // Listing leaves an unreadable file out silently and keeps it on disk.
  testing::write_file(r.state_ns() + "/" + state_category_dir("outbox") + "/k_junk",
                      as_bytes("junk"));
  // The loads above dropped the files of "m1" and "b", so "a" and "big" remain. The junk file
  // carries the k_ prefix of a record but has no valid framing.
  EXPECT_EQ(s.list_keys("outbox").value(), (std::vector<std::string>{"a", "big"}));
  EXPECT_TRUE(
      std::filesystem::exists(r.state_ns() + "/" + state_category_dir("outbox") + "/k_junk"));
  EXPECT_TRUE(s.delete_("outbox", "nothing").ok());
}

TEST_F(PairedStores, FreshPairWritesMatchingPairingIds) {
  // The state side keeps the id as 32 plain bytes in a file, while the MLS side's copy is read
  // through the store.
  Bytes state_id = testing::read_file(r.state_ns() + "/state-store.pair");
  ASSERT_EQ(state_id.size(), 32u);
  auto mls_id = mls().pairing_id();
  ASSERT_TRUE(mls_id.ok());
  ASSERT_EQ(mls_id.value().kind, MlsPairingState::Kind::Present);
  EXPECT_EQ(Bytes(mls_id.value().id.view().begin(), mls_id.value().id.view().end()), state_id);
  // Both locks are held; a second opening is refused; closing frees both.
  auto second = r.open();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, FileStoreError::Kind::Locked);
  close_file_store_pair(pair);
  for (auto [dir, lock] :
       {std::pair{r.mls_ns(), kMlsLockFile}, std::pair{r.state_ns(), kStateLockFile}}) {
    // Takes the two locks one by one, so a lock left behind on either side shows up by itself.
    auto fd = lock_store_directory(real_fs(), dir, lock);
    ASSERT_TRUE(fd.ok());
    ::close(fd.value());
  }
}

TEST(StorePair, CrashDuringPairingReopensPaired) {
  // Four runs: a fault at a rename or a directory sync, with at set to 1 or 2. Whatever the child
  // leaves on disk, the next opening must succeed and both stores must hold the same id.
  for (Op op : {Op::Rename, Op::SyncDir}) {
    for (int at : {1, 2}) {
      Roots r;
      pid_t pid = ::fork();
      // The crash needs a process of its own so that the test runner survives it. The child must
      // end in _exit even if no fault fires, or it would return into gtest and run the remaining
      // tests a second time.
      if (pid == 0) {
        FaultyFs fs;
        fs.op = op;
        fs.at = at;
        fs.path_filter = ".pair";
        fs.action = FaultyFs::Action::Crash;
        (void)r.open(kKey, fs);
        ::_exit(0);
      }
      // The child has to be gone before the roots are reopened, because its locks last as long as
      // it does.
      int status = 0;
      ::waitpid(pid, &status, 0);
      auto pair = r.open();
      ASSERT_TRUE(pair.ok()) << pair.error().message();
      auto id = pair.value().mls->pairing_id();
      ASSERT_EQ(id.value().kind, MlsPairingState::Kind::Present);
      EXPECT_EQ(Bytes(id.value().id.view().begin(), id.value().id.view().end()),
                testing::read_file(r.state_ns() + "/state-store.pair"));
    }
  }
}

// Puts a sealed outbox record into the state store, sealed under the record
// key kept in the MLS store (or under a foreign key).
void put_sealed_state(FileStorePair& p, ByteView record_key, bool store_key_in_mls) {
  // With false, no record key is written here, which lets the damaged-key case store a 16-byte one
  // itself.
  if (store_key_in_mls) {
    ASSERT_TRUE(p.mls->store(kRecordKeyType, kRecordKeyId, record_key).ok());
  }
  // The seal binds category and id, so they must equal those of the store call below; otherwise
  // the record would not open even under the right key.
  auto sealed = seal_state_record(record_key, "outbox", "m", as_bytes("queued"));
  ASSERT_TRUE(p.state->store("outbox", "m", sealed.value()).ok());
}

TEST(StorePair, RefusedOpeningsChangeNothing) {
  {  // State without identity: no directory is created.
    Roots r;
    // A k_ file inside a t_ directory is enough to count as state; its content need not be a valid
    // record.
    std::filesystem::create_directories(r.state_ns() + "/t_x");
    testing::write_file(r.state_ns() + "/t_x/k_y", as_bytes("r"));
    auto p = r.open();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, FileStoreError::Kind::StateWithoutIdentity);
    EXPECT_EQ(p.error().message(),
              r.state_ns() + " holds protocol state, but " + r.mls +
                  " holds no identity for this account: the file stores would start a new "
                  "identity (a new address) and delete the state it cannot unseal. Point "
                  "state_root at a fresh directory, or restore the mls_root that wrote this state");
    // The refusal has to come before the MLS root is created, not merely before an identity is
    // written into it.
    EXPECT_FALSE(std::filesystem::exists(r.mls));
  }
  {  // Overlapping roots: nothing created.
    TempDir t;
    auto p = open_file_store_pair(real_fs(), t / "x", t / "x/state", "app", "user", kKey);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, FileStoreError::Kind::RootsOverlap);
    EXPECT_FALSE(std::filesystem::exists(t / "x"));
  }
  {  // State of another identity: sealed records that do not open here.
    // Both roots use the same app, user and key, so the copied state lands in the namespace that r
    // expects. The record keys differ, bytes of 1 against bytes of 2, and the copy brings along
    // the other store's pairing file.
    Roots other;
    Roots r;
    r.seed([](FileStorePair& p) {
      ASSERT_TRUE(p.mls->store(kRecordKeyType, kRecordKeyId, Bytes(32, 1)).ok());
    });
    other.seed([](FileStorePair& p) { put_sealed_state(p, Bytes(32, 2), true); });
    // Clears r's own state first, so that none of its records or its pairing file mix with the
    // copied ones.
    std::filesystem::remove_all(r.state);
    std::filesystem::copy(other.state, r.state, std::filesystem::copy_options::recursive);
    auto before = testing::snapshot(r.t.path());
    auto p = r.open();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, FileStoreError::Kind::StateOfAnotherIdentity);
    EXPECT_EQ(testing::snapshot(r.t.path()), before);
  }
}

// When the pairing ids cannot be matched, opening judges by the state records. Sealed records that
// open, or a missing id with nothing sealed, lead to a new pairing; a foreign id with no record to
// vouch for it is refused.
TEST(StorePair, SurveyTable) {
  {  // Records without a pairing file whose sealed records open: paired afresh.
    Roots r;
    r.seed([](FileStorePair& p) { put_sealed_state(p, Bytes(32, 3), true); });
    std::filesystem::remove(r.state_ns() + "/state-store.pair");
    ASSERT_TRUE(r.open().ok());
    EXPECT_TRUE(std::filesystem::exists(r.state_ns() + "/state-store.pair"));
  }
  {  // Only clear categories: survey 0; with a foreign pairing id: refused.
    Roots r;
    r.seed([](FileStorePair& p) {
      ASSERT_TRUE(p.mls->store("identity", "me", as_bytes("x")).ok());
      ASSERT_TRUE(p.state->store("session_states", "s", as_bytes("clear")).ok());
    });
    std::filesystem::remove(r.state_ns() + "/state-store.pair");
    {
      // The inner block ends this pair and its locks before the second opening below.
      auto p = r.open();
      ASSERT_TRUE(p.ok());
      // A record in the clear says nothing about which identity wrote it. That is enough to pair
      // when the id is missing, but not to accept a foreign id.
      EXPECT_EQ(survey_state_store(*p.value().state, *p.value().mls).value(),
                Survey::NoSealedState);
    }
    // Has the right length for an id, so it is read as a valid id that does not match.
    testing::write_file(r.state_ns() + "/state-store.pair", Bytes(32, 0xEE));
    auto p = r.open();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind, FileStoreError::Kind::StateOfAnotherIdentity);
  }
  {  // A damaged (16-byte) record key beside sealed state: warning, opening goes on.
    Roots r;
    r.seed([](FileStorePair& p) {
      put_sealed_state(p, Bytes(32, 4), false);
      ASSERT_TRUE(p.mls->store(kRecordKeyType, kRecordKeyId, Bytes(16, 4)).ok());
    });
    std::filesystem::remove(r.state_ns() + "/state-store.pair");
    ScopedLogCapture logs(LogLevel::Warn);
    ASSERT_TRUE(r.open().ok());
    EXPECT_EQ(count_warns(logs, "the protocol-state record key is damaged"), 1u);
  }
  {  // An unreadable MLS pairing file: a new id in both stores.
    Roots r;
    { ASSERT_TRUE(r.open().ok()); }
    const Bytes old_id = testing::read_file(r.state_ns() + "/state-store.pair");
    // This filler lacks the sealed record magic, so the MLS store cannot recover its old id from
    // it.
    testing::write_file(r.mls_ns() + "/mls-store.pair", Bytes(64, 1));
    auto p = r.open();
    ASSERT_TRUE(p.ok());
    // The state side must take the new id too; keeping the old one would leave the two stores
    // mismatched.
    EXPECT_NE(testing::read_file(r.state_ns() + "/state-store.pair"), old_id);
    EXPECT_EQ(p.value().mls->pairing_id().value().kind, MlsPairingState::Kind::Present);
  }
}

TEST(StorePair, StateStoreHasRecordsTable) {
  Roots r;
  // The root does not exist yet, which counts as no records and not as an error.
  EXPECT_FALSE(state_store_has_records(real_fs(), r.state, kNs).value());
  EXPECT_EQ(state_store_has_records(real_fs(), r.state, "bad").error().kind,
            FileStoreError::Kind::InvalidNamespace);
  std::filesystem::create_directories(r.state_ns() + "/t_a");
  // A k_ file directly in the namespace directory does not count, nor does an empty t_ directory.
  // Only the k_1 file written inside t_a below turns the answer to true.
  testing::write_file(r.state_ns() + "/k_outside", as_bytes("x"));
  EXPECT_FALSE(state_store_has_records(real_fs(), r.state, kNs).value());
  testing::write_file(r.state_ns() + "/t_a/k_1", as_bytes("x"));
  EXPECT_TRUE(state_store_has_records(real_fs(), r.state, kNs).value());
}

}  // namespace file_stores_test
}  // namespace brenvik::store
