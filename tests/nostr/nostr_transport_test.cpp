// NostrTransport with an injected clock: inbound unsealing, filter, peer
// keys, watermark, and the outbound drain with its verdicts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "message_model/address.h"
#include "message_model/message_id.h"
#include "nostr/nostr_nip44.h"
#include "nostr/nostr_transport.h"
#include "transport/message_codec.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik::nostr {
namespace {

using namespace std::chrono_literals;

// Derives from 32 equal bytes, so each fill value stands for one repeatable identity: 1 is the
// transport under test, 2 its peer. The result is dereferenced unchecked, which holds because a
// full 32-byte input is always passed.
std::string address_text(uint8_t fill) {
  return *derive_address(Bytes(32, fill));
}

// Every call draws a fresh message id, and the drained frame's confirmation key comes from that
// id, so two messages with equal content are still confirmed separately. The sender, 0xee, is
// neither transport's address.
Message message_to(const std::string& recipient, std::string content = "hi") {
  Message m;
  m.id = new_message_id();
  m.sender = address_text(0xee);
  m.recipient = recipient;
  m.app_id = "app";
  m.content = std::move(content);
  return m;
}

// Counts entries that contain the needle, not exact matches, so the tests pin the stable part of a
// log line and leave the variable part free.
size_t count_logs(const ScopedLogCapture& logs, std::string_view needle) {
  size_t n = 0;
  for (const auto& e : logs.entries())
    if (e.message.find(needle) != std::string::npos) ++n;
  return n;
}

// Both transports hold a pointer to the one clock, so advancing it moves time for both. The clock
// is declared before them and is therefore destroyed after them; swapping the members would let a
// transport outlive the clock it points to.
class NostrTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = NostrTransport::create(address_text(1), NostrEnv{&clock_, {}});
    ASSERT_TRUE(t.ok()) << t.error().message();
    t_ = *t;
    auto peer = NostrTransport::create(peer_address_, NostrEnv{&clock_, {}});
    ASSERT_TRUE(peer.ok());
    peer_ = *peer;
  }
  // Unwraps the relay form ["EVENT", {...}] and checks that the id reported beside the frame is
  // the id inside it and that the event verifies. Every test that reads an event's fields through
  // here thus covers the signature too.
  nlohmann::json event_of(const SignedEventFrame& f) {
    auto j = nlohmann::json::parse(f.frame);
    EXPECT_EQ(j.at(0), "EVENT");
    EXPECT_EQ(j.at(1).at("id"), f.event_id);
    EXPECT_TRUE(verify_nostr_event(j.at(1)));
    return j.at(1);
  }
  // Expects exactly one event to be ready. On failure it records the error and returns an empty
  // frame instead of dereferencing nothing. Draining also has an effect: a message or publication
  // taken here now waits for its confirmation.
  SignedEventFrame drain() {
    auto r = t_->get_next_signed_event();
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && *r ? **r : SignedEventFrame{};
  }

  ManualClock clock_{1'700'000'000'000'000'000};
  const std::string peer_address_ = address_text(2);
  std::shared_ptr<NostrTransport> t_, peer_;
};

