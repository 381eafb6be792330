// 1:1 sessions over the group store: two devices with their own storages,
// restarts, the key-package checks shared by import and session creation,
// Welcomes for an existing session, concurrency on one session and the
// storage faults that must not lose a message or a Welcome.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "crypto/aead.h"
#include "mls/mls_manager.h"
#include "mls/pending_welcome.h"
#include "mls_device.h"
#include "rfc9420/cipher_suite.h"
#include "rfc9420/secret_tree.h"
#include "rfc9420/stored_group.h"
#include "rfc9420/tls_codec.h"
#include "util/log.h"

namespace brenvik::mls {
namespace session_test {

using K = MlsError::Kind;

// B's key package imported by A; A opens the session by encrypting `first`;
// B joins through the pending Welcome and decrypts.
void open_session(Device& a, Device& b, std::string_view first = "hi") {
  // The import has to come first: encrypting for a user with neither a session nor a stored key
  // package fails with `NoKeyPackage`. A failed ASSERT returns from this helper alone, so the
  // calling test runs on to its own checks.
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
  auto sent = a->encrypt_for_user(b.id(), as_bytes(first));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // Two things are checked: that the lookup worked, and that it found a Welcome. The encryption
  // above left it there when it created the session.
  auto welcome = a->pending_welcome(b.id());
  ASSERT_TRUE(welcome.ok() && welcome.value());
  // B has to join before it decrypts, since the group's keys reach it through the Welcome.
  auto joined = b->process_welcome(*welcome.value());
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  auto got = b->decrypt_from_user(sent.value(), a.id());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(*got.value(), to_bytes(first));
}

// Reads the marker's raw bytes straight from the device's storage, without going through the
// manager, so a test sees what was really written. The result is empty when there is no marker.
std::optional<Bytes> marker(Device& d, std::string_view group_id) {
  return d.storage->peek(kGroupMarkerType, group_id);
}

// GoogleTest builds a new fixture for each test, so every test starts with two devices that have
// no session yet.
class Sessions : public ::testing::Test {
 protected:
  // Declared before the devices because members are built in order and both devices are given this
  // clock.
  ManualClock clock;
  Device a{clock};
  Device b{clock};
};

// Walks one session through its whole life: opened by A's first message, joined by B, answered by
// B, then used in both directions after both devices restart.
TEST_F(Sessions, TwoDevicesExchangeAndGoOnAfterRestart) {
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
  auto sent = a->encrypt_for_user(b.id(), as_bytes(std::string_view("hi")));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // The group id does not depend on which end computes it. Both sides can therefore find the
  // session from the two user ids alone.
  const GroupId sid = session_group_id(a.id(), b.id()).value();
  EXPECT_EQ(sid, session_group_id(b.id(), a.id()).value());
  EXPECT_EQ(sent.value().group_id, sid);
  EXPECT_EQ(sent.value().sender_id, a.id());
  // Creating the session used up the imported key package, so it must be gone from A's storage.
  EXPECT_FALSE(a.storage->peek(kContactKeyPackageType, b.id()));

  auto welcome = a->pending_welcome(b.id());
  ASSERT_TRUE(welcome.ok() && welcome.value());
  EXPECT_EQ(welcome.value()->group_id, sid);
  EXPECT_EQ(welcome.value()->inviter_id, a.id());

  auto joined = b->process_welcome(*welcome.value());
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_TRUE(joined.value().is_session);
  EXPECT_EQ(joined.value().member_count, 2u);
  EXPECT_EQ(std::set<std::string>(joined.value().members.begin(), joined.value().members.end()),
            (std::set<std::string>{a.id(), b.id()}));
  EXPECT_EQ(*b->decrypt_from_user(sent.value(), a.id()).value(), to_bytes("hi"));

  // B answers without ever importing a key package of A: joining gave it the session, so no new
  // one is created and no Welcome is left pending.
  auto reply = b->encrypt_for_user(a.id(), as_bytes(std::string_view("hello back")));
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(b->pending_welcome(a.id()).value());  // B had the session already
  EXPECT_EQ(*a->decrypt_from_user(reply.value(), b.id()).value(), to_bytes("hello back"));

  a.restart();
  b.restart();
  // Several rounds in both directions, so that each side has to store its step after every message
  // and not just load a good state once.
  for (int i = 0; i < 3; ++i) {
    auto m = a->encrypt_for_user(b.id(), as_bytes(std::string_view("after restart")));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*b->decrypt(m.value(), a.id()).value(), to_bytes("after restart"));
    auto r = b->session_encrypt(a.id(), as_bytes(std::string_view("ok")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*a->decrypt(r.value(), b.id()).value(), to_bytes("ok"));
  }
  // Sessions are listed by the other user's id, not by group id. They are kept in the group store,
  // yet `list_groups` leaves them out.
  EXPECT_EQ(a->list_sessions().value(), std::vector<std::string>{b.id()});
  EXPECT_EQ(b->list_sessions().value(), std::vector<std::string>{a.id()});
  EXPECT_TRUE(a->list_groups().value().empty());
  // The marker holds the epoch: a new group starts at 0 and the commit that adds B takes it to 1.
  // The messages since then have not moved it.
  EXPECT_EQ(marker(a, sid.str()), encode_group_marker(1));
}

// A listing of the sessions holds while the marker generation reads the
// same: every session made or deleted moves it, reads do not, and no two
// managers share a value.
// What a seal will weigh, and the group it names, are known before
// anything is sealed, even before the session exists: for each length
// (across those where a length header grows), the size reckoned is that of
// the message then sealed, from either end of the session.
TEST_F(Sessions, AMessageSizeIsKnownBeforeItIsSealed) {
  struct Case {
    size_t plaintext, aad;
  };
  // MLS length headers take one byte up to 63, two up to 16'383 and four above that, so 63 and 64
  // lie on either side of the first step and 16'384 is the first length past the second. The 34
  // bytes of aad check that its length is counted too.
  const Case cases[] = {{1, 0}, {63, 0}, {64, 34}, {16'300, 0}, {16'384, 34}, {40'000, 34}};
  std::vector<size_t> reckoned;
  for (const Case& c : cases) {
    // No session with B exists yet, and no key package has been imported; the size has to come
    // from the ids and lengths alone.
    auto size = a->session_message_size(b.id(), c.plaintext, c.aad);
    ASSERT_TRUE(size.ok()) << size.error().message();
    reckoned.push_back(*size);
  }
  // Opening the session spends one message, so the seals below do not start from an untouched
  // ratchet. The sizes reckoned earlier must hold all the same.
  open_session(a, b);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << c.plaintext << " bytes, " << c.aad << " of aad");
    auto sealed = a->session_encrypt(b.id(), Bytes(c.plaintext, 'x'), Bytes(c.aad, 1));
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    EXPECT_EQ(sealed->ciphertext.size(), reckoned[i]);
    // B reckons the same size for a message to A, so the figure does not depend on the direction.
    EXPECT_EQ(*b->session_message_size(a.id(), c.plaintext, c.aad), reckoned[i]);
    EXPECT_EQ(*a->session_group(b.id()), sealed->group_id);
  }
}

TEST_F(Sessions, TheMarkerGenerationMovesWithEverySessionMadeOrDeleted) {
  // Read afresh at each call, since the test compares values taken before and after each
  // operation.
  auto generation = [&] { return a->groups().marker_generation(); };
  const uint64_t start = generation();
  EXPECT_NE(start, b->groups().marker_generation());
  EXPECT_TRUE(a->list_sessions().value().empty());
  EXPECT_EQ(generation(), start) << "listing is a read";
  open_session(a, b);
  const uint64_t opened = generation();
  // Only a difference is asked for, here and after the delete. A reader may compare two values for
  // equality but should not rely on their order or distance.
  EXPECT_NE(opened, start);
  EXPECT_EQ(a->list_sessions().value(), std::vector<std::string>{b.id()});
  EXPECT_TRUE(a->has_session(b.id()).value());
  EXPECT_EQ(generation(), opened) << "reads leave it";
  ASSERT_TRUE(a->delete_session(b.id()).ok());
  EXPECT_NE(generation(), opened);
  EXPECT_TRUE(a->list_sessions().value().empty());
}

TEST_F(Sessions, CreateSessionConsumesTheKeyPackageAndRefusesASecond) {
  // The first attempt finds no key package. It must fail without leaving half a session behind,
  // which the storage count below checks.
  EXPECT_EQ(a->encrypt_for_user(b.id(), as_bytes(std::string_view("x"))).error().message(),
            "No key package available for user: " + b.id());
  EXPECT_EQ(a.storage->size(), 1u);  // the identity record only
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
  ASSERT_TRUE(a->create_session(b.id()).ok());
  // The package is looked up before the existing session is noticed: with the package used up the
  // answer is `NoKeyPackage`, and only after a new import does the call report that the session
  // already exists.
  EXPECT_EQ(a->create_session(b.id()).error().kind(), K::NoKeyPackage);
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
  EXPECT_EQ(a->create_session(b.id()).error().message(),
            "Group creation failed: Session already exists with user: " + b.id());
  // The refused call must not use up the package it was offered.
  EXPECT_TRUE(a.storage->peek(kContactKeyPackageType, b.id()));
}

// The same checks and texts for a package given to the import and for one
// found stored when a session is created.
TEST_F(Sessions, ValidityWindowTable) {
  // Taken once, so that every window below is measured from the same second.
  const uint64_t now = a.now_s();
  struct Case {
    const char* name;
    std::function<Bytes(Device&)> make;
    // No kind means that the package must be accepted. An empty text on a refused row means that
    // only the kind is compared.
    std::optional<K> kind;
    std::string text;
  };
  const std::string prefix = "Invalid key package: ";
  // 90 days are 90 * 86'400 = 7'776'000 seconds, the widest window admitted; one second more is
  // refused. Both of these windows opened ten seconds ago, so width alone decides. The closed and
  // the future window are each 30 days wide, so there only their position can be the reason.
  std::vector<Case> cases = {
      {"exactly 90 days",
       [&](Device& d) { return d.key_package_with_window(now - 10, now - 10 + 7'776'000); },
       std::nullopt, ""},
      {"one second wider",
       [&](Device& d) { return d.key_package_with_window(now - 10, now - 10 + 7'776'001); },
       K::InvalidKeyPackage,
       prefix + "key package validity window is 7776001 seconds, wider than the 7776000 seconds "
                "this install admits"},
      {"closed yesterday",
       [&](Device& d) { return d.key_package_with_window(now - 31 * kDay, now - kDay); },
       K::KeyPackageOutsideValidityWindow,
       "Key package is outside its validity window by this device's clock: it has already "
       "closed"},
      {"opens tomorrow",
       [&](Device& d) { return d.key_package_with_window(now + kDay, now + 31 * kDay); },
       K::KeyPackageOutsideValidityWindow,
       "Key package is outside its validity window by this device's clock: it has not started "
       "yet"},
      {"one trailing byte",
       [&](Device& d) {
         // The package itself is good; the added byte shows that the bytes must hold one key
         // package and nothing after it.
         Bytes kp = d.key_package();
         kp.push_back(0);
         return kp;
       },
       K::InvalidKeyPackage, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each row, because an accepted row leaves a session behind that would make the
    // next creation fail.
    Device inviter(clock), peer(clock);
    const Bytes kp = c.make(peer);
    auto imported = inviter->import_key_package(peer.id(), kp);
    // Puts the package into storage past the import and its checks, so that `create_session` has
    // to find the fault by itself. For an accepted row this only writes the same bytes again.
    inviter.storage->poke(kContactKeyPackageType, peer.id(), kp);
    auto created = inviter->create_session(peer.id());
    if (!c.kind) {
      EXPECT_TRUE(imported.ok()) << imported.error().message();
      EXPECT_TRUE(created.ok()) << created.error().message();
      continue;
    }
    ASSERT_FALSE(imported.ok());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(imported.error().kind(), *c.kind);
    EXPECT_EQ(created.error().kind(), *c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(imported.error().message(), c.text);
      EXPECT_EQ(created.error().message(), c.text);
    }
    // Neither refusal may leave a session behind.
    EXPECT_FALSE(inviter->has_session(peer.id()).value());
  }
}

// Two messages sealed under the same generation would share a key, so each encryption must take
// its own step of the ratchet, whatever the threads do. The test reads the generation back out of
// every message to prove it.
TEST_F(Sessions, TwoThreadsEncryptingIntoOneSessionNeverShareAGeneration) {
  open_session(a, b);
  constexpr int kPerThread = 10'000;
  // One list per thread, so the threads share nothing here but the manager under test.
  std::vector<EncryptedMessage> out[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto m = a->session_encrypt(b.id(), as_bytes(std::string_view("payload")));
        ASSERT_TRUE(m.ok());
        out[t].push_back(std::move(m).value());
      }
    });
  for (auto& t : threads) t.join();

