// The group mesh over fakes of the MLS layer and the core: queries and
// roles, creation and renaming, the leaf identity report, the receive
// outcome table and the send road's rich decision and fan-out.
#include <gtest/gtest.h>

#include <regex>

#include "group_mesh_fakes.h"
#include "message_model/rich_payload.h"
#include "protocol/records/group_message_payloads.h"
#include "util/base64.h"

namespace brenvik::testing {
namespace {

// Fixture that gives a test one mesh over one MLS fake and one environment fake. Tests steer the
// fakes (failing recipients, forced MLS results, a manual clock), call the mesh, then read back
// what it sent, encrypted, processed or reported. The local user is "me" throughout.
class GroupMeshTest : public ::testing::Test {
 protected:
  FakeGroupMls mls;
  FakeGroupEnv env;
  // Declared after the two fakes because members are built in declaration order and destroyed in
  // reverse, so the mesh is constructed from live fakes and goes away before them. env fills three
  // constructor roles, which puts sends, events and the clock into one object.
  GroupMesh mesh{env, env, env, mls};

  // A "__GRP_MLS_MSG__" message from `sender` whose ciphertext is `plain`.
  Message copy(const std::string& group_id, std::string_view plain,
               std::optional<std::string> logical_id = {},
               std::optional<ForwardInfo> forward = {}) {
    // A fresh id on each call makes two copies distinct on the wire even with equal text; only a
    // shared logical_id ties them together.
    Message m;
    m.id = new_message_id();
    m.sender = "bob";
    // The fake's ciphertext is just the plaintext in base64, so "hi" travels as "aGk=". The 3 is
    // the epoch.
    GroupMlsMessagePayload p{group_id, base64_encode(as_bytes(plain)), 3, {},
                             forward,  std::move(logical_id)};
    m.content = std::string(kGroupMessageMarker) + p.to_json();
    return m;
  }
  // Hands the mesh the body with the marker already cut off: "__GRP_MLS_MSG__" is 15 characters
  // long. The view points into m.content, so m has to live until the call returns, which a
  // temporary in the same expression does.
  DispatchOutcome deliver(const Message& m) {
    return mesh.handle_group_message(m, m.sender, std::string_view(m.content).substr(15),
                                     TransportType::Ble);
  }
  GroupMlsMessagePayload sent_payload(size_t i) const {
    std::string_view c = env.sent.at(i).content;
    EXPECT_TRUE(c.starts_with(kGroupMessageMarker));
    return GroupMlsMessagePayload::from_json(c.substr(kGroupMessageMarker.size())).value();
  }
};

// ------------------------------------------------- queries, creation, rename

TEST_F(GroupMeshTest, CreateRefusesBlankNamesAndKeepsSpaces) {
  // Blank means more than ASCII blanks: the last entry is U+3000 (ideographic space), a plain
  // space and U+00A0 (no-break space) in UTF-8, and it has to be refused like the empty string.
  for (std::string blank : {"", " ", "  \t", "\n\r", "\xE3\x80\x80 \xC2\xA0"}) {
    auto r = mesh.create_group(blank);
    ASSERT_FALSE(r.ok()) << blank;
    EXPECT_EQ(r.error().message(), "Group name cannot be empty");
    EXPECT_EQ(r.error().code(), "invalid_request");
  }
  // The refusal comes before the MLS layer is touched, so no nameless group is left behind.
  EXPECT_TRUE(mls.groups.empty());

  // The blank test only decides on refusal. An accepted name is stored and announced untrimmed,
  // both leading spaces included.
  auto info = mesh.create_group("  x");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(mls.groups.at(info->group_id).metadata->name, "  x");
  // Creation seeds the cached roster with the creator alone.
  EXPECT_EQ(mesh.TEST_rosters().at(info->group_id), std::vector<std::string>{"me"});
  auto created = env.events_of<event::GroupCreated>();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].group_id, info->group_id);
  EXPECT_EQ(created[0].name, "  x");
  EXPECT_EQ(mesh.list_groups().value(), std::vector<std::string>{info->group_id});
}

