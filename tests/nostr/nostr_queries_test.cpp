// NostrTransport's resolution queries: the username lookup queue, minted
// REQ frames, the pending table, and the checks of returned events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "message_model/address.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_transport.h"
#include "util/log.h"

namespace brenvik::nostr {
namespace nostr_queries_test {

// Makes a valid address text from 32 equal bytes, so different fills give different peers.
std::string address_of(uint8_t fill) {
  return *derive_address(Bytes(32, fill));
}

// Holds one transport with a fixed clock and a countable random source. Tests queue a lookup, mint
// it into a request, and then hand events to the transport under the minted query id, as a relay's
// answers would arrive.
class NostrQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.clock = &clock_;
    // The lambda captures the fixture, so a test can make the source fail or recover at any time
    // after the transport was created.
    env_.random = [this](std::span<uint8_t> out) -> Result<void, std::string> {
      if (rng_fails_) return Err(std::string("entropy pool closed"));
      // Each call a distinct fill: its sequence number, then 1, 2, 3, ...
      ++calls_;
      for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i + 1);
      // Mixes the call number into the first eight bytes, lowest byte first. On call 1 the first
      // byte is 1 xor 1 = 0 and the rest stay 2, 3, 4 and so on, which is the query id expected in
      // the request frame test. Distinct fills keep query ids from colliding.
      for (size_t i = 0; i < 8 && i < out.size(); ++i) out[i] ^= uint8_t(calls_ >> (8 * i));
      return {};
    };
    t_ = *NostrTransport::create(address_of(1), env_);
    // Creating the transport may draw random bytes. Resetting the count afterwards makes the first
    // minted query see call 1 in any case.
    calls_ = 0;
    // Username lookups need both switches. With either one off, queue_username_lookup answers
    // Disabled.
    t_->set_cold_contact_enabled(true);
    t_->set_username_discovery_enabled(true);
    // The signer and the records below use an env without the counted source, so building test
    // events does not shift the query ids.
    signer_.emplace(*generate_nostr_signing_key(NostrEnv{&clock_, {}}));
  }
  // next_query returns a result around an optional: an error, nothing queued, or a query. The last
  // is expected here, and otherwise the failure is recorded and an empty query keeps the test
  // going.
  MintedQuery mint() {
    auto q = t_->next_query();
    EXPECT_TRUE(q.ok() && q->has_value());
    return q.ok() && *q ? **q : MintedQuery{};
  }
  MintedQuery mint_username(const std::string& name) {
    EXPECT_EQ(t_->queue_username_lookup(name), UsernameLookupQueued::Queued);
    return mint();
  }
  MintedQuery mint_key_package(const std::string& address) {
    EXPECT_TRUE(t_->queue_key_package_lookup(address));
    return mint();
  }
  // A kind-30777 record for `name`, sealed to its discovery-seal key.
  nlohmann::json discovery_event(const std::string& name, std::string payload = "record") {
    auto seal = derive_discovery_seal_key(name);
    auto e = build_discovery_record_event(*signer_, *derive_discovery_tag(name),
                                          seal->public_key_hex(), payload, NostrEnv{&clock_, {}});
    // The event goes through the relay frame and the JSON parser, so tests start from the form a
    // relay would deliver.
    return nlohmann::json::parse(*nostr_event_relay_frame(*e)).at(1);
  }
  // The slot becomes the "d" tag. Giving another slot yields another event for the same address.
  nlohmann::json key_package_event(const std::string& address, std::string slot = "slot") {
    auto a = *parse_address(address);
    auto e = build_key_package_record_event(*signer_, *nostr_routing_tag(a),
                                            derive_record_seal_key(a)->public_key_hex(), slot,
                                            "package", NostrEnv{&clock_, {}});
    return nlohmann::json::parse(*nostr_event_relay_frame(*e)).at(1);
  }
  // An ignored event is a normal outcome and not an error, so this fails only if the transport
  // itself reports one.
  QueryEventOutcome accept(const std::string& id, const std::string& text) {
    auto r = t_->accept_query_event(id, text);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : QueryEventOutcome{};
  }
  static bool ignored(const QueryEventOutcome& o) {
    return std::holds_alternative<std::monostate>(o);
  }

  ManualClock clock_{1'700'000'000'000'000'000};
  NostrEnv env_;
  bool rng_fails_ = false;
  uint64_t calls_ = 0;
  std::shared_ptr<NostrTransport> t_;
  // Optional so that a test can replace the author with emplace. Later events are then signed by
  // the new key.
  std::optional<NostrKeyPair> signer_;
};

