// Membership over fakes of the MLS layer and the core: the refusals of the
// four operations, the commit intake and its buffer bounds, the judgement
// of applied commits, the Welcome handler, and the inbound notices with
// the leave election.
#include <gtest/gtest.h>

#include "group_mesh_fakes.h"
#include "protocol/records/group_payloads.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

namespace membership_test {

// Counts log entries rather than occurrences: an entry that holds `text` twice adds one. The match
// is a substring match, so callers pass the fixed wording of a log line, and rewording that line
// in the mesh changes the count here.
size_t count_logged(const ScopedLogCapture& cap, std::string_view text) {
  size_t n = 0;
  for (const auto& e : cap.entries())
    if (e.message.find(text) != std::string::npos) ++n;
  return n;
}

// A commit payload whose MLS bytes are `mls_text`.
std::string commit_body(const std::string& group_id, const std::string& mls_text,
                        CommitType type = CommitType::Add, std::optional<std::string> affected = {},
                        std::optional<GroupRole> role = {}) {
  // The MLS bytes are plain text in base64, so the fake's process_hook gets `mls_text` back once
  // the mesh has decoded it. The payload's epoch is 1 whatever the text says: with
  // epoch_ordered(), "e3" counts as epoch 3 because of its text, not because of this field.
  GroupMlsCommitPayload p;
  p.group_id = group_id;
  p.commit_type = type;
  p.ciphertext = base64_encode(as_bytes(mls_text));
  p.epoch = 1;
  p.affected_member = std::move(affected);
  p.role = role;
  return p.to_json();
}

// Each call makes a new message id, and the mesh tells duplicates by id. Delivering the same
// Message twice is therefore a re-delivery, while two calls with the same body give two separate
// commits. Tests that check duplicates have to keep the Message and deliver it again.
Message carrying(const std::string& sender, const std::string& body) {
  Message m;
  m.id = new_message_id();
  m.sender = sender;
  m.requires_ack = true;
  m.content = "__GRP_MLS_COMMIT__" + body;
  return m;
}

}  // namespace membership_test

using namespace membership_test;

// Runs a real GroupMesh over a fake MLS layer and a fake environment; the one `env` fills three of
// the mesh's constructor arguments. `mesh` is declared last because members are built in order and
// destroyed in reverse, so both fakes outlive it. The tests act as the member "me" and steer the
// mesh through the fakes' fields.
class GroupMembershipTest : public ::testing::Test {
 protected:
  FakeGroupMls mls;
  FakeGroupEnv env;
  GroupMesh mesh{env, env, env, mls};

  // Enters at the commit handler, past the prefix dispatch, so the 18 characters of
  // "__GRP_MLS_COMMIT__" are cut off here. The view points into m.content, so `m` must live
  // through the call; a temporary passed as the argument does. The returned outcome matters:
  // Deferred means the commit is held without an acknowledgement, Consumed means the mesh is done
  // with it.
  DispatchOutcome deliver(const Message& m) {
    return mesh.handle_group_commit(m, m.sender, std::string_view(m.content).substr(18),
                                    TransportType::Ble);
  }
  // The fake applies a commit "e<N>" only when N is one past its epoch,
  // as the MLS layer applies commits in epoch order.
  void epoch_ordered(const std::string& group_id) {
    // With the group at epoch 0, "e2" gives n = 2, which is not 0 + 1, so the hook answers
    // SessionDesync and the mesh buffers the commit; "e1" gives n = 1 and moves the epoch to 1.
    // The text must be one character followed by digits, or std::stoull throws, and the group must
    // already exist in the fake.
    mls.process_hook = [this,
                        group_id](ByteView bytes) -> Result<std::optional<Bytes>, mls::MlsError> {
      std::string text(bytes.begin(), bytes.end());
      uint64_t n = std::stoull(text.substr(1));
      auto& info = mls.groups.at(group_id).info;
      if (n != info.epoch + 1)
        return Err(mls::MlsError::with_text(mls::MlsError::Kind::SessionDesync, "wrong epoch"));
      info.epoch = n;
      return std::optional<Bytes>();
    };
  }
  // The three bytes pass as a key package because the MLS layer is a fake. The default expiry lies
  // far ahead of the current time, so a test that is not about expiry cannot fail on it; one that
  // is passes its own value in Unix milliseconds.
  void give_key_package(const std::string& peer, uint64_t expires_ms = 4'000'000'000'000) {
    env.key_packages[peer] = GroupMeshEnv::PeerKeyPackage{Bytes{1, 2, 3}, expires_ms};
  }
};

// --------------------------------------------------------------- refusals