TEST_F(NostrTransportTest, UnsealBoundariesAndBothKeys) {
  ScopedLogCapture logs(LogLevel::Debug);
  const std::string sender = t_->public_key_hex();
  // The edges of what is worth decrypting. The shortest NIP-44 payload is 1 version byte, 32 of
  // nonce, 34 of ciphertext and 32 of MAC, 99 in all, hence 98 is not tried. The first byte must
  // be 2, and 1048576 bytes is the last size attempted.
  const struct {
    size_t size;
    uint8_t first;
    bool tried;
  } sizes[] = {
      {98, 2, false}, {99, 2, true}, {99, 1, false}, {1048576, 2, true}, {1048577, 2, false}};
  for (const auto& s : sizes) {
    Bytes p(s.size, 7);
    p[0] = s.first;
    // The capture keeps entries from earlier rows, so each row compares the count before and after
    // its own call.
    const size_t before = count_logs(logs, "did not unseal with either key");
    // Whether skipped or tried in vain, the payload comes back unchanged; the caller sees no
    // error, and only the log tells the two cases apart.
    EXPECT_EQ(peer_->unseal_event_payload(sender, p), p) << s.size;
    EXPECT_EQ(count_logs(logs, "did not unseal with either key") - before, s.tried ? 1u : 0u)
        << s.size;
  }
  // Only the 1048577 row logs this. The 98-byte row and the one starting with 1 are passed over
  // without this line.
  EXPECT_EQ(count_logs(logs, "Oversized sealed Nostr frame; not attempting to unseal"), 1u);

  // Sealed to the peer's own Nostr key, then to its record-seal key
  // (bootstrap leg): both open, only the second logs the bootstrap line.
  auto own = seal_message_event("x", peer_->public_key_hex(), as_bytes("to-key"), {&clock_, {}});
  auto boot =
      seal_message_event("x", peer_->record_seal_public_hex(), as_bytes("to-seal"), {&clock_, {}});
  ASSERT_TRUE(own.ok() && boot.ok());
  EXPECT_EQ(to_string(peer_->unseal_event_payload(own->pubkey, *base64_decode(own->content))),
            "to-key");
  EXPECT_EQ(count_logs(logs, "Unsealed a bootstrap-leg Nostr frame"), 0u);
  EXPECT_EQ(to_string(peer_->unseal_event_payload(boot->pubkey, *base64_decode(boot->content))),
            "to-seal");
  EXPECT_EQ(count_logs(logs, "Unsealed a bootstrap-leg Nostr frame"), 1u);
  // A third party's frame stays as it was.
  Bytes foreign = *base64_decode(own->content);
  // This frame was sealed to the peer's key, so neither of this transport's keys opens it.
  EXPECT_EQ(t_->unseal_event_payload(own->pubkey, foreign), foreign);

  // Sealed bytes on the plain path are dropped, not decoded.
  ASSERT_TRUE(t_->on_data_received(foreign).ok());
  EXPECT_FALSE(t_->receive()->has_value());
  EXPECT_EQ(count_logs(logs, "Sealed Nostr frame reached the unsealed receive path"), 1u);
}

