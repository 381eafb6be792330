// The core's Nostr discovery: username resolutions, the username claim with
// its owed retractions and backoff, and the key-package publication slots,
// each driven on a manual clock over a real NostrTransport.
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "core_test_support.h"
#include "message_model/message_id.h"
#include "mls/identity.h"
#include "mls/mls_manager.h"
#include "nostr/nostr_nip44.h"
#include "nostr/nostr_transport.h"
#include "persist_test_support.h"
#include "protocol/core/protocol_core.h"
#include "protocol/records/key_package_payload.h"
#include "protocol_core_test_access.h"
#include "transport/message_codec.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik::testing {
namespace nostr_discovery_test {

using namespace std::chrono_literals;

// Forwards to a memory store; loads of the key-package pool fail on demand.
class SwitchableMlsStorage final : public mls::MlsStorage {
 public:
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    return inner.store(t, k, v);
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    // One pool entry fails while the others still load, and writes, deletions and listings keep
    // working. That lets a test break a single publication slot without disturbing the rest of the
    // MLS state.
    if (t == mls::kKeyPackagePoolType && k == fail_pool_key)
      return Err(mls::MlsStorageError{mls::MlsStorageError::Kind::LoadFailed, "disk gone"});
    return inner.load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    return inner.delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    return inner.list_keys(t);
  }
  mls::MemoryMlsStorage inner;
  // Holds the id of the key package whose load is to fail; it can be set while the core is
  // running.
  std::string fail_pool_key;
};

// Counts entries that begin with the text, so a message with details appended still matches, but
// one that merely contains the text does not.
size_t count_logs(const ScopedLogCapture& logs, std::string_view text) {
  size_t n = 0;
  for (const auto& e : logs.entries()) n += e.message.starts_with(text);
  return n;
}

// One frame the host pulled: the confirmation key and, for records, what
// was sealed in it.
struct Pulled {
  std::string key;
  uint32_t kind = 0;
  // Stays empty for frames that pull() does not try to open and for those that fail to open.
  std::string plaintext;
};