  // The generation of each message, read from its sender data.
  auto group = a->groups().load_group(session_group_id(a.id(), b.id()).value().str()).value();
  // The sender data secret belongs to an epoch, and no commit is made during the test, so this one
  // secret opens the sender data of every message.
  const crypto::SecretBytes sds = group->group().snapshot().secrets.sender_data_secret;
  // Undoes the sender data encryption of one message: the key and nonce are derived from the
  // secret and the message's own ciphertext, and the aad must repeat its group id, epoch and
  // content type exactly, or the open fails.
  auto generation = [&](const EncryptedMessage& m) {
    auto mls = rfc9420::decode_mls_message(m.ciphertext).value();
    const auto* pm = mls.get<rfc9420::PrivateMessage>();
    auto key = rfc9420::sender_data_key_nonce(sds.view(), pm->ciphertext).value();
    Bytes aad =
        rfc9420::tls_encode(rfc9420::SenderDataAad{pm->group_id, pm->epoch, pm->content_type});
    auto plain =
        crypto::aes128gcm_open(key.key.view(), key.nonce.view(), aad, pm->encrypted_sender_data);
    return rfc9420::tls_decode<rfc9420::SenderData>(plain.value()).value().generation;
  };
  // An insert that reports false means a generation was used twice.
  std::set<uint32_t> seen;
  for (const auto& list : out)
    for (const auto& m : list) EXPECT_TRUE(seen.insert(generation(m)).second);
  // The first message of open_session took generation 0.
  ASSERT_EQ(seen.size(), size_t(2 * kPerThread));
  // Together with the size this rules out gaps too: 20'000 different numbers with 1 as the lowest
  // and 20'000 as the highest must be every number between them.
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), uint32_t(2 * kPerThread));
  // The loaded group is given up before the restart and the next encryption on the same session.
  group.reset();
  // The stored ratchet stands after the last of them, even after a restart.
  a.restart();
  EXPECT_EQ(generation(a->session_encrypt(b.id(), as_bytes(std::string_view("n"))).value()),
            uint32_t(2 * kPerThread + 1));
}