TEST_F(NostrTransportTest, SubscriptionFilterSince) {
  // Checks the fixed parts of the filter on each call and returns only the part that moves, so
  // every case below also confirms that the watermark leaves the rest alone.
  auto since_of = [&] {
    auto f = nlohmann::json::parse(*t_->subscription_filter("sub"));
    EXPECT_EQ(f.at(0), "REQ");
    EXPECT_EQ(f.at(1), "sub");
    EXPECT_EQ(f.at(2).at("#p"), nlohmann::json::array({t_->routing_tag()}));
    EXPECT_EQ(f.at(2).at("kinds"), nlohmann::json::array({4, 1059}));
    EXPECT_EQ(f.at(2).at("limit"), 500);
    return f.at(2).at("since").get<int64_t>();
  };
  // With no watermark the filter looks back one day: 1700000000 - 86400 = 1699913600.
  EXPECT_EQ(since_of(), 1699913600);
  // Compares the raw text, which the parsed checks above cannot do: it pins compact output with
  // the keys in sorted order.
  EXPECT_EQ(*t_->subscription_filter("s"),
            "[\"REQ\",\"s\",{\"#p\":[\"" + t_->routing_tag() +
                "\"],\"kinds\":[4,1059],\"limit\":500,\"since\":1699913600}]");
  ASSERT_TRUE(t_->advance_receive_watermark(1699999000));
  // A watermark is reached back from by 3900 s, so events stamped somewhat before it are still
  // asked for: 1699999000 - 3900 = 1699995100.
  EXPECT_EQ(since_of(), 1699995100);
  ASSERT_TRUE(t_->advance_receive_watermark(1700000600));  // 600 s ahead
  // A watermark ahead of the clock is cut to the present before the 3900 s are taken off;
  // otherwise since would be 1699996700 and not 1699996100.
  EXPECT_EQ(since_of(), 1700000000 - 3900);
  // One second after the epoch, the one-day look-back would give 1 - 86400, so the result is held
  // at 0 and never goes negative.
  ManualClock early(1'000'000'000);
  auto young = NostrTransport::create(address_text(3), NostrEnv{&early, {}});
  EXPECT_EQ(nlohmann::json::parse(*(*young)->subscription_filter("s")).at(2).at("since"), 0);
}

TEST_F(NostrTransportTest, WatermarkAndPeerKeys) {
  // The clock stands at 1700000000, and a watermark may lead it by at most 900 s: 901 is refused,
  // 900 taken. Zero is refused as well, and a refusal leaves the watermark unset.
  EXPECT_FALSE(t_->advance_receive_watermark(0));
  EXPECT_FALSE(t_->advance_receive_watermark(1700000901));
  EXPECT_FALSE(t_->receive_watermark().has_value());
  EXPECT_TRUE(t_->advance_receive_watermark(1700000900));
  // The watermark only moves forward, so an equal value is refused just like an older one.
  EXPECT_FALSE(t_->advance_receive_watermark(1700000900));
  EXPECT_FALSE(t_->advance_receive_watermark(1600000000));
  EXPECT_EQ(*t_->receive_watermark(), 1700000900);

  ScopedLogCapture logs(LogLevel::Debug);
  const std::string key(64, 'A');
  t_->set_peer_pubkey("a", key);
  // Keys are stored in lower case, so a key given in upper case reads back in the same form as
  // public_key_hex().
  EXPECT_EQ(*t_->peer_pubkey("a"), std::string(64, 'a'));
  // Three ways to be refused: 63 digits, 64 characters with one that is not hex, and a good key
  // under an empty peer name. Each is ignored with one log line and stores nothing.
  t_->set_peer_pubkey("b", std::string(63, 'a'));
  t_->set_peer_pubkey("c", std::string(63, 'a') + "g");
  t_->set_peer_pubkey("", std::string(64, 'a'));
  EXPECT_FALSE(t_->peer_pubkey("b") || t_->peer_pubkey("c") || t_->peer_pubkey(""));
  EXPECT_EQ(count_logs(logs, "Ignoring malformed peer Nostr pubkey"), 3u);
  // Adds p1 to p999 beside "a", which fills the map to exactly 1000 without a clear.
  for (int i = 1; i < 1000; ++i) t_->set_peer_pubkey("p" + std::to_string(i), key);
  EXPECT_TRUE(t_->peer_pubkey("a") && t_->peer_pubkey("p999"));  // 1000 stored
  t_->set_peer_pubkey("a", std::string(64, 'b'));                // update: no clearing
  EXPECT_TRUE(t_->peer_pubkey("p1"));
  EXPECT_EQ(count_logs(logs, "at capacity"), 0u);
  t_->set_peer_pubkey("new", key);  // the 1001st clears
  // Reaching past the limit empties the whole map and does not evict a single oldest entry, so the
  // new key is the only one left.
  EXPECT_FALSE(t_->peer_pubkey("a") || t_->peer_pubkey("p1"));
  EXPECT_TRUE(t_->peer_pubkey("new"));
  EXPECT_EQ(count_logs(logs, "Nostr peer key map at capacity; clearing"), 1u);
  t_->forget_peer_pubkey("new");
  EXPECT_FALSE(t_->peer_pubkey("new"));

  // The installed key signs from then on; the routing tag stays.
  const std::string tag = t_->routing_tag();
  ASSERT_TRUE(t_->install_signing_secret(Bytes(32, 9)).ok());
  EXPECT_EQ(t_->public_key_hex(), derive_nostr_signing_key(Bytes(32, 9))->public_key_hex());
  // A 15-byte secret is refused before anything changes: the key installed just above stays in
  // use.
  EXPECT_FALSE(t_->install_signing_secret(Bytes(15, 9)).ok());
  EXPECT_EQ(t_->public_key_hex(), derive_nostr_signing_key(Bytes(32, 9))->public_key_hex());
  EXPECT_EQ(t_->routing_tag(), tag);
}

TEST_F(NostrTransportTest, SendRefusalsAndThePlainDrain) {
  ScopedLogCapture logs(LogLevel::Debug);
  auto unavailable = t_->send(message_to(peer_address_));
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().message(),
            "Transport not available: Nostr transport is Unavailable");
  t_->set_status(TransportStatus::Available);
  // Now that the transport is available, the refusal comes from the recipient: "bob" is not an
  // address, so there is nowhere to route it. Nothing may be left in the queue by either refusal.
  auto name = t_->send(message_to("bob"));
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().kind, TransportError::Kind::PeerNotReachable);
  EXPECT_EQ(t_->TEST_outbound_size(), 0u);

  // Nostr frames leave only through get_next_signed_event(). The unsigned drain refuses on every
  // call but logs just the first, so a caller that polls it does not flood the log.
  for (int i = 0; i < 3; ++i) {
    auto r = t_->get_next_message();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TransportError::Kind::Configuration);
    EXPECT_EQ(r.error().text.size(), 255u);
  }
  EXPECT_EQ(count_logs(logs, "Nostr get_next_message() refused"), 1u);

  int notified = 0;
  t_->set_on_messages_available([&] { ++notified; });
  // Turns sealing off, so the message leaves as a plain kind 4 event signed by the transport's own
  // key.
  t_->set_start_option(false);
  Message m = message_to(peer_address_);
  ASSERT_TRUE(t_->send(m).ok());
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(t_->metrics().queue_depth, 1u);
  // Kind 4: signed by the own key, content the base64 of the encoded frame.
  SignedEventFrame f = drain();
  EXPECT_EQ(f.confirmation_key, display_message_id(m.id));
  auto e = event_of(f);
  EXPECT_EQ(e.at("kind"), 4);
  EXPECT_EQ(e.at("pubkey"), t_->public_key_hex());
  EXPECT_EQ(e.at("tags"), nlohmann::json::parse("[[\"p\",\"" + peer_->routing_tag() + "\"]]"));
  EXPECT_EQ(*base64_decode(e.at("content").get<std::string>()), *encode_message_for_transport(m));
}