TEST_F(NostrQueries, UsernameLookupCodes) {
  // Fills the queue to its limit of 64 names, name0 to name63, without minting any of them.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(t_->queue_username_lookup("name" + std::to_string(i)), UsernameLookupQueued::Queued);
  const struct {
    const char* name;
    bool discovery, cold;
    std::string username;
    // The first row shows the order of checks: a name already waiting is reported as such even
    // when the queue is full. The last two rows are refused for the switches although the queue is
    // full as well.
    UsernameLookupQueued want;
  } cases[] = {
      {"duplicate with a full queue", true, true, "name3", UsernameLookupQueued::AlreadyQueued},
      {"65th name", true, true, "name64", UsernameLookupQueued::Full},
      {"discovery switch off", false, true, "fresh", UsernameLookupQueued::Disabled},
      {"cold contact off", true, false, "fresh", UsernameLookupQueued::Disabled},
  };
  for (const auto& c : cases) {
    t_->set_username_discovery_enabled(c.discovery);
    t_->set_cold_contact_enabled(c.cold);
    EXPECT_EQ(t_->queue_username_lookup(c.username), c.want) << c.name;
  }
  // Cold contact is still off from the last row, yet the queued names are kept and can be
  // cancelled. Removing one of 64 leaves 63, and a second attempt finds nothing.
  EXPECT_TRUE(t_->cancel_username_lookup("name3"));
  EXPECT_FALSE(t_->cancel_username_lookup("name3"));
  EXPECT_EQ(t_->TEST_username_lookup_queue_size(), 63u);
}

TEST_F(NostrQueries, RequestFramesKeyPackagesFirst) {
  const std::string peer = address_of(2);
  // The username is queued first on purpose. The key-package request must still be minted before
  // it.
  ASSERT_EQ(t_->queue_username_lookup("alice"), UsernameLookupQueued::Queued);
  ASSERT_TRUE(t_->queue_key_package_lookup(peer));
  MintedQuery kp = mint();
  EXPECT_EQ(kp.query_id, "0002030405060708090a0b0c0d0e0f10") << "16 random bytes in hex";
  EXPECT_FALSE(kp.username);
  // The request is compared as exact text, including the member order and the limit, which is 5
  // for key packages and 16 for usernames.
  EXPECT_EQ(kp.request, "[\"REQ\",\"" + kp.query_id + "\",{\"#p\":[\"" +
                            *nostr_routing_tag(*parse_address(peer)) +
                            "\"],\"kinds\":[30443],\"limit\":5}]");
  MintedQuery user = mint();
  EXPECT_EQ(user.username, "alice");
  EXPECT_EQ(user.request, "[\"REQ\",\"" + user.query_id + "\",{\"#p\":[\"" +
                              *derive_discovery_tag("alice") +
                              "\"],\"kinds\":[30777],\"limit\":16}]");
  // An empty queue gives a successful result holding no query, which is why the result is
  // dereferenced before the test.
  EXPECT_FALSE(*t_->next_query()) << "both queues empty";
  EXPECT_EQ(t_->query_completed(user.query_id), "alice");
  EXPECT_EQ(t_->query_completed(user.query_id), std::nullopt) << "twice: no effect";
  EXPECT_EQ(t_->query_completed(kp.query_id), std::nullopt) << "key-package lookups name nobody";
  EXPECT_EQ(t_->query_completed("unknown"), std::nullopt);
  EXPECT_EQ(t_->TEST_pending_query_count(), 0u);
}

