/*
 * Tests how an MLS group and its side records are kept in a key-value storage provider, where each
 * value sits under a label and a hex SHA-256 digest of its key record. make_group builds a
 * repeatable group; the group tests store it with store_group, replace a label or make a call
 * fail, then judge what load_group or delete_group does. Golden tests pin the stored bytes and the
 * exact refusal texts. The later tests open encrypted messages with a receiver reloaded from
 * storage each time, and check write stamps and the conformance report.
 */
#include "rfc9420/storage_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "rfc9420/conformance_report.h"
#include "rfc9420/message_protection.h"
#include "util/hex.h"

namespace brenvik::rfc9420 {
namespace {

using crypto::SecretBytes;
using Kind = StorageAdapterError::Kind;

// Each byte is seed + 7 * i cut to 8 bits, so filled(3, 3) gives 3, 10, 17, and a long run wraps:
// with seed 50, index 29 is 253 and index 30 is 4. The golden values further down contain these
// sequences, so a change of the step breaks them.
Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + 7 * i);
  return b;
}
// Secrets follow the same pattern, which makes them recognisable in the stored JSON. A length of 0
// gives an empty secret, as in the second golden key pair.
SecretBytes secret(size_t n, uint8_t seed) {
  return SecretBytes(filled(n, seed));
}
Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string text_of(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The index goes into the keys, the credential, the end of the lifetime and the signature, so the
// leaves of a group all differ. The signature is only a byte pattern and is not computed over the
// leaf. For i = 0 the lifetime 1000 to 2000 appears in the golden key package as 3,232 and 7,208,
// the big-endian bytes of those numbers.
LeafNode make_leaf(uint32_t i) {
  LeafNode l;
  l.encryption_key = filled(32, uint8_t(i));
  l.signature_key = filled(32, uint8_t(i + 100));
  l.credential = Credential::basic(text_bytes("member-" + std::to_string(i)));
  l.capabilities.versions = {ProtocolVersion::mls10};
  l.capabilities.cipher_suites = {kCipherSuiteX25519Aes128Sha256Ed25519};
  l.source = Lifetime{1000, 2000 + i};
  l.signature = filled(64, uint8_t(i + 50));
  return l;
}

// The id goes into the group context and the framed content, so the golden digests and texts
// depend on these exact 14 bytes.
const Bytes kGroupId = text_bytes("group:1f0c4b7e");

// The private keys are patterns of their own (seeds 3 and 4) and not the partners of the public
// ones. That is enough here, where the record is only stored, read back and compared.
KeyPackageRecord make_key_package_record() {
  KeyPackageRecord kp;
  kp.key_package.cipher_suite = kCipherSuiteX25519Aes128Sha256Ed25519;
  kp.key_package.init_key = filled(32, 1);
  kp.key_package.leaf_node = make_leaf(0);
  kp.key_package.signature = filled(64, 2);
  kp.private_init_key = secret(32, 3);
  kp.private_encryption_key = secret(32, 4);
  return kp;
}

// A group of n members at epoch 5 with parent nodes (one with an unmerged
// leaf), a secret tree whose ratchets have been used, and a PSK ring.
PersistedGroup make_group(uint32_t n, uint32_t own_leaf = 0, Bytes group_id = kGroupId) {
  PublicTree tree;
  for (uint32_t i = 0; i < n; ++i) tree.add_leaf(make_leaf(i));
  // Starting at 1 and stepping by 4 picks, in the array layout of the tree, the parents that sit
  // directly above a pair of leaves: 1, 5, 9 and so on. Parents higher up stay blank. A one-leaf
  // tree has a single node, so 1 + 1 < 1 fails and it gets no parent.
  for (uint64_t x = 1; x + 1 < tree.node_count(); x += 4) {
    ParentNode p{filled(32, uint8_t(x)), filled(32, uint8_t(x + 1)), {}};
    // Nodes 0 and 2 are leaves 0 and 1, so leaf 1 really lies below node 1. The index must exist
    // in the tree, because loading refuses an unmerged leaf outside it.
    if (x == 1 && n > 1) p.unmerged_leaves = {1};
    tree.set_node(x, Node{tls::Case<NodeType::parent, ParentNode>{p}});
  }
  PersistedGroup g;
  g.group_context.cipher_suite = kCipherSuiteX25519Aes128Sha256Ed25519;
  g.group_context.group_id = group_id;
  g.group_context.epoch = 5;
  // Taken after the last node is set and before the tree is moved into g. Loading refuses a tree
  // that does not go with its group context, so any later change to the tree needs this hash
  // again, as TreeRecordForms does after removing a leaf.
  g.group_context.tree_hash = tree.tree_hash();
  g.group_context.confirmed_transcript_hash = filled(32, 0xC1);
  g.group_context.extensions = {Extension{extension_type::required_capabilities, {0, 1, 2}}};
  g.tree = std::move(tree);
  g.confirmation_tag = filled(32, 0x7A);
  // Derived rather than patterned, because loading checks that this hash follows from the
  // confirmed hash and the tag; an arbitrary value such as [1,2,3] is refused in the damaged-value
  // cases.
  g.interim_transcript_hash =
      interim_transcript_hash(g.group_context.confirmed_transcript_hash, g.confirmation_tag);
  // Pointers to members let one loop give the twelve secrets the seeds 1 to 12. As no two are
  // alike, a writer that swapped two fields would change the stored bytes.
  SecretBytes EpochSecrets::*all[] = {
      &EpochSecrets::joiner_secret,       &EpochSecrets::welcome_secret,
      &EpochSecrets::epoch_secret,        &EpochSecrets::sender_data_secret,
      &EpochSecrets::encryption_secret,   &EpochSecrets::exporter_secret,
      &EpochSecrets::external_secret,     &EpochSecrets::confirmation_key,
      &EpochSecrets::membership_key,      &EpochSecrets::resumption_psk,
      &EpochSecrets::epoch_authenticator, &EpochSecrets::init_secret};
  uint8_t seed = 1;
  for (auto m : all) g.epoch_secrets.*m = secret(32, seed++);
  g.epoch_secrets.joiner_secret.clear();  // deleted once used
  g.own_leaf_index = own_leaf;
  g.message_secrets.message_secrets.epoch = 5;
  g.message_secrets.message_secrets.sender_data_secret = secret(32, 0x44);
  // A tolerance of 4 makes a short jump drop keys already: delivering generation 6 first skips 0
  // to 5, the newest four stay, and 0 and 1 are gone. The leaf count comes from g.tree, since the
  // local tree has been moved from by now.
  g.message_secrets.message_secrets.secret_tree =
      SecretTree(filled(32, 0x55), g.tree.leaf_count(), SenderRatchetConfig{4, 100});
  SecretTree& st = g.message_secrets.message_secrets.secret_tree;
  // Leaf 0 receives generation 6 first: generations 2..5 stay as skipped keys.
  auto step = st.prepare(0, RatchetKind::application, 6);
  EXPECT_TRUE(step.ok());
  st.commit(std::move(step).value());
  // With this step both ratchets of leaf 0 have moved, while any other leaf is untouched. A group
  // of two or more therefore stores used ratchets next to ones that have not been started.
  auto hs = st.prepare_next(0, RatchetKind::handshake);
  st.commit(std::move(hs).value());
  g.resumption_psk_store.max_number_of_secrets = 3;
  // Two entries in a ring of three. The cursor has to stay below the ring size: 2 is fine here,
  // while the damaged case with a cursor of 2 in a ring of 2 is refused.
  g.resumption_psk_store.resumption_psk = {{4, secret(32, 0x31)}, {5, secret(32, 0x32)}};
  g.resumption_psk_store.cursor = 2;
  return g;
}

// The positions matter as well as the names. A store that fails at call n has written the first n
// - 1 of these, which the torn-store and serialization tests count on: resumption_psk_store is
// eighth, so a failure there leaves seven new labels. Loading and deleting have orders of their
// own.
constexpr std::string_view kStoreOrder[] = {"tree",
                                            "confirmation_tag",
                                            "group_context",
                                            "interim_transcript_hash",
                                            "group_epoch_secrets",
                                            "own_leaf_index",
                                            "message_secrets",
                                            "resumption_psk_store",
                                            "mls_join_config",
                                            "kaltra_group_state"};

// Every value the group store wrote, by label.
std::map<std::string, Bytes> stored_values(const MemoryStorageProvider& s, ByteView group_id) {
  std::map<std::string, Bytes> out;
  // A label without a value is left out instead of being entered as empty, so comparing two of
  // these maps also notices a label that only one side has.
  for (auto label : kStoreOrder)
    if (auto v = s.peek(label, group_key_digest(group_id))) out[std::string(label)] = *v;
  return out;
}

// A provider that logs its calls.
struct LoggingProvider : MemoryStorageProvider {
  // Recording starts with the object, so the calls made while a test sets up its data are logged
  // too. Tests that look at a later step call clear_calls first.
  LoggingProvider() { record_calls(true); }
};

// Hashes the record text directly, which gives the digest tests an expected value that does not
// pass through the digest functions.
std::string lower_hex_sha256(std::string_view text) {
  return hex_encode(crypto::sha256(as_bytes(text)));
}

// ---------------------------------------------------------------------------
// Key digests

TEST(GroupStoreKeys, DigestsHashTheCompactKeyRecords) {
  struct Case {
    std::string name;
    std::string digest;
    std::string record;
  };
  const Bytes gid = text_bytes("g1");
  const Bytes pk{1, 2, 255, 0};
  // The id g1 is the bytes 103 and 49, listed in the record as decimal numbers. A group id and a
  // package reference with equal bytes give the same record and so the same digest; what separates
  // the two values in storage is the label. The last case needs both integers written digit for
  // digit, up to 18446744073709551615, with no rounding on the way.
  const Case cases[] = {
      {"group key", group_key_digest(gid), R"({"value":{"vec":[103,49]}})"},
      {"empty group id", group_key_digest({}), R"({"value":{"vec":[]}})"},
      {"package key", package_key_digest(gid), R"({"value":{"vec":[103,49]}})"},
      {"encryption key", encryption_key_digest(pk), R"({"key":{"vec":[1,2,255,0]}})"},
      {"epoch key", epoch_key_digest(gid, 7, 3),
       R"({"group_id":{"value":{"vec":[103,49]}},"epoch":7,"leaf_index":3})"},
      {"epoch key at the integer limits", epoch_key_digest(gid, UINT64_MAX, UINT32_MAX),
       R"({"group_id":{"value":{"vec":[103,49]}},"epoch":18446744073709551615,"leaf_index":4294967295})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.digest, lower_hex_sha256(c.record)) << c.name;
    EXPECT_EQ(c.digest.size(), 64u) << c.name;
    // The digest text is itself the storage key, so the letter case is part of it.
    EXPECT_TRUE(std::all_of(c.digest.begin(), c.digest.end(), [](char ch) {
      return isdigit(ch) || (ch >= 'a' && ch <= 'f');
    })) << c.name;
  }
  // Computed once with a separate tool over the literal texts.
  EXPECT_EQ(group_key_digest({}),
            "d21fa3edb99cfcbbed56bac8a826cf7b5ee4835f562e6a030878400c1f2a1ada");
  EXPECT_EQ(group_key_digest(gid),
            "6fc6379eeb260ef75ddf0b5e45b83b31dbf1ac4052e4aea7f076c154d023184f");
  // Epoch and leaf index both take part.
  EXPECT_NE(epoch_key_digest(gid, 7, 3), epoch_key_digest(gid, 7, 4));
  EXPECT_NE(epoch_key_digest(gid, 7, 3), epoch_key_digest(gid, 8, 3));
}

// ---------------------------------------------------------------------------
// Group store

TEST(GroupStore, WritesTheTenLabelsInOrderUnderOneGroupKey) {
  LoggingProvider s;
  ASSERT_TRUE(store_group(s, make_group(3)).ok());
  auto calls = s.calls();
  // Has to stop the test on a mismatch, because the loop uses positions in calls to index
  // kStoreOrder. It also shows that a store makes one call per label and reads nothing.
  ASSERT_EQ(calls.size(), std::size(kStoreOrder));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].op, MemoryStorageProvider::Op::Store);
    EXPECT_EQ(calls[i].type, kStoreOrder[i]);
    EXPECT_EQ(calls[i].key, group_key_digest(kGroupId));
  }
}