TEST_F(NostrTransportTest, SealedDrainFirstContactAndKnownKey) {
  // The start option is left at its default here, and the kind 1059 events below show that sealing
  // is on by default.
  t_->set_status(TransportStatus::Available);
  t_->set_cold_contact_enabled(true);
  ASSERT_TRUE(t_->send(message_to(peer_address_, "first")).ok());
  ASSERT_TRUE(t_->send(message_to(peer_address_, "second")).ok());
  // No key known: sealed to the record-seal key, one lookup queued.
  for (const char* content : {"first", "second"}) {
    auto e = event_of(drain());
    EXPECT_EQ(e.at("kind"), 1059);
    // A sealed event is signed by some other key than the sender's own, so its pubkey does not
    // name the sender. The receiver needs that pubkey to open the content, which is why it is
    // passed along with the bytes.
    EXPECT_NE(e.at("pubkey"), t_->public_key_hex());
    Bytes opened = peer_->unseal_event_payload(e.at("pubkey").get<std::string>(),
                                               *base64_decode(e.at("content").get<std::string>()));
    auto decoded = decode_message(opened);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->content, content);
  }
  // Two sends to the same unknown peer ask for one lookup between them.
  EXPECT_EQ(t_->TEST_lookup_queue_size(), 1u);

  // Once the peer's key is known, frames are sealed to it.
  t_->set_peer_pubkey(peer_address_, peer_->public_key_hex());
  ASSERT_TRUE(t_->send(message_to(peer_address_, "third")).ok());
  auto e = event_of(drain());
  auto raw = *base64_decode(e.at("content").get<std::string>());
  // The record-seal key derives from the peer's address alone, which is what lets a first message
  // be sealed before any key is known. It must fail here, proving the frame now uses the peer's
  // Nostr key.
  EXPECT_FALSE(nip44_decrypt(derive_record_seal_key(*parse_address(peer_address_))->secret(),
                             e.at("pubkey").get<std::string>(), raw)
                   .ok());
  EXPECT_EQ(
      decode_message(peer_->unseal_event_payload(e.at("pubkey").get<std::string>(), raw))->content,
      "third");
  // The lookup queued earlier does not come out of this drain; signed events and lookups are
  // separate queues.
  EXPECT_FALSE(t_->get_next_signed_event()->has_value());
}

