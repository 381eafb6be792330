// Groups of in-memory members: creation, adds with Welcome, removals,
// self-updates and application messages, with every member checking that
// it derived the same epoch as the others.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "rfc9420/cipher_suite.h"
#include "rfc9420/group.h"
#include "rfc9420/message_protection.h"
#include "rfc9420/stored_group.h"

namespace brenvik::rfc9420 {
namespace {

// Fixed time in Unix seconds handed to the calls that judge lifetimes, so the results do not
// depend on the machine's clock.
constexpr uint64_t kNow = 1'800'000'000;

// One participant with its own freshly generated signing key. The group stays empty until the test
// creates one or join() fills it, and the helpers dereference it without checking, so a client
// must have a group before it is passed to them.
struct Client {
  explicit Client(std::string n) : name(std::move(n)) {}
  std::string name;
  crypto::Ed25519PrivateKey signer = *crypto::Ed25519PrivateKey::generate();
  std::optional<Group> group;

  CredentialWithKey credential() const { return basic_credential(as_bytes(name), signer); }
  // Each call builds a new package with new private keys. The caller has to keep the object whose
  // public part it hands out, because the Welcome can only be opened with the keys belonging to
  // that package.
  KeyPackageWithKeys key_package() const { return *build_key_package(credential(), signer, kNow); }
};

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Every member with a group is at the same epoch with the same authenticator.
void expect_agreement(const std::vector<Client*>& members) {
  ASSERT_FALSE(members.empty());
  const Group& first = *members[0]->group;
  for (const Client* c : members) {
    // Equal epoch numbers alone prove little, as two diverged groups can both be at epoch 2. The
    // authenticator is derived from the epoch's secrets, so its equality shows that the members
    // hold the same key schedule.
    EXPECT_EQ(c->group->epoch(), first.epoch()) << c->name;
    EXPECT_TRUE(c->group->epoch_authenticator() == first.epoch_authenticator()) << c->name;
    EXPECT_EQ(c->group->context(), first.context()) << c->name;
  }
}

// Processes `commit` at each member and merges it.
void deliver_commit(const MlsMessage& commit, const std::vector<Client*>& receivers) {
  // The committer must not be among the receivers: its own group has already moved to the new
  // epoch when the commit is returned. A failing ASSERT here leaves only this helper, and the
  // calling test carries on.
  for (Client* c : receivers) {
    auto p = c->group->process_message(commit, kNow);
    ASSERT_TRUE(p.ok()) << c->name << ": " << p.error().message();
    auto* staged = std::get_if<StagedCommit>(&p->content);
    ASSERT_NE(staged, nullptr) << c->name;
    // Processing only stages the commit. The member stays in its old epoch until this merge, which
    // consumes the staged state.
    ASSERT_TRUE(c->group->merge_staged_commit(std::move(*staged)).ok()) << c->name;
  }
}

void join(Client& c, const KeyPackageWithKeys& kp, const MlsMessage& welcome,
          GroupConfig config = {}) {
  // Points into the message passed in, and is null if that message holds something other than a
  // Welcome.
  const Welcome* w = welcome.get<Welcome>();
  ASSERT_NE(w, nullptr);
  auto staged = stage_welcome(*w, kp, WelcomeOptions{kNow, config, std::nullopt, {}});
  ASSERT_TRUE(staged.ok()) << c.name << ": " << staged.error().message();
  // Turning the staged Welcome into a group consumes it, hence the move. The split lets a caller
  // inspect the group before joining, as the external senders test does.
  auto g = std::move(*staged).into_group();
  ASSERT_TRUE(g.ok()) << g.error().message();
  c.group.emplace(std::move(*g));
}

TEST(Group, CreateAddMessageSelfUpdateRemove) {
  Client alice("alice"), bob("bob"), carol("carol");
  auto g = Group::create(text("group:1"), alice.credential(), alice.signer, kNow);
  ASSERT_TRUE(g.ok()) << g.error().message();
  alice.group.emplace(std::move(*g));
  EXPECT_EQ(alice.group->epoch(), 0u);

  // Alice adds Bob.
  auto bob_kp = bob.key_package();
  // Only the public package goes to the committer; the private keys stay in bob_kp for the join
  // below.
  std::vector<KeyPackage> kps{bob_kp.key_package};
  auto add = alice.group->add_members(kps, alice.signer, kNow);
  ASSERT_TRUE(add.ok()) << add.error().message();
  ASSERT_TRUE(add->welcome);
  join(bob, bob_kp, *add->welcome);
  expect_agreement({&alice, &bob});
  // The creator holds leaf 0 and the first added member takes leaf 1; the sender and removal
  // checks below rely on these indices.
  EXPECT_EQ(bob.group->own_leaf_index(), 1u);
  ASSERT_EQ(bob.group->members().size(), 2u);
  EXPECT_EQ(bob.group->members()[0].identity, text("alice"));

  // Messages both ways, in and out of order.
  auto m1 = alice.group->create_application_message(as_bytes("hello"), alice.signer);
  auto m2 = alice.group->create_application_message(as_bytes("again"), alice.signer);
  ASSERT_TRUE(m1.ok() && m2.ok());
  // The second message is opened first, so Bob's ratchet skips a generation and must keep the
  // skipped key for the message that arrives late.
  for (const auto* m : {&*m2, &*m1}) {
    auto p = bob.group->process_message(*m, kNow);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_TRUE(std::holds_alternative<ApplicationData>(p->content));
    EXPECT_EQ(p->sender.leaf_index(), 0u);
  }
  auto reply = bob.group->create_application_message(as_bytes("hi"), bob.signer, as_bytes("aad"));
  auto got = alice.group->process_message(*reply, kNow);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::get<ApplicationData>(got->content).data, text("hi"));
  EXPECT_EQ(got->authenticated_data, text("aad"));