TEST_F(GroupMeshTest, RolesAndTheAdminCheck) {
  using R = mls::GroupRole;
  // The two queries can disagree. The role query reports what the metadata lists and answers
  // Member for someone unlisted, while the admin check also accepts the recorded creator when the
  // list holds no admin.
  const std::string g = mls.add_group({"me", "ann"});
  struct Case {
    const char* what;
    std::optional<mls::GroupMetadata> md;
    std::string user;
    bool admin;
    R role;
  };
  // The creator is entered as Admin here, which is what the "listed admin" row relies on.
  mls::GroupMetadata listed = mls::GroupMetadata::new_for_creator("T", "me", 1);
  listed.roles["ann"] = R::Member;
  mls::GroupMetadata no_admin = listed;
  // Dropping "me" from the roles while created_by still names "me" sets up the creator fallback:
  // admin check true, listed role still Member.
  no_admin.roles = {{"ann", R::Member}};
  mls::GroupMetadata no_creator = no_admin;
  // With the creator gone too, nothing is left to fall back on and nobody passes the admin check.
  no_creator.created_by.reset();
  const Case cases[] = {
      {"listed admin", listed, "me", true, R::Admin},
      {"listed member", listed, "ann", false, R::Member},
      {"unlisted", listed, "zed", false, R::Member},
      {"creator fallback", no_admin, "me", true, R::Member},
      {"no fallback for others", no_admin, "ann", false, R::Member},
      {"no creator recorded", no_creator, "me", false, R::Member},
      {"no metadata", std::nullopt, "me", false, R::Member},
  };
  for (const Case& c : cases) {
    // The metadata is swapped under one mesh, so the answers must follow the group's current
    // metadata and not something remembered from the previous row.
    mls.groups[g].metadata = c.md;
    EXPECT_EQ(mesh.is_group_admin(g, c.user).value(), c.admin) << c.what;
    EXPECT_EQ(mesh.get_member_role(g, c.user).value(), c.role) << c.what;
    // A group without metadata yields an empty role map as a success, unlike an unknown group,
    // which is an error.
    EXPECT_EQ(mesh.get_group_roles(g).value().size(), c.md ? c.md->roles.size() : 0u) << c.what;
  }

  // Well formed but not stored. The role queries fail with group_not_found for it, whereas
  // get_group_info succeeds with an empty optional. An empty id is an MLS error instead.
  const std::string unknown = "group:00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(mesh.get_group_roles(unknown).error().message(), "Group not found: " + unknown);
  EXPECT_EQ(mesh.get_member_role(unknown, "me").error().code(), "group_not_found");
  EXPECT_FALSE(mesh.get_group_info(unknown).value().has_value());
  EXPECT_EQ(mesh.get_group_info("").error().kind(), ProtocolError::Kind::Mls);

  mls.initialized = false;
  EXPECT_EQ(mesh.list_groups().error().kind(), ProtocolError::Kind::MlsNotInitialized);
}

TEST_F(GroupMeshTest, RenameByNonAdminChangesNothing) {
  const std::string g = mls.add_group({"me", "ann"});
  // "ann" is the listed admin and "me" has no role at all, so the local user must be refused.
  mls.groups[g].metadata->roles = {{"ann", mls::GroupRole::Admin}};
  auto r = mesh.rename_group(g, "New");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Only admins can rename groups");
  // The same kind as every other admin refusal.
  EXPECT_EQ(r.error().kind(), ProtocolError::Kind::PermissionDenied);
  // "Team" is the name the fake gives a new group. Name, sends and events are all checked because
  // a refusal has to come before any of these effects.
  EXPECT_EQ(mls.groups[g].metadata->name, "Team");
  EXPECT_TRUE(env.sent.empty());
  EXPECT_TRUE(env.events.empty());
}

TEST_F(GroupMeshTest, RenameStoresTheNameWhenEveryNoticeFails) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  // Sends to these recipients fail. The rename is a local change first and the notices are best
  // effort, so the call still succeeds, stores the name and raises its event.
  env.failing = {"ann", "bob"};
  ASSERT_TRUE(mesh.rename_group(g, " New ").ok());
  EXPECT_EQ(mls.groups[g].metadata->name, " New ");
  auto renamed = env.events_of<event::GroupRenamed>();
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].old_name, "Team");
  EXPECT_EQ(renamed[0].new_name, " New ");
  EXPECT_EQ(renamed[0].renamed_by, "me");

  env.failing.clear();
  ASSERT_TRUE(mesh.rename_group(g, "Third").ok());
  // Failed sends are not recorded by the fake, so these two are from the second rename alone.
  ASSERT_EQ(env.sent.size(), 2u);  // the local user is not notified
  EXPECT_EQ(env.sent[0].recipient, "ann");
  EXPECT_EQ(env.sent[0].priority, MessagePriority::High);
  // The whole string is compared because it is the wire form that other members parse; key names
  // and order are pinned here.
  EXPECT_EQ(env.sent[0].content, "__GRP_RENAME__{\"group_id\":\"" + g +
                                     "\",\"new_name\":\"Third\",\"renamed_by\":\"me\"}");
}

// ------------------------------------------------------------ leaf identity