TEST_F(GroupMembershipTest, RefusalsLeaveEverythingUnchanged) {
  // The creator "me" is the group's admin, which the last-admin cases below rely on. The roster
  // check that follows fills the mesh's own roster, so each refusal is tried against a group the
  // mesh already knows.
  const std::string g = mls.add_group({"me", "ann", "bob"});
  (void)mesh.check_group_leaf_identities(g);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<Result<void, ProtocolError>()> act;
    std::string message;
    std::string code;
  };
  std::vector<Case> cases = {
      {"invite by a non-admin",
       [&] {
         // Replacing the whole role map takes the admin role from "me", since a member without an
         // entry counts as a plain member. "cat" has no key package here either, so the expected
         // message also pins the order of the checks: the admin check comes before the key package
         // lookup.
         mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
       },
       [&] { return mesh.invite_to_group(g, "cat"); }, "Only admins can invite members",
       "invalid_request"},
      {"role change by a non-admin",
       [&] {
         mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
       },
       [&] { return mesh.set_member_role(g, "bob", mls::GroupRole::Admin); },
       "Only admins can change roles", "invalid_request"},
      {"removal by a non-admin",
       [&] {
         mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
       },
       [&] { return mesh.remove_from_group(g, "bob"); }, "Only admins can remove members",
       "invalid_request"},
      {"rename by a non-admin",
       [&] {
         mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
       },
       [&] { return mesh.rename_group(g, "New"); }, "Only admins can rename groups",
       "invalid_request"},
      {"invite without a key package", [] {}, [&] { return mesh.invite_to_group(g, "cat"); },
       "No key package available for recipient: cat", "session_not_ready"},
      {"invite at the size limit",
       [&] {
         // The key package is there so that only the size can refuse the invite. With three
         // members and a limit of 3, the invitee would be the fourth; the limit is the largest
         // size a group may have, not the first size refused.
         give_key_package("cat");
         env.max_members = 3;
       },
       [&] { return mesh.invite_to_group(g, "cat"); }, "Group has 3 members, cannot exceed 3 limit",
       "protocol_state_invalid"},
      {"invite with a key package expiring now",
       [&] { give_key_package("cat", uint64_t(env.clock_.wall_unix_ms())); },
       [&] { return mesh.invite_to_group(g, "cat"); }, "Key package for cat has expired",
       "protocol_state_invalid"},
      {"invite while stopped",
       [&] {
         // As in the size case, a valid key package is supplied so that the stopped protocol is
         // the one remaining reason to refuse.
         give_key_package("cat");
         env.running = false;
       },
       [&] { return mesh.invite_to_group(g, "cat"); }, "Protocol not started",
       "protocol_state_invalid"},
      {"demoting the only admin", [] {},
       [&] { return mesh.set_member_role(g, "me", mls::GroupRole::Member); },
       "Cannot demote the last admin", "protocol_state_invalid"},
      {"a role for a non-member", [] {},
       [&] { return mesh.set_member_role(g, "zed", mls::GroupRole::Admin); },
       "User zed is not a member of group " + g, "protocol_state_invalid"},
      {"removing the last admin of three", [] {}, [&] { return mesh.remove_from_group(g, "me"); },
       "Cannot remove the last admin while other members remain. Promote another member to admin "
       "first.",
       "protocol_state_invalid"},
      {"leaving as the last admin of three", [] {}, [&] { return mesh.leave_group(g); },
       "Cannot leave group as the last admin while other members remain. Promote another member "
       "to admin first.",
       "protocol_state_invalid"},
  };
  // A full copy of the group, taken after the roster check. Every case starts from it, because the
  // cases share one mesh and one fake, and a role map changed by one `arrange` would otherwise
  // decide the next case's refusal.
  const FakeGroupMls::Group before = mls.groups.at(g);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    mls.groups[g] = before;
    env.max_members = 1000;
    env.running = true;
    // A package given to "cat" by an earlier case would let a later invite get past the check it
    // is meant to fail. env.sent and env.events are left uncleared on purpose of the checks below:
    // both must still be empty after every case, so anything a refusal sends or raises shows up.
    env.key_packages.clear();
    c.arrange();
    auto r = c.act();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
    // Every admin refusal is one kind, which the host reads as PermissionDenied.
    if (c.message.starts_with("Only admins can ")) {
      EXPECT_EQ(r.error().kind(), ProtocolError::Kind::PermissionDenied);
    }
    EXPECT_EQ(mls.groups.at(g).info.members, before.info.members);
    EXPECT_EQ(mls.groups.at(g).info.epoch, before.info.epoch);
    EXPECT_TRUE(env.sent.empty());
    EXPECT_TRUE(env.events.empty());
  }
}

TEST_F(GroupMembershipTest, LeaveWhenEveryNoticeFailsKeepsTheGroupUntilALaterLeave) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  // With "ann" as a second admin, "me" is not the last one, so the leave gets past that rule and
  // reaches the sending of notices, where both recipients fail.
  mls.groups[g].metadata->roles["ann"] = mls::GroupRole::Admin;
  (void)mesh.check_group_leaf_identities(g);
  env.failing = {"ann", "bob"};
  auto r = mesh.leave_group(g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Transport error: Send failed: All leave notifications failed — local state preserved "
            "for retry");
  EXPECT_EQ(r.error().code(), "transport_send_failed");
  // Both the MLS group and the mesh's roster must survive the failure. Nobody has heard of the
  // leave, so dropping local state now would leave this member in everyone else's group with no
  // means to send the notice again.
  EXPECT_TRUE(mls.groups.contains(g));
  EXPECT_TRUE(mesh.TEST_rosters().contains(g));

  // One delivered notice is enough: "bob" still fails, yet the leave succeeds and the local state
  // goes. The single entry in env.sent below is the copy for "ann", as failed sends are not
  // recorded there.
  env.failing = {"bob"};
  ASSERT_TRUE(mesh.leave_group(g).ok());
  EXPECT_FALSE(mls.groups.contains(g));
  EXPECT_FALSE(mesh.TEST_rosters().contains(g));
  ASSERT_EQ(env.sent.size(), 1u);
  EXPECT_EQ(env.sent[0].content, "__GRP_MLS_LEAVE__" + (GroupMlsLeavePayload{g, "me"}).to_json());
}

// ------------------------------------------------------- invite and remove