TEST_F(NostrQueries, FailingRandomSourceReusesTheFixedIdAndTheTableStaysBounded) {
  ScopedLogCapture logs(LogLevel::Warn);
  rng_fails_ = true;
  MintedQuery first = mint_username("alice");
  EXPECT_EQ(first.query_id, "brenvik-protocol-kp-query");
  // Adds one event to the first query. The check after the next mint then shows that this count is
  // not carried over to the query that takes the same id.
  ASSERT_TRUE(ignored(accept(first.query_id, discovery_event("alice").dump())) == false);
  MintedQuery second = mint_username("bob");
  EXPECT_EQ(second.query_id, "brenvik-protocol-kp-query");
  // Both queries have the same id, so the second replaces the first in the pending table.
  // Completing it therefore names bob, not alice.
  EXPECT_EQ(t_->TEST_pending_query_count(), 1u);
  EXPECT_EQ(t_->TEST_query_event_count(second.query_id), 0u) << "the new query's state is fresh";
  EXPECT_EQ(t_->query_completed(second.query_id), "bob");
  size_t warned = 0;
  for (const auto& e : logs.entries())
    warned += e.message.starts_with("OS RNG unavailable for Nostr query id; using a fixed one");
  EXPECT_EQ(warned, 2u);

  rng_fails_ = false;
  // Each name is minted right after queueing, so the queue of 64 is never the limit here. 70
  // distinct ids are handed out with the clock standing still, and the pending table holds 64 of
  // them.
  for (int i = 0; i < 70; ++i) mint_username("n" + std::to_string(i));
  EXPECT_EQ(t_->TEST_pending_query_count(), 64u);
}

TEST_F(NostrQueries, SizeBoundAndEventCeiling) {
  MintedQuery q = mint_username("alice");
  std::string exact = discovery_event("alice").dump();
  std::string over = exact;
  // Trailing spaces are allowed in JSON, so padding changes only the size. Both texts hold the
  // same valid record, and one byte decides between examined and ignored.
  exact.resize(65536, ' ');
  over.resize(65537, ' ');
  EXPECT_TRUE(ignored(accept(q.query_id, over)));
  EXPECT_EQ(t_->TEST_query_event_count(q.query_id), 0u) << "an oversized event is not counted";
  auto hit = accept(q.query_id, exact);
  ASSERT_TRUE(std::holds_alternative<DiscoveryRecordHit>(hit)) << "65,536 bytes are examined";
  EXPECT_EQ(std::get<DiscoveryRecordHit>(hit).plaintext, to_bytes("record"));
  // With the hit above this makes 64 events. Duplicates yield nothing but still count towards the
  // ceiling.
  for (int i = 1; i < 64; ++i) EXPECT_TRUE(ignored(accept(q.query_id, exact))) << "duplicate";
  EXPECT_EQ(t_->TEST_query_event_count(q.query_id), 64u);
  // Capture starts only now, so the single entry expected below must come from the 65th event.
  ScopedLogCapture logs(LogLevel::Warn);
  // A new and valid record that would be a hit under any fresh query. It is ignored only because
  // of the ceiling.
  EXPECT_TRUE(ignored(accept(q.query_id, discovery_event("alice", "other").dump())));
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_TRUE(logs.entries()[0].message.starts_with(
      "Nostr resolution query exceeded its event ceiling; ignoring the rest"));
}

