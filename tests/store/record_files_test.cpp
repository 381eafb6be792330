/*
 * Checks the file-level helpers beneath the sealed stores, from namespace and framing rules
 * through file names and modes to the sweep and the directory locks. The first tests mostly call
 * plain functions at and just past their limits. The later ones work in temporary directories
 * through real_fs(), or through an FsOps that counts calls or makes one fail. A lock lives as long
 * as its descriptor, which the caller owns, so the lock tests must close one before they can take
 * the same lock again.
 */
#include "store/record_files.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "store/store_handle.h"
#include "store_test_util.h"
#include "util/log.h"

namespace brenvik::store {
namespace record_files_test {

using testing::TempDir;

TEST(StorageNamespace, SeparatorsAndValidity) {
  // Both pairs join to "abc", so the derivation has to keep the boundary between its two inputs.
  EXPECT_NE(derive_storage_namespace("a", "bc"), derive_storage_namespace("ab", "c"));
  const std::string ok = derive_storage_namespace("app", "u");
  EXPECT_TRUE(is_valid_storage_namespace(ok));
  std::string upper = ok;
  // Index 10 is the third hex digit, after the eight characters of "account-". An upper-case digit
  // is refused, so one namespace cannot be spelled in two ways.
  upper[10] = 'A';
  // A valid name has 8 + 64 = 72 characters; two of these have 71 and 73. The last keeps the
  // length at 72, because substr(7) still begins with the dash, so it has to fail on its prefix.
  for (const std::string& bad : {upper, ok.substr(0, 71), ok + "0", "acount-" + ok.substr(7)})
    EXPECT_FALSE(is_valid_storage_namespace(bad)) << bad;
  EXPECT_EQ(FileStoreError::invalid_namespace().message(),
            "invalid storage namespace: expected `account-` and 64 lowercase hex digits");
}

TEST(StoreRoots, OverlapTable) {
  TempDir t;
  // x and y exist so that the link and the ".." can be resolved on disk; the paths under a, ab and
  // new are left missing, as roots may be before their first use.
  std::filesystem::create_directories(t / "x");
  std::filesystem::create_directories(t / "y");
  std::filesystem::create_symlink(t / "x", t / "link");
  // Overlap means the same directory or one inside the other, after dots and links are resolved.
  // "a" and "ab" share letters but no path component, so they are apart, while new/a/../b is new/b
  // and contains new/b/c.
  struct Case {
    std::string a, b;
    bool overlap;
  } cases[] = {
      {t / "x", t / "x/state", true},
      {t / "x/.", t / "x", true},
      {t / "y/../x", t / "x", true},
      {t / "a", t / "ab", false},
      {t / "x", t / "y", false},
      {t / "link", t / "x/sub", true},
      {t / "new/a/../b", t / "new/b/c", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(store_roots_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

TEST(RecordFraming, LimitsAndRoundTrip) {
  auto f = frame_record("type", "id", as_bytes("value"));
  ASSERT_TRUE(f.ok());
  auto p = parse_record_framing(f.value());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->key_type, "type");
  EXPECT_EQ(p->key_id, "id");
  // Eight fixed bytes, four for "type" and two for "id" make 14.
  EXPECT_EQ(p->header_len, 14u);

  auto long_type = frame_record(std::string(4097, 't'), "id", {});
  ASSERT_FALSE(long_type.ok());
  EXPECT_EQ(long_type.error(), "key type or key id exceeds 4096 bytes");
  // The 4096-byte limit applies to type and id separately, so both may reach it in one record.
  EXPECT_TRUE(frame_record(std::string(4096, 't'), std::string(4096, 'i'), {}).ok());
  // The size limit counts the value alone: 8388608 bytes pass although the header comes on top.
  EXPECT_TRUE(frame_record("t", "i", Bytes(8388608)).ok());
  auto big = frame_record("t", "i", Bytes(8388609));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "record is 8388609 bytes, over the 8388608 byte limit");
}

TEST(RecordFraming, InvalidHeadersAreRefused) {
  // Twelve bytes: eight fixed, "ab", "c" and "v". The header takes 11, so the 7-byte cut ends
  // inside the fixed part and the 10-byte cut just before the id.
  Bytes good = frame_record("ab", "c", as_bytes("v")).value();
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 7)},
      {"magic",
       [&] {
         Bytes b = good;
         b[0] = 'X';
         return b;
       }()},
      {"type over 4096",
       [&] {
         Bytes b = good;
         // Together with the byte before it this reads as 0x1001, or 4097, one over the limit for
         // a key type.
         b[4] = 0x10;
         b[5] = 0x01;
         return b;
       }()},
      {"shorter than header", Bytes(good.begin(), good.begin() + 10)},
      {"not utf-8",
       [&] {
         Bytes b = good;
         // Byte 8 is the first byte of the key type, and 0xFF cannot occur in UTF-8.
         b[8] = 0xFF;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_record_framing(c.bytes).has_value()) << c.name;
}

TEST(RecordNames, SharedPrefixKeyTypesMapApart) {
  Bytes nk(32, 9);
  auto a = mls_type_dir_name(nk, "storage_conformance_probe");
  auto b = mls_type_dir_name(nk, "storage_conformance_probe_other");
  // Skips the "c_" prefix and compares the first eight digits, so that the long prefix shared by
  // the two types is seen not to carry over into their names.
  EXPECT_NE(a.substr(2, 8), b.substr(2, 8));
  // Two characters of prefix and 64 hex digits.
  EXPECT_EQ(a.size(), 66u);
  // The length prefixes keep ("ab","c") and ("a","bc") apart.
  EXPECT_NE(mls_entry_file_name(nk, "ab", "c"), mls_entry_file_name(nk, "a", "bc"));
}

TEST(RecordFiles, ReadCeilingAndRemove) {
  TempDir t;
  FsOps& fs = real_fs();
  // One byte past the ceiling is reported as its own outcome, distinct from an absent file; a file
  // of exactly the ceiling is read whole.
  testing::write_file(t / "big", Bytes(kStateRecordCeiling + 1));
  EXPECT_TRUE(
      std::holds_alternative<FileTooLarge>(read_record_file(fs, t / "big", kStateRecordCeiling)));
  testing::write_file(t / "ok", Bytes(kStateRecordCeiling));
  auto r = read_record_file(fs, t / "ok", kStateRecordCeiling);
  ASSERT_TRUE(std::holds_alternative<Bytes>(r));
  EXPECT_EQ(std::get<Bytes>(r).size(), kStateRecordCeiling);
  EXPECT_TRUE(std::holds_alternative<FileAbsent>(read_record_file(fs, t / "none", 10)));
  // Removing a missing file is a success, and the result still tells the two cases apart.
  EXPECT_EQ(remove_record_file(fs, t / "none").value(), Removed::WasAbsent);
  EXPECT_EQ(remove_record_file(fs, t / "ok").value(), Removed::Removed);
}

TEST(RecordFiles, DirectoriesAndFilesHaveOwnerOnlyModes) {
  TempDir t;
  auto dir =
      open_namespace_directory(real_fs(), t / "root/deeper", derive_storage_namespace("a", "b"));
  ASSERT_TRUE(dir.ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The parent made along the way must be owner-only as well, not just the namespace directory at
  // the end.
  ASSERT_EQ(::stat((t / "root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(write_record_file(real_fs(), dir.value(), dir.value() + "/f", as_bytes("x")).ok());
  ASSERT_EQ(::stat((dir.value() + "/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(open_namespace_directory(real_fs(), t.path(), "account-x").ok());
}

TEST(RecordFiles, AnExistingDirectoryIsNarrowedToTheOwnerOnlyUnlessItIsAlready) {
  // Counts the calls and still passes them on, so the mode on disk really changes.
  struct CountingFs : FsOps {
    int chmods = 0;
    int chmod(const std::string& p, mode_t m) override {
      ++chmods;
      return FsOps::chmod(p, m);
    }
  } fs;
  TempDir t;
  const std::string dir = t / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // mkdir's mode is cut down by the umask; this sets 0755 whatever the umask is.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // (call, chmod calls so far): the mode is 0700 after each
  for (const auto& [call, chmods] : {std::pair{1, 1}, std::pair{2, 1}}) {
    ASSERT_TRUE(create_store_directory(fs, dir).ok()) << call;
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << call;
    EXPECT_EQ(fs.chmods, chmods) << call;
  }
}

TEST(RecordFiles, DirHasPrefixedFileCountsOnlyRegularFiles) {
  TempDir t;
  // Has the right prefix but is a directory, so it must not count.
  std::filesystem::create_directories(t / "d/k_dir");
  EXPECT_FALSE(dir_has_prefixed_file(real_fs(), t / "d", "k_").value());
  EXPECT_FALSE(dir_has_prefixed_file(real_fs(), t / "missing", "k_").value());
  testing::write_file(t / "target", as_bytes("x"));
  // The link points to a regular file, yet it is judged as a link and does not count either.
  std::filesystem::create_symlink(t / "target", t / "d/k_link");
  EXPECT_FALSE(dir_has_prefixed_file(real_fs(), t / "d", "k_").value());
  testing::write_file(t / "d/k_file", as_bytes("x"));
  EXPECT_TRUE(dir_has_prefixed_file(real_fs(), t / "d", "k_").value());
}

// Sets access and modification time to the given age. A negative age puts the file in the future.
void set_age(const std::string& path, int64_t seconds_ago) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - seconds_ago;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST(Sweep, RemovesOnlyTemporariesOfThreeHundredSecondsOrMore) {
  TempDir t;
  // A file goes if its name starts with ".write-" and it is at least 300 seconds old. The bare
  // prefix is enough, the prefix in the middle of a name is not, and a time in the future counts
  // as too young.
  struct Case {
    std::string name;
    int64_t age;
    bool removed;
  } cases[] = {
      {".write-aaaaaaaaaaaaaaaaaaaaaaaa", 300, true},
      {".write-bbbbbbbbbbbbbbbbbbbbbbbb", 299, false},
      {".write-cccccccccccccccccccccccc", -100, false},
      {".write-", 400, true},
      {".write", 400, false},
      {"x.write-abc", 400, false},
      {".write-dddddddddddddddddddddddd", 10, false},
  };
  for (const auto& c : cases) {
    testing::write_file(t / c.name, as_bytes("x"));
    set_age(t / c.name, c.age);
  }
  // Old enough and rightly named, but a directory, so the sweep leaves it.
  std::filesystem::create_directory(t / ".write-dir");
  set_age(t / ".write-dir", 1000);
  ScopedLogCapture logs(LogLevel::Debug);
  StoreSweepState state;
  sweep_stale_temporaries(real_fs(), state, t.path());
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(t / c.name), c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::exists(t / ".write-dir"));
  size_t removed_logs = 0;
  for (const auto& e : logs.entries())
    if (e.message.starts_with("removed stale store temporary")) ++removed_logs;
  // Matches the two cases marked as removed, aged 300 and 400 seconds.
  EXPECT_EQ(removed_logs, 2u);
  // A second sweep through the same state does not look again.
  testing::write_file(t / ".write-eeeeeeeeeeeeeeeeeeeeeeee", as_bytes("x"));
  // Old enough to be removed, so its survival shows that the directory was not swept again.
  set_age(t / ".write-eeeeeeeeeeeeeeeeeeeeeeee", 1000);
  sweep_stale_temporaries(real_fs(), state, t.path());
  EXPECT_TRUE(std::filesystem::exists(t / ".write-eeeeeeeeeeeeeeeeeeeeeeee"));
}

TEST(Locks, SecondLockInSameProcessAndForkedChildIsRefused) {
  TempDir t;
  auto first = lock_store_directory(real_fs(), t.path(), "mls-store.lock");
  ASSERT_TRUE(first.ok());
  // Refused although the same process holds the first lock, so two stores in one program are kept
  // apart too.
  auto second = lock_store_directory(real_fs(), t.path(), "mls-store.lock");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, FileStoreError::Kind::Locked);
  EXPECT_EQ(second.error().message(),
            "the store at " + t.path() +
                " is already open elsewhere; two stores over one directory are refused");
  // Closing an unrelated descriptor of the lock file keeps the lock (a
  // record lock would have been dropped here).
  int other = ::open((t / "mls-store.lock").c_str(), O_RDONLY);
  ::close(other);
  pid_t pid = ::fork();
  // Assertions made in the child would not reach the parent's test result, so the outcome travels
  // in the exit status: 0 if the lock was refused as Locked.
  if (pid == 0) {
    auto r = lock_store_directory(real_fs(), t.path(), "mls-store.lock");
    ::_exit(!r.ok() && r.error().kind == FileStoreError::Kind::Locked ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The handle takes over the descriptor, so from here the test must not close it itself.
  StoreHandle h(real_fs(), first.value());
  h.close();
  h.close();  // harmless
  EXPECT_FALSE(h.lock().has_value());
  // Taking the lock anew proves that close released it, beyond the handle merely forgetting it.
  auto again = lock_store_directory(real_fs(), t.path(), "mls-store.lock");
  ASSERT_TRUE(again.ok());
  ::close(again.value());
}

TEST(Locks, FileSystemWithoutLocksWarnsAndGivesUnlockedHandle) {
  TempDir t;
  testing::FaultyFs fs;
  // Makes the first lock call fail with ENOLCK, the error for a lock that the system cannot
  // provide.
  fs.op = testing::Op::Lock;
  fs.at = 1;
  fs.err = ENOLCK;
  ScopedLogCapture logs(LogLevel::Warn);
  auto r = lock_store_directory(fs, t.path(), "state-store.lock");
  // The opening goes on without the lock, and the descriptor still belongs to the caller.
  ASSERT_TRUE(r.ok());
  ::close(r.value());
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_TRUE(
      logs.entries()[0].message.starts_with("store directory cannot be locked on this filesystem; "
                                            "a second store over it will not be refused"));
}

}  // namespace record_files_test
}  // namespace brenvik::store