TEST_F(GroupMembershipTest, InviteSendsWelcomeThenCommitWithOneRetryPerFailedCopy) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  (void)mesh.check_group_leaf_identities(g);
  give_key_package("cat");
  // A member whose copy of the commit cannot be sent does not fail the invite. The MLS add has
  // been made by then, and the call's result depends on the Welcome reaching the invitee, as the
  // next test shows.
  env.failing = {"bob"};
  ASSERT_TRUE(mesh.invite_to_group(g, "cat").ok());
  EXPECT_FALSE(env.key_packages.contains("cat")) << "the key package is spent";
  EXPECT_EQ(env.pushed, std::vector<std::string>{"cat"});
  auto welcomes = env.sent_with("__GRP_MLS_WELCOME__");
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(welcomes[0].recipient, "cat");
  // The Welcome prefix is 19 characters, one more than the commit prefix cut further down. The
  // member list sent already counts the invitee, so it shows the group after the add: three
  // members before, four in the payload.
  auto w = GroupMlsWelcomePayload::from_json(welcomes[0].content.substr(19)).value();
  EXPECT_EQ(w.member_list, (std::vector<std::string>{"me", "ann", "bob", "cat"}));
  EXPECT_EQ(w.member_roles.at("cat"), GroupRole::Member);
  EXPECT_EQ(w.created_by, "me");
  EXPECT_FALSE(w.member_rich.contains("cat")) << "the invitee is left out of the maps";
  // Ann got the commit; bob's two attempts both failed, the invitee got none.
  auto commits = env.sent_with("__GRP_MLS_COMMIT__");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].recipient, "ann");
  auto c = GroupMlsCommitPayload::from_json(commits[0].content.substr(18)).value();
  EXPECT_EQ(c.affected_member, "cat");
  EXPECT_EQ(c.role, GroupRole::Member);
  auto added = env.events_of<event::GroupMemberAdded>();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].authorized, true);
}

// The merged add must reach the members even when the Welcome cannot be
// sent, or the inviter is an epoch ahead of everyone; the Welcome is kept
// and handed over on a later tick.
TEST_F(GroupMembershipTest, WelcomeSendFailureStillSendsTheCommitAndResendsTheWelcome) {
  const std::string g = mls.add_group({"me", "ann"});
  (void)mesh.check_group_leaf_identities(g);
  give_key_package("cat");
  env.failing = {"cat"};
  auto r = mesh.invite_to_group(g, "cat");
  ASSERT_FALSE(r.ok()) << "the host learns the invitee is not in yet";
  auto commits = env.sent_with("__GRP_MLS_COMMIT__");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].recipient, "ann");
  // GroupMemberAdded is tied to the Welcome leaving, not to the MLS add. Raising it here would
  // tell the host that "cat" is in while the call itself has just reported a failure; it follows
  // below, once the resend succeeds.
  EXPECT_TRUE(env.events_of<event::GroupMemberAdded>().empty());
  ASSERT_EQ(mesh.TEST_membership().undelivered_welcomes.size(), 1u);

  // A resend that fails again must keep the entry, or the next call would have nothing to send.
  // The two calls here trace both ways: the first sends nothing and keeps the Welcome, the second
  // sends it once, raises the event once and empties the queue.
  mesh.resend_undelivered_welcomes();
  EXPECT_TRUE(env.sent_with("__GRP_MLS_WELCOME__").empty()) << "still failing";
  env.failing.clear();
  mesh.resend_undelivered_welcomes();
  ASSERT_EQ(env.sent_with("__GRP_MLS_WELCOME__").size(), 1u);
  EXPECT_EQ(env.events_of<event::GroupMemberAdded>().size(), 1u);
  EXPECT_TRUE(mesh.TEST_membership().undelivered_welcomes.empty());
}