TEST_F(NostrQueries, SignatureAndDedupRules) {
  const std::string peer = address_of(2);
  MintedQuery kp1 = mint_key_package(peer);
  MintedQuery user = mint_username("alice");

  // The same event answers two queries for the same name.
  MintedQuery user2 = mint_username("alice");
  const std::string record = discovery_event("alice").dump();
  EXPECT_TRUE(std::holds_alternative<DiscoveryRecordHit>(accept(user.query_id, record)));
  EXPECT_TRUE(std::holds_alternative<DiscoveryRecordHit>(accept(user2.query_id, record)));
  EXPECT_TRUE(ignored(accept(user.query_id, record))) << "second copy for one query";

  // A broken signature: the discovery record is ignored, the key package is
  // opened all the same (its control signature is checked later).
  auto bad_sig = [](nlohmann::json e) {
    // Changes the first digit to one that differs, so the signature stays well-formed hex and
    // fails only in verification.
    std::string sig = e.at("sig");
    sig[0] = sig[0] == '0' ? '1' : '0';
    e["sig"] = sig;
    return e.dump();
  };
  // The payload differs from the record used above, so this is a new event and cannot be ignored
  // merely as a duplicate.
  EXPECT_TRUE(ignored(accept(user.query_id, bad_sig(discovery_event("alice", "forged")))));
  auto kp = accept(kp1.query_id, bad_sig(key_package_event(peer)));
  ASSERT_TRUE(std::holds_alternative<KeyPackageRecordHit>(kp));
  EXPECT_EQ(std::get<KeyPackageRecordHit>(kp).author, signer_->public_key_hex());
  EXPECT_EQ(std::get<KeyPackageRecordHit>(kp).plaintext, to_bytes("package"));

  // Shapes that never reach the opening.
  nlohmann::json good = key_package_event(peer, "other-slot");
  auto with = [&](const char* member, nlohmann::json v) {
    nlohmann::json e = good;
    // A null value stands for removing the member, so one helper covers both wrong and missing
    // members.
    if (v.is_null())
      e.erase(member);
    else
      e[member] = v;
    return e.dump();
  };
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"not JSON", "{\"kind\":"},
      {"array", "[1,2]"},
      {"kind of the other lookup", with("kind", 30777)},
      {"negative kind", with("kind", -30443)},
      {"fractional kind", with("kind", 30443.5)},
      {"numeric pubkey", with("pubkey", 7)},
      {"missing content", with("content", nullptr)},
      {"missing id", with("id", nullptr)},
      {"content not base64",
       [&] {
         nlohmann::json e = good;
         e["content"] = "@@@";
         // Given an id of its own so that this row cannot bear on the last check of the test,
         // where the event with the original id must still be accepted.
         e["id"] = "another id";
         return e.dump();
       }()},
      {"sealed to another key", key_package_event(address_of(3)).dump()},
  };
  for (const auto& r : refused) EXPECT_TRUE(ignored(accept(kp1.query_id, r.text))) << r.name;
  EXPECT_TRUE(ignored(accept("no-such-query", good.dump())));
  // Several refused rows carried this event's id. It is accepted now, so those refusals did not
  // mark the id as seen; otherwise a malformed copy could keep the real record out.
  EXPECT_TRUE(std::holds_alternative<KeyPackageRecordHit>(accept(kp1.query_id, good.dump())));
}