TEST_F(NostrTransportTest, DrainOrderAndForcedDiscovery) {
  t_->set_status(TransportStatus::Available);
  t_->set_cold_contact_enabled(true);  // publications need it
  t_->set_username_discovery_enabled(true);
  t_->queue_key_package_publication("slot-1", "kp-payload");
  t_->queue_discovery_publication("alice", "claim", false);
  ASSERT_TRUE(t_->send(message_to(peer_address_)).ok());
  EXPECT_EQ(drain().confirmation_key, "__nostr_kp__:slot-1");
  // The key carries the tag derived from the name, not the name itself, and the same tag comes
  // back later from take_landed_discovery_tags().
  EXPECT_EQ(drain().confirmation_key, "__nostr_disc__:" + *derive_discovery_tag("alice"));
  SignedEventFrame m = drain();
  EXPECT_EQ(event_of(m).at("kind"), 1059);
  EXPECT_FALSE(t_->get_next_signed_event()->has_value());
  EXPECT_EQ(t_->TEST_pending_confirmations(), 3u);

  // With the last argument true, one call yields two events in a fixed order: the replacement kind
  // 30777 record, then a kind 5 deletion that points at kind, author and tag.
  t_->queue_discovery_publication("alice", "tombstone", true);
  SignedEventFrame rec = drain();
  EXPECT_EQ(event_of(rec).at("kind"), 30777);
  SignedEventFrame del = drain();
  EXPECT_EQ(del.confirmation_key, "__nostr_del__:" + del.event_id);
  auto d = event_of(del);
  EXPECT_EQ(d.at("kind"), 5);
  EXPECT_EQ(d.at("tags").at(0).at(1),
            "30777:" + t_->public_key_hex() + ":" + *derive_discovery_tag("alice"));
  // Taken after the deletion was drained, so the comparison shows that neither verdict on it
  // changes anything: a deletion is sent without being tracked, and its failure is not reported as
  // a failed discovery tag.
  const size_t pending = t_->TEST_pending_confirmations();
  const TransportMetrics before = t_->metrics();
  t_->confirm_sent(del.confirmation_key);
  t_->report_send_failure(del.confirmation_key);
  EXPECT_EQ(t_->TEST_pending_confirmations(), pending);
  EXPECT_EQ(t_->metrics(), before);
  EXPECT_TRUE(t_->take_failed_discovery_tags().empty());

  // Verdicts: a confirmed message counts once, a discovery key lands, a
  // failed key-package slot goes back for republication.
  t_->confirm_sent(m.confirmation_key);
  t_->confirm_sent(m.confirmation_key);
  EXPECT_EQ(t_->metrics().messages_delivered, 1u);
  t_->confirm_sent(rec.confirmation_key);
  EXPECT_EQ(t_->take_landed_discovery_tags(),
            std::set<std::string>{*derive_discovery_tag("alice")});
  t_->report_send_failure("__nostr_kp__:slot-1");
  EXPECT_EQ(t_->take_failed_key_package_slots(), std::set<std::string>{"slot-1"});
}

TEST_F(NostrTransportTest, ExpiryAndDisconnectCountFailuresOnce) {
  ScopedLogCapture logs(LogLevel::Warn);
  t_->set_status(TransportStatus::Available);
  t_->set_cold_contact_enabled(true);  // publications need it
  t_->set_username_discovery_enabled(true);
  ASSERT_TRUE(t_->send(message_to(peer_address_)).ok());
  t_->queue_key_package_publication("s", "p");
  // The key package was queued after the message yet leaves first: publications go ahead of
  // messages.
  SignedEventFrame kp = drain();
  SignedEventFrame m = drain();
  clock_.advance(30s);
  // Expiry is checked during a drain, so this call is made for its sweep, though there is nothing
  // left to send.
  EXPECT_FALSE(t_->get_next_signed_event()->has_value());
  EXPECT_EQ(t_->metrics().messages_failed, 0u) << "exactly 30 s is not yet expired";
  clock_.advance(1ms);
  EXPECT_FALSE(t_->get_next_signed_event()->has_value());
  // Both entries expired, but only the message counts as failed; the key package is reported
  // through its slot instead.
  EXPECT_EQ(t_->metrics().messages_failed, 1u);
  EXPECT_EQ(t_->take_failed_key_package_slots(), std::set<std::string>{"s"});
  EXPECT_EQ(count_logs(logs, "the slot will be republished"), 1u);
  t_->confirm_sent(m.confirmation_key);  // late: adds nothing
  EXPECT_EQ(t_->metrics().messages_delivered, 0u);
  EXPECT_EQ(t_->metrics().messages_failed, 1u);

  ASSERT_TRUE(t_->send(message_to(peer_address_)).ok());
  ASSERT_TRUE(t_->send(message_to(peer_address_)).ok());
  drain();
  drain();
  // The first change fails the two pending messages and empties the table, giving 1 + 2 = 3. The
  // repeat and the move to Error find nothing left, so no message is counted twice.
  t_->set_status(TransportStatus::Disconnected);
  t_->set_status(TransportStatus::Disconnected);
  t_->set_status(TransportStatus::Error);
  EXPECT_EQ(t_->metrics().messages_failed, 3u);
  EXPECT_EQ(t_->TEST_pending_confirmations(), 0u);
}