// When the group's state cannot be read right after an add or a removal,
// the change is still announced to the members known before it, the call
// reports the failure, and no empty roster is left behind to send later
// group messages to nobody.
TEST_F(GroupMembershipTest, ARosterCheckFailingAfterAChangeStillReachesTheKnownMembers) {
  const mls::MlsError unreadable =
      mls::MlsError::with_text(mls::MlsError::Kind::Storage, "store unreadable");
  struct Case {
    const char* what;
    std::function<Result<void, ProtocolError>(const std::string&)> act;
    // Who must get the commit although the roster cannot be read afterwards. The removed "bob" is
    // not in the second list: the commit goes to those who stay, so removing one of {me, ann, bob}
    // leaves "ann" as the one recipient.
    std::vector<std::string> commit_recipients;
    std::vector<std::string> members_after;
  };
  const Case cases[] = {
      {"invite",
       [&](const std::string& g) { return mesh.invite_to_group(g, "cat"); },
       {"ann", "bob"},
       {"me", "ann", "bob", "cat"}},
      {"remove",
       [&](const std::string& g) { return mesh.remove_from_group(g, "bob"); },
       {"ann"},
       {"me", "ann"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.sent.clear();
    mls.info_error.reset();
    // No roster entry yet: the members come from the MLS group.
    const std::string g = mls.add_group({"me", "ann", "bob"});
    give_key_package("cat");
    // The error is armed to start after the change, so the add or removal itself succeeds and just
    // the reading of the group behind it fails. If reading failed from the start, the mesh could
    // not learn the members at all, as it holds no roster for this new group yet.
    mls.info_error_after_change = unreadable;
    auto r = c.act(g);
    mls.info_error_after_change.reset();
    ASSERT_FALSE(r.ok()) << "the host learns the roster check failed";
    std::vector<std::string> recipients;
    for (const auto& sent : env.sent_with("__GRP_MLS_COMMIT__"))
      recipients.push_back(sent.recipient);
    EXPECT_EQ(recipients, c.commit_recipients);
    EXPECT_FALSE(mesh.TEST_rosters().contains(g)) << "no empty roster was made up";
    // Once the store reads again, group messages reach the members.
    mls.info_error.reset();
    env.sent.clear();
    ASSERT_TRUE(mesh.send_group_message(g, "hi", std::nullopt, std::nullopt).ok());
    // The send had no roster to use, so it rebuilt one from the MLS group. The result includes the
    // change: "cat" is in after the invite and "bob" is out after the removal, which shows the
    // failed check lost nothing but the cached list.
    EXPECT_EQ(mesh.TEST_rosters().at(g), c.members_after);
    EXPECT_FALSE(env.sent.empty());
  }
}

TEST_F(GroupMembershipTest, RemovingTheOnlyAdminOfTwoPromotesTheOther) {
  // The same removal in a group of three is refused by the last-admin rule. With two members there
  // is just one possible successor, so the mesh promotes "ann" and goes ahead instead of asking
  // the host to choose.
  const std::string g = mls.add_group({"me", "ann"});
  (void)mesh.check_group_leaf_identities(g);
  ASSERT_TRUE(mesh.remove_from_group(g, "me").ok());
  EXPECT_EQ(mls.groups.at(g).metadata->role_of("ann"), mls::GroupRole::Admin);
  ASSERT_EQ(env.sent_with("__GRP_MLS_COMMIT__").size(), 1u);
  ASSERT_EQ(env.sent_with("__GROUP_MEMBER_REMOVED__").size(), 1u);
}

// ------------------------------------------------------------------ intake

TEST_F(GroupMembershipTest, CommitsAheadOfTheirEpochWaitAndDrainInOrder) {
  const std::string g = mls.add_group({"me", "ann"});
  mls.groups[g].metadata->roles["ann"] = mls::GroupRole::Admin;
  epoch_ordered(g);
  // Sets the starting point for the trace: "e1" is the one commit that can apply, and "e2" and
  // "e3" are one and two steps too early. They are then delivered in the reverse of their epoch
  // order.
  mls.groups[g].info.epoch = 0;
  Message e3 = carrying("ann", commit_body(g, "e3", CommitType::KeyUpdate));
  Message e2 = carrying("ann", commit_body(g, "e2", CommitType::KeyUpdate));
  Message e1 = carrying("ann", commit_body(g, "e1", CommitType::KeyUpdate));
  EXPECT_TRUE(deliver(e3).kind == DispatchOutcome::Kind::Deferred);
  EXPECT_TRUE(deliver(e2).kind == DispatchOutcome::Kind::Deferred);
  EXPECT_EQ(mesh.TEST_membership().pending_commits.at(g).size(), 2u);
  {
    ScopedLogCapture cap;
    EXPECT_TRUE(deliver(e2).kind == DispatchOutcome::Kind::Deferred)
        << "a copy of a pending commit stays unacknowledged";
    EXPECT_EQ(count_logged(cap, "Duplicate commit message, skipping"), 1u);
  }
  EXPECT_TRUE(env.acked.empty());
  // This capture starts before "e1" so that it sees the whole drain. The expected 4 is "e1"
  // itself, then the queue in arrival order, "e3" (still early) and "e2", then "e3" once more. A
  // drain that stopped after one pass would give 3 and leave "e3" waiting.
  ScopedLogCapture cap;
  EXPECT_TRUE(deliver(e1).kind == DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(mls.groups[g].info.epoch, 3u);
  EXPECT_FALSE(mesh.TEST_membership().pending_commits.contains(g));
  // One drain: e2 applies in the first pass (e3 is retried and kept), e3 in
  // the second.
  EXPECT_EQ(count_logged(cap, "Received mesh group Commit"), 4u);
  // The withheld acknowledgements go once the commits apply.
  EXPECT_EQ(env.acked,
            (std::vector<std::string>{display_message_id(e2.id), display_message_id(e3.id)}));
  // A copy of an applied commit is Consumed, while a copy of a pending one was Deferred above. The
  // group is at epoch 3 now, so handing "e1" to the MLS layer again would fail as out of order and
  // buffer it; the duplicate check has to answer first.
  EXPECT_TRUE(deliver(e1).kind == DispatchOutcome::Kind::Consumed);
}

TEST_F(GroupMembershipTest, BufferBoundsEvictAndForget) {
  // No group exists in the fake, and every commit fails with GroupNotFound, as when commits
  // overtake the Welcome that creates the group. This keeps all of them in the buffer, so the
  // bounds can be filled exactly.
  mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
      Err(mls::MlsError::with_text(mls::MlsError::Kind::GroupNotFound, "no state yet")));
  // Nine commits for one group: the first is evicted and forgotten.
  std::vector<Message> first;
  for (int i = 0; i < 9; ++i) {
    first.push_back(carrying("ann", commit_body("group:a", "x" + std::to_string(i))));
    deliver(first.back());
  }
  // A reference to the mesh's live map, not a snapshot: the size and contains checks further down
  // see each later delivery through it.
  const auto& pending = mesh.TEST_membership().pending_commits;
  EXPECT_EQ(pending.at("group:a").size(), 8u);
  EXPECT_EQ(env.forgotten, std::vector<std::string>{display_message_id(first[0].id)});
  EXPECT_FALSE(mesh.TEST_seen_window().contains(display_message_id(first[0].id)));
  {
    ScopedLogCapture cap;
    // Forgetting the evicted id is what makes this work. The commit was not acknowledged, so its
    // sender may send it again, and an id left in the seen window would have that resend skipped
    // as a duplicate although the commit is no longer held.
    deliver(first[0]);
    EXPECT_EQ(count_logged(cap, "Duplicate commit message, skipping"), 0u)
        << "a re-delivered evicted commit is new";
  }
  // 15 more groups of one commit each, then a seventeenth group: the
  // longest queue (group:a) goes wholesale.
  for (int i = 0; i < 15; ++i)
    deliver(carrying("ann", commit_body("group:g" + std::to_string(i), "y")));
  EXPECT_EQ(pending.size(), 16u);
  {
    ScopedLogCapture cap;
    deliver(carrying("ann", commit_body("group:new", "z")));
    EXPECT_EQ(
        count_logged(cap,
                     "Pending buffers at group capacity, evicting largest group buffer wholesale"),
        1u);
  }
  // The count of groups stays at 16: group:a plus 15 others fill the bound, and the seventeenth
  // takes the place of one. group:a holds several commits and the rest one each, so dropping the
  // longest queue costs one group its buffer and leaves every other group's alone.
  EXPECT_FALSE(pending.contains("group:a"));
  EXPECT_EQ(pending.size(), 16u);

  ScopedLogCapture cap;
  std::string huge = commit_body("group:huge", "w");
  // Pads the payload with spaces just before its closing brace, where JSON ignores them, so it
  // still parses and only its size is at issue. 4,194,305 bytes is 4 MiB plus one. The outcome is
  // Consumed, unlike the Deferred of a buffered commit: no resend of this body could fit either.
  huge.insert(huge.size() - 1, std::string(4'194'305 - huge.size(), ' '));
  ASSERT_EQ(huge.size(), 4'194'305u);
  EXPECT_TRUE(deliver(carrying("ann", huge)).kind == DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(count_logged(cap, "Pending commit exceeds the global byte budget, dropping"), 1u);
  EXPECT_FALSE(pending.contains("group:huge"));
}

// The fix of a buffered commit acknowledged at once: unacknowledged, it
// expires, its id is forgotten, and the sender's resend applies.
TEST_F(GroupMembershipTest, ExpiredBufferedCommitIsTakenAgainFromTheSendersResend) {
  const std::string g = mls.add_group({"me", "ann"});
  mls.groups[g].metadata->roles["ann"] = mls::GroupRole::Admin;
  epoch_ordered(g);
  mls.groups[g].info.epoch = 0;
  Message e2 = carrying("ann", commit_body(g, "e2", CommitType::KeyUpdate));
  ASSERT_TRUE(deliver(e2).kind == DispatchOutcome::Kind::Deferred);
  mesh.drain_pending_commits(g);  // retried once, still ahead
  // One second past five minutes, counted from the delivery, as the clock has not moved since. The
  // drain before this finds the commit still early but not expired; the drain after it drops the
  // commit.
  env.clock_.advance(std::chrono::seconds(301));
  mesh.drain_pending_commits(g);
  EXPECT_FALSE(mesh.TEST_membership().pending_commits.contains(g));
  // Forgetting the id and withholding the acknowledgement belong together. Acknowledged, the
  // commit would not be sent again; unacknowledged but still remembered, the resend would be
  // skipped as a duplicate. Either would leave the group stuck at its epoch.
  EXPECT_EQ(env.forgotten, std::vector<std::string>{display_message_id(e2.id)});
  EXPECT_TRUE(env.acked.empty());
  mls.groups[g].info.epoch = 1;  // the missing commit arrived another way
  EXPECT_TRUE(deliver(e2).kind == DispatchOutcome::Kind::Consumed);
  // The epoch is what proves that the resend was applied: a skipped duplicate can also be
  // Consumed, but it would leave the group at epoch 1.
  EXPECT_EQ(mls.groups[g].info.epoch, 2u);
}

// -------------------------------------------------------------- judgement

TEST_F(GroupMembershipTest, JudgementOfAppliedAndRefusedCommits) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  mls.groups[g].metadata->roles["ann"] = mls::GroupRole::Admin;
  // Calls the judgement directly, without the intake's duplicate check and buffer, so the same
  // body can be given twice and the outcome read as Applied or Dropped.
  auto apply = [&](const std::string& sender, const std::string& body) {
    return mesh.apply_group_commit(sender, body);
  };

  // A refused non-admin commit: one report with enforced true, then only
  // the DEBUG line within 300 s.
  mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
      Err(mls::MlsError::commit_not_authorized("bob", {"eve"}, {})));
  {
    ScopedLogCapture cap;
    EXPECT_EQ(apply("bob", commit_body(g, "c", CommitType::Add, "eve")).kind,
              CommitOutcome::Kind::Dropped);
    EXPECT_EQ(apply("bob", commit_body(g, "c", CommitType::Add, "eve")).kind,
              CommitOutcome::Kind::Dropped);
    EXPECT_EQ(count_logged(cap,
                           "SECURITY: Unauthorized group membership change refused — the commit "
                           "was not merged, so our epoch now trails members that accepted it"),
              1u);
    EXPECT_EQ(count_logged(cap,
                           "Suppressing repeated unauthorized-membership-change report within the "
                           "rate-limit window"),
              1u);
  }
  auto reports = env.events_of<event::GroupUnauthorizedMembershipChange>();
  // Two refused commits, one event: the second falls inside the rate-limit window. `enforced` is
  // true because the MLS layer did not merge the commit, so the group itself was kept from
  // changing.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].enforced);
  EXPECT_EQ(reports[0].reason, "sender_not_admin");
  EXPECT_EQ(reports[0].added, std::vector<std::string>{"eve"});
  env.events.clear();

  // An admin adds carol while claiming dave.
  mls.process_result.reset();
  mls.process_hook = [&](ByteView) -> Result<std::optional<Bytes>, mls::MlsError> {
    // The hook stands for a commit the MLS layer merged, and its real effect is "carol". The mesh
    // finds this by comparing the members before and after, so it can tell that the payload's
    // claim of "dave" is wrong.
    mls.groups[g].info.members.push_back("carol");
    return std::optional<Bytes>();
  };
  {
    ScopedLogCapture cap;
    // A false claim does not turn the outcome into Dropped: the MLS state has already moved. The
    // mesh reports the mismatch with `enforced` false instead, names "carol" in the event, marks
    // the add as not authorized although "ann" is an admin, and stores no role for "dave".
    EXPECT_EQ(apply("ann", commit_body(g, "c", CommitType::Add, "dave", GroupRole::Admin)).kind,
              CommitOutcome::Kind::Applied);
    EXPECT_EQ(count_logged(cap,
                           "SECURITY: Commit affected_member does not match actual MLS state delta "
                           "— possible forgery"),
              1u);
  }
  reports = env.events_of<event::GroupUnauthorizedMembershipChange>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].reason, "affected_member_mismatch");
  EXPECT_FALSE(reports[0].enforced);
  auto added = env.events_of<event::GroupMemberAdded>();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].user_id, "carol");
  EXPECT_EQ(added[0].authorized, false);
  EXPECT_EQ(mls.groups[g].metadata->role_of("dave"), mls::GroupRole::Member);
  env.events.clear();

  // A role from a non-admin whose commit the MLS layer merged is ignored.
  mls.process_hook = [&](ByteView) -> Result<std::optional<Bytes>, mls::MlsError> {
    mls.groups[g].info.members.push_back("dan");
    return std::optional<Bytes>();
  };
  {
    ScopedLogCapture cap;
    apply("bob", commit_body(g, "c", CommitType::Add, "dan", GroupRole::Admin));
    EXPECT_EQ(count_logged(cap, "Ignoring role from commit: sender is not admin"), 1u);
  }
  EXPECT_EQ(mls.groups[g].metadata->role_of("dan"), mls::GroupRole::Member);
  EXPECT_EQ(env.events_of<event::GroupMemberAdded>().at(0).authorized, false);

  // The admin's own add with role admin stores it.
  mls.process_hook = [&](ByteView) -> Result<std::optional<Bytes>, mls::MlsError> {
    // The same shape as the "dan" case above, with an admin as the sender. The role is stored
    // because both conditions now hold: the claimed member matches the real change, and the sender
    // may assign roles.
    mls.groups[g].info.members.push_back("fay");
    return std::optional<Bytes>();
  };
  apply("ann", commit_body(g, "c", CommitType::Add, "fay", GroupRole::Admin));
  EXPECT_EQ(mls.groups[g].metadata->role_of("fay"), mls::GroupRole::Admin);
  // Takes the last event because env.events was not cleared after the "dan" step; the first entry
  // still belongs to "dan" and is not authorized.
  EXPECT_EQ(env.events_of<event::GroupMemberAdded>().back().authorized, true);
}