class NostrDiscoveryTest : public CoreFixture {
 protected:
  // Can be called again within a test to stand for a restart: the core and transport are made
  // anew, while the mls and state members keep what the previous core stored. Captured events are
  // cleared, so later counts start from this boot.
  void boot(std::string user = "alice", bool cold = true, bool discovery = true,
            bool initialise = true) {
    ProtocolConfig c = plaintext_config();
    c.local_user_id = std::move(user);
    c.switches.nostr_cold_contact_enabled = cold;
    c.switches.nostr_username_discovery_enabled = discovery;
    events.clear();
    make_core(c);
    if (initialise) {
      // A failed ASSERT here returns from boot() and not from the test that called it, so the
      // lines after the call would still run.
      ASSERT_TRUE(core->restore_protocol_state(mls, state).ok());
    }
    // Restoring replaces the configured user id with the address derived from the identity, so
    // this has to be read after it. Without initialisation the id is still a plain name, and the
    // transport gets an address made from fixed bytes instead.
    const std::string address =
        initialise ? core->local_user_id() : *derive_address(Bytes(32, 0x77));
    transport = *nostr::NostrTransport::create(address, nostr::NostrEnv{&clock, {}});
    core->register_transport(TransportType::Nostr, transport);
    start();
  }
  NostrDiscovery& d() { return ProtocolCoreTestAccess::nostr_discovery(*core); }
  // Everything the transport has for the host, with records opened.
  std::vector<Pulled> pull() {
    // Drains the transport as a host would, until it has no more frames or reports an error. Each
    // call therefore returns what was queued since the last one, and tests call it just to empty
    // the queue.
    std::vector<Pulled> out;
    while (true) {
      auto r = transport->get_next_signed_event();
      if (!r.ok() || !*r) break;
      // A frame is a JSON array, and the event object is its second element.
      auto e = nlohmann::json::parse((*r)->frame).at(1);
      Pulled p{(*r)->confirmation_key, e.at("kind").get<uint32_t>(), ""};
      if (p.kind == 30777 || p.kind == 30443) {
        std::string d_tag = e.at("tags").at(0).at(1);
        // The two kinds are sealed under different keys. A claim's key comes from the username,
        // which has to be found from its tag first; a key package's key comes from this core's own
        // address, so only packages published under that address open here.
        auto key = p.kind == 30777 ? claim_seal_key(d_tag)
                                   : nostr::derive_record_seal_key(*parse_address(address()));
        auto opened = nostr::nip44_decrypt(key->secret(), e.at("pubkey").get<std::string>(),
                                           *base64_decode(e.at("content").get<std::string>()));
        if (opened.ok()) p.plaintext = to_string(*opened);
      }
      // Key-package publications are confirmed as a host would; claims and
      // tombstones are left to each test (a confirmation lands a tag).
      if (p.key.starts_with("__nostr_kp__:")) transport->confirm_sent(p.key);
      out.push_back(std::move(p));
    }
    return out;
  }
  // Finds the name by deriving the tag of each listed one and comparing. A test that claims a name
  // outside this list gets an error here instead of a key, so new names must be added.
  Result<nostr::NostrKeyPair, TransportError> claim_seal_key(const std::string& tag) {
    for (const char* name :
         {"alice", "bob", "carol", "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"})
      if (*nostr::derive_discovery_tag(name) == tag) return nostr::derive_discovery_seal_key(name);
    return Err(TransportError::other("unknown tag"));
  }
  std::string address() { return core->local_user_id(); }
  // Reads through the core's own record layer, not the raw store. A failed load and a missing
  // record both give nullopt.
  std::optional<std::string> stored(std::string_view category) {
    auto r = ProtocolCoreTestAccess::persistence(*core).records().load(*state, category, "current",
                                                                       nullptr);
    if (!r.ok() || !r->found()) return std::nullopt;
    return to_string(r->value);
  }
  // Writes the stored record and leaves the running core's claim state as it is; the tests boot
  // again afterwards to have it loaded.
  void store_claim_state(const DiscoveryClaimState& s) {
    ASSERT_TRUE(ProtocolCoreTestAccess::persistence(*core)
                    .records()
                    .store(*state, "nostr_discovery_claim", "current", to_bytes(s.to_json()))
                    .ok());
  }
  // Matches by prefix, so the same helper counts a whole family of frames ("__nostr_kp__:") or one
  // exact key.
  static size_t count(const std::vector<Pulled>& v, std::string_view key_prefix) {
    return size_t(std::count_if(v.begin(), v.end(),
                                [&](const Pulled& p) { return p.key.starts_with(key_prefix); }));
  }
  static std::string disc_key(const std::string& name) {
    return "__nostr_disc__:" + *nostr::derive_discovery_tag(name);
  }

  // Both stores belong to the fixture and not to the core, which is what lets identity, claim and
  // slots survive a second boot().
  std::shared_ptr<SwitchableMlsStorage> mls = std::make_shared<SwitchableMlsStorage>();
  std::shared_ptr<FaultyStateStore> state = std::make_shared<FaultyStateStore>();
  std::shared_ptr<nostr::NostrTransport> transport;
};

// ------------------------------------------------------------- backoff