TEST(GroupStore, ValuesHaveTheFixedShapes) {
  MemoryStorageProvider s;
  // Own leaf 1 rather than the default 0, so the stored index shows that the argument was carried
  // through.
  PersistedGroup g = make_group(2, 1);
  ASSERT_TRUE(store_group(s, g).ok());
  auto v = stored_values(s, kGroupId);
  EXPECT_EQ(text_of(v["own_leaf_index"]), "1");
  EXPECT_EQ(text_of(v["kaltra_group_state"]), "\"Operational\"");
  // make_group leaves the join configuration alone, so this text pins its defaults as well as the
  // field order. The tolerance of 32 and the distance of 1000 belong to this configuration; the
  // secret tree of the group carries its own 4 and 100.
  EXPECT_EQ(
      text_of(v["mls_join_config"]),
      R"({"wire_format_policy":{"outgoing":"AlwaysCiphertext","incoming":"AlwaysCiphertext"},)"
      R"("padding_size":0,"max_past_epochs":0,"number_of_resumption_psks":0,)"
      R"("use_ratchet_tree_extension":true,"sender_ratchet_configuration":)"
      R"({"out_of_order_tolerance":32,"maximum_forward_distance":1000}})");
  // Spells the tag out as a list of decimal numbers without using the writer. For seed 0x7A it
  // begins [122,129,136.
  std::string tag = "[";
  for (size_t i = 0; i < g.confirmation_tag.size(); ++i)
    tag += (i ? "," : "") + std::to_string(g.confirmation_tag[i]);
  EXPECT_EQ(text_of(v["confirmation_tag"]), tag + "]");
  std::string tree = text_of(v["tree"]);
  // rfind with position 0 can only match at the very start, so comparing its result with 0 is a
  // prefix test. The checks below use the same form.
  EXPECT_EQ(tree.rfind(R"({"tree":{"leaf_nodes":[[)", 0), 0u) << tree.substr(0, 40);
  // make_group fills node 1, so the first parent entry is an object and not null.
  EXPECT_NE(tree.find(R"(],"parent_nodes":[{"encryption_key":[)"), std::string::npos);
  EXPECT_NE(tree.find(R"("default_leaf":null,"default_parent":null},"tree_hash":[)"),
            std::string::npos);
  EXPECT_EQ(text_of(v["message_secrets"])
                .rfind(R"({"max_epochs":0,"past_epoch_trees":[],)"
                       R"("message_secrets":{)",
                       0),
            0u);
  EXPECT_EQ(text_of(v["resumption_psk_store"])
                .rfind(R"({"max_number_of_secrets":3,)"
                       R"("resumption_psk":[{"epoch":4,"secret":[)",
                       0),
            0u);
  // Searching the whole text is enough, because none of these values contains a string with a
  // blank in it.
  for (const auto& [label, bytes] : v) {
    std::string t = text_of(bytes);
    EXPECT_EQ(t.find_first_of(" \n\t"), std::string::npos) << label << " is not compact";
  }
}

// Storing a loaded group writes the same bytes again: nothing is lost or
// altered on the way through storage, for every kind of group state.
TEST(GroupStore, LoadThenStoreIsExact) {
  // The commit is never applied to the group; it only has to survive its wire encoding inside the
  // pending state. As its content is a commit, it may carry a confirmation tag.
  AuthenticatedContent commit;
  commit.content.group_id = kGroupId;
  commit.content.epoch = 5;
  commit.content.sender = Sender::member(0);
  commit.content.content = CommitContent{};
  commit.auth.signature = filled(64, 9);
  commit.auth.confirmation_tag = filled(32, 10);
  struct Case {
    std::string name;
    uint32_t members;
    GroupState state;
    size_t past_epochs;
  };
  // Together the cases cover the three states, a pending commit with and without a path secret,
  // and a list of past epochs that is empty or filled up to the limit of two set below.
  const Case cases[] = {
      {"one member, operational", 1, GroupOperational{}, 0},
      {"five members, inactive", 5, GroupInactive{}, 0},
      {"two members, pending commit with path", 2, PendingCommit{commit, secret(32, 3)}, 0},
      {"three members, pending commit without path, past epochs", 3,
       PendingCommit{commit, SecretBytes()}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStorageProvider s;
    // The last member is the own leaf, which keeps the index in range for each size: 0 in a group
    // of one, 4 in a group of five.
    PersistedGroup g = make_group(c.members, c.members - 1);
    g.state = c.state;
    g.message_secrets.max_epochs = 2;
    // Past epochs get the numbers 3 and 4, before the current 5. Their count must not exceed
    // max_epochs: one stored past epoch under a limit of 0 makes the load fail.
    for (size_t i = 0; i < c.past_epochs; ++i) {
      MessageSecrets past;
      past.epoch = 3 + i;
      past.sender_data_secret = secret(32, uint8_t(i));
      past.secret_tree = SecretTree(filled(32, uint8_t(i + 9)), 2);
      g.message_secrets.past_epoch_trees.push_back(std::move(past));
    }
    // Moves two settings off their defaults, so a reader that ignored the stored value and filled
    // in the default would be noticed.
    g.join_config.wire_format_policy.incoming = IncomingWireFormatPolicy::Mixed;
    g.join_config.padding_size = 16;
    ASSERT_TRUE(store_group(s, g).ok());
    auto first = stored_values(s, kGroupId);

    auto loaded = load_group(s, kGroupId);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    const PersistedGroup& back = (*loaded)->group;
    EXPECT_EQ(back.tree.to_wire(), g.tree.to_wire());
    EXPECT_EQ(back.group_context, g.group_context);
    EXPECT_EQ(back.state, g.state);
    EXPECT_EQ(back.join_config, g.join_config);
    EXPECT_EQ(back.resumption_psk_store, g.resumption_psk_store);
    EXPECT_EQ(back.own_leaf_index, g.own_leaf_index);
    EXPECT_EQ(back.epoch_secrets.epoch_authenticator, g.epoch_secrets.epoch_authenticator);
    // The secret cleared in make_group comes back empty and not as an error. A secret of length 1,
    // in contrast, is refused on loading, so an empty list is a special length and not just a
    // short one.
    EXPECT_TRUE(back.epoch_secrets.joiner_secret.empty());
    EXPECT_EQ(back.message_secrets.past_epoch_trees.size(), c.past_epochs);

    // Storing into a new provider means that nothing from the first store can fill a gap. The byte
    // comparison also covers what the checks above leave out, such as skipped ratchet keys and the
    // other epoch secrets.
    MemoryStorageProvider again;
    ASSERT_TRUE(store_group(again, back).ok());
    EXPECT_EQ(stored_values(again, kGroupId), first);
  }
}

TEST(GroupStore, AbsentUnlessEveryStoredLabelIsThere) {
  MemoryStorageProvider s;
  auto none = load_group(s, kGroupId);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  for (auto label : kStoreOrder) {
    // Each round starts from a complete group and takes one label away, so any of the ten missing
    // on its own makes the group absent. That is a successful answer without a value, unlike the
    // error for a value that is present but damaged.
    MemoryStorageProvider partial;
    ASSERT_TRUE(store_group(partial, make_group(2)).ok());
    ASSERT_TRUE(partial.delete_(label, group_key_digest(kGroupId)).ok());
    auto r = load_group(partial, kGroupId);
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().message();
    EXPECT_FALSE(r->has_value()) << label;
  }
}

TEST(GroupStore, LoadReadsTheTwelveLabelsAndDefaultsTheReadOnlyOnes) {
  LoggingProvider s;
  ASSERT_TRUE(store_group(s, make_group(2)).ok());
  // Drops the store calls from the log, so that what follows is the load alone.
  s.clear_calls();
  auto r = load_group(s, kGroupId);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_TRUE((*r)->own_leaf_nodes.empty());
  // The two labels that store_group does not write have different defaults: missing leaf nodes
  // read as an empty list, a missing queue as no value at all.
  EXPECT_FALSE((*r)->queued_proposals.has_value());
  std::vector<std::string> labels;
  for (const auto& c : s.calls()) {
    EXPECT_EQ(c.op, MemoryStorageProvider::Op::Load);
    EXPECT_EQ(c.key, group_key_digest(kGroupId));
    labels.push_back(c.type);
  }
  // Each label is read once, the state first, in an order unlike that of kStoreOrder. Code that
  // arms a failure for a load has to count along this list.
  EXPECT_EQ(labels,
            (std::vector<std::string>{
                "kaltra_group_state", "tree", "queued_proposals", "group_epoch_secrets",
                "group_context", "own_leaf_index", "message_secrets", "interim_transcript_hash",
                "confirmation_tag", "resumption_psk_store", "mls_join_config", "own_leaf_nodes"}));
}

TEST(GroupStore, FailingFourthStoreLeavesExactlyThreeLabels) {
  LoggingProvider s;
  // Calls are counted from 1 starting when the failure is armed, so the fourth label,
  // interim_transcript_hash, is the one that fails.
  s.fail_nth_call(4, "disk full");
  auto r = store_group(s, make_group(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Storage);
  EXPECT_EQ(r.error().message(), "Storage error: disk full");
  EXPECT_EQ(s.calls().size(), 4u);  // nothing tried after the failure
  // The failed call is logged but stores nothing, and the three labels before it stay. A failed
  // store is not rolled back, which is why loading has to recognise a mixture.
  EXPECT_EQ(s.size(), 3u);
  for (auto label : {"tree", "confirmation_tag", "group_context"})
    EXPECT_TRUE(s.peek(label, group_key_digest(kGroupId))) << label;
}

// A store of the next epoch that fails half-way leaves labels of two epochs
// behind. Loading must refuse them rather than pair one epoch's tree with the
// other's secrets.
TEST(GroupStore, TornStoreOfTheNextEpochIsRefused) {
  // Step 1 is left out because it would leave the old group whole. At step 2 a new tree meets an
  // old context. At step 7 the message secrets are the last label that still names epoch 5 while
  // the context already says 6.
  for (uint64_t failing_step = 2; failing_step <= 10; ++failing_step) {
    SCOPED_TRACE(failing_step);
    MemoryStorageProvider s;
    PersistedGroup g = make_group(2);
    ASSERT_TRUE(store_group(s, g).ok());
    // make_group gives both epochs the same secret patterns, so a refusal has to come from the
    // epoch numbers, the tree, the hashes or the tag and cannot rest on differing secrets.
    PersistedGroup next = make_group(3);  // one member added
    next.group_context.epoch = 6;
    next.group_context.confirmed_transcript_hash = filled(32, 0xD2);
    next.confirmation_tag = filled(32, 0x11);
    // Both inputs have changed, so the hash must be computed again. Without it the new epoch would
    // be refused even from step 8 on, where the load is expected to succeed.
    next.interim_transcript_hash = interim_transcript_hash(
        next.group_context.confirmed_transcript_hash, next.confirmation_tag);
    next.message_secrets.message_secrets.epoch = 6;
    s.fail_nth_call(failing_step, "io error");
    ASSERT_FALSE(store_group(s, next).ok());
    // The armed failure hits a single call, so this load runs against a working provider and
    // judges only what was left in it.
    auto r = load_group(s, kGroupId);
    if (failing_step >= 8) {
      // Only labels that carry no epoch are old (the PSK ring, the join
      // configuration, the state): the group is whole at the new epoch.
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->group.group_context.epoch, 6u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::Deserialization);
    EXPECT_NE(r.error().message().find("stored group is inconsistent"), std::string::npos)
        << r.error().message();
  }
}

TEST(GroupStore, DeleteRemovesTheGroupLabelsInOrderThenTheEpochKeys) {
  LoggingProvider s;
  PersistedGroup g = make_group(2, 1);
  // The setup adds up to 24 values: ten for this group, one each for the leaf nodes and the queue,
  // two sets of epoch keys, and ten for another group. An empty queue is still a stored value and
  // counts.
  ASSERT_TRUE(store_group(s, g).ok());
  ASSERT_TRUE(write_own_leaf_nodes(s, kGroupId, {make_leaf(1)}).ok());
  ASSERT_TRUE(write_queued_proposals(s, kGroupId, {}).ok());
  ASSERT_TRUE(write_epoch_key_pairs(s, kGroupId, 5, 1, {{filled(32, 1), secret(32, 2)}}).ok());
  ASSERT_TRUE(write_epoch_key_pairs(s, kGroupId, 4, 1, {{filled(32, 3), secret(32, 4)}}).ok());
  const Bytes other = text_bytes("group:other");
  ASSERT_TRUE(store_group(s, make_group(2, 0, other)).ok());
  size_t before = s.size();
  s.clear_calls();

  // The epoch and leaf arguments choose which epoch keys go along with the group: those of epoch 5
  // and leaf 1 are deleted, while the set of epoch 4 stays, as checked below.
  ASSERT_TRUE(delete_group(s, kGroupId, 5, 1).ok());
  std::vector<std::string> labels;
  for (const auto& c : s.calls()) {
    EXPECT_EQ(c.op, MemoryStorageProvider::Op::Delete);
    labels.push_back(c.type);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "tree", "confirmation_tag", "group_context", "interim_transcript_hash",
                        "own_leaf_index", "group_epoch_secrets", "message_secrets",
                        "resumption_psk_store", "mls_join_config", "own_leaf_nodes",
                        "kaltra_group_state", "queued_proposals", "encryption_epoch_key_pairs"}));
  // The last delete is keyed by group, epoch and leaf together. The twelve before it use the group
  // digest.
  EXPECT_EQ(s.calls().back().key, epoch_key_digest(kGroupId, 5, 1));
  // 24 - 13 leaves 11 values: the ten of the other group and the key pairs of epoch 4.
  EXPECT_EQ(s.size(), before - 13);
  auto gone = load_group(s, kGroupId);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  auto kept = load_group(s, other);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ(read_epoch_key_pairs(s, kGroupId, 4, 1)->size(), 1u);

  // A failing delete stops there; the later labels stay.
  MemoryStorageProvider f;
  ASSERT_TRUE(store_group(f, g).ok());
  // The third delete is group_context, so tree and confirmation_tag are already gone and eight of
  // the ten labels remain. What is left no longer loads as a group, since that needs every stored
  // label.
  f.fail_nth_call(3, "locked");
  auto r = delete_group(f, kGroupId, 5, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Storage error: locked");
  EXPECT_EQ(f.size(), 10u - 2u);
  EXPECT_TRUE(f.peek("group_context", group_key_digest(kGroupId)));
}

// ---------------------------------------------------------------------------
// The other labels

TEST(GroupStoreLabels, SameBytesAsRefAndGroupIdShareADigestButNotALabel) {
  MemoryStorageProvider s;
  KeyPackageRecord kp = make_key_package_record();
  ASSERT_EQ(package_key_digest(kGroupId), group_key_digest(kGroupId));
  // The group id doubles as the package reference here, which is what gives the two kinds of value
  // one digest.
  ASSERT_TRUE(write_key_package(s, kGroupId, kp).ok());
  ASSERT_TRUE(store_group(s, make_group(2)).ok());

  auto back = read_key_package(s, kGroupId);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, kp);
  auto g = load_group(s, kGroupId);
  ASSERT_TRUE(g.ok() && g->has_value());
  EXPECT_EQ(s.count("kaltra_key_package"), 1u);

  // The public package is stored as a plain list of its wire bytes, while each private key is an
  // object with a vec field.
  std::string json = text_of(*s.peek("kaltra_key_package", package_key_digest(kGroupId)));
  EXPECT_EQ(json.rfind(R"({"key_package":[)", 0), 0u);
  EXPECT_NE(json.find(R"("private_init_key":{"vec":[)"), std::string::npos);

  // Deleting by label and digest must take the package only, although the group's values sit under
  // the same digest.
  ASSERT_TRUE(delete_key_package(s, kGroupId).ok());
  EXPECT_FALSE(read_key_package(s, kGroupId)->has_value());
  EXPECT_TRUE(load_group(s, kGroupId)->has_value());
}