TEST_F(GroupMeshTest, UnprovenLeafIsReportedOncePerWindow) {
  const std::string g = mls.add_group({"me", "ann"}, /*unproven=*/1);
  auto warnings = [&] { return env.events_of<event::SecurityWarning>(); };
  // The check returns the roster it read even though a leaf is unproven. The finding travels
  // separately, as a warning event.
  EXPECT_EQ(mesh.check_group_leaf_identities(g).value(), (std::vector<std::string>{"me", "ann"}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].peer_id, "me");
  EXPECT_EQ(warnings()[0].reason_code, SecurityWarningReason::GroupLeafIdentityUnproven);
  // The same call also fills the roster cache.
  EXPECT_EQ(mesh.TEST_rosters().at(g), (std::vector<std::string>{"me", "ann"}));

  // The window is 300 seconds. At 299 the repeat is silent, and one second later, at exactly 300,
  // it is reported again. This also shows that a suppressed repeat does not restart the window, or
  // the check at 300 would be silent too.
  env.clock_.advance(std::chrono::seconds(299));
  ASSERT_TRUE(mesh.check_group_leaf_identities(g).ok());
  EXPECT_EQ(warnings().size(), 1u);
  env.clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(mesh.check_group_leaf_identities(g).ok());
  EXPECT_EQ(warnings().size(), 2u);

  // Different subjects are different keys.
  EXPECT_TRUE(mesh.report_unproven_leaves(g, "a", GroupMesh::kSiteCommit, "r"));
  // Group, site and reason equal the call before, so only the subject makes this a new key. The
  // following repeat of "a" returns false, as "a" is still inside its window.
  EXPECT_TRUE(mesh.report_unproven_leaves(g, "b", GroupMesh::kSiteCommit, "r"));
  EXPECT_FALSE(mesh.report_unproven_leaves(g, "a", GroupMesh::kSiteCommit, "r"));

  const std::string unknown = "group:00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(mesh.check_group_leaf_identities(unknown).error().code(), "group_not_found");
  // A failed check must not leave an empty roster cached for a group that does not exist.
  EXPECT_FALSE(mesh.TEST_rosters().contains(unknown));
}

// The stored groups' rosters are read once the MLS layer can list them,
// and only once: a group stored later gets its roster from its own traffic.
TEST_F(GroupMeshTest, StoredRostersAreReadOnceTheListingWorks) {
  const std::string g = mls.add_group({"me", "ann"});
  // The first attempt cannot list the groups. It must not count as the one read, or the rosters
  // would stay unread after MLS comes up.
  mls.initialized = false;
  mesh.read_stored_rosters();
  EXPECT_FALSE(mesh.TEST_rosters().contains(g));
  mls.initialized = true;
  mesh.read_stored_rosters();
  EXPECT_EQ(mesh.TEST_rosters().at(g), (std::vector<std::string>{"me", "ann"}));
  const std::string later = mls.add_group({"me", "bob"});
  mesh.read_stored_rosters();
  EXPECT_FALSE(mesh.TEST_rosters().contains(later));
}

TEST_F(GroupMeshTest, FullReportTableDropsTheOldestKey) {
  // 256 keys, 100 ms apart, span 25.6 seconds. That is well inside the 300-second window, so no
  // entry has run out, and the differing times make the oldest one unambiguous.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(mesh.report_unproven_leaves("g", "u" + std::to_string(i), 1, "r"));
    env.clock_.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(mesh.TEST_leaf_report_count(), 256u);
  // The table is full, so this entry takes the place of "u0" and the count stays at 256.
  EXPECT_TRUE(mesh.report_unproven_leaves("g", "new", 1, "r"));
  EXPECT_EQ(mesh.TEST_leaf_report_count(), 256u);
  // Reporting "u0" again evicts the next oldest, "u1". That is why the line after it probes "u2",
  // the oldest key still present.
  EXPECT_TRUE(mesh.report_unproven_leaves("g", "u0", 1, "r"));   // was dropped
  EXPECT_FALSE(mesh.report_unproven_leaves("g", "u2", 1, "r"));  // still held
}

// ---------------------------------------------------------------- receiving