TEST_F(GroupMembershipTest, LastAdminRemovedPromotesTheSmallestRemainingId) {
  // The members are listed out of order on purpose. Once "ann" is gone, "me", "zoe" and "bea"
  // remain; "me" comes first in the list but "bea" is the smallest id. Choosing by id rather than
  // position lets members whose lists differ in order settle on the same new admin.
  const std::string g = mls.add_group({"me", "zoe", "bea", "ann"});
  mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
  mls.groups[g].metadata->created_by = "ann";
  mls.process_hook = [&](ByteView) -> Result<std::optional<Bytes>, mls::MlsError> {
    std::erase(mls.groups[g].info.members, std::string("ann"));
    return std::optional<Bytes>();
  };
  ASSERT_EQ(mesh.apply_group_commit("ann", commit_body(g, "c", CommitType::Remove, "ann")).kind,
            CommitOutcome::Kind::Applied);
  EXPECT_EQ(mls.groups[g].metadata->role_of("bea"), mls::GroupRole::Admin);
  EXPECT_EQ(mls.groups[g].metadata->role_of("me"), mls::GroupRole::Member);
  auto removed = env.events_of<event::GroupMemberRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  // The commit counts as authorized although its sender is no longer a member once it has applied:
  // "ann" was an admin when she removed herself.
  EXPECT_EQ(removed[0].authorized, true);
}