TEST(GroupStoreLabels, MissingValuesReadAsTheirDefaults) {
  MemoryStorageProvider s;
  // Lists read as empty and single values as no value, both inside a successful result. A caller
  // of the list readers therefore cannot tell a missing list from a stored empty one.
  auto leaves = read_own_leaf_nodes(s, kGroupId);
  ASSERT_TRUE(leaves.ok());
  EXPECT_TRUE(leaves->empty());
  auto pairs = read_epoch_key_pairs(s, kGroupId, 0, 0);
  ASSERT_TRUE(pairs.ok());
  EXPECT_TRUE(pairs->empty());
  auto queue = read_queued_proposals(s, kGroupId);
  ASSERT_TRUE(queue.ok());
  EXPECT_FALSE(queue->has_value());
  auto pair = read_encryption_key_pair(s, filled(32, 1));
  ASSERT_TRUE(pair.ok());
  EXPECT_FALSE(pair->has_value());
  auto kp = read_key_package(s, filled(32, 1));
  ASSERT_TRUE(kp.ok());
  EXPECT_FALSE(kp->has_value());
  // Deleting what is not there is the provider's call; the memory provider allows it.
  EXPECT_TRUE(delete_encryption_key_pair(s, filled(32, 1)).ok());
}

TEST(GroupStoreLabels, RoundTrips) {
  MemoryStorageProvider s;
  std::vector<HpkeKeyPair> pairs{{filled(32, 1), secret(32, 2)}, {filled(32, 3), secret(32, 4)}};
  ASSERT_TRUE(write_epoch_key_pairs(s, kGroupId, 9, 2, pairs).ok());
  EXPECT_EQ(*read_epoch_key_pairs(s, kGroupId, 9, 2), pairs);
  // Same group and epoch but another leaf: the index is part of the key, so this finds nothing and
  // gives the empty default.
  EXPECT_TRUE(read_epoch_key_pairs(s, kGroupId, 9, 1)->empty());
  EXPECT_EQ(text_of(*s.peek("encryption_epoch_key_pairs", epoch_key_digest(kGroupId, 9, 2)))
                .rfind(R"([{"public_key":{"vec":[)", 0),
            0u);

  // A single pair is stored under the digest of its own public key, with no group involved, so
  // that key is all a reader needs.
  ASSERT_TRUE(write_encryption_key_pair(s, pairs[1]).ok());
  EXPECT_TRUE(s.peek("encryption_key_pair", encryption_key_digest(pairs[1].public_key)));
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**read_encryption_key_pair(s, pairs[1].public_key), pairs[1]);
  ASSERT_TRUE(delete_encryption_key_pair(s, pairs[1].public_key).ok());
  EXPECT_FALSE(read_encryption_key_pair(s, pairs[1].public_key)->has_value());

  std::vector<LeafNode> leaves{make_leaf(1), make_leaf(2)};
  // One leaf keeps the lifetime from make_leaf and the other gets an update source, so two forms
  // of this field go through storage.
  leaves[1].source = UpdateSource{};
  ASSERT_TRUE(write_own_leaf_nodes(s, kGroupId, leaves).ok());
  EXPECT_EQ(*read_own_leaf_nodes(s, kGroupId), leaves);

  AuthenticatedContent prop;
  prop.content.group_id = kGroupId;
  prop.content.epoch = 5;
  prop.content.sender = Sender::member(1);
  // Member 1 proposes to remove leaf 0. Only commits carry a confirmation tag, so none is set on
  // this content.
  prop.content.content = ProposalContent{Proposal{Remove{0}}};
  prop.auth.signature = filled(64, 8);
  std::vector<QueuedProposal> queue{{filled(32, 6), prop}};
  ASSERT_TRUE(write_queued_proposals(s, kGroupId, queue).ok());
  EXPECT_EQ(**read_queued_proposals(s, kGroupId), queue);
  ASSERT_TRUE(delete_queued_proposals(s, kGroupId).ok());
  EXPECT_FALSE(read_queued_proposals(s, kGroupId)->has_value());
}

TEST(GroupStoreLabels, StorageFailuresSurfaceAsStorageErrors) {
  using Op = std::function<std::optional<StorageAdapterError>(MemoryStorageProvider&)>;
  // Brings results with different value types to one shape, so that a single table can hold reads,
  // writes and deletes.
  auto err = [](const auto& r) -> std::optional<StorageAdapterError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  // Each entry has to reach the storage with its first call, because the failure is armed for call
  // 1. The default key package record must therefore be encodable; otherwise the error would be of
  // the serialization kind and the provider would never be asked.
  const std::pair<std::string, Op> ops[] = {
      {"load_group", [&](auto& s) { return err(load_group(s, kGroupId)); }},
      {"read_key_package", [&](auto& s) { return err(read_key_package(s, kGroupId)); }},
      {"write_key_package", [&](auto& s) { return err(write_key_package(s, kGroupId, {})); }},
      {"delete_key_package", [&](auto& s) { return err(delete_key_package(s, kGroupId)); }},
      {"read_epoch_key_pairs",
       [&](auto& s) { return err(read_epoch_key_pairs(s, kGroupId, 1, 1)); }},
      {"read_own_leaf_nodes", [&](auto& s) { return err(read_own_leaf_nodes(s, kGroupId)); }},
      {"write_message_secrets",
       [&](auto& s) { return err(write_message_secrets(s, make_group(1))); }},
  };
  for (const auto& [name, op] : ops) {
    MemoryStorageProvider s;
    s.fail_nth_call(1, "provider offline");
    auto e = op(s);
    ASSERT_TRUE(e.has_value()) << name;
    EXPECT_EQ(e->kind(), Kind::Storage) << name;
    EXPECT_EQ(e->message(), "Storage error: provider offline") << name;
  }
}