TEST_F(GroupMeshTest, DecryptionOutcomeTable) {
  using MK = mls::MlsError::Kind;
  using D = DispatchOutcome::Kind;
  const std::string g = mls.add_group({"me", "bob"});
  // One row per way the MLS layer can answer. Consumed means finished with, Deferred means held as
  // pending, and Rejected leaves no trace, so the same message may be tried again.
  struct Case {
    const char* what;
    // Three layers: an empty outer optional lets the fake decrypt normally, an Err forces that
    // failure, and a success holding an empty inner optional is a message that was processed but
    // carried no plaintext.
    std::optional<Result<std::optional<Bytes>, mls::MlsError>> result;
    // Decides what an unknown group state means. A body that looks like MLS may become readable
    // later and is kept pending; one that does not is consumed, since waiting would not help.
    bool framing;
    bool initialized;
    D outcome;
    size_t events;
    // Whether the id is in the duplicate window afterwards. Only the rejected rows expect false:
    // marking a message whose sender did not check out would block a later good copy with the same
    // id.
    bool seen_after;
    size_t pending;
  };
  auto err = [](MK k) {
    return std::optional<Result<std::optional<Bytes>, mls::MlsError>>(
        Err(mls::MlsError::with_text(k, "x")));
  };
  const Case cases[] = {
      {"plaintext", std::nullopt, true, true, D::Consumed, 1, true, 0},
      {"no plaintext", Result<std::optional<Bytes>, mls::MlsError>(std::optional<Bytes>()), true,
       true, D::Consumed, 0, true, 0},
      {"sender mismatch",
       Result<std::optional<Bytes>, mls::MlsError>(
           Err(mls::MlsError::sender_identity_mismatch("bob", "eve"))),
       true, true, D::Rejected, 0, false, 0},
      {"leaf mismatch",
       Result<std::optional<Bytes>, mls::MlsError>(
           Err(mls::MlsError::leaf_address_mismatch(mls::LeafSource::MessageSender, "bob", "x"))),
       true, true, D::Rejected, 0, false, 0},
      {"unsupported sender", err(MK::UnsupportedSender), true, true, D::Rejected, 0, false, 0},
      {"decryption", err(MK::Decryption), true, true, D::Deferred, 0, true, 1},
      {"desync", err(MK::SessionDesync), true, true, D::Deferred, 0, true, 1},
      {"no state, MLS framing", err(MK::GroupNotFound), true, true, D::Deferred, 0, true, 1},
      {"no state, not MLS", err(MK::GroupNotFound), false, true, D::Consumed, 0, true, 0},
      {"commit not authorized",
       Result<std::optional<Bytes>, mls::MlsError>(
           Err(mls::MlsError::commit_not_authorized("bob", {"x"}, {}))),
       true, true, D::Consumed, 0, true, 0},
      {"other error", err(MK::InvalidMessage), true, true, D::Consumed, 0, true, 0},
      {"MLS absent", std::nullopt, true, false, D::Consumed, 0, true, 0},
  };
  for (const Case& c : cases) {
    // New fakes and a new mesh for each row keep the seen window and the pending count from
    // leaking into the next. The groups are copied so that g stays known under the same id.
    FakeGroupMls fmls;
    fmls.groups = mls.groups;
    FakeGroupEnv fenv;
    GroupMesh m(fenv, fenv, fenv, fmls);
    fmls.process_result = c.result;
    fmls.mls_framing = c.framing;
    fmls.initialized = c.initialized;
    Message msg = copy(g, "hi");
    auto out = m.handle_group_message(msg, "bob", std::string_view(msg.content).substr(15),
                                      TransportType::Ble);
    EXPECT_EQ(out.kind, c.outcome) << c.what;
    EXPECT_EQ(fenv.events_of<event::GroupMessageReceived>().size(), c.events) << c.what;
    // These copies carry no logical id, so the window is keyed by the wire id in its display form.
    EXPECT_EQ(m.TEST_seen_window().contains(display_message_id(msg.id)), c.seen_after) << c.what;
    EXPECT_EQ(m.TEST_pending_count(g), c.pending) << c.what;
  }
}

// A membership commit from a non-admin riding in group messages reaches the
// host once per window however often it is sent, and the log with it.
TEST_F(GroupMeshTest, AnUnauthorizedCommitInGroupMessagesIsReportedOnce) {
  const std::string g = mls.add_group({"me", "bob"});
  mls.process_result = Result<std::optional<Bytes>, mls::MlsError>(
      Err(mls::MlsError::commit_not_authorized("bob", {"eve"}, {"me"})));
  ScopedLogCapture logs;
  // Each copy has its own id, so duplicate detection does not stop the repeats and all five reach
  // the commit check. The clock stands still, which leaves the report window as the only limit.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(deliver(copy(g, "commit")).kind, DispatchOutcome::Kind::Consumed);
  auto reports = env.events_of<event::GroupUnauthorizedMembershipChange>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (event::GroupUnauthorizedMembershipChange{
                            g, "bob", {"eve"}, {"me"}, "sender_not_admin", true}));
  size_t loud = 0;
  // Counts entries at Warn and at the levels ordered before it; quieter entries for the repeats
  // are allowed.
  for (const auto& e : logs.entries())
    if (e.level <= LogLevel::Warn) ++loud;
  EXPECT_EQ(loud, 1u);
  EXPECT_TRUE(env.events_of<event::GroupMessageReceived>().empty());
}