TEST(NostrPublicationBackoff, DelaysGrowThenResetAfterQuiet) {
  std::map<std::string, PublicationBackoff> table;
  MonoTime now{1000s};
  // Failures come 10 s apart and each delay is measured from its own failure. The first costs
  // nothing, the second 60 s, then the delay doubles up to 960; the next doubling would be 1920
  // and is held at 1800.
  const int64_t want[] = {0, 60, 120, 240, 480, 960, 1800, 1800};
  for (int64_t w : want) {
    record_publication_failure(table, "tag", now);
    EXPECT_EQ(table["tag"].retry_at - now, Nanos(std::chrono::seconds(w)));
    now = now + 10s;
  }
  // The loop already moved 10 s past the last failure, so this one comes 1811 s after it, beyond
  // the 30 minutes of quiet, and counts as a first failure again.
  now = now + 1801s;
  record_publication_failure(table, "tag", now);
  EXPECT_EQ(table["tag"].retry_at, now) << "after 30 min of quiet, no delay again";
  EXPECT_EQ(table["tag"].failures, 1u);
  // Part seconds are cut off, not rounded: 59.999 s counts as 59. The claim's 60 s spacing between
  // runs rests on this.
  EXPECT_EQ(whole_seconds_between(MonoTime{0s}, MonoTime{59'999ms}), 59);
}

// ---------------------------------------------------------- resolution

class UsernameResolution : public NostrDiscoveryTest {
 protected:
  void SetUp() override {
    boot();
    // The signer is a separate identity in its own storage, so the records fed to the resolver
    // come from someone other than the core under test.
    signer = mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false).value();
  }
  // A record of `name` signed by `signer`, published under author key `a`.
  std::string record(const std::string& name, uint8_t a, uint64_t issued) {
    // Every record carries the same key and address whatever the author, so records differ by
    // author, name and issue time. The signature is made last because it covers all the other
    // fields.
    mls::DiscoveryRecordV1 r;
    r.username = name;
    r.pubkey = signer->identity_public_key().value();
    r.address = mls::address_from_public_key(r.pubkey).value();
    r.nostr_author = Bytes(32, a);
    r.issued_at_ms = issued;
    r.sig = signer
                ->sign_data(mls::discovery_signing_payload(r.username, r.address, r.pubkey,
                                                           r.nostr_author, r.issued_at_ms)
                                .value())
                .value();
    return mls::write_discovery_record(r);
  }
  static std::string author(uint8_t a) { return hex_encode(Bytes(32, a)); }
  // Resolves `name` and binds its query as the facade does.
  std::string resolve_and_bind(const std::string& name) {
    auto r = d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), name);
    EXPECT_TRUE(r.ok() && *r) << name;
    auto q = transport->next_query();
    EXPECT_TRUE(q.ok() && *q);
    d().resolver.nostr_get_next_query(ProtocolCoreTestAccess::nostr_env(*core), (*q)->query_id,
                                      *(*q)->username);
    return (*q)->query_id;
  }
  void feed(const std::string& query, uint8_t a, const std::string& plaintext) {
    d().resolver.on_discovery_record(query, author(a), to_bytes(plaintext));
  }
  // Hands over the answers and clears all captured events, so a second call reports only what came
  // after the first.
  std::vector<event::UsernameResolved> answers() {
    auto out = events_of<event::UsernameResolved>();
    events.clear();
    return out;
  }
  std::shared_ptr<mls::MlsManager> signer;
};

TEST_F(UsernameResolution, RefusalsInTheirOrder) {
  auto err = d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "  ");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(),
            "Not a resolvable username: username is empty or whitespace after normalization");

  // A name already being looked up is not an error: the call succeeds with false and starts
  // nothing new. "Alice" and "alice" are one name after normalisation.
  ASSERT_TRUE(
      d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "Alice").value());
  EXPECT_FALSE(
      d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "alice").value())
      << "same normalised name";
  // With "Alice" still waiting, these 63 make 64 lookups in flight, and the next name is refused.
  for (int i = 0; i < 63; ++i)
    ASSERT_TRUE(
        d().resolver
            .resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "n" + std::to_string(i))
            .value());
  auto full =
      d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "one-too-many");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "Too many username lookups in flight; retry shortly");
  EXPECT_EQ(full.error().code(), "protocol_state_invalid");

  ASSERT_TRUE(core->pause().ok());
  EXPECT_EQ(d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "zed")
                .error()
                .message(),
            "Protocol not started");
  // The protocol is still paused here, yet the answer changes from "not started" to the disabled
  // text, so the cold-contact switch is checked before the running state.
  transport->set_cold_contact_enabled(false);
  auto off = d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "zed");
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().message().find(UsernameResolver::kDisabledText), std::string::npos)
      << off.error().message();
}

TEST_F(UsernameResolution, TwoSpellingsOneAnswerAndTheOldestGoesFirstAtTheCeiling) {
  const std::string q = resolve_and_bind("Alice");
  EXPECT_FALSE(
      d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "ALICE").value());
  // The first call answers the query and removes it; the second finds nothing to finish, so there
  // is one answer in total.
  d().resolver.finish_username_resolution(ProtocolCoreTestAccess::nostr_env(*core), q);
  d().resolver.finish_username_resolution(ProtocolCoreTestAccess::nostr_env(*core), q);
  ASSERT_EQ(answers().size(), 1u);

  std::vector<std::string> ids;
  // Stepping the clock by 1 ms gives the bindings distinct ages, which makes n0 the one oldest of
  // the 32.
  for (int i = 0; i < 32; ++i) {
    ids.push_back(resolve_and_bind("n" + std::to_string(i)));
    clock.advance(1ms);
  }
  EXPECT_TRUE(answers().empty());
  resolve_and_bind("carol");
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].username, "n0") << "the oldest is answered before the new one is bound";
  // One resolution was answered and one bound, so the count stays at the ceiling: 32 - 1 + 1.
  EXPECT_EQ(d().resolver.TEST_resolution_count(), 32u);
}