TEST_F(NostrTransportTest, FailedBuilds) {
  ScopedLogCapture logs(LogLevel::Error);
  t_->set_status(TransportStatus::Available);
  t_->set_start_option(false);
  // A frame over 65,536 bytes is dropped on the first attempt: a message
  // taken while frames left plain, drained once sealing is on (as after a
  // start under the other switch).
  Message big = message_to(peer_address_, std::string(45000, 'x'));
  ASSERT_TRUE(t_->send(big).ok());
  t_->set_start_option(true);
  auto r = t_->get_next_signed_event();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TransportError::Kind::MessageTooLarge);
  EXPECT_GT(r.error().content_len, 65536u);
  EXPECT_EQ(t_->TEST_outbound_size(), 0u);
  EXPECT_EQ(t_->metrics().messages_failed, 1u);
  EXPECT_EQ(count_logs(logs, "MESSAGE_TOO_LARGE"), 1u);

  // Any other failure: back to the front twice, dropped on the third.
  bool rng_down = true;
  auto flaky = std::make_shared<NostrTransport>(
      address_text(4), *parse_address(address_text(4)),
      *nostr_routing_tag(*parse_address(address_text(4))),
      *derive_record_seal_key(*parse_address(address_text(4))),
      *derive_nostr_signing_key(Bytes(32, 1)),
      NostrEnv{&clock_, [&rng_down](std::span<uint8_t> out) -> Result<void, std::string> {
                 if (rng_down) return Err(std::string("no entropy"));
                 std::fill(out.begin(), out.end(), 0x42);
                 return Ok<std::string>();
               }});
  flaky->set_status(TransportStatus::Available);
  Message a = message_to(peer_address_, "a"), b = message_to(peer_address_, "b");
  ASSERT_TRUE(flaky->send(a).ok());
  ASSERT_TRUE(flaky->send(b).ok());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto f = flaky->get_next_signed_event();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, TransportError::Kind::Crypto);
    // Attempts 1 and 2 put "a" back, leaving 2 queued; attempt 3 drops it, leaving only "b". The
    // error is logged once, at the drop, and not for each retry.
    EXPECT_EQ(flaky->TEST_outbound_size(), attempt < 3 ? 2u : 1u) << attempt;
  }
  EXPECT_EQ(count_logs(logs, "CRYPTO_ERROR"), 1u);
  rng_down = false;
  auto next = flaky->get_next_signed_event();
  ASSERT_TRUE(next.ok() && *next);
  EXPECT_EQ((*next)->confirmation_key, display_message_id(b.id)) << "order kept, a dropped";
}

