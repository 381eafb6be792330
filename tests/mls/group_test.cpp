// Groups: creation and joins, membership commits under commit enforcement,
// key updates, leaving, and a commit that must come back even when the
// group's metadata cannot be read.
#include <gtest/gtest.h>

#include <functional>

#include "mls/group_messages.h"
#include "mls_device.h"
#include "util/log.h"

namespace brenvik::mls {
namespace group_test {

using K = MlsError::Kind;

std::vector<std::string> warnings(const ScopedLogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries())
    if (e.level == LogLevel::Warn) out.push_back(e.message);
  return out;
}

// Matches a part of the message, so a test can name just the fixed words. An empty text would
// match any warning, which is why the enforcement table looks at row.warning.empty() before it
// calls this.
bool has_warning(const ScopedLogCapture& cap, std::string_view text) {
  for (const auto& w : warnings(cap))
    if (w.find(text) != std::string::npos) return true;
  return false;
}

// A group that is not there gives the largest uint64_t instead of a null dereference. It cannot
// pass as a merged commit either: the largest value plus 1 wraps to 0, which differs from the
// value read again afterwards.
uint64_t epoch_of(Device& d, const std::string& gid) {
  auto g = d->groups().load_group(gid);
  return g.value() ? g.value()->group().epoch() : ~uint64_t(0);
}

// The group must exist, as nothing here tests for null. MLS derives the authenticator from the
// epoch's secrets, so equal values mean two members share the same group state and not merely the
// same epoch number. The secret is held in a local because both iterators point into it while the
// copy is made.
Bytes authenticator_of(Device& d, const std::string& gid) {
  auto g = d->groups().load_group(gid);
  const crypto::SecretBytes secret = g.value()->group().epoch_authenticator();
  return Bytes(secret.view().begin(), secret.view().end());
}

// A creates a group (A admin) and adds B, who joins.
struct Trio {
  // The enforce switch reaches A alone; B and C take the default of Device. C is set up but stays
  // outside the group, ready to be added by a test. The checks are EXPECT because a fatal ASSERT
  // returns a value expression, which a constructor does not allow.
  explicit Trio(const Clock& clock, bool enforce = true) : a(clock, enforce), b(clock), c(clock) {
    auto made = a->create_group("team");
    EXPECT_TRUE(made.ok());
    gid = made.value().group_id;
    auto added = a->add_member(gid, b.id(), b.key_package());
    EXPECT_TRUE(added.ok()) << added.error().message();
    auto joined = b->join_group(added.value().welcome);
    EXPECT_TRUE(joined.ok()) << joined.error().message();
  }
  Device a, b, c;
  std::string gid;
};

TEST(MlsGroups, CreateJoinAndLeave) {
  ManualClock clock;
  Trio t(clock);
  EXPECT_TRUE(t.gid.starts_with("group:"));
  // The prefix "group:" takes 6 characters, which leaves 36 for the rest of the id.
  EXPECT_EQ(t.gid.size(), 42u);
  auto info = t.b->group_info(t.gid).value();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->member_count, 2u);
  // A new group starts at epoch 0 and the commit that added B moved it to 1; B enters directly at
  // that epoch through the welcome.
  EXPECT_EQ(info->epoch, 1u);
  EXPECT_FALSE(info->is_session);
  EXPECT_EQ(t.a->group_info(t.gid).value()->name, "team");
  EXPECT_EQ(t.a->list_groups().value(), std::vector<std::string>{t.gid});

  auto m = t.b->encrypt_group_message(t.gid, as_bytes(std::string_view("to all")));
  EXPECT_EQ(*t.a->process_group_message(m.value(), t.b.id()).value(), to_bytes("to all"));
  // The envelope names A, the MLS sender is B.
  auto m2 = t.b->encrypt_group_message(t.gid, as_bytes(std::string_view("x")));
  // This needs a fresh message: MLS uses up a message key on decryption, so sending m again could
  // fail for that reason and hide the identity check.
  auto lie = t.a->process_group_message(m2.value(), t.a.id());
  ASSERT_FALSE(lie.ok());
  EXPECT_EQ(lie.error().kind(), K::SenderIdentityMismatch);