  // Bob adds Carol; Alice processes the commit.
  auto carol_kp = carol.key_package();
  std::vector<KeyPackage> kps2{carol_kp.key_package};
  auto add2 = bob.group->add_members(kps2, bob.signer, kNow);
  ASSERT_TRUE(add2.ok()) << add2.error().message();
  {
    // Handled here rather than through deliver_commit so that the staged commit can be examined
    // before the merge consumes it.
    auto p = alice.group->process_message(add2->commit, kNow);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto& staged = std::get<StagedCommit>(p->content);
    EXPECT_EQ(staged.committer(), 1u);
    // RFC 9420 lets a commit with only Adds omit the update path; add_members is expected to
    // include one all the same.
    ASSERT_NE(staged.update_path_leaf(), nullptr);
    ASSERT_EQ(staged.proposals().size(), 1u);
    EXPECT_EQ(staged.proposals()[0].proposal.type(), proposal_type::add);
    EXPECT_EQ(staged.proposals()[0].sender, 1u);
    EXPECT_FALSE(staged.self_removed());
    ASSERT_TRUE(alice.group->merge_staged_commit(std::move(staged)).ok());
  }
  join(carol, carol_kp, *add2->welcome);
  expect_agreement({&alice, &bob, &carol});

  // Carol refreshes her keys.
  auto upd = carol.group->self_update(carol.signer);
  ASSERT_TRUE(upd.ok()) << upd.error().message();
  // Nobody joins with this commit, so there is no Welcome to send.
  EXPECT_FALSE(upd->welcome);
  deliver_commit(upd->commit, {&alice, &bob});
  expect_agreement({&alice, &bob, &carol});

  // Alice removes Bob; Bob learns he is out.
  std::vector<uint32_t> victims{1};
  auto rem = alice.group->remove_members(victims, alice.signer);
  ASSERT_TRUE(rem.ok()) << rem.error().message();
  deliver_commit(rem->commit, {&carol});
  expect_agreement({&alice, &carol});
  {
    // A removed member can still process the commit that removes it, though it gets no keys for
    // the new epoch. Staging reports the removal, and merging makes the group inactive so that
    // later sends are refused.
    auto p = bob.group->process_message(rem->commit, kNow);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto& staged = std::get<StagedCommit>(p->content);
    EXPECT_TRUE(staged.self_removed());
    ASSERT_TRUE(bob.group->merge_staged_commit(std::move(staged)).ok());
    EXPECT_FALSE(bob.group->active());
    EXPECT_EQ(bob.group->create_application_message(as_bytes("x"), bob.signer).error().code(),
              ErrorCode::GroupInactive);
  }
  EXPECT_EQ(alice.group->members().size(), 2u);