TEST_F(GroupMembershipTest, RemoveCommitNamingUsFromAnAdminDeletesTheGroup) {
  const std::string g = mls.add_group({"me", "ann"});
  mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
  (void)mesh.check_group_leaf_identities(g);
  // A removed member may be unable to process the very commit that removes it, so the mesh cannot
  // see the change in the MLS state. It goes by the payload instead, and accepts it only when the
  // sender is an admin of the group.
  mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
      Err(mls::MlsError::with_text(mls::MlsError::Kind::Decryption, "removed")));
  Message m = carrying("ann", commit_body(g, "c", CommitType::Remove, "me"));
  EXPECT_TRUE(deliver(m).kind == DispatchOutcome::Kind::Consumed);
  EXPECT_FALSE(mls.groups.contains(g));
  EXPECT_FALSE(mesh.TEST_rosters().contains(g));
  EXPECT_FALSE(mesh.TEST_membership().pending_commits.contains(g)) << "not buffered";
  auto removed = env.events_of<event::GroupMemberRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].user_id, "me");
  EXPECT_EQ(removed[0].removed_by, "ann");

  // From a non-admin the same failure is only a retry.
  const std::string h = mls.add_group({"me", "ann", "bob"});
  // The Decryption error set above is still in force, so the sender's role is the one thing that
  // differs. Believing "bob" would let a plain member make this device delete its group by sending
  // a commit that does not open.
  mls.groups[h].metadata->roles = {{"ann", mls::GroupRole::Admin}};
  EXPECT_TRUE(deliver(carrying("bob", commit_body(h, "c", CommitType::Remove, "me"))).kind ==
              DispatchOutcome::Kind::Deferred);
  EXPECT_TRUE(mls.groups.contains(h));
}