// A value that cannot be written is refused before the storage is called.
TEST(GroupStoreLabels, SerializationFailuresComeBeforeAnyStorageCall) {
  struct Case {
    std::string name;
    std::function<void(PersistedGroup&)> damage;
    size_t stores_before;  // labels written before the failing one
  };
  const Case cases[] = {
      {"pending commit that breaks its own wire declaration",
       [](PersistedGroup& g) {
         // The default state of the group is replaced by a pending commit whose content is an
         // application message, a combination that the wire format has no place for once a tag is
         // set.
         AuthenticatedContent ac;
         ac.content.content = ApplicationContent{{1}};
         ac.auth.confirmation_tag = Bytes(32, 1);  // only commits carry one
         g.state = PendingCommit{ac, SecretBytes()};
       },
       9},
      {"wire policy outside its enumeration",
       [](PersistedGroup& g) {
         // The value 7 names no policy, so there is no text to write for it.
         g.join_config.wire_format_policy.outgoing = OutgoingWireFormatPolicy(7);
       },
       8},
  };
  for (const auto& c : cases) {
    LoggingProvider s;
    PersistedGroup g = make_group(2);
    c.damage(g);
    auto r = store_group(s, g);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), Kind::Serialization) << c.name;
    EXPECT_EQ(r.error().message().rfind("Serialization failed: ", 0), 0u) << c.name;
    // The state is the tenth label and the join configuration the ninth, hence nine and eight
    // calls. The equal count shows that the refused label never reached the storage, although the
    // labels before it are already written: values are encoded one at a time and not all in
    // advance.
    EXPECT_EQ(s.calls().size(), c.stores_before) << c.name;
  }
}

TEST(GroupStoreLabels, ErrorTexts) {
  EXPECT_EQ(StorageAdapterError(Kind::Serialization, "x").message(), "Serialization failed: x");
  EXPECT_EQ(StorageAdapterError(Kind::Deserialization, "y").message(), "Deserialization failed: y");
  EXPECT_EQ(StorageAdapterError::storage({"z"}).message(), "Storage error: z");
}

// ---------------------------------------------------------------------------
// Hostile stored bytes

struct Hostile {
  std::string name;
  std::string label;
  std::string value;
  std::string expected;  // part of the error text
};

TEST(GroupStoreHostile, DamagedValuesFailTheLoadWithoutCrashing) {
  // The same nesting meets the reader on two routes. In confirmation_tag a byte is expected inside
  // the first bracket, so the second bracket already fails on its type. Under the unknown key x
  // the value has to be skipped over, and there the recursion limit ends it.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // A short text per entry but a large count, used once as the leaf list and once as the node list
  // of a secret tree for two leaves. Both are refused for the number of entries.
  std::string many_nulls = "[";
  for (int i = 0; i < 100000; ++i) many_nulls += i ? ",null" : "null";
  many_nulls += "]";
  // The damage ranges from text that is not JSON, through wrong types and ranges, to well-formed
  // records that contradict themselves or the rest of the group. Of the last sort: own leaf 7 in a
  // group of two, a skipped generation 2 where the next one is 2 and skipped ones must lie below
  // it, one past epoch under a max_epochs of 0, and cursor 2 in a ring of 2.
  const Hostile cases[] = {
      {"not JSON", "kaltra_group_state", "Operational", "Deserialization failed: expected value"},
      {"truncated", "kaltra_group_state", "{\"PendingCommit\":{\"commit\":[1,2",
       "Deserialization failed: EOF while parsing"},
      {"unknown state", "kaltra_group_state", "\"Broken\"", "unknown variant `Broken`"},
      {"trailing characters", "own_leaf_index", "1 2", "trailing characters"},
      {"negative leaf index", "own_leaf_index", "-1", "invalid value"},
      {"string leaf index", "own_leaf_index", "\"1\"", "invalid type"},
      {"own leaf outside the tree", "own_leaf_index", "7", "own leaf is not in the tree"},
      {"byte above 255", "interim_transcript_hash", "[1,256]", "invalid value"},
      {"interim not from tag", "interim_transcript_hash", "[1,2,3]", "interim transcript hash"},
      {"nesting bomb in a byte string", "confirmation_tag", deep, "invalid type: sequence"},
      {"nesting bomb under an unknown key", "group_context", "{\"x\":" + deep + "}",
       "recursion limit exceeded"},
      {"empty object", "group_context", "{}", "missing field `protocol_version`"},
      {"huge leaf list", "tree",
       "{\"tree\":{\"leaf_nodes\":" + many_nulls + ",\"parent_nodes\":[]},\"tree_hash\":[]}",
       "ratchet tree lists 100000 leaves"},
      {"leaf that is not a leaf node", "tree",
       R"({"tree":{"leaf_nodes":[[1,2,3]],"parent_nodes":[]},"tree_hash":[]})",
       "invalid leaf node"},
      {"unmerged leaf outside the tree", "tree",
       R"({"tree":{"leaf_nodes":[null,null],"parent_nodes":[{"encryption_key":[],"parent_hash":[],"unmerged_leaves":[9]}]},"tree_hash":[]})",
       "unmerged leaf outside the tree"},
      {"short epoch secret", "group_epoch_secrets",
       R"({"epoch":5,"joiner_secret":[1],"welcome_secret":[],"epoch_secret":[],"sender_data_secret":[],"encryption_secret":[],"exporter_secret":[],"external_secret":[],"confirmation_key":[],"membership_key":[],"resumption_psk":[],"epoch_authenticator":[],"init_secret":[]})",
       "secret bytes"},
      {"secret tree node count", "message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[],"message_secrets":{"epoch":5,"sender_data_secret":[],"secret_tree":{"leaf_count":2,"sender_ratchet_configuration":{"out_of_order_tolerance":1,"maximum_forward_distance":1},"nodes":)" +
           many_nulls + R"(,"ratchets":[null,null]}}})",
       "node count"},
      {"skipped generation ahead", "message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[],"message_secrets":{"epoch":5,"sender_data_secret":[],"secret_tree":{"leaf_count":1,"sender_ratchet_configuration":{"out_of_order_tolerance":5,"maximum_forward_distance":9},"nodes":[null],"ratchets":[{"handshake":{"secret":[],"next":0,"skipped":[]},"application":{"secret":[],"next":2,"skipped":[{"generation":2,"key":[],"nonce":[]}]}}]}}})",
       "skipped generation not below"},
      {"past epochs beyond the limit", "message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[{"epoch":1,"sender_data_secret":[],"secret_tree":{"leaf_count":1,"sender_ratchet_configuration":{"out_of_order_tolerance":5,"maximum_forward_distance":9},"nodes":[null],"ratchets":[null]}}],"message_secrets":{"epoch":5,"sender_data_secret":[],"secret_tree":{"leaf_count":1,"sender_ratchet_configuration":{"out_of_order_tolerance":5,"maximum_forward_distance":9},"nodes":[null],"ratchets":[null]}}})",
       "max_epochs"},
      {"psk cursor outside the ring", "resumption_psk_store",
       R"({"max_number_of_secrets":2,"resumption_psk":[],"cursor":2})", "cursor"},
      {"unknown wire policy", "mls_join_config",
       R"({"wire_format_policy":{"outgoing":"Sometimes","incoming":"Mixed"},"padding_size":0,"max_past_epochs":0,"number_of_resumption_psks":0,"use_ratchet_tree_extension":true,"sender_ratchet_configuration":{"out_of_order_tolerance":1,"maximum_forward_distance":1}})",
       "unknown variant `Sometimes`"},
      {"duplicate key", "mls_join_config", R"({"padding_size":0,"padding_size":1})",
       "duplicate field `padding_size`"},
      {"invalid UTF-8 key", "group_context", "{\"\xff\":1}", "Deserialization failed"},
  };
  for (const auto& c : cases) {
    MemoryStorageProvider s;
    // The group is whole before one value is replaced, so the error can be put down to that label.
    ASSERT_TRUE(store_group(s, make_group(2)).ok());
    s.poke(c.label, group_key_digest(kGroupId), text_bytes(c.value));
    auto r = load_group(s, kGroupId);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), Kind::Deserialization) << c.name;
    EXPECT_EQ(r.error().message().rfind("Deserialization failed: ", 0), 0u) << c.name;
    EXPECT_NE(r.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << r.error().message();
    // The damaged value stays as it was: reading fails again, nothing is repaired.
    EXPECT_EQ(*s.peek(c.label, group_key_digest(kGroupId)), text_bytes(c.value)) << c.name;
  }
}

TEST(GroupStoreHostile, DamagedSingleValues) {
  MemoryStorageProvider s;
  // The text stops inside the byte list, so the reader meets the end of the input before any
  // package bytes are decoded.
  s.poke("kaltra_key_package", package_key_digest(kGroupId), text_bytes(R"({"key_package":[0,1)"));
  auto kp = read_key_package(s, kGroupId);
  ASSERT_FALSE(kp.ok());
  EXPECT_EQ(kp.error().message().rfind("Deserialization failed: EOF while parsing", 0), 0u)
      << kp.error().message();
  // This is complete JSON, but the two wire bytes 0,1 hold no more than the protocol version, so
  // decoding the package fails on the next field.
  s.poke(
      "kaltra_key_package", package_key_digest(kGroupId),
      text_bytes(
          R"({"key_package":[0,1],"private_init_key":{"vec":[]},"private_encryption_key":{"vec":[]}})"));
  kp = read_key_package(s, kGroupId);
  ASSERT_FALSE(kp.ok());
  EXPECT_NE(kp.error().message().find("invalid key package"), std::string::npos);

  s.poke("own_leaf_nodes", group_key_digest(kGroupId), text_bytes("{}"));
  auto leaves = read_own_leaf_nodes(s, kGroupId);
  ASSERT_FALSE(leaves.ok());
  EXPECT_NE(leaves.error().message().find("invalid type: map"), std::string::npos)
      << leaves.error().message();

  // Records are also accepted in array form, so [1] is taken as the key object written as an
  // array. Its first element should be the byte list and is the integer 1, which explains the
  // wording of the refusal.
  s.poke("encryption_epoch_key_pairs", epoch_key_digest(kGroupId, 1, 1),
         text_bytes(R"([{"public_key":[1],"private_key":{"vec":[]}}])"));
  auto pairs = read_epoch_key_pairs(s, kGroupId, 1, 1);
  ASSERT_FALSE(pairs.ok());
  EXPECT_NE(pairs.error().message().find("invalid type: integer `1`, expected a sequence"),
            std::string::npos)
      << pairs.error().message();
}

// ---------------------------------------------------------------------------
// Golden bytes: the SHA-256 of every value each writer gives for fixed
// records, and the whole refusal text for damaged ones, so that the bytes and
// the texts stay the same whatever the writers and readers are built from.

struct GoldenValue {
  const char* name;
  // Either the stored text itself or its SHA-256 in hex, whichever golden_digests enters under the
  // same name.
  const char* out;
};