// The transport states the largest encoded message it carries, sealed or
// plain: a message of exactly that size is taken and leaves in a relay
// frame of at most 65,536 bytes that opens to it; one byte more is refused
// at send (nothing queued), and its frame would indeed be over the limit.
TEST_F(NostrTransportTest, TheStatedBoundIsTheLargestMessageARelayFrameHolds) {
  t_->set_status(TransportStatus::Available);
  t_->set_peer_pubkey(peer_address_, peer_->public_key_hex());
  const Bytes seal_secret(32, 0x31);
  for (const bool sealing : {true, false}) {
    SCOPED_TRACE(sealing ? "sealed kind 1059" : "plain kind 4");
    t_->set_start_option(sealing);
    const std::optional<uint64_t> bound = t_->max_encoded_bytes(peer_address_);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound, t_->max_encoded_bytes(address_text(9))) << "one bound for every recipient";
    // The encoded size of an empty message is the fixed overhead. Filling up to bound - shell with
    // one-byte characters should land exactly on the bound, and the assertion below checks that it
    // does.
    const size_t shell = encode_message_for_transport(message_to(peer_address_, ""))->size();

    Message largest = message_to(peer_address_, std::string(*bound - shell, 'x'));
    ASSERT_EQ(encode_message_for_transport(largest)->size(), *bound);
    ASSERT_TRUE(t_->send(largest).ok());
    const SignedEventFrame f = drain();
    EXPECT_LE(f.frame.size(), NostrTransport::kMaxFrameBytes);
    auto e = event_of(f);
    Bytes body = *base64_decode(e.at("content").get<std::string>());
    if (sealing) body = peer_->unseal_event_payload(e.at("pubkey").get<std::string>(), body);
    auto opened = decode_message(body);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->content, largest.content);

    Message over = message_to(peer_address_, std::string(*bound - shell + 1, 'x'));
    auto refused = t_->send(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, TransportError::Kind::MessageTooLarge);
    EXPECT_EQ(refused.error().content_len, *bound + 1);
    EXPECT_EQ(refused.error().limit, *bound);
    EXPECT_EQ(t_->TEST_outbound_size(), 0u);
    // Send refuses this message, so its frame is built by hand to show that the bound is tight and
    // not merely cautious.
    const Bytes encoded = *encode_message_for_transport(over);
    auto event = sealing
                     ? seal_message_event(peer_->routing_tag(), peer_->public_key_hex(), encoded)
                     : build_routed_event(*derive_nostr_signing_key(seal_secret), kKindPlainFrame,
                                          peer_->routing_tag(), base64_encode(encoded),
                                          std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(event.ok());
    EXPECT_GT(nostr_event_relay_frame(*event)->size(), NostrTransport::kMaxFrameBytes)
        << "the bound is the largest that fits whatever the event's time";
  }
}

TEST_F(NostrTransportTest, LookupRequests) {
  EXPECT_FALSE(t_->queue_key_package_lookup(peer_address_)) << "cold contact off";
  t_->set_cold_contact_enabled(true);
  EXPECT_FALSE(t_->queue_key_package_lookup("bob"));
  EXPECT_TRUE(t_->queue_key_package_lookup(peer_address_));
  EXPECT_FALSE(t_->queue_key_package_lookup(peer_address_));
  // The 70 addresses use fills 10 to 79, all distinct from the peer's 2. With one lookup already
  // queued, 63 are accepted and the last 7 refused at the limit of 64.
  for (int i = 0; i < 70; ++i) (void)t_->queue_key_package_lookup(address_text(uint8_t(10 + i)));
  EXPECT_EQ(t_->TEST_lookup_queue_size(), 64u);
}

TEST_F(NostrTransportTest, StopFailsPendingAndEmptiesQueues) {
  t_->set_status(TransportStatus::Available);
  t_->set_cold_contact_enabled(true);  // publications need it
  t_->set_username_discovery_enabled(true);
  ASSERT_TRUE(t_->send(message_to(peer_address_)).ok());
  drain();
  ASSERT_TRUE(t_->send(message_to(peer_address_)).ok());
  t_->queue_key_package_publication("kept", "p");
  ASSERT_TRUE(t_->stop().ok());
  EXPECT_EQ(t_->status(), TransportStatus::Disconnected);
  // Only the drained message, which was awaiting its verdict, counts as failed. The second was
  // still queued: stop discards it without counting it.
  EXPECT_EQ(t_->metrics().messages_failed, 1u);
  EXPECT_EQ(t_->TEST_outbound_size(), 0u);
  EXPECT_EQ(drain().confirmation_key, "__nostr_kp__:kept") << "publications survive stop";
}

}  // namespace
}  // namespace brenvik::nostr
