// What a device knew of its peers, across a restart: received key packages,
// capability records (their peer sets and Nostr keys) and the
// encryption-capability records of the secure storage.
#include <gtest/gtest.h>

#include <functional>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "nostr/nostr_transport.h"
#include "persist_test_support.h"
#include "protocol/control/control_gate.h"
#include "protocol/groups/group_mesh.h"
#include "protocol/persist/peer_records.h"
#include "protocol/persist/persistence.h"
#include "protocol/records/key_package_payload.h"
#include "protocol_core_test_access.h"
#include "util/hex.h"

namespace brenvik::testing {
namespace {

namespace persist_peer_test {

const Bytes kKey(32, 0x33);
// Serves twice: as the time handed to the restores and, in nanoseconds, as the start of the
// fixture's clock. Times in the tests are written relative to it, so a boundary case can hit it
// exactly.
constexpr uint64_t kNowMs = 1'700'000'000'000;
const std::string kNostrKey(64, 'a');

// Runs the persistence layer against an in-memory store without a core. The members' order
// matters: p is built from clock.monotonic(), so clock has to be declared, and thereby
// constructed, before it.
class PeerRecords : public ::testing::Test {
 protected:
  // The record key goes in before a test stores anything, because the key package and spent mark
  // records are sealed and a record written in the clear does not come back from them.
  PeerRecords() : p(clock.monotonic()) { p.records().install_record_key(kKey); }
  // Goes through the persistence layer, so the record lands sealed and readable by a later
  // restore.
  void put_kp(const std::string& peer, uint64_t expires_ms) {
    p.store_peer_key_package(&store, peer, ReceivedKeyPackage{Bytes{1, 2, 3}, expires_ms});
  }
  // Writes the raw JSON straight into the store, past the persistence layer. That lets a test
  // plant malformed records, and the capability restore does read what is planted this way.
  void put_caps(const std::string& peer, std::string_view json) {
    store.poke("peer_capabilities", peer, as_bytes(json));
  }
  // Milliseconds to nanoseconds: 1.7e12 * 1e6 = 1.7e18, which still fits int64_t (about 9.2e18).
  // The cast comes first so the product is signed.
  ManualClock clock{int64_t(kNowMs) * 1'000'000};
  FaultyStateStore store;
  persist::ProtocolPersistence p;
  persist::LaunchDeleteBudget budget;
};

// The reader takes fields in any order and ignores unknown ones, but refuses a missing or repeated
// field, bytes given as a string, a byte value of 256 and anything trailing the object.
TEST_F(PeerRecords, KeyPackageRecordReadsStrictly) {
  const ReceivedKeyPackage kp{Bytes{0, 7, 255}, 42};
  const std::string json = persist::received_key_package_to_json(kp);
  EXPECT_EQ(json, "{\"key_package_data\":[0,7,255],\"local_expires_at_ms\":42}");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {json, true},
      {"{\"x\":1,\"local_expires_at_ms\":42,\"key_package_data\":[1]}", true},
      {"{\"key_package_data\":\"AAE=\",\"local_expires_at_ms\":42}", false},
      {"{\"key_package_data\":[256],\"local_expires_at_ms\":42}", false},
      {"{\"key_package_data\":[1]}", false},
      {"{\"key_package_data\":[1],\"key_package_data\":[1],\"local_expires_at_ms\":42}", false},
      {json + "]", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = persist::received_key_package_from_json(as_bytes(c.text));
    EXPECT_EQ(r.ok(), c.ok);
    // Only the first case is a round trip of kp; the other accepted text holds different bytes, so
    // its value is not compared.
    if (c.text == json) {
      EXPECT_EQ(r.value(), kp);
    }
  }
}

// Of 1004 records, 1000 reach the table. The one with a session is passed over but kept, while the
// expired one, the one past the cap and the unreadable one are deleted: 1004 - 3 = 1001 remain in
// the store.
TEST_F(PeerRecords, KeyPackageRestoreCapsSkipsSessionsAndDropsExpired) {
  // Counting from 10000 gives the names equal width, peer-10000 to peer-11000, and one more peer
  // than the table takes.
  for (int i = 0; i < 1001; ++i) put_kp("peer-" + std::to_string(10000 + i), kNowMs + 60'000);
  put_kp("with-session", kNowMs + 60'000);
  // The boundary case: a package whose expiry equals the current time already counts as expired.
  put_kp("expired-now", kNowMs);  // expires exactly now
  store.poke("peer_key_packages", "plain-garbage", as_bytes("{}"));
  PeerKeyPackages table;
  auto r = p.restore_peer_key_packages(&store, {"with-session"}, table, budget, kNowMs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(table.size(), 1000u);
  EXPECT_EQ(r.value().size(), 1000u);
  EXPECT_EQ(table.find("with-session"), nullptr);
  // Having a session keeps a package out of memory but is no reason to delete its record.
  EXPECT_TRUE(store.peek("peer_key_packages", "with-session").has_value());
  EXPECT_FALSE(store.peek("peer_key_packages", "expired-now").has_value());
  // 1000 cached, the 1001st deleted as pruned; the unreadable record was
  // dropped by the record store (a sealed category written in the clear).
  EXPECT_EQ(store.count("peer_key_packages"), 1001u);

  // From here listing this category fails. The error reaches the caller with the restore's own
  // prefix in front of the store's message, and the test pins both parts.
  store.list_error["peer_key_packages"] = storage_error(StateStorageError::Kind::Load, "io");
  auto failed = p.restore_peer_key_packages(&store, {}, table, budget, kNowMs);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "Failed to list peer key packages: Failed to load protocol state: io");
}

TEST_F(PeerRecords, CapabilityRestoreAppliesUsableRecordsSessionPeersFirst) {
  // Written before with-session and also ahead of it by name, so neither insertion nor
  // alphabetical order could produce the order expected below.
  put_caps("nostr-only", "{\"nostr_pubkey\":\"" + kNostrKey + "\"}");
  // Reads as valid JSON but carries nothing to apply, so the restore deletes it instead of calling
  // back.
  put_caps("empty", "{}");
  put_caps("corrupt", "{\"env_versions\":[300]}");
  put_caps("with-session", "{\"env_versions\":[1],\"ctrl_versions\":[2]}");
  std::vector<std::string> applied;
  p.restore_peer_capabilities(&store, {"with-session"}, budget,
                              [&](const std::string& peer, const PeerCapabilities& c) {
                                // Records the order of the calls. Comparing the whole vector later
                                // also shows that no peer was applied twice and that the empty and
                                // corrupt ones never got here.
                                applied.push_back(peer);
                                if (peer == "nostr-only") {
                                  EXPECT_EQ(c.nostr_pubkey, kNostrKey);
                                }
                              });
  EXPECT_EQ(applied, (std::vector<std::string>{"with-session", "nostr-only"}));
  EXPECT_FALSE(store.peek("peer_capabilities", "empty").has_value());
  EXPECT_FALSE(store.peek("peer_capabilities", "corrupt").has_value());
  EXPECT_TRUE(store.peek("peer_capabilities", "nostr-only").has_value());
}

// Hashes a one-byte package, so spent_mark(2, t) is the mark that a lookup with Bytes{2} finds:
// the table is asked with the package itself, not its digest.
SpentKeyPackage spent_mark(uint8_t package, uint64_t at_ms) {
  return SpentKeyPackage{crypto::sha256(Bytes{package}), at_ms};
}

TEST_F(PeerRecords, SpentKeyPackageRecordReadsStrictly) {
  const std::vector<SpentKeyPackage> marks = {spent_mark(1, 5), spent_mark(2, 6)};
  const std::string json = persist::spent_key_packages_to_json(marks);
  const std::string d1 = hex_encode(marks[0].digest), d2 = hex_encode(marks[1].digest);
  EXPECT_EQ(json, "{\"spent\":[{\"sha256\":\"" + d1 + "\",\"spent_at_ms\":5},{\"sha256\":\"" + d2 +
                      "\",\"spent_at_ms\":6}]}");
  // Builds one entry of the list. The second argument replaces everything after the digest, so
  // passing an empty string yields an entry without a time.
  auto mark = [](const std::string& digest, const std::string& rest = ",\"spent_at_ms\":1") {
    return "{\"sha256\":\"" + digest + "\"" + rest + "}";
  };
  // Six entries with digests of packages 0 to 5, all with the same time, so which ones count as
  // newest is settled by their place in the list.
  std::string six;
  for (int i = 0; i < 6; ++i)
    six += (i ? "," : "") + mark(hex_encode(spent_mark(uint8_t(i), 1).digest));
  struct Case {
    std::string text;
    // SIZE_MAX stands apart from 0, because an empty list is a valid record while a missing one is
    // refused.
    size_t marks;  // read; SIZE_MAX: refused
  } cases[] = {
      {json, 2},
      {"{\"x\":[],\"spent\":[" + mark(d1, ",\"y\":0,\"spent_at_ms\":1") + "]}", 1},
      {"{\"spent\":[]}", 0},
      {"{\"spent\":[" + six + "]}", PeerKeyPackages::kSpentPerPeer},  // the newest kept
      {"{\"spent\":[" + mark(d1.substr(1)) + "]}", SIZE_MAX},         // 63 digits
      {"{\"spent\":[" + mark(d1 + "00") + "]}", SIZE_MAX},            // 66 digits
      {"{\"spent\":[" + mark("g" + d1.substr(1)) + "]}", SIZE_MAX},   // not hex
      {"{\"spent\":[" + mark(d1, "") + "]}", SIZE_MAX},               // no time
      {"{\"spent\":[" + mark(d1, ",\"spent_at_ms\":-1") + "]}", SIZE_MAX},
      {"{\"spent\":[{\"sha256\":[1,2],\"spent_at_ms\":1}]}", SIZE_MAX},
      {"{\"spent\":[],\"spent\":[]}", SIZE_MAX},
      {"{}", SIZE_MAX},
      {json + "x", SIZE_MAX},
      {"not json", SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = persist::spent_key_packages_from_json(as_bytes(c.text));
    ASSERT_EQ(r.ok(), c.marks != SIZE_MAX) << (r.ok() ? "" : r.error().to_string());
    // A refused record has no value to look at, so the checks below must be skipped for it.
    if (!r.ok()) continue;
    EXPECT_EQ(r->size(), c.marks);
    if (c.text == json) {
      EXPECT_EQ(*r, marks);
    }
  }
  auto newest = persist::spent_key_packages_from_json(as_bytes("{\"spent\":[" + six + "]}"));
  ASSERT_TRUE(newest.ok());
  // With six entries read, those of packages 2 to 5 are left: the front of the list is dropped and
  // the order of the rest stays.
  EXPECT_EQ(newest->front().digest, spent_mark(2, 1).digest);
  EXPECT_EQ(newest->back().digest, spent_mark(5, 1).digest);
}

// Marks are filtered by age first, then peers are ranked by when they last spent, up to
// kMaxPending. A record is deleted when it has no live mark or cannot be read, but not merely
// because its peer did not fit.
TEST_F(PeerRecords, SpentKeyPackageRestoreKeepsLiveMarksOfThePeersThatSpentLast) {
  constexpr uint64_t kLife = PeerKeyPackages::kSpentMarkLifetimeMs;
  // Package 1 is exactly one lifetime old and already counts as aged out; package 2 was spent just
  // now and keeps the peer in the running.
  const std::vector<SpentKeyPackage> live = {spent_mark(1, kNowMs - kLife), spent_mark(2, kNowMs)};
  p.store_spent_key_packages(&store, "half-aged", live);
  p.store_spent_key_packages(&store, "aged", std::vector{spent_mark(3, kNowMs - kLife)});
  // Sealed, but what it holds does not read; and one written in the clear.
  ASSERT_TRUE(
      p.records()
          .store(store, "spent_key_packages", "unreadable",
                 as_bytes(std::string("{\"spent\":[{\"sha256\":\"00\",\"spent_at_ms\":1}]}")))
          .ok());
  store.poke("spent_key_packages", "in-the-clear", as_bytes(std::string("{\"spent\":[]}")));
  // More peers than memory keeps: those that spent first are left out.
  for (uint64_t i = 0; i < PeerKeyPackages::kMaxPending; ++i)
    p.store_spent_key_packages(&store, "peer-" + std::to_string(i),
                               std::vector{spent_mark(4, kNowMs - 1000 + i)});

  PeerKeyPackages table;
  // The live peers are half-aged plus kMaxPending numbered ones, one too many. The oldest last
  // mark is that of peer-0, at kNowMs - 1000, so it is the one left out.
  p.restore_spent_key_packages(&store, table, budget, kNowMs);
  EXPECT_EQ(table.spent_peers(), PeerKeyPackages::kMaxPending);
  EXPECT_TRUE(table.spent("half-aged", Bytes{2}));
  // Age is judged per mark: the same peer loses package 1 and keeps package 2.
  EXPECT_FALSE(table.spent("half-aged", Bytes{1}));
  EXPECT_FALSE(table.spent("aged", Bytes{3}));
  EXPECT_FALSE(table.spent("peer-0", Bytes{4}));
  EXPECT_TRUE(table.spent("peer-1", Bytes{4}));
  // What cannot guard anything goes; the peer left out stays for later.
  EXPECT_FALSE(store.peek("spent_key_packages", "aged").has_value());
  EXPECT_FALSE(store.peek("spent_key_packages", "unreadable").has_value());
  EXPECT_FALSE(store.peek("spent_key_packages", "in-the-clear").has_value());
  EXPECT_TRUE(store.peek("spent_key_packages", "peer-0").has_value());
  EXPECT_TRUE(store.peek("spent_key_packages", "half-aged").has_value());

  // A listing that fails restores nothing and fails nothing.
  store.list_error["spent_key_packages"] = storage_error(StateStorageError::Kind::Load, "io");
  // A fresh table, since the first one is already full and could not show that nothing was
  // restored.
  PeerKeyPackages other;
  p.restore_spent_key_packages(&store, other, budget, kNowMs);
  EXPECT_EQ(other.spent_peers(), 0u);
}

// Through the core: the records of one launch come back at the next.
class PeerRestoreThroughCore : public CoreFixture {
 protected:
  // Builds a core and restores it from the fixture's two stores. Calling it again after
  // core.reset() acts as a restart.
  void launch() {
    make_core(plaintext_config());
    ASSERT_TRUE(core->restore_protocol_state(secure, state).ok());
  }
  // The fixture shares ownership of both stores, so their contents outlive the core that wrote
  // them.
  std::shared_ptr<mls::MemoryMlsStorage> secure = std::make_shared<mls::MemoryMlsStorage>();
  std::shared_ptr<FaultyStateStore> state = std::make_shared<FaultyStateStore>();
};

TEST_F(PeerRestoreThroughCore, KeyPackagesCapabilitiesAndNostrKeysComeBack) {
  launch();
  // Copied out of the core, so it stays usable after core.reset() below.
  const std::string me = core->local_user_id();
  // An expiry of UINT64_MAX keeps the package from running out whatever time the next launch
  // reads.
  ProtocolCoreTestAccess::persistence(*core).store_peer_key_package(
      state.get(), "peer-kp", ReceivedKeyPackage{Bytes{9, 9}, UINT64_MAX});
  state->poke("peer_capabilities", "peer-nostr",
              as_bytes("{\"ctrl_versions\":[2],\"nostr_pubkey\":\"" + kNostrKey + "\"}"));
  secure->poke("encryption_capable_peers", "peer-cap",
               as_bytes("{\"last_seen_ms\":1,\"ctrl_freshness_proved\":true,\"last_reset_ms\":5}"));
  secure->poke("encryption_capable_peers", "a/b", as_bytes("{}"));
  // Valid JSON but an array, not an object; the peer must not come back as capable.
  secure->poke("encryption_capable_peers", "peer-corrupt", as_bytes("[]"));
  // A well-formed record under the device's own id: the restore must not mark the device as its
  // own peer.
  secure->poke("encryption_capable_peers", me,
               as_bytes("{\"last_seen_ms\":1,\"ctrl_freshness_proved\":true,\"last_reset_ms\":0}"));
  // Drops everything held in memory, so what the second launch knows has to come from the stores.
  core.reset();

  launch();
  ASSERT_NE(ProtocolCoreTestAccess::key_packages(*core).find("peer-kp"), nullptr);
  EXPECT_EQ(ProtocolCoreTestAccess::key_packages(*core).find("peer-kp")->key_package_data,
            (Bytes{9, 9}));
  auto& gate = ProtocolCoreTestAccess::control_gate(*core);
  EXPECT_TRUE(gate.is_encryption_capable("peer-cap"));
  EXPECT_TRUE(gate.has_proved_freshness("peer-cap"));
  EXPECT_EQ(gate.reset_mark("peer-cap"), 5u);
  EXPECT_FALSE(gate.is_encryption_capable("peer-corrupt"));
  EXPECT_FALSE(gate.is_encryption_capable(me));
  EXPECT_TRUE(secure->load("encryption_capable_peers", "a/b").value().has_value());

  // The Nostr transport is registered after the restore: the restored key
  // waited for it instead of being handed to a registry without one.
  auto nostr = nostr::NostrTransport::create(core->local_user_id());
  ASSERT_TRUE(nostr.ok()) << nostr.error().message();
  core->register_transport(TransportType::Nostr, *nostr);
  // Registering the transport alone does not hand the key over; it arrives only with the
  // install_held_nostr_keys call that follows.
  EXPECT_EQ((*nostr)->peer_pubkey("peer-nostr"), std::nullopt);
  ProtocolCoreTestAccess::install_held_nostr_keys(*core);
  EXPECT_EQ((*nostr)->peer_pubkey("peer-nostr"), kNostrKey);
}

// What a group attested for a peer and what the peer announced itself in
// its key package: the newer decides, at once, and a restart restores the
// same answer.
TEST_F(PeerRestoreThroughCore, NewestOfAnnouncementAndAttestationDecidesAcrossRestarts) {
  ProtocolConfig config = plaintext_config();
  config.encryption.enabled = true;
  config.encryption.auto_key_exchange = false;
  config.switches.rich_payloads_enabled = true;
  // Used in place of launch() so that each restart runs with this test's switches. The old core
  // goes before the new one is built on the same stores.
  auto relaunch = [&] {
    core.reset();
    make_core(config);
    ASSERT_TRUE(core->restore_protocol_state(secure, state).ok());
  };
  // Returns an action to run later instead of announcing at once. The versions are captured by
  // value because the argument is gone by then, and core is reached through this, so the action
  // hits whichever core is current after a restart.
  auto announce = [&](VersionList rich) {
    return [this, rich] {
      KeyPackagePayload p;
      p.user_id = "peer";
      p.key_package_data = Bytes{1, 2, 3};
      p.rich_versions = rich;
      p.ctrl_versions = {2};
      ProtocolCoreTestAccess::secure(*core).handle_key_package(
          "peer", p.to_json(), ControlAdmission::admit(false), [](auto) {});
    };
  };
  // Captures by reference for the same reason: it must act on the core of the moment.
  auto attest = [&] { ProtocolCoreTestAccess::groups(*core).mark_rich_capable("peer"); };
  relaunch();
  // The steps build on one another and cannot be reordered. For example, an announcement without
  // rich overrides the earlier attestation, a later attestation turns the answer back to true, and
  // a final withdrawal beats both; each restart must repeat the answer before it.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool rich;
  } steps[] = {
      {"a group attests rich", attest, true},
      {"restart after the attestation", relaunch, true},
      {"the peer announces no rich", announce({}), false},
      {"restart after the announcement", relaunch, false},
      {"a group attests rich again", attest, true},
      {"the peer announces rich", announce({1}), true},
      {"a group attests what the peer announced", attest, true},
      {"the peer withdraws rich", announce({}), false},
      {"restart after the withdrawal", relaunch, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*core).is_rich_capable("peer"), s.rich);
    // The second view has to agree: the peer is listed as unknown exactly when it is not rich
    // capable, including after it announced no rich.
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*core).rich_unknown_members({"peer"}).empty(), s.rich);
  }
}

TEST_F(PeerRestoreThroughCore, MarkEncryptionCapable) {
  launch();
  // The empty id and the device's own are refused. peer-1 appears twice because marking a known
  // peer again also returns true, so the result does not mean newly marked.
  struct Case {
    std::string peer;
    bool expect;
  } cases[] = {{"", false}, {core->local_user_id(), false}, {"peer-1", true}, {"peer-1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(core->mark_encryption_capable(c.peer), c.expect);
  }
  // The refused ids must also leave nothing behind in the gate, not just return false.
  EXPECT_FALSE(ProtocolCoreTestAccess::control_gate(*core).is_encryption_capable(""));
  EXPECT_FALSE(
      ProtocolCoreTestAccess::control_gate(*core).is_encryption_capable(core->local_user_id()));
}

}  // namespace persist_peer_test
}  // namespace
}  // namespace brenvik::testing