TEST_F(UsernameResolution, ClaimsPerAuthorCeilingAndTombstones) {
  const std::string q = resolve_and_bind("alice");
  feed(q, 1, record("alice", 1, 100));
  feed(q, 1, record("alice", 1, 200));  // newer: replaces
  feed(q, 2, record("alice", 2, 300));
  feed(q, 2, record("alice", 2, 300));  // tie: the first stays
  feed(q, 3, record("bob", 3, 1));      // another name: refused
  feed(q, 4, "{not json");              // undecodable
  feed(q, 5, record("alice", 5, 1));
  // Authors 5 and 6 cover both arrival orders of a record and its tombstone. Either way the author
  // ends up with no claim and adds nothing to the rejected count.
  feed(q, 5, "{\"v\":1,\"retracted\":true}");  // record then tombstone: absent
  feed(q, 6, "{\"v\":1,\"retracted\":true}");
  feed(q, 6, record("alice", 6, 1));  // after its tombstone: ignored, not counted
  // Called directly because feed() encodes the author as hex and could not produce an invalid one.
  d().resolver.on_discovery_record(q, "zz", to_bytes(record("alice", 7, 1)));  // author not hex
  for (uint8_t a = 10; a < 40; ++a) feed(q, a, record("alice", a, 1));         // 30 more: 32 claims
  feed(q, 1, record("alice", 1, 999));  // a stored author still replaces at the ceiling
  feed(q, 99, record("alice", 99, 1));  // a 33rd author is truncated
  d().resolver.finish_username_resolution(ProtocolCoreTestAccess::nostr_env(*core), q);
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  // Authors 1 and 2 plus the thirty from 10 to 39 make 32 claims. The three rejected are the
  // record for another name, the undecodable text and the author that is not hex; author 99 is the
  // one truncated.
  EXPECT_EQ(a[0].claims.size(), 32u);
  EXPECT_EQ(a[0].rejected, 3u);
  EXPECT_EQ(a[0].truncated, 1u);
  std::map<int64_t, int> issued;
  for (const auto& c : a[0].claims) ++issued[c.issued_at_ms];
  EXPECT_EQ(issued[999], 1) << "author 1 kept its newest claim";
  EXPECT_EQ(issued[300], 1) << "author 2 once";
  // All claims share one signer, so the first can be checked without relying on the order of the
  // list.
  EXPECT_EQ(a[0].claims[0].address,
            encode_address(*mls::address_from_public_key(signer->identity_public_key().value())));
  EXPECT_EQ(a[0].claims[0].public_key, base64_encode(signer->identity_public_key().value()));
}

TEST_F(UsernameResolution, ExpiryAtThirtySecondsAndStop) {
  const std::string q = resolve_and_bind("alice");
  // This lookup stays in the transport's queue while alice's is bound to a query, so the expiry
  // below has to deal with both stages.
  ASSERT_TRUE(d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "bob")
                  .value());  // never pulled
  clock.advance(30s);
  d().resolver.expire_username_resolutions(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_TRUE(answers().empty()) << "exactly 30.000 s is kept";
  // The limit is exceeded only past 30 s, so a single nanosecond more expires both lookups.
  clock.advance(1ns);
  d().resolver.expire_username_resolutions(ProtocolCoreTestAccess::nostr_env(*core));
  auto a = answers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(transport->TEST_username_lookup_queue_size(), 0u) << "the unsent lookup is cancelled";

  // carol must be bound before bob is queued, because resolve_and_bind takes whichever query the
  // transport hands out next.
  resolve_and_bind("carol");
  ASSERT_TRUE(
      d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "bob").value());
  ASSERT_TRUE(core->stop().ok());
  a = answers();
  ASSERT_EQ(a.size(), 2u) << "stop answers the resolution and the waiting lookup";
  EXPECT_EQ(d().resolver.TEST_resolution_count() + d().resolver.TEST_waiting_count(), 0u);
}

