// Epoch-fork suspicions and the maintenance steps over them, and the leave
// elections' turns, over fakes of the MLS layer and the core.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "group_mesh_fakes.h"
#include "protocol/records/group_payloads.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

namespace group_forks_test {

// Counts log entries, not occurrences: an entry whose message contains the text twice still adds
// one. The match is by substring, so callers can pass just the fixed part of a longer message.
size_t count_logged(const ScopedLogCapture& cap, std::string_view text) {
  size_t n = 0;
  for (const auto& e : cap.entries())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// Builds a commit as it would arrive from a peer: the payload JSON sits behind the 18-character
// marker "__GRP_MLS_COMMIT__", which is why callers pass the content on with substr(18). A fresh
// id per call makes two copies with the same text count as separate messages.
Message commit_copy(const std::string& sender, const std::string& group_id,
                    const std::string& mls_text, CommitType type) {
  GroupMlsCommitPayload p;
  p.group_id = group_id;
  p.commit_type = type;
  p.ciphertext = base64_encode(as_bytes(mls_text));
  // Fixed at 1 whatever epoch the group is in, so an epoch reported by a test that sets the group
  // to 7 has to come from the local MLS state and not from this payload.
  p.epoch = 1;
  Message m;
  m.id = new_message_id();
  m.sender = sender;
  m.requires_ack = true;
  m.content = "__GRP_MLS_COMMIT__" + p.to_json();
  return m;
}

// One fake environment fills three of the mesh's constructor arguments, so its clock, room, sent
// messages and events are all seen through the single env member. Tests steer the mesh by changing
// the fakes and then calling a maintenance step by hand; time moves only when a test advances the
// clock.
class GroupForksTest : public ::testing::Test {
 protected:
  FakeGroupMls mls;
  FakeGroupEnv env;
  // Declared after the two fakes because members are built in order and destroyed in reverse: the
  // mesh is handed them at construction and must not outlive them.
  GroupMesh mesh{env, env, env, mls};

  // Buffers a commit the fake never applies and retries it `retries` times.
  void buffer_unappliable_commit(const std::string& group_id, int retries) {
    // Forces a desync error for each commit processed while it is set, which makes the mesh defer
    // the commit. The reset at the end matters: without it a later commit meant to apply would
    // fail as well.
    mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
        Err(mls::MlsError::with_text(mls::MlsError::Kind::SessionDesync, "other branch")));
    Message m = commit_copy("ann", group_id, "x", CommitType::KeyUpdate);
    ASSERT_TRUE(mesh.handle_group_commit(m, m.sender, std::string_view(m.content).substr(18),
                                         TransportType::Ble)
                    .kind == DispatchOutcome::Kind::Deferred);
    // Each drain is one failed retry. With retries at 0 the commit stays buffered but has never
    // been retried, which is the difference the detection test relies on.
    for (int i = 0; i < retries; ++i) mesh.drain_pending_commits(group_id);
    mls.process_result.reset();
  }
  // Returns all detections since the fixture was built, so counts add up over a test: a second
  // suspicion makes the size 2, not 1 again.
  std::vector<event::GroupEpochForkDetected> detected() const {
    return env.events_of<event::GroupEpochForkDetected>();
  }
};

// -------------------------------------------------------------- detection

TEST_F(GroupForksTest, OnlyARetriedCommitThatExpiresRaisesASuspicion) {
  // Two groups each hold one expired commit, but just the one retried before expiry may raise a
  // suspicion. A commit that was never retried gives no evidence that the group is on another
  // branch.
  const std::string g = mls.add_group({"me", "ann"});
  mls.groups[g].info.epoch = 7;
  const std::string quiet = mls.add_group({"me", "ann"});
  buffer_unappliable_commit(g, 1);
  buffer_unappliable_commit(quiet, 0);
  // Exactly 300 s is already enough for the prune to drop a buffered commit; both groups' buffers
  // are expected to be empty afterwards.
  env.clock_.advance(std::chrono::seconds(300));
  ScopedLogCapture cap;
  mesh.prune_group_buffers();
  EXPECT_TRUE(mesh.TEST_membership().pending_commits.empty());
  ASSERT_EQ(detected().size(), 1u);
  EXPECT_EQ(detected()[0], (event::GroupEpochForkDetected{g, 7}));
  EXPECT_EQ(count_logged(
                cap, "Potential epoch fork detected — buffered commits expired without resolution"),
            1u);
  EXPECT_EQ(mesh.TEST_fork_suspects().size(), 1u);
  EXPECT_TRUE(mesh.TEST_fork_suspects().has_suspect(g));

  // A second retried commit expiring while the record exists: nothing new.
  buffer_unappliable_commit(g, 2);
  env.clock_.advance(std::chrono::seconds(301));
  // Draining expires old commits too, so this is a second route to detection besides the prune.
  // The earlier suspicion is still on record because no resolution pass has run to drop it, and
  // that record suppresses a second event.
  mesh.drain_pending_commits(g);
  EXPECT_EQ(detected().size(), 1u);

  // A key update applied clears the record; the next expiry raises anew.
  Message update = commit_copy("ann", g, "applies", CommitType::KeyUpdate);
  // The helper has reset process_result, so the fake applies this commit. Applying it shows that
  // the device follows the group again, which is why the suspicion is dropped.
  mesh.handle_group_commit(update, "ann", std::string_view(update.content).substr(18),
                           TransportType::Ble);
  EXPECT_FALSE(mesh.TEST_fork_suspects().has_suspect(g));
  buffer_unappliable_commit(g, 1);
  env.clock_.advance(std::chrono::seconds(301));
  mesh.drain_pending_commits(g);
  EXPECT_EQ(detected().size(), 2u);
}

// The group was never added to the fake, so there is no epoch to read. The suspicion must still be
// raised, with an empty local epoch in place of a made-up number.
TEST_F(GroupForksTest, UnreadableEpochIsReportedAsNull) {
  const std::string g = "group:00000000-0000-4000-8000-000000000001";  // no state here
  ScopedLogCapture cap;
  mesh.detect_epoch_fork(g);
  EXPECT_EQ(count_logged(cap,
                         "Could not read local MLS epoch during fork detection — MLS unavailable "
                         "or group not found"),
            1u);
  ASSERT_EQ(detected().size(), 1u);
  EXPECT_FALSE(detected()[0].local_epoch.has_value());
}

// The suspicion table holds 32 records. Adding the 33rd pushes out the one detected first,
// groups[0], while groups[1] to groups[32] stay.
TEST_F(GroupForksTest, ThirtyThirdSuspicionEvictsTheEarliest) {
  std::vector<std::string> groups;
  for (int i = 0; i < 33; ++i) {
    groups.push_back(mls.add_group({"me"}));
    mesh.detect_epoch_fork(groups.back());
    // Gives each suspicion its own detection time, so that which one is earliest does not depend
    // on how ties are broken.
    env.clock_.advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(mesh.TEST_fork_suspects().size(), 32u);
  EXPECT_FALSE(mesh.TEST_fork_suspects().has_suspect(groups[0]));
  EXPECT_TRUE(mesh.TEST_fork_suspects().has_suspect(groups[1]));
  EXPECT_TRUE(mesh.TEST_fork_suspects().has_suspect(groups[32]));
}

// ------------------------------------------------------------- resolution

TEST_F(GroupForksTest, SettlingDelayAndTheLeaderOfTheSortedRoster) {
  // The roster is stored unsorted on purpose. For b, a, c the leader is a, the first in sorted
  // order; taking the first stored member would make b the leader and fail both of the first two
  // cases. An empty roster has no leader, so the device must stay passive.
  struct Case {
    const char* local;
    std::vector<std::string> roster;
    bool leads;
  };
  const Case cases[] = {
      {"a", {"b", "a", "c"}, true},
      {"b", {"b", "a", "c"}, false},
      {"a", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + std::string(" of ") + std::to_string(c.roster.size()));
    // Fresh fakes for each case keep sent messages, events and clock time from leaking into the
    // next; the fixture's own mesh is not used here.
    FakeGroupMls m;
    FakeGroupEnv e;
    m.local = e.local = c.local;
    GroupMesh gm(e, e, e, m);
    const std::string g = m.add_group(c.roster);
    gm.detect_epoch_fork(g);
    const uint64_t epoch = m.groups[g].info.epoch;
    e.clock_.advance(std::chrono::seconds(30));
    gm.resolve_epoch_forks();
    EXPECT_TRUE(e.sent.empty()) << "exactly 30 s is not considered";
    // due with a zero delay lists suspicions that have not been marked as considered. A non-empty
    // result shows that the pass at 30 s left the record unmarked, so the leader can still act on
    // a later pass.
    EXPECT_FALSE(gm.TEST_fork_suspects().due(e.clock_.monotonic(), Nanos(0)).empty());

    // One nanosecond more puts the age past the settling delay, as the comparison is strict.
    e.clock_.advance(std::chrono::nanoseconds(1));
    gm.resolve_epoch_forks();
    if (c.leads) {
      // Three members less the leader itself makes two commits.
      ASSERT_EQ(e.sent.size(), 2u);
      EXPECT_EQ(e.sent[0].recipient, "b");
      EXPECT_EQ(e.sent[1].recipient, "c");
      EXPECT_EQ(e.sent[0].priority, MessagePriority::High);
      auto payload =
          GroupMlsCommitPayload::from_json(std::string_view(e.sent[0].content).substr(18));
      ASSERT_TRUE(payload.ok());
      EXPECT_EQ(payload->commit_type, CommitType::KeyUpdate);
      // The commit carries the epoch that the key update leads to, one above the epoch at
      // detection, and the resolved event must name the same one.
      EXPECT_EQ(payload->epoch, epoch + 1);
      auto resolved = e.events_of<event::GroupEpochForkResolved>();
      ASSERT_EQ(resolved.size(), 1u);
      EXPECT_EQ(resolved[0], (event::GroupEpochForkResolved{g, epoch + 1, {}}));
      EXPECT_FALSE(gm.TEST_fork_suspects().has_suspect(g));
    } else {
      EXPECT_TRUE(e.sent.empty());
      EXPECT_EQ(m.groups[g].info.epoch, epoch);
      ASSERT_TRUE(gm.TEST_fork_suspects().has_suspect(g)) << "marked, kept until 300 s";
      EXPECT_TRUE(gm.TEST_fork_suspects().due(e.clock_.monotonic(), Nanos(0)).empty());
      // The age becomes 30 s + 1 ns + 269 s, just over 299 s, so a non-leader still keeps the
      // record. The further second takes it just over 300 s and the pass drops it, which lets a
      // later expiry raise a new suspicion.
      e.clock_.advance(std::chrono::seconds(269));
      gm.resolve_epoch_forks();
      EXPECT_TRUE(gm.TEST_fork_suspects().has_suspect(g));
      e.clock_.advance(std::chrono::seconds(1));
      gm.resolve_epoch_forks();
      EXPECT_FALSE(gm.TEST_fork_suspects().has_suspect(g));
    }
  }
}

// The local device is a, which would lead the resolution, so the absence of a commit proves that
// the epoch check comes before the leader's key update. The recorded epoch 5 against the current 6
// means the group has moved on without help.
TEST_F(GroupForksTest, AdvancedEpochCancelsWithoutACommit) {
  mls.local = env.local = "a";
  const std::string g = mls.add_group({"a", "b"});
  mls.groups[g].info.epoch = 5;
  mesh.detect_epoch_fork(g);
  mls.groups[g].info.epoch = 6;
  env.clock_.advance(std::chrono::seconds(31));
  ScopedLogCapture cap;
  mesh.resolve_epoch_forks();
  EXPECT_EQ(count_logged(cap, "Epoch fork auto-cancelled: epoch advanced since detection"), 1u);
  EXPECT_FALSE(mesh.TEST_fork_suspects().has_suspect(g));
  EXPECT_TRUE(env.sent.empty());
}

// Separates three kinds of failure: MLS being unavailable leaves the suspicion unmarked, a failed
// key update marks it as considered, and failed sends do not stop the resolution because the epoch
// has already moved.
TEST_F(GroupForksTest, LeaderFailuresKeepOrResetTheMark) {
  mls.local = env.local = "a";
  const std::string g = mls.add_group({"a", "b", "c"});
  mesh.detect_epoch_fork(g);
  env.clock_.advance(std::chrono::seconds(31));

  // MLS unavailable: considered again on the next pass.
  mls.initialized = false;
  {
    ScopedLogCapture cap;
    mesh.resolve_epoch_forks();
    EXPECT_EQ(count_logged(cap, "MLS unavailable during epoch fork resolution"), 1u);
  }
  // Still listed as due, so the unavailable MLS layer did not use up the leader's attempt.
  EXPECT_EQ(mesh.TEST_fork_suspects().due(env.clock_.monotonic(), Nanos(0)).size(), 1u);

  // The key update fails: considered, and not tried again.
  mls.initialized = true;
  mls.membership_error = mls::MlsError::with_text(mls::MlsError::Kind::MlsLibrary, "no");
  {
    ScopedLogCapture cap;
    mesh.resolve_epoch_forks();
    EXPECT_EQ(count_logged(cap, "Failed to issue key update for epoch fork resolution"), 1u);
    // The second pass must find the suspicion marked. The capture is new in this block and covers
    // both passes, so a single "Attempting" entry means the second one did not try again.
    mesh.resolve_epoch_forks();
    EXPECT_EQ(count_logged(cap, "Attempting epoch fork resolution as elected leader"), 1u);
  }
  EXPECT_TRUE(mesh.TEST_fork_suspects().has_suspect(g));
  EXPECT_TRUE(env.sent.empty());

  // Every send failing still resolves, naming every other member.
  mls.membership_error.reset();
  // A second group is needed because the record for g is already marked. That record stays in the
  // table, but as it is not tried again the single resolved event below belongs to h.
  const std::string h = mls.add_group({"c", "b", "a"});
  mesh.detect_epoch_fork(h);
  env.failing = {"b", "c"};
  env.clock_.advance(std::chrono::seconds(31));
  mesh.resolve_epoch_forks();
  auto resolved = env.events_of<event::GroupEpochForkResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  // The roster was given as c, b, a, yet the failures are expected as b, c, so a change to the
  // order in which members are told shows up here.
  EXPECT_EQ(resolved[0].failed_members, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(mesh.TEST_fork_suspects().has_suspect(h));
}

// The leader's key update waits while the outbox has no room for every
// member's commit: the epoch does not move and nothing is sent, and the
// next pass with room resolves the fork. Without the question the epoch
// moved and each commit the room refused was "Not kept".
TEST_F(GroupForksTest, TheResolutionWaitsForRoomForEveryCommit) {
  mls.local = env.local = "a";
  const std::string g = mls.add_group({"a", "b", "c"});
  const uint64_t epoch = mls.groups[g].info.epoch;
  mesh.detect_epoch_fork(g);
  env.clock_.advance(std::chrono::seconds(31));
  env.room = 1;  // two members to tell
  mesh.resolve_epoch_forks();
  // The room check has to come before the key update. Once the epoch has moved, members whose
  // commit was refused could not follow.
  EXPECT_EQ(mls.groups[g].info.epoch, epoch);
  EXPECT_TRUE(env.sent.empty());
  EXPECT_TRUE(env.events_of<event::GroupEpochForkResolved>().empty());
  EXPECT_TRUE(mesh.TEST_fork_suspects().has_suspect(g));

  // Room for exactly the two other members is enough; the device needs none for itself.
  env.room = 2;
  env.clock_.advance(std::chrono::seconds(1));
  // Waiting for room does not mark the suspicion as considered, unlike a failed key update, so
  // this pass may try again after just one second.
  mesh.resolve_epoch_forks();
  EXPECT_EQ(env.sent_with("__GRP_MLS_COMMIT__").size(), 2u);
  auto resolved = env.events_of<event::GroupEpochForkResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_TRUE(resolved[0].failed_members.empty());
  EXPECT_FALSE(mesh.TEST_fork_suspects().has_suspect(g));
}

// -------------------------------------------------------- leave elections

class LeaveElectionTurns : public ::testing::Test {
 protected:
  FakeGroupMls mls;
  FakeGroupEnv env;
  GroupMesh mesh{env, env, env, mls};
  // Set by open(), which a test must call before using g or removed().
  std::string g;

  // Candidates a, b, c for the leave of z, seen from `local` (an admin).
  void open(const std::string& local) {
    // The local identity has to be in place before the leave is handled, since the device's place
    // among the candidates depends on it. Sorting the roster without the leaver z gives a, b, c.
    mls.local = env.local = local;
    g = mls.add_group({"z", "c", "a", "b"});
    mls.groups[g].metadata->roles = {{local, mls::GroupRole::Admin}};
    mesh.handle_group_leave("leave-1", "z", GroupMlsLeavePayload{g, "z"}.to_json());
    ASSERT_EQ(mesh.TEST_membership().pending_leave_elections.size(), 1u);
  }
  // Reads the fake's roster directly, so it tells whether the removal took effect in the MLS
  // state, whatever was sent or logged.
  bool removed() const { return std::ranges::count(mls.groups.at(g).info.members, "z") == 0; }
};

// Walks the turns by the age of the election: a holds it up to and including 30 s, b has it at
// 30.001 s and 45 s, and c, the last candidate, at 95 s and still at 299 s. A device acts in its
// own turn and otherwise leaves the election pending.
TEST_F(LeaveElectionTurns, CandidateByAge) {
  struct Case {
    const char* local;
    int64_t age_ms;
    bool acts;
  };
  const Case cases[] = {
      {"b", 30'000, false},  // exactly 30 s: still the first candidate's
      {"b", 30'001, true},  {"b", 45'000, true}, {"c", 45'000, false},
      {"b", 95'000, false}, {"c", 95'000, true}, {"c", 299'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " at " + std::to_string(c.age_ms) + " ms");
    FakeGroupMls m;
    FakeGroupEnv e;
    m.local = e.local = c.local;
    GroupMesh gm(e, e, e, m);
    const std::string gid = m.add_group({"z", "c", "a", "b"});
    // The local device is an admin in each case, so a missing removal is down to the turn and not
    // to a lack of rights.
    m.groups[gid].metadata->roles = {{c.local, mls::GroupRole::Admin}};
    gm.handle_group_leave("leave-1", "z", GroupMlsLeavePayload{gid, "z"}.to_json());
    // The clock jumps in one step with a single pass after it, so no earlier attempt or retry gap
    // affects the result.
    e.clock_.advance(std::chrono::milliseconds(c.age_ms));
    gm.run_leave_elections();
    EXPECT_EQ(std::ranges::count(m.groups[gid].info.members, "z") == 0, c.acts);
    EXPECT_EQ(gm.TEST_membership().pending_leave_elections.empty(), c.acts);
  }
}

// The first attempt fails at 31 s, in b's turn. A pass at 35.999 s must not try again, while the
// one at 36 s, exactly five seconds after the failure, may. The capture spans the whole test, so
// the attempt count goes from 1 to 2.
TEST_F(LeaveElectionTurns, NoAttemptSoonerThanFiveSecondsAfterAFailure) {
  open("b");
  mls.membership_error = mls::MlsError::with_text(mls::MlsError::Kind::MlsLibrary, "busy");
  ScopedLogCapture cap;
  env.clock_.advance(std::chrono::seconds(31));
  mesh.run_leave_elections();
  EXPECT_EQ(count_logged(cap, "Failed to issue MLS remove-commit during re-election"), 1u);
  env.clock_.advance(std::chrono::milliseconds(4'999));
  mesh.run_leave_elections();
  EXPECT_EQ(
      count_logged(cap, "Re-elected to issue MLS remove-commit (prior elected member timed out)"),
      1u);
  mls.membership_error.reset();
  env.clock_.advance(std::chrono::milliseconds(1));
  mesh.run_leave_elections();
  EXPECT_EQ(
      count_logged(cap, "Re-elected to issue MLS remove-commit (prior elected member timed out)"),
      2u);
  EXPECT_TRUE(removed());
  EXPECT_TRUE(mesh.TEST_membership().pending_leave_elections.empty());
}

// A leave notice read while the outbox has no room for the removal keeps
// its election: the elected device removes the leaver once there is room,
// however long that takes, and drops the election if another member
// removed it first. Erased at the refusal, the leaver stayed in the
// group's keys with every later message sealed to it.
TEST_F(LeaveElectionTurns, ARemovalRefusedForRoomIsMadeOnceThereIsRoom) {
  for (const bool removed_elsewhere : {false, true}) {
    SCOPED_TRACE(removed_elsewhere ? "removed by another member" : "room comes back");
    FakeGroupMls m;
    FakeGroupEnv e;
    // As the first candidate, a is elected as soon as the notice is read, so the refusal for lack
    // of room happens inside handle_group_leave itself.
    m.local = e.local = "a";
    GroupMesh gm(e, e, e, m);
    const std::string gid = m.add_group({"z", "c", "a", "b"});
    m.groups[gid].metadata->roles = {{"a", mls::GroupRole::Admin}};
    e.room = 0;
    gm.handle_group_leave("leave-1", "z", GroupMlsLeavePayload{gid, "z"}.to_json());
    // A reference, not a copy, so the later checks see the elections as they stand after each
    // pass.
    const auto& elections = gm.TEST_membership().pending_leave_elections;
    ASSERT_EQ(elections.size(), 1u) << "the refusal erased the election";
    // Ten minutes without room: nothing moves, nothing is abandoned.
    for (int s = 0; s < 600; s += 5) {
      e.clock_.advance(std::chrono::seconds(5));
      gm.run_leave_elections();
    }
    EXPECT_EQ(std::ranges::count(m.groups[gid].info.members, "z"), 1);
    ASSERT_EQ(elections.size(), 1u);
    if (removed_elsewhere) {
      // Edits the roster behind the mesh's back, as if another member's commit had been applied.
      // The mesh has to notice that z is gone on its next pass.
      std::erase(m.groups[gid].info.members, "z");
    } else {
      e.room.reset();
    }
    e.clock_.advance(std::chrono::seconds(5));
    gm.run_leave_elections();
    EXPECT_EQ(std::ranges::count(m.groups[gid].info.members, "z"), 0);
    EXPECT_TRUE(elections.empty());
    // Ties the commit to its cause: it is sent when this device made the removal, and not when the
    // leaver was already gone.
    EXPECT_EQ(e.sent_with("__GRP_MLS_COMMIT__").empty(), removed_elsewhere);
  }
}

TEST_F(LeaveElectionTurns, AbandonedAfterThreeHundredSecondsWithItsWarning) {
  open("c");
  // Overrides the admin role that open() gave to c. The attempts made in c's turn now fail for
  // lack of rights, and such failures, unlike a wait for room, do not extend the election's life.
  mls.groups[g].metadata->roles = {{"a", mls::GroupRole::Admin}};  // "c" cannot remove
  const auto& elections = mesh.TEST_membership().pending_leave_elections;
  ScopedLogCapture cap;
  // Thirty steps of 10 s end at exactly 300 s, with a pass at each step. The lifetime check is
  // strict, so the election survives the last of them and one more nanosecond ends it.
  for (int s = 0; s < 300; s += 10) {
    env.clock_.advance(std::chrono::seconds(10));
    mesh.run_leave_elections();
  }
  const std::string_view abandon =
      "Leave election exceeded max lifetime, abandoning — member may need manual removal";
  EXPECT_EQ(count_logged(cap, abandon), 0u) << "exactly 300 s is not past the lifetime";
  EXPECT_GT(count_logged(cap, "Failed to issue MLS remove-commit during re-election"), 0u);
  EXPECT_EQ(elections.size(), 1u);
  env.clock_.advance(std::chrono::nanoseconds(1));
  mesh.run_leave_elections();
  EXPECT_EQ(count_logged(cap, abandon), 1u);
  EXPECT_TRUE(elections.empty());
  EXPECT_FALSE(removed());
}

// --------------------------------------------- changes owed for room

// What this device owes a group while the outbox has no room (the removal
// of a member that left, the key update that closes a fork) is handed to
// the store when it starts waiting, is still owed an hour on, and comes
// back into a new mesh (a restart) over the same store; made there once
// there is room, it leaves the store. Held in memory alone, it died with
// the process (and the fork's suspicion even without one, after 300 s).
enum class Owed { kRemoval, kKeyUpdate };

// Runs the same steps for both kinds of owed change, so the removal and the key update are held to
// one rule for waiting, storing and restoring.
class OwedForRoom : public ::testing::TestWithParam<Owed> {};

TEST_P(OwedForRoom, IsKeptAcrossARestartAndGoesOnceMade) {
  FakeGroupMls m;
  FakeGroupEnv e;
  // Sorted first among the members, a is both the first candidate to remove z and the leader for
  // the fork, so either kind of change falls to this device.
  m.local = e.local = "a";
  auto first = std::make_unique<GroupMesh>(e, e, e, m);
  const std::string gid = m.add_group({"z", "c", "a", "b"});
  m.groups[gid].metadata->roles = {{"a", mls::GroupRole::Admin}};
  const uint64_t epoch = m.groups[gid].info.epoch;
  e.room = 0;
  // Runs the pass that serves the kind under test and does not touch the clock; callers advance it
  // when a delay has to elapse.
  auto tick = [&](GroupMesh& gm) {
    if (GetParam() == Owed::kRemoval)
      gm.run_leave_elections();
    else
      gm.resolve_epoch_forks();
  };
  if (GetParam() == Owed::kRemoval) {
    first->handle_group_leave("leave-1", "z", GroupMlsLeavePayload{gid, "z"}.to_json());
  } else {
    first->detect_epoch_fork(gid);
    // The fork must be older than the 30 s settling delay before the leader considers it. The
    // removal needs no such wait, as a is elected at once.
    e.clock_.advance(std::chrono::seconds(31));
  }
  tick(*first);
  ASSERT_EQ(e.owed.size(), 1u) << "the change was not written when it started waiting";
  // Copied, because the store's list can change during later passes.
  const OwedGroupChange owed = e.owed.front();
  EXPECT_EQ(owed.group_id, gid);
  EXPECT_EQ(owed.kind, GetParam() == Owed::kRemoval ? OwedGroupChange::Kind::Removal
                                                    : OwedGroupChange::Kind::KeyUpdate);
  if (GetParam() == Owed::kRemoval) {
    EXPECT_EQ(owed.leaving_member, "z");
  } else {
    // The stored epoch is the one at detection. It lets a restored change be compared with the
    // group's current epoch, to tell whether the fork has been settled meanwhile.
    EXPECT_EQ(owed.local_epoch, epoch);
  }
  // 720 passes over an hour, twelve times the 300 s after which an ordinary suspicion or election
  // is dropped. The size must stay 1, so repeated refusals may neither drop the entry nor add a
  // second one.
  for (int s = 0; s < 3600; s += 5) {
    e.clock_.advance(std::chrono::seconds(5));
    tick(*first);
  }
  EXPECT_EQ(e.owed.size(), 1u) << "an hour without room dropped it";

  // A restart: a new mesh, handed what the store holds.
  first.reset();
  GroupMesh second(e, e, e, m);
  second.restore_owed_changes(e.owed);
  // There is still no room here. This checks that restoring a change does not bypass the room
  // check.
  tick(second);
  EXPECT_TRUE(e.sent.empty()) << "made without room";
  e.room.reset();
  // Moves past the five-second gap between attempts, since the pass just before may have counted
  // as one.
  e.clock_.advance(std::chrono::seconds(5));
  tick(second);
  if (GetParam() == Owed::kRemoval) {
    EXPECT_EQ(std::ranges::count(m.groups[gid].info.members, "z"), 0);
    EXPECT_TRUE(second.TEST_membership().pending_leave_elections.empty());
  } else {
    EXPECT_EQ(m.groups[gid].info.epoch, epoch + 1);
    EXPECT_EQ(e.events_of<event::GroupEpochForkResolved>().size(), 1u);
    EXPECT_FALSE(second.TEST_fork_suspects().has_suspect(gid));
  }
  EXPECT_TRUE(e.owed.empty()) << "made, and still in the store";
}

INSTANTIATE_TEST_SUITE_P(Kinds, OwedForRoom, ::testing::Values(Owed::kRemoval, Owed::kKeyUpdate),
                         [](const auto& info) {
                           // Names the two runs by kind instead of by index. The names must differ
                           // and use only characters that googletest allows in test names.
                           return std::string(info.param == Owed::kRemoval ? "Removal"
                                                                           : "KeyUpdate");
                         });

// An owed change that something else settled leaves the store: the leaver
// removed by another member, or the group's epoch moved on since the fork
// was suspected.
TEST(OwedForRoomEnds, WhenSomethingElseSettlesIt) {
  struct Case {
    const char* name;
    Owed kind;
    // Changes the fake's group state directly, standing in for whatever settled the matter
    // elsewhere; the mesh gets no call about it.
    std::function<void(FakeGroupMls&, const std::string&)> settle;
  };
  const Case cases[] = {
      {"leaver removed elsewhere", Owed::kRemoval,
       [](FakeGroupMls& m, const std::string& gid) {
         std::erase(m.groups[gid].info.members, "z");
       }},
      {"epoch moved on", Owed::kKeyUpdate,
       [](FakeGroupMls& m, const std::string& gid) { ++m.groups[gid].info.epoch; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGroupMls m;
    FakeGroupEnv e;
    m.local = e.local = "a";
    GroupMesh gm(e, e, e, m);
    const std::string gid = m.add_group({"z", "c", "a", "b"});
    m.groups[gid].metadata->roles = {{"a", mls::GroupRole::Admin}};
    // Room stays at 0 to the end, so the device cannot make the change itself. An empty store at
    // the end can then only mean that the mesh noticed the settlement.
    e.room = 0;
    auto tick = [&] {
      // Advances 31 s per call: the first takes the fork past its 30 s settling delay so that it
      // becomes owed, and the second is well past the five-second retry gap.
      e.clock_.advance(std::chrono::seconds(31));
      if (c.kind == Owed::kRemoval)
        gm.run_leave_elections();
      else
        gm.resolve_epoch_forks();
    };
    if (c.kind == Owed::kRemoval)
      gm.handle_group_leave("leave-1", "z", GroupMlsLeavePayload{gid, "z"}.to_json());
    else
      gm.detect_epoch_fork(gid);
    tick();
    ASSERT_EQ(e.owed.size(), 1u);
    c.settle(m, gid);
    tick();
    EXPECT_TRUE(e.owed.empty());
    // Both tables are checked for both kinds. The one that the case does not use was empty from
    // the start, and the other must be cleared together with the store entry, or a later pass
    // could take the change up again.
    EXPECT_TRUE(gm.TEST_membership().pending_leave_elections.empty());
    EXPECT_FALSE(gm.TEST_fork_suspects().has_suspect(gid));
  }
}

}  // namespace group_forks_test
}  // namespace
}  // namespace brenvik::testing