// Records met again (from another relay or for a later query of the same
// name) are verified and agreed on from the transport's caches; the caches
// never let through what the full check refuses.
TEST_F(NostrQueries, RepeatedRecordsReuseTheirChecksAndNothingForgedPasses) {
  const nlohmann::json record = discovery_event("alice", "claim");
  MintedQuery first = mint_username("alice");
  ASSERT_TRUE(std::holds_alternative<DiscoveryRecordHit>(accept(first.query_id, record.dump())));
  // One verified signature and one agreed key. The counts stay at 1 while the same record comes
  // back, which shows that the later queries add no entries.
  EXPECT_EQ(t_->TEST_verified_event_cache_size(), 1u);
  EXPECT_EQ(t_->TEST_conversation_key_cache_size(), 1u);

  // A later query takes the same record from the caches, and the same record
  // with an extra member goes the general JSON road to the same result.
  MintedQuery second = mint_username("alice");
  auto again = accept(second.query_id, record.dump());
  ASSERT_TRUE(std::holds_alternative<DiscoveryRecordHit>(again));
  EXPECT_EQ(std::get<DiscoveryRecordHit>(again).plaintext, to_bytes("claim"));
  EXPECT_EQ(std::get<DiscoveryRecordHit>(again).author, record["pubkey"].get<std::string>());
  MintedQuery third = mint_username("alice");
  nlohmann::json extra = record;
  // An extra member is not part of the signed array, so id and signature still hold and the record
  // must still be a hit.
  extra["relay"] = "wss://relay.example";
  ASSERT_TRUE(std::holds_alternative<DiscoveryRecordHit>(accept(third.query_id, extra.dump())));
  EXPECT_EQ(t_->TEST_verified_event_cache_size(), 1u);
  EXPECT_EQ(t_->TEST_conversation_key_cache_size(), 1u);

  // Same id and key with another signature, or the cached signature over
  // changed content: both still face the full check, and neither is kept.
  const auto forge = [&](const char* member, std::string value) {
    nlohmann::json e = record;
    e[member] = std::move(value);
    return e.dump();
  };
  std::string sig = record["sig"];
  sig[10] = sig[10] == 'a' ? 'b' : 'a';
  // The first forgery keeps the id and breaks the signature. The second keeps both but changes the
  // content to other valid base64, so the id no longer matches. A cache looked up by id alone
  // would let them through.
  for (const std::string& forged : {forge("sig", sig), forge("content", "Zm9yZ2Vk")}) {
    MintedQuery q = mint_username("alice");
    EXPECT_TRUE(ignored(accept(q.query_id, forged)));
  }
  EXPECT_EQ(t_->TEST_verified_event_cache_size(), 1u);

  // Another author for the same name is one more conversation key; a
  // key-package record of the same author under another seal key is another.
  signer_.emplace(*generate_nostr_signing_key(NostrEnv{&clock_, {}}));
  // The second query is still pending and takes another record: the new author's event has a
  // different id. Both caches grow, since author and signature are new.
  ASSERT_TRUE(std::holds_alternative<DiscoveryRecordHit>(
      accept(second.query_id, discovery_event("alice", "second author").dump())));
  EXPECT_EQ(t_->TEST_conversation_key_cache_size(), 2u);
  MintedQuery kp = mint_key_package(address_of(2));
  ASSERT_TRUE(std::holds_alternative<KeyPackageRecordHit>(
      accept(kp.query_id, key_package_event(address_of(2)).dump())));
  EXPECT_EQ(t_->TEST_conversation_key_cache_size(), 3u);
  EXPECT_EQ(t_->TEST_verified_event_cache_size(), 2u) << "key-package records are not verified";
}

// The caches stay within their bounds however many records a relay sends.
TEST_F(NostrQueries, CachesStayBounded) {
  // Eight more than the verified-event cache holds, so the last ones can be stored only if earlier
  // entries make room.
  const size_t records = NostrTransport::kVerifiedEventCacheCapacity + 8;
  MintedQuery q;
  for (size_t i = 0; i < records; ++i) {
    // A query accepts 64 events before its ceiling, so a fresh one is minted for every 64 records.
    if (i % 64 == 0) q = mint_username("alice");
    Bytes secret(32, 7);
    // Spreads the index over two bytes so that every record has its own secret: 300 gives 44 and
    // 1. Each secret is a new author and so needs its own conversation key, which fills the second
    // cache too.
    secret[0] = uint8_t(i), secret[1] = uint8_t(i >> 8);
    signer_.emplace(*derive_nostr_signing_key(secret));
    ASSERT_TRUE(std::holds_alternative<DiscoveryRecordHit>(
        accept(q.query_id, discovery_event("alice").dump())));
  }
  // Equality and not just an upper bound: the caches must be full at the end, so making room may
  // not empty them.
  EXPECT_EQ(t_->TEST_verified_event_cache_size(), NostrTransport::kVerifiedEventCacheCapacity);
  EXPECT_EQ(t_->TEST_conversation_key_cache_size(), NostrTransport::kConversationKeyCacheCapacity);
}

}  // namespace nostr_queries_test
}  // namespace brenvik::nostr