// ----------------------------------------------------------------- Welcome

TEST_F(GroupMembershipTest, WelcomeJoinsRecordsAndAnswersTheInviter) {
  // The roster the fake MLS layer reports after the join. The payload below sets no member list
  // and names a "stranger", so the checks can tell what comes from the proven roster and what is
  // taken from the inviter's word.
  mls.join_roster = {"ann", "me"};
  GroupMlsWelcomePayload p;
  p.group_id = "group:w";
  // Two leading spaces and a trailing space followed by U+3000, the ideographic space. The stored
  // name is trimmed at both ends, beyond ASCII blanks, to "Team", while the event passes on the
  // name as it was received.
  p.group_name = "  Team \xE3\x80\x80";
  p.welcome_data = base64_encode(as_bytes(std::string("w")));
  p.member_roles = {{"ann", GroupRole::Admin}, {"stranger", GroupRole::Admin}};
  p.member_rich = {{"ann", {1}}, {"stranger", {1}}};
  p.created_by = "ann";
  mesh.handle_group_welcome("m1", "ann", p.to_json());
  EXPECT_EQ(mesh.TEST_rosters().at("group:w"), (std::vector<std::string>{"ann", "me"}));
  const auto& md = *mls.groups.at("group:w").metadata;
  EXPECT_EQ(md.name, "Team");
  EXPECT_EQ(md.created_by, "ann");
  EXPECT_EQ(md.role_of("stranger"), mls::GroupRole::Admin) << "roles need no roster";
  EXPECT_TRUE(mesh.is_rich_capable("ann"));
  EXPECT_FALSE(mesh.is_rich_capable("stranger")) << "attestations only for proven members";
  EXPECT_EQ(env.pushed, std::vector<std::string>{"ann"});
  auto added = env.events_of<event::GroupMemberAdded>();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].user_id, "me");
  EXPECT_EQ(added[0].group_name, p.group_name);
  EXPECT_FALSE(added[0].authorized.has_value());

  // The same frame again is skipped; the same Welcome in another frame,
  // from an admin, is handed to the MLS layer to replace the group (an
  // admin adding this member again) and, its package spent, changes
  // nothing; from a member that is no admin it is not even tried.
  ScopedLogCapture cap;
  mesh.handle_group_welcome("m1", "ann", p.to_json());
  mesh.handle_group_welcome("m2", "ann", p.to_json());
  mesh.handle_group_welcome("m3", "bob", p.to_json());
  EXPECT_EQ(count_logged(cap, "Duplicate Welcome message, skipping"), 1u);
  EXPECT_EQ(count_logged(cap, "A Welcome to a group held here does not open; the group stays"),
            1u);
  EXPECT_EQ(count_logged(cap, "Ignoring duplicate Welcome — already a member of this group"), 1u);
  // Counts the tries that reached the MLS layer: the first join and "m2". "m1" again stopped at
  // the duplicate check and "m3" at the sender's role. The second try must carry replace_held, as
  // the group already exists here.
  ASSERT_EQ(mls.joins.size(), 2u);
  EXPECT_TRUE(mls.joins[1].replace_held);
  EXPECT_EQ(mesh.TEST_rosters().at("group:w"), (std::vector<std::string>{"ann", "me"}));
  EXPECT_EQ(env.events_of<event::GroupMemberAdded>().size(), 1u);
}

TEST_F(GroupMembershipTest, WelcomeRefusedByTheMlsLayerRecordsOnlyItsId) {
  mls.membership_error = mls::MlsError::with_text(mls::MlsError::Kind::LeafAddressMismatch, "x");
  GroupMlsWelcomePayload p;
  p.group_id = "group:w";
  p.welcome_data = base64_encode(as_bytes(std::string("w")));
  mesh.handle_group_welcome("m1", "ann", p.to_json());
  // The id is kept even for a refused Welcome, so a repeat of the same frame is skipped instead of
  // raising a second SecurityWarning.
  EXPECT_TRUE(mesh.TEST_seen_window().contains("m1"));
  EXPECT_FALSE(mesh.TEST_rosters().contains("group:w"));
  EXPECT_EQ(env.events_of<event::SecurityWarning>().size(), 1u);
  EXPECT_TRUE(env.events_of<event::GroupMemberAdded>().empty());
}

// --------------------------------------------------- notices and elections

TEST_F(GroupMembershipTest, RefusedRenamesAndRoleChangesLeaveTheSeenWindowUnchanged) {
  const std::string g = mls.add_group({"me", "ann"});
  const GroupRenamePayload rename{g, "New", "ann"};
  const GroupRoleChangePayload role{g, "me", GroupRole::Member, "ann"};
  // Ten notices under ten different ids, so an empty window afterwards shows that the role check
  // comes before an id is recorded. A sender without the admin role cannot fill the window with
  // ids of its own.
  for (int i = 0; i < 5; ++i) {
    mesh.handle_group_rename("r" + std::to_string(i), "ann", rename.to_json());
    mesh.handle_group_role_change("c" + std::to_string(i), "ann", role.to_json());
  }
  EXPECT_TRUE(mesh.TEST_seen_window().empty());
  EXPECT_TRUE(env.events.empty());
  EXPECT_EQ(mls.groups[g].metadata->name, "Team");

  // From the admin both are taken, and a second copy is silent.
  mesh.handle_group_rename("r9", "me", GroupRenamePayload{g, "", "x"}.to_json());
  mesh.handle_group_role_change("c9", "me",
                                GroupRoleChangePayload{g, "me", GroupRole::Member, "x"}.to_json());
  // The same id with another name: were the second copy handled, the name would become "again" and
  // a second GroupRenamed would follow. The window's size of 2 is "r9" and "c9".
  mesh.handle_group_rename("r9", "me", GroupRenamePayload{g, "again", "x"}.to_json());
  EXPECT_EQ(mesh.TEST_seen_window().size(), 2u);
  auto renamed = env.events_of<event::GroupRenamed>();
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].new_name, "");
  EXPECT_EQ(renamed[0].old_name, "Team");
  // The event names the sender of the frame. The payload claimed "x", and that claim is not used.
  EXPECT_EQ(renamed[0].renamed_by, "me");
  EXPECT_EQ(mls.groups[g].metadata->role_of("me"), mls::GroupRole::Member)
      << "the receiving side applies no last-admin rule";
  EXPECT_EQ(env.events_of<event::GroupRoleChanged>().at(0).new_role, "member");
}