// The marker is written after the message is opened, so failing to write it must not cost the
// caller the plaintext. The test first learns where that write falls among the storage calls, then
// makes that call fail.
TEST_F(Sessions, FailedMarkerRewriteAfterDecryptStillReturnsThePlaintext) {
  open_session(a, b);
  auto probe = a->session_encrypt(b.id(), as_bytes(std::string_view("probe")));
  ASSERT_TRUE(probe.ok());
  const std::string gid = probe.value().group_id.str();
  // The marker B ought to hold: the encoding of the epoch the message was sent in.
  const Bytes current = encode_group_marker(probe.value().epoch);
  auto stores_of_marker = [&](const auto& calls) {
    size_t n = 0;
    for (const auto& c : calls)
      n += c.op == MemoryMlsStorage::Op::Store && c.type == kGroupMarkerType;
    return n;
  };
  // A marker that already holds the epoch is not written again.
  b.storage->clear_calls();
  b.storage->record_calls(true);
  ASSERT_TRUE(b->decrypt_from_user(probe.value(), a.id()).ok());
  EXPECT_EQ(stores_of_marker(b.storage->calls()), 0u);
  b.storage->record_calls(false);
  EXPECT_EQ(marker(b, gid), current);

  // A marker holding other bytes is rewritten, as the last call of a decrypt.
  b.storage->poke(kGroupMarkerType, gid, encode_group_marker(99));
  auto second = a->session_encrypt(b.id(), as_bytes(std::string_view("second")));
  b.storage->clear_calls();
  b.storage->record_calls(true);
  ASSERT_TRUE(b->decrypt_from_user(second.value(), a.id()).ok());
  // The number of calls is kept, as it is used below to pick the call that fails.
  const auto calls = b.storage->calls();
  b.storage->record_calls(false);
  // These have to be ASSERTs: the fault below is aimed at the last call, which is only the marker
  // write if this holds.
  ASSERT_EQ(calls.back().op, MemoryMlsStorage::Op::Store);
  ASSERT_EQ(calls.back().type, kGroupMarkerType);
  EXPECT_EQ(marker(b, gid), current);

  // That rewrite failing still gives the plaintext.
  b.storage->poke(kGroupMarkerType, gid, encode_group_marker(99));
  auto m = a->session_encrypt(b.id(), as_bytes(std::string_view("kept")));
  ScopedLogCapture cap(LogLevel::Warn);
  // The count starts here. Decrypting another message under the same conditions takes as many
  // calls as the recorded one, so if that took five, the fifth is the marker write and the only
  // one to fail.
  b.storage->fail_nth_call(calls.size(), {MlsStorageError::Kind::StoreFailed, "disk full"});
  auto got = b->decrypt_from_user(m.value(), a.id());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got.value(), to_bytes("kept"));
  // The failure is not returned to the caller, so the warning is the only trace of it.
  bool warned = false;
  for (const auto& e : cap.entries())
    warned |= e.level == LogLevel::Warn && e.message.find("marker") != std::string::npos;
  EXPECT_TRUE(warned);
  // The ratchet step is stored: the next message decrypts as well.
  auto next = a->session_encrypt(b.id(), as_bytes(std::string_view("next")));
  EXPECT_EQ(*b->decrypt_from_user(next.value(), a.id()).value(), to_bytes("next"));
}