std::map<std::string, std::string> golden_digests() {
  std::map<std::string, std::string> out;
  AuthenticatedContent commit;
  commit.content.group_id = kGroupId;
  commit.content.epoch = 5;
  commit.content.sender = Sender::member(0);
  commit.content.content = CommitContent{};
  commit.auth.signature = filled(64, 9);
  commit.auth.confirmation_tag = filled(32, 10);
  const GroupState states[] = {GroupOperational{}, GroupInactive{},
                               PendingCommit{commit, secret(32, 3)},
                               PendingCommit{commit, SecretBytes()}};
  // The index k varies several things at once: k + 2 members, own leaf k + 1, k % 3 past epochs
  // (0, 1, 2, 0) and a padding of 16 * k. A change to any of these formulas changes the digests
  // expected in StoredBytes.
  for (size_t k = 0; k < std::size(states); ++k) {
    MemoryStorageProvider s;
    PersistedGroup g = make_group(uint32_t(k + 2), uint32_t(k + 1));
    g.state = states[k];
    g.message_secrets.max_epochs = 2;
    for (size_t i = 0; i < k % 3; ++i) {
      MessageSecrets past;
      past.epoch = 3 + i;
      past.sender_data_secret = secret(32, uint8_t(i));
      past.secret_tree = SecretTree(filled(32, uint8_t(i + 9)), 2);
      g.message_secrets.past_epoch_trees.push_back(std::move(past));
    }
    // The remainders keep both casts inside their enumerations, 0 to 2 for incoming and 0 to 1 for
    // outgoing. A value outside would make the store fail, as the case with policy 7 shows.
    g.join_config.wire_format_policy.incoming = IncomingWireFormatPolicy(k % 3);
    g.join_config.wire_format_policy.outgoing = OutgoingWireFormatPolicy(k % 2);
    g.join_config.padding_size = uint32_t(16 * k);
    g.join_config.use_ratchet_tree_extension = k % 2 == 0;
    EXPECT_TRUE(store_group(s, g).ok());
    // Names come out like "group 2 tree", which is how the table in StoredBytes refers to them.
    for (const auto& [label, bytes] : stored_values(s, kGroupId))
      out["group " + std::to_string(k) + " " + label] = hex_encode(crypto::sha256(bytes));
  }
  MemoryStorageProvider s;
  KeyPackageRecord kp = make_key_package_record();
  EXPECT_TRUE(write_key_package(s, kGroupId, kp).ok());
  // The second pair has a public key of 3 bytes and an empty private key, so the golden text also
  // shows how a short and an empty byte string are written.
  std::vector<HpkeKeyPair> pairs{{filled(32, 1), secret(32, 2)}, {filled(3, 3), secret(0, 4)}};
  EXPECT_TRUE(write_epoch_key_pairs(s, kGroupId, 9, 2, pairs).ok());
  EXPECT_TRUE(write_encryption_key_pair(s, pairs[0]).ok());
  EXPECT_TRUE(write_own_leaf_nodes(s, kGroupId, {make_leaf(1), make_leaf(2)}).ok());
  EXPECT_TRUE(write_queued_proposals(s, kGroupId, {QueuedProposal{filled(32, 7), commit}}).ok());
  // Opens the peeked value directly, so it may only be asked for a label and key written above.
  auto text = [&](std::string_view label, const std::string& key) {
    return text_of(*s.peek(label, key));
  };
  out["key package"] = text("kaltra_key_package", package_key_digest(kGroupId));
  out["epoch key pairs"] = text("encryption_epoch_key_pairs", epoch_key_digest(kGroupId, 9, 2));
  out["encryption key pair"] =
      text("encryption_key_pair", encryption_key_digest(pairs[0].public_key));
  out["own leaf nodes"] =
      hex_encode(crypto::sha256(*s.peek("own_leaf_nodes", group_key_digest(kGroupId))));
  out["queued proposals"] = text("queued_proposals", group_key_digest(kGroupId));
  return out;
}

TEST(GroupStoreGolden, StoredBytes) {
  // Ten labels for each of four groups and five single records make 45 entries. Digests repeat
  // where make_group gives every group the same tag, secrets and PSK ring; those of own_leaf_index
  // are of the texts 1 to 4. In the key package a 32-byte field is led by 32 but a 64-byte one by
  // 64,64, because a length from 64 up takes two bytes with the bits 01 at the top.
  const GoldenValue cases[] = {
      {"encryption key pair",
       R"({"public_key":{"vec":[1,8,15,22,29,36,43,50,57,64,71,78,85,92,99,106,113,120,127,134,141,148,155,162,169,176,183,190,197,204,211,218]},"private_key":{"vec":[2,9,16,23,30,37,44,51,58,65,72,79,86,93,100,107,114,121,128,135,142,149,156,163,170,177,184,191,198,205,212,219]}})"},
      {"epoch key pairs",
       R"([{"public_key":{"vec":[1,8,15,22,29,36,43,50,57,64,71,78,85,92,99,106,113,120,127,134,141,148,155,162,169,176,183,190,197,204,211,218]},"private_key":{"vec":[2,9,16,23,30,37,44,51,58,65,72,79,86,93,100,107,114,121,128,135,142,149,156,163,170,177,184,191,198,205,212,219]}},{"public_key":{"vec":[3,10,17]},"private_key":{"vec":[]}}])"},
      {"group 0 confirmation_tag",
       R"(bd03134767cea10e17531916e955313be5f76aba2b2b4fcb69f02b21d49a1dd4)"},
      {"group 0 group_context",
       R"(fbe7ca76bb71d188f4244bb9875ac06c70df55a3cbb926200da452823de09d8a)"},
      {"group 0 group_epoch_secrets",
       R"(07c954ace40a7e158a855b370241a6219ff876cb9e838f33aaa056e3a898d3d3)"},
      {"group 0 interim_transcript_hash",
       R"(5ed7f2a7bbf5d088fea05b57064306418973a173f11016287d9ba86e79a8ecc3)"},
      {"group 0 kaltra_group_state",
       R"(8e3ea26d98593efb259dd9005b7845bc55475cb0e2f7ce6f4f9aec11b9ceba70)"},
      {"group 0 message_secrets",
       R"(0627ba8299c015cf9c9d0531e84aa32eb34a5affac90de236ecbafc242e44f3b)"},
      {"group 0 mls_join_config",
       R"(4744ac42cd2951748482eabd2877f039e627cc678f67e42cc6afdee844cf0286)"},
      {"group 0 own_leaf_index",
       R"(6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b)"},
      {"group 0 resumption_psk_store",
       R"(69b3d5c0efe5d92a3bb9dc1d4ce2f6861c480b9277c39b7032bee7afaad5c496)"},
      {"group 0 tree", R"(8ff0247707180042bee216ed7eb3bed3c91e244295506edeae1a137e6901659a)"},
      {"group 1 confirmation_tag",
       R"(bd03134767cea10e17531916e955313be5f76aba2b2b4fcb69f02b21d49a1dd4)"},
      {"group 1 group_context",
       R"(05ab670e1b293840a284d185569d04d91a3854f3c446b2573ee5cd06781a104f)"},
      {"group 1 group_epoch_secrets",
       R"(07c954ace40a7e158a855b370241a6219ff876cb9e838f33aaa056e3a898d3d3)"},
      {"group 1 interim_transcript_hash",
       R"(5ed7f2a7bbf5d088fea05b57064306418973a173f11016287d9ba86e79a8ecc3)"},
      {"group 1 kaltra_group_state",
       R"(f217a025a93c65fc0d3a1fe69e9643fa425e7a0ec2a72c8f7b88934bc67b7348)"},
      {"group 1 message_secrets",
       R"(5c249dab6d3db43e57b3ad17fa3c7298637898ae4ee815c86708951920817237)"},
      {"group 1 mls_join_config",
       R"(eea966b21ac966eaffb98bf5f6f4ca6ee4b9840361facfe70f1874e40dcf0ae2)"},
      {"group 1 own_leaf_index",
       R"(d4735e3a265e16eee03f59718b9b5d03019c07d8b6c51f90da3a666eec13ab35)"},
      {"group 1 resumption_psk_store",
       R"(69b3d5c0efe5d92a3bb9dc1d4ce2f6861c480b9277c39b7032bee7afaad5c496)"},
      {"group 1 tree", R"(c064d042fb0a2cd2947e26c79d3e6d75850f4b173afd133475457dfb325c01b0)"},
      {"group 2 confirmation_tag",
       R"(bd03134767cea10e17531916e955313be5f76aba2b2b4fcb69f02b21d49a1dd4)"},
      {"group 2 group_context",
       R"(d6495ad9255894847283e35f1fe0e66d323f91403f7ec9ebbf39e0bb60b282c4)"},
      {"group 2 group_epoch_secrets",
       R"(07c954ace40a7e158a855b370241a6219ff876cb9e838f33aaa056e3a898d3d3)"},
      {"group 2 interim_transcript_hash",
       R"(5ed7f2a7bbf5d088fea05b57064306418973a173f11016287d9ba86e79a8ecc3)"},
      {"group 2 kaltra_group_state",
       R"(78dbfed5c4a53eb5e25b7cd30373aff96573e9ff76f9a3b81a9b70c14bfa8b92)"},
      {"group 2 message_secrets",
       R"(44efe0edbca81c62edef0ed1ed661440133938d887e200dbe4ad89d7cb6d4bb0)"},
      {"group 2 mls_join_config",
       R"(43fce0c63fd7157cbbfc2c3d28afcf46673bb3fce93616f374f22193d01567ab)"},
      {"group 2 own_leaf_index",
       R"(4e07408562bedb8b60ce05c1decfe3ad16b72230967de01f640b7e4729b49fce)"},
      {"group 2 resumption_psk_store",
       R"(69b3d5c0efe5d92a3bb9dc1d4ce2f6861c480b9277c39b7032bee7afaad5c496)"},
      {"group 2 tree", R"(64d0dbe6868d04e90e5cbf63a25734d8dffd3acacf1e50fcd2802b08b8888347)"},
      {"group 3 confirmation_tag",
       R"(bd03134767cea10e17531916e955313be5f76aba2b2b4fcb69f02b21d49a1dd4)"},
      {"group 3 group_context",
       R"(032c0596e3e661199425fb9e31baed924231e937564342266a905710b279bd41)"},
      {"group 3 group_epoch_secrets",
       R"(07c954ace40a7e158a855b370241a6219ff876cb9e838f33aaa056e3a898d3d3)"},
      {"group 3 interim_transcript_hash",
       R"(5ed7f2a7bbf5d088fea05b57064306418973a173f11016287d9ba86e79a8ecc3)"},
      {"group 3 kaltra_group_state",
       R"(8d999aa140e0ca4c13da1f3af5245d11807f39ec8926a9efadf4ec9740d41cda)"},
      {"group 3 message_secrets",
       R"(fa7ec072cb1ada1537c8151ad7473defb7bf9dd3269e107d6a2130d9808dee2e)"},
      {"group 3 mls_join_config",
       R"(7cf9b178b5a1b9617590499bd258b55d3d358765e05010ee1cf68c1de8a9146b)"},
      {"group 3 own_leaf_index",
       R"(4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdabf8a)"},
      {"group 3 resumption_psk_store",
       R"(69b3d5c0efe5d92a3bb9dc1d4ce2f6861c480b9277c39b7032bee7afaad5c496)"},
      {"group 3 tree", R"(4c69cc1880cd7e8b9c0af54c97925c5a63d33d888e6ff043c3e6a36c35ddcded)"},
      {"key package",
       R"({"key_package":[0,1,0,1,32,1,8,15,22,29,36,43,50,57,64,71,78,85,92,99,106,113,120,127,134,141,148,155,162,169,176,183,190,197,204,211,218,32,0,7,14,21,28,35,42,49,56,63,70,77,84,91,98,105,112,119,126,133,140,147,154,161,168,175,182,189,196,203,210,217,32,100,107,114,121,128,135,142,149,156,163,170,177,184,191,198,205,212,219,226,233,240,247,254,5,12,19,26,33,40,47,54,61,0,1,8,109,101,109,98,101,114,45,48,2,0,1,2,0,1,0,0,0,1,0,0,0,0,0,0,3,232,0,0,0,0,0,0,7,208,0,64,64,50,57,64,71,78,85,92,99,106,113,120,127,134,141,148,155,162,169,176,183,190,197,204,211,218,225,232,239,246,253,4,11,18,25,32,39,46,53,60,67,74,81,88,95,102,109,116,123,130,137,144,151,158,165,172,179,186,193,200,207,214,221,228,235,0,64,64,2,9,16,23,30,37,44,51,58,65,72,79,86,93,100,107,114,121,128,135,142,149,156,163,170,177,184,191,198,205,212,219,226,233,240,247,254,5,12,19,26,33,40,47,54,61,68,75,82,89,96,103,110,117,124,131,138,145,152,159,166,173,180,187],"private_init_key":{"vec":[3,10,17,24,31,38,45,52,59,66,73,80,87,94,101,108,115,122,129,136,143,150,157,164,171,178,185,192,199,206,213,220]},"private_encryption_key":{"vec":[4,11,18,25,32,39,46,53,60,67,74,81,88,95,102,109,116,123,130,137,144,151,158,165,172,179,186,193,200,207,214,221]}})"},
      {"own leaf nodes", R"(5cfe643a53047ced1e05771fe21e0e31a18e183a9fdaec5bbc1c10da1b6b43f3)"},
      {"queued proposals",
       R"([{"proposal_ref":[7,14,21,28,35,42,49,56,63,70,77,84,91,98,105,112,119,126,133,140,147,154,161,168,175,182,189,196,203,210,217,224],"proposal":[0,2,14,103,114,111,117,112,58,49,102,48,99,52,98,55,101,0,0,0,0,0,0,0,5,1,0,0,0,0,0,3,0,0,64,64,9,16,23,30,37,44,51,58,65,72,79,86,93,100,107,114,121,128,135,142,149,156,163,170,177,184,191,198,205,212,219,226,233,240,247,254,5,12,19,26,33,40,47,54,61,68,75,82,89,96,103,110,117,124,131,138,145,152,159,166,173,180,187,194,32,10,17,24,31,38,45,52,59,66,73,80,87,94,101,108,115,122,129,136,143,150,157,164,171,178,185,192,199,206,213,220,227]}])"},
  };
  auto got = golden_digests();
  // Catches a record that has no entry in the table. The reverse shows in the loop: operator[]
  // gives an empty text for a name that golden_digests did not produce, which then fails the
  // comparison.
  EXPECT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(got[cases[i].name], cases[i].out) << "case " << i << ": " << cases[i].name;
}