TEST_F(GroupMeshTest, DeliveredEventCarriesThePayloadsFields) {
  const std::string g = mls.add_group({"me", "bob"});
  // 1,700,000,000.123 seconds after the Unix epoch, which is the 22:13:20.123 expected below. The
  // event is stamped from the local wall clock, in UTC with milliseconds.
  env.clock_.set_wall_unix_ns(1'700'000'000'123'000'000);
  ForwardInfo fwd{"carol", new_message_id(), 9, 1};
  Message m = copy(g, "hello", std::nullopt, fwd);
  ASSERT_EQ(deliver(m).kind, DispatchOutcome::Kind::Consumed);
  auto got = env.events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].group_id, g);
  EXPECT_EQ(got[0].sender, "bob");
  EXPECT_EQ(got[0].content, "hello");
  EXPECT_EQ(got[0].message_id, display_message_id(m.id));  // no logical id: the wire id
  EXPECT_EQ(got[0].forward_info, fwd);
  EXPECT_EQ(got[0].timestamp, "2023-11-14T22:13:20.123+00:00");
  // The MLS layer was given the sender of the carrying message, not "carol" from the forward info.
  EXPECT_EQ(mls.processed, std::vector<std::string>{"bob"});
}

TEST_F(GroupMeshTest, CopiesOfOneMessageAreDeliveredOnce) {
  const std::string g = mls.add_group({"me", "bob"});
  // One logical id over two different wire ids, as when the same message arrives twice by separate
  // copies. Duplicates are matched on the logical id, and the event shows it in place of the wire
  // id.
  const std::string logical = display_message_id(new_message_id());
  EXPECT_EQ(deliver(copy(g, "x", logical)).kind, DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(deliver(copy(g, "x", logical)).kind, DispatchOutcome::Kind::Consumed);
  auto got = env.events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_id, logical);
  EXPECT_EQ(mls.processed.size(), 1u);  // the second copy never reached MLS
}

TEST_F(GroupMeshTest, ResendOfAStillPendingCopyIsDeferred) {
  const std::string g = mls.add_group({"me", "bob"});
  mls.process_result = Err(mls::MlsError::with_text(mls::MlsError::Kind::Decryption, "epoch"));
  Message m = copy(g, "x");
  EXPECT_EQ(deliver(m).kind, DispatchOutcome::Kind::Deferred);
  // The id is already in the seen window, but its copy is still pending, so the answer is Deferred
  // again and not Consumed. The count below shows that MLS was not asked a second time.
  EXPECT_EQ(deliver(m).kind, DispatchOutcome::Kind::Deferred);
  EXPECT_EQ(mls.processed.size(), 1u);
}

TEST_F(GroupMeshTest, RejectedCopyIsProcessedAgainLater) {
  const std::string g = mls.add_group({"me", "bob"});
  mls.process_result = Err(mls::MlsError::sender_identity_mismatch("bob", "eve"));
  Message m = copy(g, "x");
  EXPECT_EQ(deliver(m).kind, DispatchOutcome::Kind::Rejected);
  // Clearing the forced result lets the fake decrypt the very same message. It gets through
  // because the rejection left its id out of the seen window, hence two MLS calls and one event.
  mls.process_result.reset();
  EXPECT_EQ(deliver(m).kind, DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(env.events_of<event::GroupMessageReceived>().size(), 1u);
  EXPECT_EQ(mls.processed.size(), 2u);
}

TEST_F(GroupMeshTest, BodiesThatNeverReachTheHost) {
  const std::string g = mls.add_group({"me", "bob"});
  struct Case {
    const char* what;
    std::string body;
  };
  // The first four are stopped before MLS, by strict JSON parsing, base64, the size cap or the
  // group id. In the last, "/w==" decodes to the single byte 0xFF, which is not valid UTF-8 and is
  // only noticed after decryption.
  const Case cases[] = {
      {"trailing garbage", R"({"group_id":")" + g + R"(","ciphertext":"aGk=","epoch":1}x)"},
      {"not base64", R"({"group_id":")" + g + R"(","ciphertext":"!!","epoch":1})"},
      {"oversized base64", R"({"group_id":")" + g + R"(","ciphertext":")" +
                               std::string(GroupMesh::kMaxCiphertextChars + 4, 'A') +
                               R"(","epoch":1})"},
      {"invalid group id", R"({"group_id":"","ciphertext":"aGk=","epoch":1})"},
      {"plaintext not UTF-8", R"({"group_id":")" + g + R"(","ciphertext":"/w==","epoch":1})"},
  };
  for (const Case& c : cases) {
    Message m;
    m.id = new_message_id();
    auto out = mesh.handle_group_message(m, "bob", c.body, std::nullopt);
    // Malformed bodies count as consumed rather than deferred or rejected.
    EXPECT_EQ(out.kind, DispatchOutcome::Kind::Consumed) << c.what;
  }
  EXPECT_TRUE(env.events.empty());
  EXPECT_EQ(mls.processed.size(), 1u);  // only the non-UTF-8 plaintext was decrypted
}