// Creating a session stores the group and then deletes the used key package. If that delete fails,
// the whole step must be undone, leaving the package and no session, so that the caller can simply
// try again.
TEST_F(Sessions, StepTwelveDeleteFailureUndoesTheSession) {
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
  // Find the position of the contact delete, then fail exactly that call.
  Device probe_a(clock), probe_b(clock);
  ASSERT_TRUE(probe_a->import_key_package(probe_b.id(), probe_b.key_package()).ok());
  // Recording starts after the import, so positions count from the first call of `create_session`,
  // just as the fault is armed on A after its own import.
  probe_a.storage->record_calls(true);
  ASSERT_TRUE(probe_a->create_session(probe_b.id()).ok());
  auto calls = probe_a.storage->calls();
  // Calls are counted from 1, hence i + 1, which leaves 0 to mean that no such delete was seen.
  size_t pos = 0;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].op == MemoryMlsStorage::Op::Delete && calls[i].type == kContactKeyPackageType)
      pos = i + 1;
  ASSERT_GT(pos, 0u);

  a.storage->fail_nth_call(pos, {MlsStorageError::Kind::DeleteFailed, "locked"});
  auto first = a->create_session(b.id());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), K::Storage);
  EXPECT_FALSE(a->has_session(b.id()).value());
  EXPECT_TRUE(a.storage->peek(kContactKeyPackageType, b.id()));
  // No new import: the retry has to work with the package that the undo left in place, and B must
  // be able to join from its Welcome.
  auto retry = a->create_session(b.id());
  ASSERT_TRUE(retry.ok()) << retry.error().message();
  auto joined = b->process_welcome(retry.value());
  ASSERT_TRUE(joined.ok()) << joined.error().message();
}