  ASSERT_TRUE(t.a->leave_group(t.gid).ok());
  EXPECT_FALSE(t.a->group_exists(t.gid).value());
  EXPECT_FALSE(t.a->group_info(t.gid).value());
  EXPECT_TRUE(t.a->list_groups().value().empty());
  // Leaving takes the group out of every lookup above, but the metadata record stays in storage
  // under the same id.
  EXPECT_TRUE(t.a.storage->peek(kGroupMetadataType, t.gid));

  // The id alone decides here. The welcome's other parts are mostly empty, yet the expected error
  // is about the reserved "session:" prefix.
  WelcomeMessage session_welcome{GroupId::create("session:a:b").value(), {}, "a", {}, 0};
  EXPECT_EQ(t.c->join_group(session_welcome).error().kind(), K::ReservedSessionNamespace);
}

// Each row: B (a plain member) sends a commit; A, the admin, processes it.
TEST(MlsGroups, CommitEnforcementTable) {
  struct Row {
    std::string name;
    bool enforce;
    bool key_update;                                           // else B adds C
    // Runs once the group exists, so a row can damage or remove the metadata that creation has
    // stored.
    std::function<void(Device&, const std::string&)> prepare;  // on A's storage
    bool merged;
    std::string warning;  // expected WARN (empty: none of the fail-open ones)
    bool session;         // the commit goes into A and B's 1:1 session instead
  };
  auto keep = [](Device&, const std::string&) {};
  // The returned lambda holds its own copy of the text, since it runs long after this call's
  // parameter is gone and as_bytes needs a live string to point at.
  auto poke = [](std::string json) {
    return [json](Device& d, const std::string& gid) {
      d.storage->poke(kGroupMetadataType, gid, as_bytes(json));
    };
  };
  // Only the last row is refused. The three rows with a warning cover an admin set that cannot be
  // known, because the record is absent, unreadable or names no admin; the commit is then merged
  // and the gap is logged.
  const std::vector<Row> rows = {
      {"switch off", false, false, keep, true, "", false},
      {"a session id", true, false, keep, true, "", true},
      {"key update", true, true, keep, true, "", false},
      {"no metadata", true, false,
       [](Device& d, const std::string& gid) {
         // A failed ASSERT returns from this lambda only, so the row would still go on to its
         // commit.
         ASSERT_TRUE(d.storage->delete_(kGroupMetadataType, gid).ok());
       },
       true, "Commit enforcement: no group metadata", false},
      {"metadata without last_activity_ms", true, false,
       poke(R"({"name":"t","created_at_ms":1,"custom":{},"created_by":null,"roles":{}})"), true,
       "Commit enforcement: could not read group metadata", false},
      {"roles all member", true, false,
       poke(
           R"({"name":"t","created_at_ms":1,"last_activity_ms":1,"custom":{},"created_by":null,"roles":{"x":"member"}})"),
       true, "Commit enforcement: no admin role stored", false},
      {"a member's add", true, false, keep, false, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    Trio t(clock, row.enforce);
    if (row.session) {
      // A session has no metadata and no admin: enforcement does not apply.
      ASSERT_TRUE(t.a->import_key_package(t.b.id(), t.b.key_package()).ok());
      // create_session gets nothing but B's id, so B's key package has to be imported before it.
      // From the new gid on, the shared steps below work on the session instead of the group.
      auto welcome = t.a->create_session(t.b.id());
      ASSERT_TRUE(welcome.ok()) << welcome.error().message();
      ASSERT_TRUE(t.b->process_welcome(welcome.value()).ok());
      t.gid = welcome.value().group_id.str();
      ASSERT_TRUE(is_session_group_id(t.gid));
    }
    row.prepare(t.a, t.gid);
    const uint64_t before = epoch_of(t.a, t.gid);
    const auto marker_before = t.a.storage->peek(kGroupMarkerType, t.gid);
    EncryptedMessage commit =
        row.key_update ? t.b->self_update(t.gid).value()
                       : t.b->add_member(t.gid, t.c.id(), t.c.key_package()).value().commit;
    // Capture starts after B has built its commit, so warnings from B's side cannot satisfy or
    // spoil the row.
    ScopedLogCapture cap(LogLevel::Warn);
    t.a.storage->clear_calls();
    // Recording covers the processing call alone; the epoch_of calls before and after it also go
    // to storage and would blur the list.
    t.a.storage->record_calls(true);
    auto r = t.a->process_group_message(commit, t.b.id());
    t.a.storage->record_calls(false);
    if (row.merged) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Success with an empty value marks a commit; an application message would give its
      // plaintext here.
      EXPECT_FALSE(r.value());
      EXPECT_EQ(epoch_of(t.a, t.gid), before + 1);
      // The stored marker has to move together with the group state, for example both from 1 to 2
      // in the group rows.
      EXPECT_EQ(t.a.storage->peek(kGroupMarkerType, t.gid), encode_group_marker(before + 1));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "Commit not authorized: " + t.b.id() + " is not an admin of this group");
      // The error names who would have been added, so the caller can tell what was refused.
      EXPECT_EQ(r.error().added(), std::vector<std::string>{t.c.id()});
      // A refused commit leaves both the epoch and the marker as they were.
      EXPECT_EQ(epoch_of(t.a, t.gid), before);
      EXPECT_EQ(t.a.storage->peek(kGroupMarkerType, t.gid), marker_before);
    }
    if (row.warning.empty()) {
      EXPECT_FALSE(has_warning(cap, "unknown admin set fails open"));
    } else {
      EXPECT_TRUE(has_warning(cap, row.warning));
    }
    // A key update changes no membership, so the admin set is not needed and the metadata must not
    // even be loaded.
    if (row.key_update) {
      for (const auto& call : t.a.storage->calls()) EXPECT_NE(call.type, kGroupMetadataType);
    }
  }
}