TEST(GroupStoreGolden, RefusalTexts) {
  struct Case {
    const char* label;
    const char* value;
    // The whole refusal, or "loaded" where the value is accepted.
    const char* out;
  };
  // A column is the 1-based position reached when the fault is noticed. {"epoch":5} has eleven
  // characters and a missing field is noticed at the closing brace, hence column 11; a duplicate
  // is noticed at the end of the repeated name. The context [1,1,[],5,[],[],[[1,[]]]] parses
  // completely in array form and fails afterwards, because its empty id is not that of the group,
  // so its refusal names no position.
  const Case cases[] = {
      {"kaltra_group_state", R"({"PendingCommit":{"path_secret":[]}})",
       "Deserialization failed: missing field `commit` at line 1 column 35"},
      {"kaltra_group_state", R"({})",
       "Deserialization failed: invalid length 0, expected one variant of enum MlsGroupState at "
       "line 1 column 2"},
      {"kaltra_group_state", R"({"Inactive":null,"Operational":null})",
       "Deserialization failed: expected one variant of enum MlsGroupState at line 1 column 31"},
      {"kaltra_group_state", R"("PendingCommit")",
       "Deserialization failed: unknown variant `PendingCommit`, expected `Operational` or "
       "`Inactive` at line 1 column 15"},
      {"kaltra_group_state", R"({"Pending":null})",
       "Deserialization failed: unknown variant `Pending`, expected one of `Operational`, "
       "`Inactive`, `PendingCommit` at line 1 column 11"},
      {"kaltra_group_state", R"({"Inactive":1})",
       "Deserialization failed: invalid type: integer `1`, expected unit at line 1 column 13"},
      {"kaltra_group_state", R"({"Inactive":null})", "loaded"},
      {"kaltra_group_state", R"({"Operational":null})", "loaded"},
      {"kaltra_group_state", R"(5)",
       "Deserialization failed: invalid type: integer `5`, expected enum MlsGroupState at line 1 "
       "column 1"},
      {"kaltra_group_state", R"({"PendingCommit":[[],[]]})",
       "Deserialization failed: invalid pending commit: input ends inside a value at line 1 column "
       "20"},
      {"tree", R"({"tree":{"leaf_nodes":[null],"parent_nodes":[]}})",
       "Deserialization failed: missing field `tree_hash` at line 1 column 48"},
      {"tree", R"({"tree":{"parent_nodes":[]},"tree_hash":[]})",
       "Deserialization failed: missing field `leaf_nodes` at line 1 column 27"},
      {"tree",
       R"({"tree":{"leaf_nodes":[null,null],"parent_nodes":[{"encryption_key":[],"parent_hash":[]}]},"tree_hash":[]})",
       "Deserialization failed: missing field `unmerged_leaves` at line 1 column 88"},
      {"tree",
       R"({"tree":{"leaf_nodes":[null,null],"parent_nodes":[[[],[],[1,"x"]]]},"tree_hash":[]})",
       "Deserialization failed: invalid type: string \"x\", expected u32 at line 1 column 63"},
      {"tree", R"([[[null],[]],[]])",
       "Deserialization failed: invalid length 2, expected struct TreeSync with 4 elements at line "
       "1 column 12"},
      {"group_context", R"({"protocol_version":2})",
       "Deserialization failed: unsupported protocol version 2 at line 1 column 21"},
      {"group_context", R"([1,1,[],5,[],[],[{"extension_type":1}]])",
       "Deserialization failed: missing field `extension_data` at line 1 column 37"},
      {"group_context", R"([1,65536,[],5,[],[],[]])",
       "Deserialization failed: invalid value: integer `65536`, expected u16 at line 1 column 8"},
      {"group_context", R"([1,1,[],5,[],[],[[1,[]]]])",
       "Deserialization failed: stored group is inconsistent: its group context names another "
       "group"},
      {"group_epoch_secrets", R"({"epoch":5})",
       "Deserialization failed: missing field `joiner_secret` at line 1 column 11"},
      {"group_epoch_secrets", R"({"epoch":5,"epoch":5})",
       "Deserialization failed: duplicate field `epoch` at line 1 column 18"},
      {"group_epoch_secrets", R"([5,[],[],[],[],[],[],[],[],[],[],[]])",
       "Deserialization failed: invalid length 12, expected struct GroupEpochSecrets with 13 "
       "elements at line 1 column 36"},
      {"message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[],"message_secrets":{"epoch":5,"sender_data_secret":[]}})",
       "Deserialization failed: missing field `secret_tree` at line 1 column 91"},
      {"message_secrets", R"({"max_epochs":0,"past_epoch_trees":{},"message_secrets":{}})",
       "Deserialization failed: invalid type: map, expected a sequence at line 1 column 35"},
      {"message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[],"message_secrets":{"epoch":5,"sender_data_secret":[],"secret_tree":{"leaf_count":1,"sender_ratchet_configuration":[1],"nodes":[null],"ratchets":[null]}}})",
       "Deserialization failed: invalid length 1, expected struct SenderRatchetConfiguration with "
       "2 elements at line 1 column 155"},
      {"message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[],"message_secrets":{"epoch":5,"sender_data_secret":[],"secret_tree":{"leaf_count":1,"sender_ratchet_configuration":[1,1],"nodes":[null],"ratchets":[{"handshake":{"secret":[],"next":0,"skipped":[]}}]}}})",
       "Deserialization failed: missing field `application` at line 1 column 234"},
      {"message_secrets",
       R"({"max_epochs":0,"past_epoch_trees":[],"message_secrets":{"epoch":5,"sender_data_secret":[],"secret_tree":{"leaf_count":1,"sender_ratchet_configuration":[1,1],"nodes":[null],"ratchets":[{"handshake":{"secret":[],"next":0,"skipped":[[1,[]]]},"application":[[],0,[]]}]}}})",
       "Deserialization failed: invalid length 2, expected struct RatchetKey with 3 elements at "
       "line 1 column 237"},
      {"resumption_psk_store",
       R"({"max_number_of_secrets":2,"resumption_psk":[{"epoch":1}],"cursor":0})",
       "Deserialization failed: missing field `secret` at line 1 column 56"},
      {"resumption_psk_store",
       R"({"max_number_of_secrets":2,"resumption_psk":[[1,[1]]],"cursor":0})",
       "Deserialization failed: invalid length 1, expected 32 secret bytes at line 1 column 51"},
      {"resumption_psk_store", R"([2,[],0,1])",
       "Deserialization failed: trailing characters at line 1 column 9"},
      {"mls_join_config", R"({"wire_format_policy":{"outgoing":"AlwaysPlaintext"}})",
       "Deserialization failed: missing field `incoming` at line 1 column 52"},
      {"mls_join_config", R"([["AlwaysPlaintext","Mixed"],0,0,0,1,[1,1]])",
       "Deserialization failed: invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {"mls_join_config", R"([["AlwaysPlaintext","Mixed"],0,0,0,true])",
       "Deserialization failed: invalid length 5, expected struct MlsGroupJoinConfig with 6 "
       "elements at line 1 column 40"},
      {"mls_join_config", R"([{"AlwaysPlaintext":null},"Mixed"])",
       "Deserialization failed: missing field `outgoing` at line 1 column 25"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    MemoryStorageProvider s;
    ASSERT_TRUE(store_group(s, make_group(2)).ok());
    s.poke(cases[i].label, group_key_digest(kGroupId), text_bytes(cases[i].value));
    auto r = load_group(s, kGroupId);
    std::string got = r.ok() ? "loaded" : r.error().message();
    // Compares the entire text, unlike the partial match used for the damaged values, so a changed
    // word or a column off by one shows up.
    EXPECT_EQ(got, cases[i].out) << "case " << i << ": " << cases[i].value;
  }

  struct Single {
    const char* label;
    const char* value;
    const char* out;
  };
  // The three package cases all fail at column 20, the end of [0,1]: the wire bytes are decoded as
  // soon as that field is read, so the missing, mistyped or repeated keys behind it are never
  // reached. For own_leaf_nodes the bytes 0,1 read as an empty first key and a second key of
  // length 1 with no byte left.
  const Single singles[] = {
      {"kaltra_key_package", R"({"key_package":[0,1],"private_init_key":{"vec":[]}})",
       "Deserialization failed: invalid key package: input ends inside a value at line 1 column "
       "20"},
      {"kaltra_key_package",
       R"({"key_package":[0,1],"private_init_key":[],"private_encryption_key":{"vec":[]}})",
       "Deserialization failed: invalid key package: input ends inside a value at line 1 column "
       "20"},
      {"kaltra_key_package",
       R"({"key_package":[0,1],"private_init_key":{"vec":[],"vec":[]},"private_encryption_key":{"vec":[]}})",
       "Deserialization failed: invalid key package: input ends inside a value at line 1 column "
       "20"},
      {"encryption_key_pair", R"({"public_key":{"vec":[1]}})",
       "Deserialization failed: missing field `private_key` at line 1 column 26"},
      {"encryption_key_pair", R"([{"vec":[1]},{"vec":[2]},3])",
       "Deserialization failed: trailing characters at line 1 column 26"},
      {"encryption_key_pair", R"({"public_key":{},"private_key":{"vec":[]}})",
       "Deserialization failed: missing field `vec` at line 1 column 16"},
      {"queued_proposals", R"([{"proposal_ref":[1]}])",
       "Deserialization failed: missing field `proposal` at line 1 column 21"},
      {"queued_proposals", R"([[[1],[0,1]]])",
       "Deserialization failed: invalid queued proposal: input ends inside a value at line 1 "
       "column 11"},
      {"own_leaf_nodes", R"([[0,1]])",
       "Deserialization failed: invalid leaf node: vector length exceeds the remaining input at "
       "line 1 column 6"},
  };
  for (size_t i = 0; i < std::size(singles); ++i) {
    MemoryStorageProvider s;
    std::string label = singles[i].label;
    // filled(1, 1) is the single byte 1, the key that the reader below asks for. The group digest
    // also serves the key package, since equal bytes give both kinds of key the same digest.
    std::string key = label == "encryption_key_pair" ? encryption_key_digest(filled(1, 1))
                                                     : group_key_digest(kGroupId);
    s.poke(label, key, text_bytes(singles[i].value));
    std::string got;
    // The readers return different types, so each branch reduces its result to text before the
    // common comparison. The last branch takes whatever remains, which is own_leaf_nodes; another
    // label in the table needs a branch of its own.
    if (label == "kaltra_key_package") {
      auto r = read_key_package(s, kGroupId);
      got = r.ok() ? "read" : r.error().message();
    } else if (label == "encryption_key_pair") {
      auto r = read_encryption_key_pair(s, filled(1, 1));
      got = r.ok() ? "read" : r.error().message();
    } else if (label == "queued_proposals") {
      auto r = read_queued_proposals(s, kGroupId);
      got = r.ok() ? "read" : r.error().message();
    } else {
      auto r = read_own_leaf_nodes(s, kGroupId);
      got = r.ok() ? "read" : r.error().message();
    }
    EXPECT_EQ(got, singles[i].out) << "single " << i << ": " << singles[i].value;
  }
}

// The ratchet tree's record: the bytes of a tree with a blank leaf, and
// every form its reader takes or refuses besides the written one (keys in
// another order, the defaults left out or filled, unknown keys, the array
// form). A form that loads must be stored again as the written bytes.
TEST(GroupStoreGolden, TreeRecordForms) {
  // Blanking leaf 2 of four, and not the last one, leaves a null in the middle of the leaf list.
  PersistedGroup g = make_group(4);
  ASSERT_TRUE(g.tree.remove_leaf(2).ok());
  // The context still holds the hash from before the removal. Without this line the stored tree
  // and context would disagree and the load would refuse even the written form.
  g.group_context.tree_hash = g.tree.tree_hash();
  MemoryStorageProvider stored;
  ASSERT_TRUE(store_group(stored, g).ok());
  const std::string written = text_of(*stored.peek("tree", group_key_digest(kGroupId)));
  EXPECT_EQ(lower_hex_sha256(written),
            "249c1be949a82e219c63ac34893d8a047d3661b5d6c2085d57b6aa05b547a48e");
  const nlohmann::json j = nlohmann::json::parse(written);
  // dump writes compact text with object keys in alphabetical order. The parent records consist of
  // encryption_key, parent_hash and unmerged_leaves, which are stored in that order already, so
  // the pieces equal the stored text. The assertion below proves it before the cases are put
  // together from them.
  const std::string leaves = j["tree"]["leaf_nodes"].dump();
  const std::string parents = j["tree"]["parent_nodes"].dump();
  const std::string hash = j["tree_hash"].dump();
  ASSERT_EQ(written, R"({"tree":{"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" + parents +
                         R"(,"default_leaf":null,"default_parent":null},"tree_hash":)" + hash +
                         "}");
  EXPECT_EQ(j["tree"]["leaf_nodes"][2], nullptr);

  struct Case {
    std::string name;
    std::string value;
    std::string out;  // "loaded" or the whole refusal
  };
  // The lists are right and the hash is two bytes long. Every part parses, and the mismatch is
  // noticed only once the whole record has been read, so the column equals the length of the text.
  const std::string other_hash = R"({"tree":{"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" +
                                 parents + R"(},"tree_hash":[1,2]})";
  // Columns are added up from the pieces. The text {"tree":{"leaf_nodes": takes 22 characters and
  // the repeated ,"leaf_nodes" 13. For the second default, 16 covers ,"parent_nodes": and 35
  // covers ,"default_leaf":null,"default_leaf". In array form 2 stands for the opening brackets,
  // and the final 1 or 6 for ] or ,null]. A map in place of a list is reported before its brace,
  // at 22, while the integer 5 counts itself and gives 9.
  const Case cases[] = {
      {"keys in another order",
       R"({"tree_hash":)" + hash + R"(,"tree":{"default_parent":null,"parent_nodes":)" + parents +
           R"(,"leaf_nodes":)" + leaves + "}}",
       "loaded"},
      {"defaults left out",
       R"({"tree":{"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" + parents +
           R"(},"tree_hash":)" + hash + "}",
       "loaded"},
      {"defaults filled",
       R"({"tree":{"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" + parents +
           R"(,"default_leaf":{"x":[1,{"y":null}]},"default_parent":7},"tree_hash":)" + hash + "}",
       "loaded"},
      {"unknown keys",
       R"({"extra":[1],"tree":{"more":{"a":1},"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" +
           parents + R"(},"tree_hash":)" + hash + R"(,"last":null})",
       "loaded"},
      {"array form", "[[" + leaves + "," + parents + ",null,null]," + hash + "]", "loaded"},
      {"array form, defaults filled", "[[" + leaves + "," + parents + ",5,[]]," + hash + "]",
       "loaded"},
      {"array form without defaults", "[[" + leaves + "," + parents + "]," + hash + "]",
       "Deserialization failed: invalid length 2, expected struct TreeSync with 4 elements at "
       "line 1 column " +
           std::to_string(2 + leaves.size() + 1 + parents.size() + 1)},
      {"array form, one default", "[[" + leaves + "," + parents + ",null]," + hash + "]",
       "Deserialization failed: invalid length 3, expected struct TreeSync with 4 elements at "
       "line 1 column " +
           std::to_string(2 + leaves.size() + 1 + parents.size() + 6)},
      {"repeated leaf list",
       R"({"tree":{"leaf_nodes":)" + leaves + R"(,"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" +
           parents + R"(},"tree_hash":)" + hash + "}",
       "Deserialization failed: duplicate field `leaf_nodes` at line 1 column " +
           std::to_string(22 + leaves.size() + 13)},
      {"repeated default",
       R"({"tree":{"leaf_nodes":)" + leaves + R"(,"parent_nodes":)" + parents +
           R"(,"default_leaf":null,"default_leaf":null},"tree_hash":)" + hash + "}",
       "Deserialization failed: duplicate field `default_leaf` at line 1 column " +
           std::to_string(22 + leaves.size() + 16 + parents.size() + 35)},
      {"leaf list not a list",
       R"({"tree":{"leaf_nodes":{},"parent_nodes":)" + parents + R"(},"tree_hash":)" + hash + "}",
       "Deserialization failed: invalid type: map, expected a sequence at line 1 column 22"},
      {"tree hash of another tree", other_hash,
       "Deserialization failed: ratchet tree does not match its stored tree hash at line 1 "
       "column " +
           std::to_string(other_hash.size())},
      {"tree not an object", R"({"tree":5,"tree_hash":[]})",
       "Deserialization failed: invalid type: integer `5`, expected struct TreeSync at line 1 "
       "column 9"},
  };
  for (const Case& c : cases) {
    MemoryStorageProvider s;
    ASSERT_TRUE(store_group(s, g).ok());
    s.poke("tree", group_key_digest(kGroupId), text_bytes(c.value));
    auto r = load_group(s, kGroupId);
    EXPECT_EQ(r.ok() ? "loaded" : r.error().message(), c.out) << c.name;
    // A refused form has nothing to store again, and its text has just been compared.
    if (!r.ok() || !r.value()) continue;
    MemoryStorageProvider again;
    ASSERT_TRUE(store_group(again, (*r)->group).ok());
    // Whatever a form held beyond the known fields is not kept: filled defaults come back as null,
    // unknown keys are gone, and the keys stand in the writer's order.
    EXPECT_EQ(text_of(*again.peek("tree", group_key_digest(kGroupId))), written) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Ratchet state through storage

class ReloadedRatchets : public ::testing::Test {
 protected:
  // Both sides start from the same encryption secret and leaf count, so their trees derive the
  // same ratchets. The tree from make_group has to be replaced, as it comes from another secret
  // and has been used. The store comes last because receive works from storage and does not look
  // at receiver_.
  void SetUp() override {
    // The key is new on every run, so tests of this fixture compare opened text and error codes
    // and never message bytes.
    auto k = crypto::Ed25519PrivateKey::generate();
    ASSERT_TRUE(k.ok());
    signer_ = std::move(k).value();
    receiver_ = make_group(2, 0);
    receiver_.message_secrets.message_secrets.secret_tree = SecretTree(kEncryption, 2);
    sender_tree_ = SecretTree(kEncryption, 2);
    ASSERT_TRUE(store_group(storage_, receiver_).ok());
  }

  // Signs as member 1 and encrypts with sender_tree_, which moves on with each call. The order of
  // the send calls therefore fixes the generation of each message, whatever the order in which
  // they are received. Group id, epoch and context match those of the stored group.
  PrivateMessage send(std::string_view text) {
    FramedContent fc;
    fc.group_id = kGroupId;
    fc.epoch = 5;
    fc.sender = Sender::member(1);
    fc.content = ApplicationContent{text_bytes(text)};
    auto ac = sign_content(WireFormat::private_message, fc, *signer_, receiver_.group_context);
    EXPECT_TRUE(ac.ok());
    auto pm = protect_private(*ac, sender_tree_, kSenderData);
    EXPECT_TRUE(pm.ok());
    return *pm;
  }

  // Loads the receiver from storage, opens the message, and stores the
  // advanced message secrets as the engine does after each message.
  Result<Bytes, Error> receive(const PrivateMessage& pm) {
    // Nothing is carried over in memory between two calls, so every bit of ratchet progress a test
    // relies on must have passed through the stored bytes.
    auto loaded = load_group(storage_, kGroupId);
    EXPECT_TRUE(loaded.ok() && loaded->has_value());
    PersistedGroup g = std::move((*loaded)->group);
    auto& ms = g.message_secrets.message_secrets;
    auto ac = unprotect_private(pm, ms.secret_tree, ms.sender_data_secret.view(), g.group_context);
    // A refused message returns before the write, so storage keeps the ratchets exactly as they
    // were.
    if (!ac.ok()) return Err(ac.error());
    // Rewrites the message_secrets label alone, the one holding the ratchets; the other nine keep
    // the values from SetUp.
    EXPECT_TRUE(write_message_secrets(storage_, g).ok());
    return std::get<ApplicationContent>(ac->content.content).value;
  }

  const Bytes kEncryption = filled(32, 0xE0);
  // Must equal the sender-data secret that make_group puts into the message secrets, which also
  // has seed 0x44. With another value the receiver could not open what send produces.
  const Bytes kSenderData = filled(32, 0x44);
  MemoryStorageProvider storage_;
  PersistedGroup receiver_;
  SecretTree sender_tree_;
  // Empty until SetUp fills it; send dereferences it, so a test body must not run without that
  // step.
  std::optional<crypto::Ed25519PrivateKey> signer_;
};

TEST_F(ReloadedRatchets, NextMessageOpensAndReplaysAreRefused) {
  // The variables of one declaration are initialised from left to right, so m0 to m3 take the
  // generations 0 to 3.
  auto m0 = send("zero"), m1 = send("one"), m2 = send("two"), m3 = send("three");
  ASSERT_EQ(text_of(*receive(m0)), "zero");
  ASSERT_EQ(text_of(*receive(m3)), "three");  // 1 and 2 kept as skipped keys
  auto replay = receive(m0);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().code(), ErrorCode::SecretReused);
  // Two comes before one on purpose: each message takes its own key from the stored skipped ones,
  // and using one must leave the other in place.
  ASSERT_EQ(text_of(*receive(m2)), "two");
  ASSERT_EQ(text_of(*receive(m1)), "one");
  // m1 and m2 were opened with skipped keys, m3 at the head of the ratchet. All three must be
  // refused alike, which requires the used keys to be gone from the stored copy as well.
  for (const auto* m : {&m1, &m2, &m3}) {
    auto again = receive(*m);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), ErrorCode::SecretReused);
  }
  // The refusals above left no trace: generation 4 follows 3 as the next one and opens.
  ASSERT_EQ(text_of(*receive(send("four"))), "four");
}