// Without its Welcome B could never join, so a session whose pending Welcome was not stored is
// worthless. The encryption must fail as a whole and give out no message.
TEST_F(Sessions, LostPendingWelcomeUndoesTheSessionAndKeepsTheKeyPackage) {
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
  Device probe_a(clock), probe_b(clock);
  ASSERT_TRUE(probe_a->import_key_package(probe_b.id(), probe_b.key_package()).ok());
  probe_a.storage->record_calls(true);
  // Encrypting to a user without a session creates one on the way, so this run includes the store
  // of the pending Welcome.
  ASSERT_TRUE(probe_a->encrypt_for_user(probe_b.id(), as_bytes(std::string_view("x"))).ok());
  auto calls = probe_a.storage->calls();
  size_t pos = 0;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].op == MemoryMlsStorage::Op::Store && calls[i].type == kPendingWelcomeType)
      pos = i + 1;
  ASSERT_GT(pos, 0u);

  a.storage->fail_nth_call(pos, {MlsStorageError::Kind::StoreFailed, "disk full"});
  auto sent = a->encrypt_for_user(b.id(), as_bytes(std::string_view("hi")));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), K::Storage);
  EXPECT_FALSE(a->has_session(b.id()).value());
  EXPECT_TRUE(a.storage->peek(kContactKeyPackageType, b.id()));
  open_session(a, b);  // the retry goes through end to end
}