  // A message in the new epoch shows that the two remaining members share working keys across the
  // leaf Bob left blank.
  auto last = carol.group->create_application_message(as_bytes("bye"), carol.signer);
  auto at_alice = alice.group->process_message(*last, kNow);
  ASSERT_TRUE(at_alice.ok()) << at_alice.error().message();
  EXPECT_EQ(std::get<ApplicationData>(at_alice->content).data, text("bye"));
}

// A message that decrypts but whose signature fails spends nothing: the
// genuine message of the same generation still opens, and so does the next.
// Both for a sender whose ratchets the receiver already holds and for a
// sender's first message of the epoch (whose ratchets are derived for it).
TEST(Group, RefusedSignatureLeavesTheGenerationUnspent) {
  for (const bool sender_known : {true, false}) {
    SCOPED_TRACE(sender_known ? "sender's ratchets held" : "first message from the sender");
    Client alice("alice"), bob("bob"), mallory("mallory");
    alice.group.emplace(*Group::create(text("group:sig"), alice.credential(), alice.signer, kNow));
    auto bob_kp = bob.key_package();
    std::vector<KeyPackage> kps{bob_kp.key_package};
    auto add = alice.group->add_members(kps, alice.signer, kNow);
    ASSERT_TRUE(add.ok()) << add.error().message();
    join(bob, bob_kp, *add->welcome);
    // Opening one message makes Bob derive and hold the ratchets for Alice's leaf. It also uses
    // generation 0, so the two competing messages below share generation 1 in this case and
    // generation 0 in the other.
    if (sender_known) {
      auto first = alice.group->create_application_message(as_bytes("first"), alice.signer);
      ASSERT_TRUE(first.ok() && bob.group->process_message(*first, kNow).ok());
    }
    // Alice's twin signs the same generation with a key that is not hers.
    Group twin(alice.group->snapshot());
    // The twin advances only its own copy of the ratchet. Alice's group has not moved, so her next
    // message takes the very same generation and key as the forged one.
    auto forged = twin.create_application_message(as_bytes("forged"), mallory.signer);
    auto genuine = alice.group->create_application_message(as_bytes("genuine"), alice.signer);
    ASSERT_TRUE(forged.ok() && genuine.ok());
    const GroupMemberState before = bob.group->snapshot();
    auto refused = bob.group->process_message(*forged, kNow);
    ASSERT_FALSE(refused.ok());
    // This error, rather than a decryption failure, shows that the forged message did open and was
    // stopped by its signature.
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidSignature);
    // Leaf 0 is Alice's. In the second case Bob holds no ratchets for it beforehand, and the
    // refused message must not leave any behind; in the first case they must still be there.
    EXPECT_EQ(bob.group->snapshot().secret_tree.state().leaves.at(0).has_value(),
              before.secret_tree.state().leaves.at(0).has_value());
    auto opened = bob.group->process_message(*genuine, kNow);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(std::get<ApplicationData>(opened->content).data, text("genuine"));
    auto next = alice.group->create_application_message(as_bytes("next"), alice.signer);
    auto after = bob.group->process_message(*next, kNow);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(std::get<ApplicationData>(after->content).data, text("next"));
  }
}

// Two threads encrypting through one Group never share a generation: every
// message decrypts exactly once at the receiver.
TEST(Group, ConcurrentEncryptionsUseDistinctGenerations) {
  Client alice("alice"), bob("bob");
  alice.group.emplace(*Group::create(text("g"), alice.credential(), alice.signer, kNow));
  auto kp = bob.key_package();
  std::vector<KeyPackage> kps{kp.key_package};
  auto add = alice.group->add_members(kps, alice.signer, kNow);
  ASSERT_TRUE(add.ok());
  // The receiver tolerates any order, so that a generation handed out twice
  // shows up as a message that fails to decrypt.
  GroupConfig wide;
  // The receiver reads all of one thread's messages before the other's, so it may fall behind by
  // up to 400 generations. A tolerance of 1000 keeps all the skipped keys available.
  wide.sender_ratchet.out_of_order_tolerance = 1000;
  join(bob, kp, *add->welcome, wide);

  constexpr int kPerThread = 200;
  std::vector<MlsMessage> a, b;
  // Each thread fills its own vector, so the group is the only object they share and has to order
  // the encryptions itself.
  auto run = [&](std::vector<MlsMessage>& out) {
    for (int i = 0; i < kPerThread; ++i)
      out.push_back(*alice.group->create_application_message(as_bytes("m"), alice.signer));
  };
  std::thread t1(run, std::ref(a)), t2(run, std::ref(b));
  t1.join();
  t2.join();
  for (auto* list : {&a, &b})
    for (const auto& m : *list) {
      // A message key is spent once used, so if two messages carried the same generation the
      // second would fail here.
      auto p = bob.group->process_message(m, kNow);
      ASSERT_TRUE(p.ok()) << p.error().message();
    }
}