TEST_F(GroupMembershipTest, LeaveElectionPicksTheSmallestIdBytewise) {
  struct Case {
    std::string local;
    bool removes_now;
  };
  // Without the leaver "zed", the candidates are "al", "alice" and "bob". "al" wins because a
  // prefix sorts before the longer id. Each case plays one of these devices, and together they
  // show that just one of them acts at once.
  for (const Case& c : {Case{"al", true}, Case{"alice", false}, Case{"bob", false}}) {
    SCOPED_TRACE(c.local);
    FakeGroupMls m;
    FakeGroupEnv e;
    m.local = e.local = c.local;
    GroupMesh gm(e, e, e, m);
    const std::string g = m.add_group({"bob", "zed", "al", "alice"});
    // The local member is made admin in every case, so a removal that does not happen is due to
    // the election and not to a missing right.
    m.groups[g].metadata->roles = {{c.local, mls::GroupRole::Admin}};
    gm.handle_group_leave("l1", "zed", GroupMlsLeavePayload{g, "zed"}.to_json());
    const bool removed =
        std::ranges::find(m.groups[g].info.members, "zed") == m.groups[g].info.members.end();
    EXPECT_EQ(removed, c.removes_now);
    // The devices that lost the election keep an entry, so that they can take over if the elected
    // one does not remove the member.
    EXPECT_EQ(gm.TEST_membership().pending_leave_elections.size(), c.removes_now ? 0u : 1u);
  }
}

TEST_F(GroupMembershipTest, LeaveNoticesAreCheckedAndElectionsBounded) {
  ScopedLogCapture cap;
  const std::string g = mls.add_group({"me", "ann", "bob"});
  mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
  mesh.handle_group_leave("x1", "bob", GroupMlsLeavePayload{g, "ann"}.to_json());
  EXPECT_EQ(count_logged(cap,
                         "SECURITY: Leave notification sender mismatch — possible spoofing "
                         "attempt, ignoring"),
            1u);
  // The mesh holds no group of this name, so the sender cannot be a member of it. The refusal
  // leaves no election behind; otherwise notices for made-up groups could push real ones out of
  // the bounded list.
  mesh.handle_group_leave("x2", "eve", GroupMlsLeavePayload{"group:none", "eve"}.to_json());
  EXPECT_EQ(count_logged(cap, "SECURITY: Leave notification from non-member, ignoring"), 1u);
  EXPECT_TRUE(mesh.TEST_membership().pending_leave_elections.empty());

  // 65 elections: the earliest is evicted.
  std::vector<std::string> groups;
  for (int i = 0; i < 65; ++i) {
    groups.push_back(mls.add_group({"me", "ann", "zed"}));
    mls.groups[groups.back()].metadata->roles = {{"ann", mls::GroupRole::Admin}};
    mesh.handle_group_leave("e" + std::to_string(i), "zed",
                            GroupMlsLeavePayload{groups.back(), "zed"}.to_json());
    // One millisecond apart, each election has its own start time, so "the earliest" is a single,
    // known entry: the first group's. In each group "ann" is smaller than "me" and is the admin,
    // so "me" only waits and all 65 elections stay open.
    env.clock_.advance(std::chrono::milliseconds(1));
  }
  const auto& elections = mesh.TEST_membership().pending_leave_elections;
  EXPECT_EQ(elections.size(), 64u);
  EXPECT_FALSE(elections.contains({groups.front(), "zed"}));
  EXPECT_TRUE(elections.contains({groups.back(), "zed"}));

  // After 30 s the duty passes to "me" (second in order after "ann"), and
  // the re-election removes the member; "me" must be admin for that.
  mls.groups[groups.back()].metadata->roles["me"] = mls::GroupRole::Admin;
  // Just past the 30 seconds. All 64 elections are re-run, but "me" was made admin in the last
  // group alone, so one member is removed and 64 - 1 = 63 entries stay.
  env.clock_.advance(std::chrono::seconds(31));
  mesh.run_leave_elections();
  EXPECT_FALSE(elections.contains({groups.back(), "zed"}));
  EXPECT_EQ(std::ranges::count(mls.groups[groups.back()].info.members, "zed"), 0);
  // The others are not ours to remove yet (not admin): kept until 300 s.
  EXPECT_EQ(elections.size(), 63u);
  // Now 331 seconds after the last election began, past the 300-second limit for all of them. The
  // entries are dropped though "me" is still no admin in those groups, so an election that nobody
  // here can settle does not stay for good.
  env.clock_.advance(std::chrono::seconds(300));
  mesh.run_leave_elections();
  EXPECT_TRUE(elections.empty());
}

}  // namespace
}  // namespace brenvik::testing