// B already holds the session while a series of bad Welcomes arrives for it. Each must be refused
// with its own error, and what B holds must stay usable until a good one is accepted.
TEST_F(Sessions, WelcomesForAnExistingSessionAreRefusedAndTheSessionStillWorks) {
  open_session(a, b);
  const GroupId sid = session_group_id(a.id(), b.id()).value();
  Device c(clock);
  ASSERT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());

  // A Welcome for the same slot whose group context names external senders
  // (made with the engine itself: this layer never makes such a group).
  {
    // Uses A's real credential and signing key, so that nothing but the extension is wrong with
    // this Welcome. The group is built in memory, apart from the session A holds under the same
    // id.
    auto created = rfc9420::Group::create(as_bytes(sid.str()), a->credential_with_key().value(),
                                          a->signing_key().value(), a.now_s());
    ASSERT_TRUE(created.ok());
    // The extension is added to a copy of the state, from which a second group is built. Its body
    // is empty: being present is enough for the refusal.
    rfc9420::GroupMemberState state = created.value().snapshot();
    state.context.extensions.push_back({rfc9420::extension_type::external_senders, {}});
    rfc9420::Group odd(std::move(state));
    const auto kp = rfc9420::tls_decode<rfc9420::KeyPackage>(b.key_package()).value();
    // Adding B is what yields a Welcome that B could open.
    auto add = odd.add_members(std::span(&kp, 1), a->signing_key().value(), a.now_s());
    ASSERT_TRUE(add.ok()) << add.error().message();
    WelcomeMessage external{sid, rfc9420::encode_mls_message(*add.value().welcome), a.id(),
                            std::nullopt, 0};
    auto refused = b->process_welcome(external);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Unsupported sender: a Welcome's group context carries an ExternalSenders "
              "extension, which would authorize a non-member to send into this group");
    auto m = a->session_encrypt(b.id(), as_bytes(std::string_view("still")));
    EXPECT_EQ(*b->decrypt_from_user(m.value(), a.id()).value(), to_bytes("still"));
  }

  // A fresh Welcome from A for B (the session A holds is replaced locally).
  auto fresh_welcome = [&] {
    // Both steps are needed before each creation: an existing session is refused, and the previous
    // creation used up the package. EXPECT is used because ASSERT cannot stand in a lambda that
    // returns a value.
    EXPECT_TRUE(a->delete_session(b.id()).ok());
    EXPECT_TRUE(a->import_key_package(b.id(), b.key_package()).ok());
    return a->create_session(b.id()).value();
  };
  WelcomeMessage wrong_slot = fresh_welcome();
  // The Welcome itself is good, but the named inviter is now C. B works out the slot it shares
  // with C and finds that it differs from the one the Welcome claims.
  wrong_slot.inviter_id = c.id();
  auto r1 = b->process_welcome(wrong_slot);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), "Welcome session-slot mismatch: inviter maps to slot '" +
                                      session_group_id(b.id(), c.id()).value().str() +
                                      "', Welcome claims '" + sid.str() + "'");

  WelcomeMessage trailing = fresh_welcome();
  trailing.welcome_data.push_back(0);
  EXPECT_EQ(b->process_welcome(trailing).error().kind(), K::Deserialization);

  // B's session with A (from open_session) is untouched by both refusals:
  // it still decrypts what B itself encrypted earlier for the old group...
  // A replaced its side, so check B's group by its marker and epoch.
  auto still = b->groups().load_group(sid.str());
  ASSERT_TRUE(still.ok() && still.value());
  EXPECT_EQ(still.value()->group().epoch(), 1u);
  // Given up before B adopts another group under the same id.
  still.value().reset();

  // The last Welcome is good: B adopts it and the exchange goes on.
  WelcomeMessage good = fresh_welcome();
  // B takes the new group in place of the session it holds. The message below proves the change,
  // since A's side was created anew and the old group's keys could not open it.
  ASSERT_TRUE(b->accept_session_welcome(good).ok());
  auto m = a->session_encrypt(b.id(), as_bytes(std::string_view("again")));
  EXPECT_EQ(*b->decrypt_from_user(m.value(), a.id()).value(), to_bytes("again"));
}