// The message secrets a group writes after every message come from its live
// tree; they must be the bytes the declared record gives for the same tree,
// whatever shape the tree has reached (runs of consumed nodes and of leaves
// not yet used, skipped keys kept, ratchets far along).
TEST(MessageSecretsFromLiveTree, SameBytesAsTheDeclaredRecord) {
  struct Step {
    uint32_t leaf;
    RatchetKind kind;
    uint32_t generation;
  };
  struct Case {
    const char* name;
    uint32_t leaves;
    std::vector<Step> steps;
  };
  const auto app = RatchetKind::application;
  const auto hs = RatchetKind::handshake;
  // With a tolerance of 4, taking generation 4 first keeps 0 to 3, and then using 2 leaves 0, 1
  // and 3, a list with a gap. Handshake 0 followed by 3 keeps 1 and 2. In the tree of 1024 leaves
  // only 0, 40 and 1023 are used, which puts long stretches of unused leaves between entries at
  // both ends.
  const std::vector<Case> cases = {
      {"one leaf, untouched", 1, {}},
      {"two leaves, untouched", 2, {}},
      {"three leaves, one sender", 3, {{2, app, 0}}},
      {"five leaves, skipped keys then one of them used", 5, {{1, app, 4}, {1, app, 2}}},
      {"both ratchets of a leaf", 2, {{0, hs, 0}, {0, app, 1}, {0, hs, 3}}},
      {"long null runs between used leaves", 1024, {{0, app, 0}, {40, app, 2}, {1023, hs, 0}}},
      {"every leaf of a small group",
       8,
       {{0, app, 0},
        {1, app, 0},
        {2, app, 0},
        {3, app, 0},
        {4, app, 0},
        {5, app, 0},
        {6, app, 0},
        {7, app, 0}}},
  };
  const Bytes group_id = text_bytes("live-tree");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecretTree tree(filled(32, 0x5A), c.leaves, SenderRatchetConfig{4, 100});
    for (const Step& step : c.steps) {
      auto prepared = tree.prepare(step.leaf, step.kind, step.generation);
      ASSERT_TRUE(prepared.ok()) << prepared.error().message();
      tree.commit(std::move(prepared).value());
    }
    // The empty secret is tried as well, so the two writers must agree on an empty byte list and
    // not only on one of 32 bytes.
    for (const crypto::SecretBytes& sender_data :
         {crypto::SecretBytes(filled(32, 0x44)), crypto::SecretBytes()}) {
      MemoryStorageProvider declared, live;
      // The declared record spells out a limit of 0 and no past epochs, and the call that takes
      // only epoch, secret and tree has to write the same. The tree is copied into the record, so
      // the live one is unchanged for the second write.
      const MessageSecretsStore store{0, {}, MessageSecrets{7, sender_data, tree}};
      ASSERT_TRUE(write_message_secrets(declared, group_id, store).ok());
      ASSERT_TRUE(write_message_secrets(live, group_id, 7, sender_data, tree).ok());
      const std::string key = group_key_digest(group_id);
      auto want = declared.peek(store_label::message_secrets, key);
      auto got = live.peek(store_label::message_secrets, key);
      // Both values are opened in the next line, so their presence has to be settled first.
      ASSERT_TRUE(want && got);
      EXPECT_EQ(text_of(*got), text_of(*want));
    }
  }
}