TEST_F(GroupMeshTest, DataFramesGoToTheDataLayerWithoutAnEvent) {
  const std::string g = mls.add_group({"me", "bob"});
  EXPECT_EQ(deliver(copy(g, "__DATA_V1__{\"d\":1}")).kind, DispatchOutcome::Kind::Consumed);
  EXPECT_EQ(deliver(copy(g, "__DATA_V1__")).kind, DispatchOutcome::Kind::Consumed);
  // The fake records group, sender and body joined by "|". The marker is stripped before the
  // hand-over, and a bare marker still passes on an empty body.
  EXPECT_EQ(env.sync_frames, (std::vector<std::string>{g + "|bob|{\"d\":1}", g + "|bob|"}));
  EXPECT_TRUE(env.events.empty());
}

TEST_F(GroupMeshTest, RichPayloadsOwnForwardInfoWins) {
  const std::string g = mls.add_group({"me", "bob"});
  MediaMetadata media;
  media.mime_type = "image/png";
  std::string rich =
      RichPayloadV1{"pic", std::nullopt, media, std::nullopt, ContentType::Image}.to_content();
  // Sits in the envelope beside the ciphertext, while the rich payload inside names no forward.
  // The inner payload decides even by its silence, so the event must carry no forward info.
  ForwardInfo beside{"carol", new_message_id(), 1, 1};
  ASSERT_EQ(deliver(copy(g, rich, std::nullopt, beside)).kind, DispatchOutcome::Kind::Consumed);
  auto got = env.events_of<event::GroupMessageReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "pic");
  EXPECT_EQ(got[0].media_metadata, media);
  EXPECT_EQ(got[0].content_type, "image");
  EXPECT_FALSE(got[0].forward_info.has_value());
}

// ------------------------------------------------------------------ sending

TEST_F(GroupMeshTest, ReservedPrefixesAreRefused) {
  const std::string g = mls.add_group({"me", "bob"});
  // Receivers act on such prefixes, as with data frames, so user text starting with one could be
  // taken for internal traffic.
  for (std::string bad : {"__DATA_V1__x", "__SVC_x", "__GRP_MLS_MSG__{}"}) {
    auto r = mesh.send_group_message(g, bad, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              "Message content must not start with a reserved internal prefix");
  }
  EXPECT_TRUE(env.sent.empty());
  // Only the very start of the content counts. One leading space makes it ordinary text, and it is
  // encrypted unaltered.
  EXPECT_TRUE(mesh.send_group_message(g, " __DATA_V1__x", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(mls.encrypted, std::vector<std::string>{" __DATA_V1__x"});
}

TEST_F(GroupMeshTest, SendEncryptsOnceAndFansOut) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  auto ids = mesh.send_group_message(g, "hi", MessagePriority::Low, "r1");
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 2u);
  // One encryption serves all recipients, and the two sends carry identical content.
  EXPECT_EQ(mls.encrypted, std::vector<std::string>{"hi"});
  ASSERT_EQ(env.sent.size(), 2u);
  EXPECT_EQ(env.sent[0].recipient, "ann");
  EXPECT_EQ(env.sent[1].recipient, "bob");
  EXPECT_EQ(env.sent[1].priority, MessagePriority::Low);
  EXPECT_EQ(env.sent[0].content, env.sent[1].content);
  EXPECT_EQ(env.sent[0].content, "__GRP_MLS_MSG__{\"group_id\":\"" + g +
                                     "\",\"ciphertext\":\"aGk=\",\"epoch\":3,\"reply_to\":\"r1\"}");
  auto sent = env.events_of<event::GroupMessageSent>();
  ASSERT_EQ(sent.size(), 1u);
  // Counts the recipients without the local user: two for a roster of three.
  EXPECT_EQ(sent[0].member_count, 2u);
  EXPECT_EQ(sent[0].message_ids, (std::vector<std::string>{display_message_id((*ids)[0]),
                                                           display_message_id((*ids)[1])}));
  // The roster read from MLS is cached for the next send.
  EXPECT_EQ(mesh.TEST_rosters().at(g), (std::vector<std::string>{"me", "ann", "bob"}));
}