// Re-signs a key package after `edit` changed it.
KeyPackage resign(KeyPackage kp, const crypto::Ed25519PrivateKey& signer) {
  // The leaf is signed first because the package's signed bytes contain the leaf together with its
  // signature. In the opposite order the outer signature would cover a stale leaf. No group is
  // named, as a leaf in a key package belongs to none yet.
  kp.leaf_node.signature =
      *sign_with_label(signer, "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, std::nullopt));
  kp.signature = *sign_with_label(signer, "KeyPackageTBS", key_package_tbs(kp));
  return kp;
}

TEST(KeyPackageOps, BuildAndValidate) {
  Client c("carol");
  auto built = c.key_package();
  const Lifetime* lt = built.key_package.leaf_node.lifetime();
  ASSERT_NE(lt, nullptr);
  EXPECT_EQ(lt->not_before, kNow - 3600);
  EXPECT_EQ(lt->not_after, kNow + 30 * 24 * 3600);
  EXPECT_EQ(*built.key_package.leaf_node.credential.basic_identity(), text("carol"));
  EXPECT_TRUE(built.key_package.extensions.empty());

  // A case gives an edit, the time of validation and the expected outcome: no error means the
  // package must be accepted, and an empty detail means the text is not compared.
  struct Case {
    const char* what;
    std::function<KeyPackage(KeyPackage)> edit;
    uint64_t now;
    std::optional<ErrorCode> error;
    std::string detail;
  };
  auto with_window = [&](uint64_t from, uint64_t to) {
    // The bounds are captured by value because they are gone once with_window returns, while the
    // client outlives the case list.
    return [&, from, to](KeyPackage kp) {
      kp.leaf_node.source = Lifetime{from, to};
      return resign(kp, c.signer);
    };
  };
  auto same = [](KeyPackage kp) { return kp; };
  const uint64_t day = 24 * 3600;
  // The window is closed at its start and open at its end: kNow - 3600 is accepted and kNow + 30
  // days is already expired. Its width may be exactly 90 days, 7,776,000 seconds, and not one
  // second more. Cases that call resign carry valid signatures, so the edited field is what gets
  // them refused.
  std::vector<Case> cases = {
      {"fresh", same, kNow, std::nullopt, ""},
      {"just opened", same, kNow - 3600, std::nullopt, ""},
      {"not started", same, kNow - 3601, ErrorCode::KeyPackageLifetime, "not yet valid"},
      {"closed", same, kNow + 30 * day, ErrorCode::KeyPackageLifetime, "expired"},
      {"90-day window", with_window(kNow, kNow + 90 * day), kNow, std::nullopt, ""},
      {"wider than 90 days", with_window(kNow, kNow + 90 * day + 1), kNow,
       ErrorCode::InvalidKeyPackage, ""},
      {"bad package signature",
       [](KeyPackage kp) {
         kp.signature[0] ^= 1;
         return kp;
       },
       kNow, ErrorCode::InvalidKeyPackage, ""},
      {"edited after signing",
       [](KeyPackage kp) {
         // Not signed again, so the signature no longer covers the key that is sent.
         kp.init_key[0] ^= 1;
         return kp;
       },
       kNow, ErrorCode::InvalidKeyPackage, ""},
      {"other suite",
       [&](KeyPackage kp) {
         kp.cipher_suite = 2;
         return resign(kp, c.signer);
       },
       kNow, ErrorCode::InvalidKeyPackage, ""},
      {"init key is the leaf key",
       [&](KeyPackage kp) {
         kp.init_key = kp.leaf_node.encryption_key;
         return resign(kp, c.signer);
       },
       kNow, ErrorCode::InvalidKeyPackage, ""},
      {"update-sourced leaf",
       [&](KeyPackage kp) {
         kp.leaf_node.source = UpdateSource{};
         // Only the outer signature is renewed. For an update-sourced leaf the signed bytes also
         // include the group id and leaf index, which a key package does not have.
         kp.signature = *sign_with_label(c.signer, "KeyPackageTBS", key_package_tbs(kp));
         return kp;
       },
       kNow, ErrorCode::InvalidKeyPackage, ""},
  };
  for (const auto& tc : cases) {
    // The edit works on a copy, so the cases cannot affect one another.
    KeyPackage kp = tc.edit(built.key_package);
    auto r = decode_and_validate_key_package(tls_encode(kp), tc.now);
    if (!tc.error) {
      EXPECT_TRUE(r.ok()) << tc.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << tc.what;
    EXPECT_EQ(r.error().code(), *tc.error) << tc.what << ": " << r.error().message();
    if (!tc.detail.empty()) {
      EXPECT_EQ(r.error().detail(), tc.detail) << tc.what;
    }
  }
  EXPECT_TRUE(lifetime_expired(built.key_package, kNow + 30 * day));
  // This moment lies before the window opens; a package that is not yet valid does not count as
  // expired.
  EXPECT_FALSE(lifetime_expired(built.key_package, kNow - 7200));

  Bytes trailing = tls_encode(built.key_package);
  // Even one byte after a complete package must fail decoding, so that an encoding and its
  // reference stay one to one.
  trailing.push_back(0);
  EXPECT_EQ(decode_and_validate_key_package(trailing, kNow).error().code(), ErrorCode::Codec);
  // The reference is the RFC's hash of the encoded package.
  EXPECT_EQ(make_key_package_ref(built.key_package),
            make_key_package_ref(tls_encode(built.key_package)));
}

// A commit built by hand by member `s` (leaf 0) of its current epoch.
MlsMessage forge_commit(GroupMemberState s, Commit commit,
                        const crypto::Ed25519PrivateKey& signer) {
  // The group id, epoch and sender leaf come from the snapshot, so the commit is addressed
  // correctly and fails only for what it contains. The state is taken by value because encrypting
  // advances its secret tree.
  FramedContent fc;
  fc.group_id = s.context.group_id;
  fc.epoch = s.context.epoch;
  fc.sender = Sender::member(s.keys.own_leaf());
  fc.content = CommitContent{std::move(commit)};
  auto ac = *sign_content(WireFormat::private_message, std::move(fc), signer, s.context);
  // A commit has to carry a confirmation tag. This one is a placeholder of the right length, since
  // the cases using it must be refused for breaking a rule before the tag matters.
  ac.auth.confirmation_tag = Bytes(kNh, 0);
  MlsMessage m;
  m.body = tls::Case<WireFormat::private_message, PrivateMessage>{
      *protect_private(ac, s.secret_tree, s.secrets.sender_data_secret.view())};
  return m;
}

TEST(Group, CommitsBreakingTheRulesAreRefused) {
  Client alice("alice"), bob("bob");
  alice.group.emplace(*Group::create(text("g"), alice.credential(), alice.signer, kNow));
  auto kp = bob.key_package();
  std::vector<KeyPackage> kps{kp.key_package};
  auto add = alice.group->add_members(kps, alice.signer, kNow);
  ASSERT_TRUE(add.ok());
  join(bob, kp, *add->welcome);

  auto path = *alice.group->snapshot().tree.leaf(0);  // any leaf: refused before path checks
  UpdatePath some_path{path, {}};
  struct Case {
    const char* what;
    Commit commit;
    ErrorCode error;
  };
  // Alice commits from leaf 0 and Bob sits at leaf 1, so Remove{1} names Bob and Remove{0} the
  // committer herself. A path is supplied wherever its absence would be a second reason to refuse;
  // a commit that is empty or holds a Remove needs one.
  std::vector<Case> cases = {
      {"proposal by reference", Commit{{ProposalOrRef::by_reference(Bytes(32, 7))}, some_path},
       ErrorCode::UnsupportedProposal},
      {"PSK proposal",
       Commit{{ProposalOrRef::inline_proposal(Proposal{PreSharedKey{}})}, some_path},
       ErrorCode::UnsupportedProposal},
      {"empty commit without path", Commit{}, ErrorCode::InvalidCommit},
      {"remove without path", Commit{{ProposalOrRef::inline_proposal(Proposal{Remove{1}})}, {}},
       ErrorCode::InvalidCommit},
      {"committer removes itself",
       Commit{{ProposalOrRef::inline_proposal(Proposal{Remove{0}})}, some_path},
       ErrorCode::InvalidCommit},
      {"inline update", Commit{{ProposalOrRef::inline_proposal(Proposal{Update{path}})}, some_path},
       ErrorCode::InvalidCommit},
      {"ReInit with another proposal",
       Commit{{ProposalOrRef::inline_proposal(Proposal{ReInit{}}),
               ProposalOrRef::inline_proposal(Proposal{Remove{1}})},
              some_path},
       ErrorCode::InvalidCommit},
      {"ExternalInit in a member's commit",
       Commit{{ProposalOrRef::inline_proposal(Proposal{ExternalInit{}})}, some_path},
       ErrorCode::InvalidCommit},
      {"two GroupContextExtensions",
       Commit{{ProposalOrRef::inline_proposal(Proposal{GroupContextExtensions{}}),
               ProposalOrRef::inline_proposal(Proposal{GroupContextExtensions{}})},
              some_path},
       ErrorCode::InvalidCommit},
  };
  for (auto& tc : cases) {
    // A new snapshot is taken each time and Alice's own group never advances, so the forged
    // commits all use the same generation. The expected rule errors appear only if a refused
    // commit leaves that generation usable.
    MlsMessage m = forge_commit(alice.group->snapshot(), tc.commit, alice.signer);
    auto r = bob.group->process_message(m, kNow);
    ASSERT_FALSE(r.ok()) << tc.what;
    EXPECT_EQ(r.error().code(), tc.error) << tc.what << ": " << r.error().message();
  }
  // Still the epoch Bob joined at, so none of the refused commits moved him forward.
  EXPECT_EQ(bob.group->epoch(), 1u);
  // A forged confirmation tag on an otherwise sound commit.
  {
    // The copy makes the commit, so Alice's own group stays in its epoch. Bob processes it without
    // merging, so he too is still in that epoch for the check that follows.
    Group copy(alice.group->snapshot());
    auto real = copy.self_update(alice.signer);
    ASSERT_TRUE(real.ok());
    // Bob still accepts the real one, so the refusals above left him intact.
    auto p = bob.group->process_message(real->commit, kNow);
    EXPECT_TRUE(p.ok()) << p.error().message();
  }
  // A member's own messages are not processed back.
  auto own = bob.group->create_application_message(as_bytes("me"), bob.signer);
  // (its generation was used to send it).
  EXPECT_FALSE(bob.group->process_message(*own, kNow).ok());
}

// A handshake message as a PublicMessage from member `s` of its epoch.
MlsMessage forge_public(const GroupMemberState& s, Content content,
                        const crypto::Ed25519PrivateKey& signer) {
  // Unlike the private variant this needs no copy of the state: a PublicMessage is not encrypted,
  // so no ratchet advances, and the membership key shows that the sender belongs to the group.
  FramedContent fc;
  fc.group_id = s.context.group_id;
  fc.epoch = s.context.epoch;
  fc.sender = Sender::member(s.keys.own_leaf());
  fc.content = std::move(content);
  // The wire format is part of the signed content, so it must be the one the message is finally
  // sent in.
  auto ac = *sign_content(WireFormat::public_message, std::move(fc), signer, s.context);
  // Only commits carry a confirmation tag; a proposal must go without one.
  if (ac.content.content_type() == ContentType::commit) ac.auth.confirmation_tag = Bytes(kNh, 0);
  MlsMessage m;
  m.body = tls::Case<WireFormat::public_message, PublicMessage>{
      *protect_public(ac, s.secrets.membership_key.view(), s.context)};
  return m;
}

// The library's configuration refuses what only a client following other
// implementations' groups takes: PublicMessage handshakes, kept proposals
// and expired received leaves. The follower's policy takes each of them.
TEST(Group, DefaultPolicyRefusesWhatAFollowerTakes) {
  Client alice("alice"), bob("bob"), bob2("bob2");
  alice.group.emplace(*Group::create(text("g"), alice.credential(), alice.signer, kNow));
  auto kp = bob.key_package();
  auto kp2 = bob2.key_package();
  // The order of the packages decides the leaves: bob gets 1 and bob2 gets 2, so the Remove{2}
  // below names bob2.
  std::vector<KeyPackage> kps{kp.key_package, kp2.key_package};
  auto add = alice.group->add_members(kps, alice.signer, kNow);
  ASSERT_TRUE(add.ok());
  join(bob, kp, *add->welcome);  // the library's policy
  GroupConfig follower;
  follower.incoming = IncomingWireFormatPolicy::Mixed;
  follower.keep_proposals = true;
  join(bob2, kp2, *add->welcome, follower);

  const GroupMemberState a = alice.group->snapshot();
  MlsMessage proposal = forge_public(a, ProposalContent{Proposal{Remove{2}}}, alice.signer);
  // This commit also breaks the rule that an empty commit needs a path. The expected
  // InvalidContent shows that the wire format is judged first, since the rule itself would give
  // InvalidCommit.
  MlsMessage commit = forge_public(a, CommitContent{Commit{}}, alice.signer);
  for (const MlsMessage* m : {&proposal, &commit}) {
    auto r = bob.group->process_message(*m, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidContent) << r.error().message();
  }
  auto taken = bob2.group->process_message(proposal, kNow);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  auto* received = std::get_if<ProposalReceived>(&taken->content);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(taken->wire_format, WireFormat::public_message);
  // Processing a proposal only hands it back; the group remembers it after this explicit call.
  ASSERT_TRUE(bob2.group->keep_proposal(*received).ok());
  ASSERT_TRUE(bob2.group->keep_proposal(*received).ok());  // kept once
  EXPECT_EQ(bob2.group->kept_proposals().size(), 1u);
  EXPECT_EQ(bob2.group->kept_proposals()[0].ref, received->ref);
  // The same proposal is refused here because this member's configuration does not keep proposals.
  EXPECT_EQ(bob.group->keep_proposal(*received).error().code(), ErrorCode::InvalidArgument);

  // A flipped membership tag is refused even where PublicMessage is taken.
  PublicMessage damaged = *proposal.get<PublicMessage>();
  (*damaged.membership_tag)[0] ^= 1;
  MlsMessage dm;
  dm.body = tls::Case<WireFormat::public_message, PublicMessage>{damaged};
  EXPECT_EQ(bob2.group->process_message(dm, kNow).error().code(), ErrorCode::InvalidMembershipTag);

  // An Add whose key package expired by the time it is received. The
  // epoch change empties the follower's kept proposals.
  Client carol("carol");
  // The package is built 31 days before kNow and lasts 30 days from then, so it ran out one day
  // before kNow.
  const uint64_t then = kNow - 31 * 24 * 3600;
  auto old_kp = *build_key_package(carol.credential(), carol.signer, then);
  std::vector<KeyPackage> late{old_kp.key_package};
  // Alice commits ten seconds after the package was made, when it is still valid. Only the time of
  // receipt differs, and it alone makes the default policy refuse the commit.
  auto late_add = alice.group->add_members(late, alice.signer, then + 10);
  ASSERT_TRUE(late_add.ok()) << late_add.error().message();
  auto refused = bob.group->process_message(late_add->commit, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), ErrorCode::InvalidCommit);
  // InvalidCommit covers many faults, so the text is searched to make sure that the lifetime was
  // the reason.
  EXPECT_NE(refused.error().message().find("expired"), std::string::npos);
  ReceiveOptions lax;
  lax.check_received_lifetimes = false;
  // The option takes effect on a group already joined, so the same commit that the other member
  // refused is now accepted.
  bob2.group->set_receive_options(lax);
  auto accepted = bob2.group->process_message(late_add->commit, kNow);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  ASSERT_TRUE(
      bob2.group->merge_staged_commit(std::move(std::get<StagedCommit>(accepted->content))).ok());
  // Reaching Alice's authenticator shows that leniency about the lifetime does not change the keys
  // derived.
  EXPECT_TRUE(bob2.group->epoch_authenticator() == alice.group->epoch_authenticator());
  EXPECT_TRUE(bob2.group->kept_proposals().empty());
}

// A pathless commit of member `s` that changes nothing in the tree, with a
// true confirmation tag; returns it with the epoch authenticator it leads to.
std::pair<MlsMessage, Bytes> forge_pathless_commit(GroupMemberState s, Commit commit,
                                                   const crypto::Ed25519PrivateKey& signer) {
  FramedContent fc;
  fc.group_id = s.context.group_id;
  fc.epoch = s.context.epoch;
  fc.sender = Sender::member(s.keys.own_leaf());
  fc.content = CommitContent{std::move(commit)};
  // The steps from here depend on each other. The confirmed transcript hash covers the signature,
  // the next context contains that hash, the epoch secrets are derived from the encoded context,
  // and the confirmation tag comes from those secrets. The tag is therefore filled in last, just
  // before encryption.
  auto ac = *sign_content(WireFormat::private_message, std::move(fc), signer, s.context);
  GroupContext next = s.context;
  next.epoch += 1;
  // The tree is unchanged by the commit, so the current tree hash also serves the next epoch.
  next.tree_hash = s.tree.tree_hash();
  next.confirmed_transcript_hash = confirmed_transcript_hash(s.interim_transcript_hash, ac);
  // Without a path there is no commit secret, and without PSKs no PSK secret; the key schedule
  // uses kNh zero bytes for both. The new epoch then rests on the old init secret and the new
  // context.
  const Bytes zero(kNh, 0);
  auto es = *derive_epoch_secrets(s.secrets.init_secret.view(), zero, zero, tls_encode(next));
  ac.auth.confirmation_tag =
      confirmation_tag(es.confirmation_key.view(), next.confirmed_transcript_hash);
  MlsMessage m;
  m.body = tls::Case<WireFormat::private_message, PrivateMessage>{
      *protect_private(ac, s.secret_tree, s.secrets.sender_data_secret.view())};
  return {m, Bytes(es.epoch_authenticator.view().begin(), es.epoch_authenticator.view().end())};
}

// A committed ReInit (RFC 9420 §11.2) merges, leaves its epoch
// authenticator readable (also from storage), and ends the group.
TEST(Group, ReInitCommitEndsTheGroup) {
  Client alice("alice"), bob("bob");
  alice.group.emplace(*Group::create(text("g"), alice.credential(), alice.signer, kNow));
  auto kp = bob.key_package();
  std::vector<KeyPackage> kps{kp.key_package};
  auto add = alice.group->add_members(kps, alice.signer, kNow);
  ASSERT_TRUE(add.ok());
  join(bob, kp, *add->welcome);

  ReInit reinit{text("g-next"), ProtocolVersion::mls10, kSuite, {}};
  auto [commit, authenticator] = forge_pathless_commit(
      alice.group->snapshot(), Commit{{ProposalOrRef::inline_proposal(Proposal{reinit})}, {}},
      alice.signer);
  // Unlike the commits made by forge_commit, this one must be accepted, so it depends on the true
  // confirmation tag computed for it.
  auto p = bob.group->process_message(commit, kNow);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto& staged = std::get<StagedCommit>(p->content);
  ASSERT_NE(staged.reinit(), nullptr);
  EXPECT_EQ(staged.reinit()->group_id, text("g-next"));
  EXPECT_FALSE(staged.self_removed());
  ASSERT_TRUE(bob.group->merge_staged_commit(std::move(staged)).ok());
  EXPECT_EQ(bob.group->epoch(), 2u);
  crypto::SecretBytes reached = bob.group->epoch_authenticator();
  EXPECT_EQ(Bytes(reached.view().begin(), reached.view().end()), authenticator);
  EXPECT_FALSE(bob.group->active());
  EXPECT_EQ(bob.group->self_update(bob.signer).error().code(), ErrorCode::GroupInactive);
  // The commit also belongs to a past epoch by now, yet the answer is GroupInactive: the state of
  // the group is checked before the message.
  EXPECT_EQ(bob.group->process_message(commit, kNow).error().code(), ErrorCode::GroupInactive);
  // Storing and loading must carry over both the ended state and the final authenticator;
  // otherwise a restart would bring a finished group back to life.
  auto back = from_persisted(to_persisted(bob.group->snapshot()), {});
  ASSERT_TRUE(back.ok()) << back.error().message();
  Group reloaded(std::move(*back));
  EXPECT_FALSE(reloaded.active());
  EXPECT_TRUE(reloaded.epoch_authenticator() == bob.group->epoch_authenticator());
}

TEST(Group, WelcomeNamingExternalSendersIsStagedButNotJoined) {
  Client alice("alice"), bob("bob");
  auto created = Group::create(text("g"), alice.credential(), alice.signer, kNow);
  ASSERT_TRUE(created.ok());
  // This engine will not create a group with the extension itself, so the test has to plant it in
  // a snapshot below.
  EXPECT_FALSE(Group::create(text("g"), alice.credential(), alice.signer, kNow, {},
                             {Extension{extension_type::external_senders, {}}})
                   .ok());
  // A group that somehow carries the extension (another implementation made
  // it) cannot be joined through this engine.
  GroupMemberState s = created->snapshot();
  // Changing the context behind the group's back works only because Alice is the sole member, so
  // nobody else holds a context that would disagree. Bob then learns the altered one from the
  // Welcome.
  s.context.extensions.push_back({extension_type::external_senders, {}});
  Group odd(std::move(s));
  auto kp = bob.key_package();
  std::vector<KeyPackage> kps{kp.key_package};
  auto add = odd.add_members(kps, alice.signer, kNow);
  ASSERT_TRUE(add.ok()) << add.error().message();
  auto staged = stage_welcome(*add->welcome->get<Welcome>(), kp, WelcomeOptions{kNow, {}, {}, {}});
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  // Staging succeeds and exposes the extension, the group id and the members, so a caller can see
  // what it was invited to. The refusal comes only at into_group, before any usable group exists.
  ASSERT_NE(find_extension(staged->group_context_extensions(), extension_type::external_senders),
            nullptr);
  EXPECT_EQ(staged->group_id(), text("g"));
  EXPECT_EQ(staged->members().size(), 2u);
  EXPECT_EQ(std::move(*staged).into_group().error().code(), ErrorCode::InvalidWelcome);
}

}  // namespace
}  // namespace brenvik::rfc9420