// ---------------------------------------------------------------------------
// Write stamps of the in-memory provider

// A stamp stands for the bytes it came with only while no write happened
// since: every write (equal bytes or not, through store or poke) gives a
// new one, a delete leaves none, and no other provider ever hands out the
// same number. A stamp that outlived its value would let a group open trust
// bytes storage no longer holds.
TEST(MemoryStorageStamps, AStampStandsForItsBytesUntilTheNextWrite) {
  MemoryStorageProvider s;
  const Bytes a = text_bytes("a"), b = text_bytes("b");
  ASSERT_TRUE(s.store("t", "k", a).ok());
  // The last argument is the stamp the caller remembers, and 0 stands for none. With no stamp to
  // go by, the answer has to come from comparing the stored bytes with the expected ones.
  auto first = s.load_stamped("t", "k", a, false, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->same);
  EXPECT_NE(first->stamp, 0u);
  const uint64_t s1 = first->stamp;
  EXPECT_EQ(s.load_stamped("t", "k", a, false, s1)->stamp, s1);  // nothing written since

  struct Case {
    const char* what;
    std::function<void()> write;
    std::optional<Bytes> expected;  // what the caller remembers
    bool same;
    std::optional<Bytes> value;  // what the answer carries when not same
  };
  // The cases run in order on one provider, and expected is each time the value before the write:
  // a, a, b, a. The first answers "same" from equal bytes although the caller's stamp is out of
  // date. The others must carry the new value, or none after the delete.
  const Case cases[] = {
      {"the same bytes stored again", [&] { ASSERT_TRUE(s.store("t", "k", a).ok()); }, a, true, {}},
      {"other bytes stored", [&] { ASSERT_TRUE(s.store("t", "k", b).ok()); }, a, false, b},
      {"bytes poked behind the provider", [&] { s.poke("t", "k", a); }, b, false, a},
      {"the value deleted", [&] { ASSERT_TRUE(s.delete_("t", "k").ok()); }, a, false, {}},
  };
  std::vector<uint64_t> seen{s1};
  uint64_t last = s1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    // The caller still holds the stamp of the value before this write.
    auto r = s.load_stamped("t", "k", c.expected, false, last);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->same, c.same);
    if (!c.same) {
      EXPECT_EQ(r->value, c.value);
    }
    if (r->value || r->same) {
      // Looks at every stamp so far and not just the last one: when a is poked back in after b, it
      // must not bring back the stamp it had before.
      EXPECT_EQ(std::ranges::count(seen, r->stamp), 0) << "a stamp was handed out twice";
      seen.push_back(r->stamp);
    } else {
      EXPECT_EQ(r->stamp, 0u);  // nothing stored, nothing stamped
    }
    last = r->stamp;
  }

  // Another provider holding other bytes never matches this one's stamp.
  MemoryStorageProvider other;
  // The last case deleted this key, so the value has to be stored again before it can have a
  // stamp.
  ASSERT_TRUE(s.store("t", "k", a).ok());
  ASSERT_TRUE(other.store("t", "k", b).ok());
  const uint64_t stamp_a = s.load_stamped("t", "k", a, false, 0)->stamp;
  // Asks the second provider with the bytes and the stamp of the first. It holds b, so taking the
  // foreign stamp as its own would confirm a value it never stored.
  auto across = other.load_stamped("t", "k", a, false, stamp_a);
  EXPECT_FALSE(across->same);
  EXPECT_EQ(across->value, b);

  // A stamped load is still one load call, and an armed failure still fails it.
  s.record_calls(true);
  s.fail_nth_call(1, "disk full");
  auto failed = s.load_stamped("t", "k", a, false, stamp_a);
  ASSERT_FALSE(failed.ok());
  // This is the bare text of the provider. The prefix "Storage error: " seen in the group tests is
  // added by the layer above it.
  EXPECT_EQ(failed.error().text, "disk full");
  EXPECT_EQ(s.calls(), (std::vector<MemoryStoreCall>{{MemoryStoreOp::Load, "t", "k"}}));
}

// ---------------------------------------------------------------------------
// Conformance report

TEST(ConformanceReportTest, KeepsTheOrderOfRecording) {
  ConformanceReport r;
  // A default result means success and an Err carries the reason. Passes and failures alternate,
  // so the test shows that each list keeps its own order when the other kind comes in between.
  r.record("store then load", Result<void, std::string>());
  r.record("delete missing", Result<void, std::string>(Err(std::string("returned an error"))));
  r.record("overwrite", Result<void, std::string>());
  r.record("list keys", Result<void, std::string>(Err(std::string("missing key b"))));
  EXPECT_EQ(r.passed(), (std::vector<std::string>{"store then load", "overwrite"}));
  EXPECT_EQ(r.failures(), (std::vector<ConformanceFailure>{{"delete missing", "returned an error"},
                                                           {"list keys", "missing key b"}}));
  EXPECT_FALSE(r.all_passed());
  // With nothing recorded nothing has failed, so an empty report counts as passed. all_passed on
  // its own does not tell whether any check was run.
  EXPECT_TRUE(ConformanceReport().all_passed());
}

}  // namespace
}  // namespace brenvik::rfc9420