TEST_F(GroupMeshTest, SendOutcomes) {
  struct Case {
    const char* what;
    std::vector<std::string> roster;
    std::set<std::string> failing;
    // Makes the fake return a ciphertext of exactly this many bytes.
    std::optional<size_t> ciphertext_size;
    bool ok;
    size_t ids;
    size_t partial_events;
    size_t sent_events;
  };
  // A lone member is a success with nothing sent. One failed copy of two is still a success, but
  // raises the partial failure event instead of the sent event; when all fail, that event comes
  // with an error. As for size, 786,432 bytes make 1,048,576 base64 characters, and one byte more
  // makes 1,048,580, which members would refuse to receive.
  const Case cases[] = {
      {"local user alone", {"me"}, {}, std::nullopt, true, 0, 0, 1},
      {"one copy fails", {"me", "ann", "bob"}, {"ann"}, std::nullopt, true, 1, 1, 0},
      {"every copy fails", {"me", "ann", "bob"}, {"ann", "bob"}, std::nullopt, false, 0, 1, 0},
      {"largest receivable", {"me", "ann"}, {}, 786'432, true, 1, 0, 1},
      {"over what members receive", {"me", "ann"}, {}, 786'433, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FakeGroupMls fmls;
    FakeGroupEnv fenv;
    GroupMesh m(fenv, fenv, fenv, fmls);
    const std::string g = fmls.add_group(c.roster);
    fenv.failing = c.failing;
    fmls.ciphertext_size = c.ciphertext_size;
    auto r = m.send_group_message(g, "hello", std::nullopt, std::nullopt);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.ids) << c.what;
    }
    EXPECT_EQ(fenv.events_of<event::GroupMessagePartialFailure>().size(), c.partial_events)
        << c.what;
    auto sent = fenv.events_of<event::GroupMessageSent>();
    EXPECT_EQ(sent.size(), c.sent_events) << c.what;
    if (!sent.empty() && c.roster.size() == 1) {
      EXPECT_EQ(sent[0].member_count, 0u);
      EXPECT_TRUE(sent[0].message_ids.empty());
    }
  }
  // The two refusals name their cause.
  FakeGroupMls fmls;
  FakeGroupEnv fenv;
  GroupMesh m(fenv, fenv, fenv, fmls);
  const std::string g = fmls.add_group({"me", "ann"});
  fenv.failing = {"ann"};
  EXPECT_EQ(m.send_group_message(g, "x", std::nullopt, std::nullopt).error().message(),
            "Transport error: Send failed: All group message sends failed");
  // With "ann" reachable again, the empty send list at the end shows that the size check runs
  // before the fan-out.
  fenv.failing.clear();
  fmls.ciphertext_size = 786'433;
  auto big = m.send_group_message(g, "x", std::nullopt, std::nullopt);
  EXPECT_EQ(big.error().code(), "invalid_request");
  EXPECT_TRUE(fenv.sent.empty());
}