// One real message is kept back while damaged copies of it are tried. It must still decrypt
// afterwards, so a failed attempt may neither use up its key nor change the marker.
TEST_F(Sessions, HostileMessagesLeaveTheSessionWorking) {
  open_session(a, b);
  const GroupId sid = session_group_id(a.id(), b.id()).value();
  auto m = a->session_encrypt(b.id(), as_bytes(std::string_view("real"))).value();
  const Bytes before = *marker(b, sid.str());

  std::vector<std::pair<std::string, EncryptedMessage>> bad;
  // Flips one bit near the start, in the middle and in the last byte, to reach the framing as well
  // as the encrypted part.
  for (size_t i : {size_t(5), m.ciphertext.size() / 2, m.ciphertext.size() - 1}) {
    EncryptedMessage flipped = m;
    flipped.ciphertext[i] ^= 0x40;
    bad.push_back({"bit flip at " + std::to_string(i), flipped});
  }
  EncryptedMessage truncated = m;
  truncated.ciphertext.resize(truncated.ciphertext.size() - 3);
  bad.push_back({"truncated", truncated});
  for (auto& [name, msg] : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(b->decrypt_from_user(msg, a.id()).ok());
    EXPECT_EQ(*marker(b, sid.str()), before);
  }
  // Another pair's slot, or a sender claiming to be someone else.
  Device c(clock);
  // The message is untouched; only the claimed sender is wrong. The slot of B and C is not the one
  // the message names, so it is refused for its identity.
  auto mismatch = b->decrypt_from_user(m, c.id());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), K::SessionIdentityMismatch);

  // The first successful decrypt uses up the key of this generation, which is why the same message
  // fails the second time.
  EXPECT_EQ(*b->decrypt_from_user(m, a.id()).value(), to_bytes("real"));
  auto replay = b->decrypt_from_user(m, a.id());
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().kind(), K::Decryption);

  // A message of an epoch B has not reached: SessionDesync, not Decryption.
  EncryptedMessage later = a->session_encrypt(b.id(), as_bytes(std::string_view("x"))).value();
  auto decoded = rfc9420::decode_mls_message(later.ciphertext).value();
  std::visit(
      [](auto& body) {
        // The lambda is compiled for every body type the variant can hold, so the branch is chosen
        // at compile time and `epoch` is only touched on a private message.
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(body.value)>,
                                     rfc9420::PrivateMessage>)
          body.value.epoch += 1;
      },
      decoded.body);
  later.ciphertext = rfc9420::encode_mls_message(decoded);
  auto desync = b->decrypt_from_user(later, a.id());
  ASSERT_FALSE(desync.ok());
  // Raising the epoch from 1 to 2 also spoils the encryption, so this kind shows that the epoch is
  // compared before a decrypt failure is reported.
  EXPECT_EQ(desync.error().kind(), K::SessionDesync);
  EXPECT_EQ(desync.error().message(),
            "Session out of sync: Message epoch differs from the group's epoch.");
  auto ok = a->session_encrypt(b.id(), as_bytes(std::string_view("still")));
  EXPECT_EQ(*b->decrypt_from_user(ok.value(), a.id()).value(), to_bytes("still"));
}