// A paused protocol may never start again: stopping it delivers the
// answers at once instead of deferring them.
TEST_F(UsernameResolution, StopWhilePausedAnswersAtOnce) {
  resolve_and_bind("carol");
  ASSERT_TRUE(
      d().resolver.resolve_username(ProtocolCoreTestAccess::nostr_env(*core), "bob").value());
  ASSERT_TRUE(core->pause().ok());
  ASSERT_TRUE(core->stop().ok());
  auto a = answers();
  ASSERT_EQ(a.size(), 2u);
  // The answers seen above were delivered, and none is left in the queue of events held back for a
  // later start.
  EXPECT_EQ(ProtocolCoreTestAccess::deferred_event_count(*core), 0u);
}

// --------------------------------------------------------------- claim

TEST_F(NostrDiscoveryTest, ClaimGateFailureBackoffAndPersistence) {
  boot();
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  auto first = pull();
  ASSERT_EQ(count(first, disc_key("alice")), 1u);
  // The record is parsed back from the opened frame to show that it announces the address derived
  // from the identity, not the configured name.
  auto claim = mls::parse_discovery_record(to_bytes(first[0].plaintext));
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ(std::get<mls::DiscoveryRecordV1>(*claim).address, *parse_address(address()));
  EXPECT_EQ(stored("nostr_discovery_claim"), "{\"claim\":\"alice\",\"retracting\":[]}");

  transport->report_send_failure(disc_key("alice"));
  clock.advance(59'999ms);
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_TRUE(pull().empty()) << "59.999 s counts as 59: the run does nothing";
  clock.advance(1ms);
  // This is 60 s after the first run. The skipped run 1 ms earlier must not have restarted the
  // interval, or this one would do nothing either.
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(count(pull(), disc_key("alice")), 1u) << "first failure: republished at once";
  transport->report_send_failure(disc_key("alice"));
  // A reported failure is counted by the run that finds it, not when it is reported. This run
  // counts the second failure and sets the retry 60 s from now, which the run after the next step
  // reaches exactly.
  clock.advance(60s);
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_TRUE(pull().empty()) << "second failure within 30 min: 60 s of backoff from this run";
  clock.advance(60s);
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(count(pull(), disc_key("alice")), 1u);
}

TEST_F(NostrDiscoveryTest, ChangedUserIdOwesARetractionUntilItLandsAndReclaimingForgivesIt) {
  boot("alice");
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  pull();
  ASSERT_TRUE(core->stop().ok());

  boot("bob");  // same storage, another user id
  ASSERT_EQ(d().claim.state().claim, "alice");
  EXPECT_FALSE(d().claim.claim_live()) << "a restored claim is published again";
  // The tombstone goes out in both runs because nothing confirmed it, each time with a frame under
  // the "__nostr_del__:" key. The claim on bob is live after the first run and is not sent again.
  for (int run = 0; run < 2; ++run) {
    d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
    auto out = pull();
    EXPECT_EQ(count(out, disc_key("alice")), 1u) << "tombstone at run " << run;
    EXPECT_EQ(count(out, "__nostr_del__:"), 1u);
    EXPECT_EQ(count(out, disc_key("bob")), run == 0 ? 1u : 0u);
    for (const auto& p : out)
      if (p.key == disc_key("alice")) {
        EXPECT_EQ(p.plaintext, "{\"v\":1,\"retracted\":true}");
      }
    clock.advance(60s);
  }
  EXPECT_EQ(stored("nostr_discovery_claim"), "{\"claim\":\"bob\",\"retracting\":[\"alice\"]}");
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  auto out = pull();
  // pull() confirms key packages but not tombstones, so the test confirms this one itself. That
  // confirmation is what ends the debt on the next run.
  transport->confirm_sent(disc_key("alice"));
  clock.advance(60s);
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(count(pull(), disc_key("alice")), 0u) << "landed: no longer owed";
  EXPECT_EQ(stored("nostr_discovery_claim"), "{\"claim\":\"bob\",\"retracting\":[]}");

  // Owed again, then claimed again: the debt is forgiven.
  store_claim_state({"bob", {"alice"}});
  ASSERT_TRUE(core->stop().ok());
  // The stored state says bob is claimed and alice is owed a retraction. Claiming alice again
  // takes her off the list, as a tombstone would otherwise go out over her live claim, and puts
  // bob on it.
  boot("alice");
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(d().claim.state().claim, "alice");
  EXPECT_EQ(d().claim.state().retracting, std::vector<std::string>{"bob"});
}

TEST_F(NostrDiscoveryTest, NinthOwedRetractionDropsTheOldest) {
  boot();
  // Eight retractions are already owed and n8 is the live claim, so booting as alice makes n8 the
  // ninth.
  store_claim_state({"n8", {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}});
  ASSERT_TRUE(core->stop().ok());
  boot("alice");
  ScopedLogCapture logs(LogLevel::Warn);
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(count_logs(logs, "Too many un-landed username retractions; giving up on the oldest"),
            1u);
  // The order matters: n8 is added at the end and n0, the front of the list, is given up.
  EXPECT_EQ(d().claim.state().retracting,
            (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}));
}