TEST_F(GroupMeshTest, ForwardRichDecision) {
  MediaMetadata media;
  media.mime_type = "image/png";
  Message image;
  image.id = new_message_id();
  image.sender = "carol";
  image.content = "look";
  image.content_type = ContentType::Image;
  image.media_metadata = media;
  // Same message without media, so a plain send loses nothing but its form.
  Message text = image;
  text.content_type = ContentType::Text;
  text.media_metadata.reset();

  struct Case {
    const char* what;
    const Message* message;
    std::vector<std::string> rich_peers;
    bool rich_switch;
    bool rich_payload;
    bool forward_beside;
    size_t dropped_events;
    std::vector<std::string> backfilled;
  };
  // Rich form needs the switch on and all other members known to be capable; a single unknown
  // member makes it plain for the whole group, as there is one ciphertext for all. Falling back
  // raises the dropped event only for the image, which loses its media. Unknown members are
  // backfilled only while the switch is on.
  const Case cases[] = {
      {"image, one member unknown", &image, {"ann"}, true, false, true, 1, {"bob"}},
      {"image, all rich", &image, {"ann", "bob"}, true, true, false, 0, {}},
      {"text, one member unknown", &text, {"ann"}, true, false, true, 0, {"bob"}},
      {"text, all rich", &text, {"ann", "bob"}, true, true, false, 0, {}},
      {"image, switch off", &image, {"ann", "bob"}, false, false, true, 1, {}},
  };
  for (const Case& c : cases) {
    FakeGroupMls fmls;
    FakeGroupEnv fenv;
    fenv.rich = c.rich_switch;
    GroupMesh m(fenv, fenv, fenv, fmls);
    const std::string g = fmls.add_group({"me", "ann", "bob"});
    for (const auto& p : c.rich_peers) m.mark_rich_capable(p);
    ASSERT_TRUE(m.forward_message_to_group(*c.message, g, std::nullopt).ok()) << c.what;
    ASSERT_EQ(fmls.encrypted.size(), 1u);
    EXPECT_EQ(fmls.encrypted[0].starts_with(kRichMarker), c.rich_payload) << c.what;
    if (!c.rich_payload) {
      EXPECT_EQ(fmls.encrypted[0], "look") << c.what;
    }
    GroupMlsMessagePayload p =
        GroupMlsMessagePayload::from_json(std::string_view(fenv.sent.at(0).content).substr(15))
            .value();
    // The envelope carries the forward info only in the plain form, where the text "look" has no
    // room for it.
    EXPECT_EQ(p.forward_info.has_value(), c.forward_beside) << c.what;
    if (p.forward_info) {
      EXPECT_EQ(p.forward_info->original_sender, "carol");
      // The message had not been forwarded before, so its sender becomes the original sender and
      // the count starts at 1.
      EXPECT_EQ(p.forward_info->forward_count, 1u);
    }
    auto dropped = fenv.events_of<event::GroupRichExtrasDropped>();
    EXPECT_EQ(dropped.size(), c.dropped_events) << c.what;
    if (!dropped.empty()) {
      EXPECT_EQ(dropped[0].unknown_members, c.backfilled) << c.what;
    }
    EXPECT_EQ(fenv.backfilled, c.backfilled) << c.what;
  }
}

TEST_F(GroupMeshTest, ForwardChecks) {
  const std::string g = mls.add_group({"me", "ann"});
  Message m;
  m.id = new_message_id();
  m.sender = "carol";
  m.content = "x";
  // The count is raised before it is compared: 99 becomes 100 and passes, 100 becomes 101 and is
  // refused.
  m.forwarded_from = ForwardInfo{"dan", new_message_id(), 1, 99};
  EXPECT_TRUE(mesh.forward_message_to_group(m, g, std::nullopt).ok());
  m.forwarded_from->forward_count = 100;
  EXPECT_EQ(mesh.forward_message_to_group(m, g, std::nullopt).error().message(),
            "Forward count 101 exceeds maximum of 100");
  // Cleared so that the count limit cannot be what refuses the next cases.
  m.forwarded_from.reset();
  m.content_type = ContentType::FileChunk;
  EXPECT_EQ(mesh.forward_message_to_group(m, g, std::nullopt).error().message(),
            "FileChunk is an internal content type and cannot be forwarded");
  m.content_type = ContentType::Image;
  m.media_metadata = MediaMetadata{};
  // "ann" was never marked rich capable, so this metadata would not have been sent anyway. It is
  // refused all the same and not quietly dropped.
  m.media_metadata->mime_type = std::string(40'000, 'a');
  EXPECT_EQ(mesh.forward_message_to_group(m, g, std::nullopt).error().code(), "invalid_request");
  // Only the first forward was encrypted; the refusals happen before that step.
  EXPECT_EQ(mls.encrypted.size(), 1u);
}

TEST_F(GroupMeshTest, RichReadinessDoesNotCacheTheRoster) {
  const std::string g = mls.add_group({"me", "ann", "bob"});
  mesh.mark_rich_capable("ann");
  EXPECT_EQ(mesh.group_rich_readiness(g).value(), (GroupRichReadiness{false, {"bob"}}));
  // Readiness is a pure query. Sending and the leaf identity check do fill the roster cache, this
  // must not.
  EXPECT_FALSE(mesh.TEST_rosters().contains(g));
  mesh.mark_rich_capable("bob");
  EXPECT_EQ(mesh.group_rich_readiness(g).value(), (GroupRichReadiness{true, {}}));
  env.rich = false;
  // With the switch off the group is not ready, yet the list of unknown members is empty, so a
  // false answer need not name anyone.
  EXPECT_EQ(mesh.group_rich_readiness(g).value(), (GroupRichReadiness{false, {}}));
  env.rich = true;
  const std::string alone = mls.add_group({"me"});
  // With no other members there is nobody to wait for, so the group counts as ready.
  EXPECT_EQ(mesh.group_rich_readiness(alone).value(), (GroupRichReadiness{true, {}}));
  EXPECT_EQ(mesh.group_rich_readiness("group:00000000-0000-4000-8000-000000000000").error().code(),
            "group_not_found");
}

}  // namespace
}  // namespace brenvik::testing