// Members reach the new epoch by three routes: A by making the commit, B by processing it and C by
// joining from the welcome. Matching authenticators prove that all three arrive at the same state.
TEST(MlsGroups, AnAdminsAddBringsEveryMemberToOneEpoch) {
  ManualClock clock;
  Trio t(clock);
  // B knows the roles too, so its enforcement has an admin set to check.
  t.b.storage->poke(kGroupMetadataType, t.gid, *t.a.storage->peek(kGroupMetadataType, t.gid));
  auto added = t.a->add_member(t.gid, t.c.id(), t.c.key_package());
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value().welcome.group_name, "team");
  // The commit is labelled with the epoch it leads to: the group was at 1, so this says 2.
  EXPECT_EQ(added.value().commit.epoch, 2u);
  ScopedLogCapture cap(LogLevel::Warn);
  ASSERT_TRUE(t.b->process_group_message(added.value().commit, t.a.id()).ok());
  EXPECT_TRUE(warnings(cap).empty());
  ASSERT_TRUE(t.c->join_group(added.value().welcome).ok());
  EXPECT_EQ(authenticator_of(t.a, t.gid), authenticator_of(t.b, t.gid));
  EXPECT_EQ(authenticator_of(t.a, t.gid), authenticator_of(t.c, t.gid));

  // Removal: B is gone for everyone, and a commit of B afterwards is refused.
  auto removed = t.a->remove_member(t.gid, t.b.id());
  ASSERT_TRUE(removed.ok());
  ASSERT_TRUE(t.c->process_group_message(removed.value(), t.a.id()).ok());
  EXPECT_EQ(t.a->remove_member(t.gid, t.b.id()).error().kind(), K::UserNotInGroup);
  // B has not processed its removal, so on its own device it is still a member at epoch 2 and can
  // build an update. C is already at 3 and must turn it down without moving.
  auto stale = t.b->self_update(t.gid);
  ASSERT_TRUE(stale.ok());
  const uint64_t c_epoch = epoch_of(t.c, t.gid);
  EXPECT_FALSE(t.c->process_group_message(stale.value(), t.b.id()).ok());
  EXPECT_EQ(epoch_of(t.c, t.gid), c_epoch);
  auto hello = t.a->encrypt_group_message(t.gid, as_bytes(std::string_view("still here")));
  EXPECT_EQ(*t.c->process_group_message(hello.value(), t.a.id()).value(), to_bytes("still here"));
}