TEST_F(NostrDiscoveryTest, UnclaimableNamesAndAnUninitialisedIdentity) {
  boot();
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  pull();
  ASSERT_TRUE(core->stop().ok());
  ScopedLogCapture logs(LogLevel::Debug);
  // The log capture spans both boots in this test, so each expected count of 1 covers everything
  // logged since it began.
  boot(*derive_address(Bytes(32, 0x42)));  // an address is never a username
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(count_logs(logs, "Profile is not a claimable username"), 1u);
  EXPECT_EQ(count(pull(), disc_key("alice")), 1u) << "the old claim is retracted";
  EXPECT_FALSE(d().claim.state().claim);

  // A fresh store drops the retraction still owed from the first half and starts the write counter
  // at zero.
  state = std::make_shared<FaultyStateStore>();
  boot("alice", true, true, /*initialise=*/false);
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(count_logs(logs, "Identity not ready yet; discovery claim deferred to a later tick"),
            1u);
  EXPECT_FALSE(d().claim.state().claim);
  EXPECT_TRUE(pull().empty());
  // Deferring the claim must leave no trace: nothing is published and nothing is written either,
  // so a later run starts from the same state.
  EXPECT_EQ(state->stores, 0);
}

// --------------------------------------------------------------- slots

TEST_F(NostrDiscoveryTest, SlotsFillRestartRefillAndBackOff) {
  boot();
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  auto out = pull();
  ASSERT_EQ(count(out, "__nostr_kp__:"), 5u);
  const std::vector<NostrPublicationSlot> slots = d().slots.slots();
  ASSERT_EQ(slots.size(), 5u);
  for (const auto& s : slots) EXPECT_EQ(s.slot_id.size(), 32u);
  // What is stored has to match the slots in memory exactly, since the restart at the end of this
  // test reads them back.
  EXPECT_EQ(stored("nostr_key_package_slots"), write_publication_slots(slots));
  // The sealed content is a whole encoded message with the key package as its text, sent under the
  // core's own address.
  auto message = decode_message(to_bytes(out[0].plaintext));
  ASSERT_TRUE(message.ok());
  EXPECT_TRUE(message->content.starts_with("__MLS_KEY_PKG__{"));
  EXPECT_EQ(message->sender, address());

  // Slot 2 fails once: republished at the next run; again: 60 s backoff.
  const std::string slot2 = slots[2].slot_id;
  transport->report_send_failure("__nostr_kp__:" + slot2);
  clock.advance(60s);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  out = pull();
  // One frame in total: the four slots that did not fail are left alone.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].key, "__nostr_kp__:" + slot2);
  transport->report_send_failure("__nostr_kp__:" + slot2);
  clock.advance(60s);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_TRUE(pull().empty());
  // The delay runs from the run that counted the failure, not from the moment the host reported
  // it.
  EXPECT_EQ(d().slots.TEST_backoff().at(slot2).retry_at - clock.monotonic(), Nanos(60s));

  // A consumed package: a fresh one under the same slot id, persisted.
  auto cell = ProtocolCoreTestAccess::mls_state(*core).manager_handle();
  // Discarding the package behind slot 0 leaves the slot pointing at something that no longer
  // exists, which the next run has to notice and refill.
  ASSERT_TRUE((*cell->read())->discard_key_package(slots[0].package_id).ok());
  clock.advance(60s);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  out = pull();
  // Counted by slot 0's key and not by the number of frames, because slot 2's backoff ends at this
  // same moment.
  EXPECT_EQ(count(out, "__nostr_kp__:" + slots[0].slot_id), 1u);
  // The slot id stays the same while the package id changes, so the new package is published under
  // the confirmation key the old one had.
  EXPECT_EQ(d().slots.slots()[0].slot_id, slots[0].slot_id);
  EXPECT_NE(d().slots.slots()[0].package_id, slots[0].package_id);
  EXPECT_EQ(stored("nostr_key_package_slots"), write_publication_slots(d().slots.slots()));

  // After a restart the same five ids are republished.
  const auto before = d().slots.slots();
  ASSERT_TRUE(core->stop().ok());
  boot();
  // Loading the slots is part of booting: they are back before any run of the slot tick.
  EXPECT_EQ(d().slots.slots(), before);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  out = pull();
  ASSERT_EQ(count(out, "__nostr_kp__:"), 5u);
  for (const auto& s : before) EXPECT_EQ(count(out, "__nostr_kp__:" + s.slot_id), 1u);
}