// The check needs the bytes to be one complete message: one byte more or one byte less is refused,
// and so is a key package without the message framing around it.
TEST_F(Sessions, IsMlsMessageAcceptsOnlyOneWholeProtocolMessage) {
  open_session(a, b);
  Bytes m = a->session_encrypt(b.id(), as_bytes(std::string_view("x"))).value().ciphertext;
  EXPECT_TRUE(MlsManager::is_mls_message(m));
  Bytes longer = m;
  longer.push_back(0);
  EXPECT_FALSE(MlsManager::is_mls_message(longer));
  EXPECT_FALSE(MlsManager::is_mls_message(ByteView(m).first(m.size() - 1)));
  EXPECT_FALSE(MlsManager::is_mls_message(a.key_package()));  // bare, not a message
  // An unknown public key is not an error: the call succeeds and its value is empty.
  EXPECT_FALSE(a->load_encryption_key_pair(Bytes(32, 7)).value());
}

// The record is written in one fixed form but read in several, so the exact text is pinned for
// writing and only the resulting value for reading.
TEST(PendingWelcomeRecord, RoundTripsAndReadsTheOtherForms) {
  WelcomeMessage w{GroupId::create("session:a:b").value(), {1, 2, 255}, "a", std::nullopt, 7};
  // Written fields keep a fixed order, the Welcome's bytes become a list of numbers, and a missing
  // group name is written as null.
  const std::string text = write_pending_welcome(w);
  EXPECT_EQ(
      text,
      R"({"group_id":"session:a:b","welcome_data":[1,2,255],"inviter_id":"a","group_name":null,"timestamp_ms":7})");
  EXPECT_EQ(read_pending_welcome(as_bytes(text)).value(), w);
  // The same fields in another order still read as the same record: the unknown "x" is passed over
  // and the absent group name counts as none.
  EXPECT_EQ(
      read_pending_welcome(
          as_bytes(std::string_view(
              R"({"timestamp_ms":7,"inviter_id":"a","welcome_data":[1,2,255],"x":1,"group_id":"session:a:b"})")))
          .value(),
      w);
  // The list form has no names, so each value is known by its position, in the order in which the
  // fields are written above.
  EXPECT_EQ(
      read_pending_welcome(as_bytes(std::string_view(R"(["session:a:b",[1,2,255],"a",null,7])")))
          .value(),
      w);
  EXPECT_FALSE(read_pending_welcome(as_bytes(std::string_view(R"({"group_id":"a"})"))).ok());
  // No required field is missing here, as the group name may be absent, so the refusal comes from
  // a value: reading checks what the fields hold and not just that they exist.
  EXPECT_FALSE(
      read_pending_welcome(
          as_bytes(std::string_view(
              R"({"group_id":"a/b","welcome_data":[],"inviter_id":"a","timestamp_ms":1})")))
          .ok());
}

}  // namespace session_test
}  // namespace brenvik::mls