// Adding C moves A to the next epoch. If the broken record made the call fail, B would have no
// commit to follow and C no welcome to join with; so only the group name is dropped.
TEST(MlsGroups, UnreadableMetadataStillReturnsTheCommitAndWelcome) {
  ManualClock clock;
  Trio t(clock);
  t.a.storage->poke(kGroupMetadataType, t.gid, as_bytes(std::string_view("{not json")));
  auto added = t.a->add_member(t.gid, t.c.id(), t.c.key_package());
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_FALSE(added.value().welcome.group_name);
  ASSERT_TRUE(t.b->process_group_message(added.value().commit, t.a.id()).ok());
  ASSERT_TRUE(t.c->join_group(added.value().welcome).ok());
  EXPECT_EQ(epoch_of(t.b, t.gid), epoch_of(t.a, t.gid));
  EXPECT_EQ(authenticator_of(t.c, t.gid), authenticator_of(t.a, t.gid));
}

TEST(MlsGroups, AddMemberChecksTheKeyPackageLikeImport) {
  ManualClock clock;
  Trio t(clock);
  const uint64_t now = t.c.now_s();
  // The window opened 10 seconds ago, so the package is already current, and its width is one
  // second over the limit: 7776001 against 7776000. Width is thus the only ground for refusal.
  auto wide =
      t.a->add_member(t.gid, t.c.id(), t.c.key_package_with_window(now - 10, now - 10 + 7'776'001));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(),
            "Invalid key package: key package validity window is 7776001 seconds, wider than the "
            "7776000 seconds this install admits");
  // The package itself is C's own valid one; it fails because it is offered under B's id.
  auto someone_else = t.a->add_member(t.gid, t.b.id(), t.c.key_package());
  EXPECT_EQ(someone_else.error().kind(), K::CredentialIdentityMismatch);
  // Still the epoch from B's joining: neither refused add made a commit.
  EXPECT_EQ(epoch_of(t.a, t.gid), 1u);
}

TEST(MlsGroups, MetadataSetters) {
  ManualClock clock;
  Device a(clock);
  // No group "group:x" was ever created. Setting a role starts a metadata record by itself, with
  // name and creator left unset.
  ASSERT_TRUE(a->set_member_role("group:x", "u1", GroupRole::Admin).ok());
  auto md = a->group_metadata("group:x").value();
  ASSERT_TRUE(md);
  EXPECT_FALSE(md->name);
  EXPECT_FALSE(md->created_by);
  EXPECT_EQ(md->role_of("u1"), GroupRole::Admin);
  ASSERT_TRUE(a->set_group_creator("group:x", "u1").ok());
  clock.advance(std::chrono::seconds(5));
  // The first creator stands. The second call succeeds but writes no change, which the unmoved
  // activity time shows although the clock is 5 seconds on.
  ASSERT_TRUE(a->set_group_creator("group:x", "u2").ok());
  auto after = a->group_metadata("group:x").value();
  EXPECT_EQ(after->created_by, "u1");
  EXPECT_EQ(after->last_activity_ms, md->last_activity_ms);
  // Removing a role nobody holds is still a success and, unlike the repeated creator, does move
  // the activity time.
  ASSERT_TRUE(a->remove_member_role("group:x", "nobody").ok());
  EXPECT_GT(a->group_metadata("group:x").value()->last_activity_ms, md->last_activity_ms);
}

}  // namespace group_test
}  // namespace brenvik::mls