TEST_F(NostrDiscoveryTest, LookupErrorsReportExhaustionOncePer300Seconds) {
  boot();
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  pull();
  transport->report_send_failure("__nostr_kp__:" + d().slots.slots()[0].slot_id);
  // The failure just reported is slot 0's first and carries no delay, so the next run deals with
  // the slot at once and cannot load its package.
  mls->fail_pool_key = d().slots.slots()[0].package_id;
  ScopedLogCapture logs(LogLevel::Warn);
  clock.advance(60s);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  auto warnings = events_of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].reason_code, SecurityWarningReason::NostrKeyPackageSlotExhausted);
  EXPECT_EQ(warnings[0].peer_id, address());
  EXPECT_TRUE(warnings[0].reason.starts_with("could not refill 1 Nostr key-package"))
      << warnings[0].reason;
  EXPECT_EQ(count_logs(logs, "Failed to refresh a Nostr key-package publication slot"), 1u);
  // Events are not cleared, so a total of 1 means this run, 200 s after the first report and
  // within the 300 s window, added none.
  clock.advance(200s);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_EQ(events_of<event::SecurityWarning>().size(), 1u) << "200 s later: no second report";
}

TEST_F(NostrDiscoveryTest, ColdContactOffDoesNothing) {
  boot("alice", /*cold=*/false);
  d().slots.tick_key_package_slots(ProtocolCoreTestAccess::nostr_env(*core));
  d().claim.tick_discovery_claim(ProtocolCoreTestAccess::nostr_env(*core));
  EXPECT_TRUE(pull().empty());
  EXPECT_TRUE(d().slots.slots().empty());
  // Not even an empty slot list is written when cold contact is off.
  EXPECT_FALSE(stored("nostr_key_package_slots"));
}

TEST_F(NostrDiscoveryTest, ReturnedKeyPackageRecords) {
  boot();
  const std::string blocked = *derive_address(Bytes(32, 0x52));
  ProtocolCoreTestAccess::set_user_blocked(*core, blocked, true);
  auto frame = [&](const std::string& sender, const std::string& content) {
    Message m;
    m.id = new_message_id();
    m.sender = sender;
    m.recipient = sender;
    m.app_id = "com.example.chat";
    m.content = content;
    return *encode_message_for_transport(m);
  };
  ScopedLogCapture logs(LogLevel::Debug);
  EXPECT_TRUE(d().slots
                  .on_key_package_record(ProtocolCoreTestAccess::nostr_env(*core),
                                         frame(blocked, "__MLS_KEY_PKG__{}"))
                  .ok());
  EXPECT_EQ(count_logs(logs, "Discarding a published key package from a blocked user"), 1u);
  // The same blocked sender is logged here under the other reason, so the content is checked
  // before the block list. Both kinds of discarded record return success, not an error.
  EXPECT_TRUE(
      d().slots
          .on_key_package_record(ProtocolCoreTestAccess::nostr_env(*core), frame(blocked, "hello"))
          .ok());
  EXPECT_EQ(count_logs(logs, "Discarding a non-key-package record"), 1u);
  // Bytes that do not decode are an error, unlike the discarded records above. The \x escape ends
  // before the "g" because that is not a hex digit; a text starting with a letter from a to f
  // would be read as part of the escape.
  auto bad = d().slots.on_key_package_record(ProtocolCoreTestAccess::nostr_env(*core),
                                             to_bytes("\x01garbage"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("Serialization error: ")) << bad.error().message();
}

}  // namespace nostr_discovery_test
}  // namespace brenvik::testing
