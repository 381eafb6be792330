// Two devices that meet only through a Nostr relay stand-in: the relay keeps
// every published event and hands each to the devices whose subscription
// filter matches. Covers the first-contact (bootstrap) leg, the peer-key
// leg, verdicts, a restart on the same storage, which frames announce their
// sender as a neighbour, and what becomes of data that does not decode.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "bindings/callbacks.h"
#include "bindings/ffi_bodies.h"
#include "bindings/protocol_facade.h"
#include "brenvik_ffi.h"
#include "ffi_test_util.h"
#include "message_model/message_id.h"
#include "mls_host_stores.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_keys.h"
#include "nostr/nostr_nip44.h"
#include "nostr_host.h"
#include "protocol/nostr/nostr_component.h"
#include "protocol_core_test_access.h"
#include "transport/message_codec.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::ffi::testing {
namespace nostr_bodies_test {

// One device brought up by its constructor, ready to send and receive over Nostr. Failures throw,
// because gtest's fatal assertions cannot be used in a constructor. The order matters to the
// tests: configuration, MLS, callback, start, connected report, then the filter.
struct NostrDevice {
  // Also the key into HandleStores: the device's stored data and its notification count sit under
  // this number. A second device built with the same handle finds what the first one left, which
  // is how a restart is played.
  uint64_t handle;
  Ref<BrenvikProtocol> p;
  std::string address;
  // The subscription as text, taken once at the end of construction and not refreshed.
  // RelayStandIn::deliver parses it and uses element 2, the filter.
  std::string subscription;

  NostrDevice(uint64_t h, const Clock& clock,
              const std::function<void(BrenvikProtocolConfig&)>& adjust = {})
      : handle(h) {
    BrenvikProtocolConfig config = nostr_device_config("user" + std::to_string(h));
    // Runs before create, so a test's changes are in the configuration the device is built from.
    // An empty function is skipped, since calling one would throw std::bad_function_call.
    if (adjust) adjust(config);
    auto r = BrenvikProtocol::create(config, clock);
    if (!r.ok()) throw std::runtime_error(r.error().display());
    p = std::move(r).value();
    // Both providers use the same handle, unlike init_mls, which puts the protocol state under
    // handle + 1. Tests here number their devices 1, 2, 3, so with that scheme device 1's state
    // would land in device 2's stores.
    auto init =
        body::brenvikprotocol_initialize_mls(*p, make_proxy<MlsStorageProviderProxy>(h),
                                             make_proxy<ProtocolStateStorageProviderProxy>(h));
    if (!init.ok()) throw std::runtime_error(init.error().display());
    address = *body::brenvikprotocol_local_address(*p);
    body::brenvikprotocol_set_nostr_transport_callback(*p,
                                                       make_proxy<NostrTransportCallbackProxy>(h));
    if (!body::brenvikprotocol_start(*p).ok()) throw std::runtime_error("start");
    // Without a connected report the device hands out no frames: nostr_get_next_message returns
    // nothing while the relays are reported down.
    if (!body::brenvikprotocol_nostr_status_changed(*p, true).ok())
      throw std::runtime_error("status");
    subscription = *body::brenvikprotocol_nostr_get_subscription_filter(*p, "inbox");
  }
  BrenvikProtocol& operator*() const { return *p; }
  std::vector<nlohmann::json> events(std::string_view type) {
    return poll_events_of_type(*p, type);
  }
  std::shared_ptr<nostr::NostrTransport> transport() { return nostr_transport_of(*p); }
};

// Stores events and fans them out to matching subscriptions.
struct RelayStandIn {
  std::vector<nlohmann::json> stored;

  // Accepts a client frame of the form ["EVENT", event] and stores the event. Another frame type,
  // or an event that fails verification, returns false and leaves the store as it was, so callers
  // check the result before they use stored.back().
  bool publish(const std::string& frame) {
    auto j = nlohmann::json::parse(frame);
    if (j.at(0) != "EVENT" || !nostr::verify_nostr_event(j.at(1))) return false;
    stored.push_back(j.at(1));
    return true;
  }
  // Needs all three: a "p" tag equal to the filter's first "#p" value, one of the listed kinds,
  // and a time not before "since". The bound is inclusive: with since 100, an event of 100 matches
  // and one of 99 does not. Event ids are not compared, so a repeated event matches again.
  static bool matches(const nlohmann::json& filter, const nlohmann::json& e) {
    bool p_ok = false;
    for (const auto& t : e.at("tags"))
      if (t.size() >= 2 && t[0] == "p" && t[1] == filter.at("#p").at(0)) p_ok = true;
    bool kind_ok = false;
    for (const auto& k : filter.at("kinds")) kind_ok |= k == e.at("kind");
    return p_ok && kind_ok && e.at("created_at") >= filter.at("since");
  }
  // Hands `e` to the device when its subscription matches.
  static void deliver(NostrDevice& d, const nlohmann::json& e) {
    // An event that does not match is skipped without a failure, as a relay would not send it. A
    // test that expects an arrival must therefore check the device's events afterwards.
    if (!matches(nlohmann::json::parse(d.subscription).at(2), e)) return;
    // Decoding the base64 is the host's part of the work; the device expects the raw bytes. The
    // undecodable-data test shows what happens when a host leaves this step out.
    auto data = base64_decode(e.at("content").get<std::string>());
    ASSERT_TRUE(data.ok());
    auto r = body::brenvikprotocol_nostr_message_received_at(
        *d, e.at("pubkey").get<std::string>(), *data, e.at("created_at").get<uint64_t>());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  }
  // Pulls everything `from` publishes, confirms it, and fans it out.
  size_t pump(NostrDevice& from, std::vector<NostrDevice*> to) {
    size_t n = 0;
    // Runs until the device has nothing more to hand out. Each frame is confirmed before it is
    // delivered, and answers it causes wait in the receivers' own queues until those devices are
    // pumped. The count returned lets settle see when traffic has stopped.
    while (auto out = body::brenvikprotocol_nostr_get_next_message(*from)) {
      ++n;
      EXPECT_TRUE(publish(out->event_json));
      body::brenvikprotocol_nostr_confirm_sent(*from, out->message_id);
      for (NostrDevice* d : to) deliver(*d, stored.back());
    }
    return n;
  }
};

class NostrBodies : public ::testing::Test {
 protected:
  // Pumps both ways until a round moves nothing. The two pumps of a round may run in either order,
  // so a message and its acknowledgement can take one round or two. The limit of 8 keeps devices
  // that go on answering each other from hanging the test; reaching it is not reported as a
  // failure.
  void settle(NostrDevice& a, NostrDevice& b) {
    for (int i = 0; i < 8; ++i)
      if (relay.pump(a, {&b}) + relay.pump(b, {&a}) == 0) return;
  }
  ManualClock clock;
  // gtest builds a new fixture for each test, so this empties the static stores and registers the
  // callback tables before the test body creates its first device.
  NostrBodies() { HandleStores::reset(); }
  RelayStandIn relay;
};

// Follows one pair of devices through three sends: to a peer whose key is unknown, to the same
// peer once its key is set, and one the host reports as failed.
TEST_F(NostrBodies, BootstrapThenPeerKeyLegEachArriveOnce) {
  NostrDevice a(1, clock), b(2, clock);
  a.events("");
  b.events("");
  ScopedLogCapture logs(LogLevel::Debug);
  auto id = body::brenvikprotocol_send_message(*a, b.address, "first contact",
                                               MessagePriority::Medium, {});
  ASSERT_TRUE(id.ok()) << id.error().display();
  // At least one rather than exactly one, because the count runs from the fixture's reset and may
  // include calls made while the device started.
  EXPECT_GE(HandleStores::notified()[1], 1) << "the host was told a frame waits";
  settle(a, b);
  auto got = b.events("message_received");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("content"), "first contact");
  size_t bootstrap = 0;
  for (const auto& e : logs.entries())
    bootstrap += e.message.find("Unsealed a bootstrap-leg Nostr frame") != std::string::npos;
  EXPECT_GE(bootstrap, 1u);
  EXPECT_EQ(a.events("message_delivered").size(), 1u) << "the acknowledgement came back";

  // With B's key known, the next frame is sealed to it.
  {
    // The block gives up a's lock before the next send enters a again. b's public key is read
    // while it is held, but that call goes to another device with its own lock.
    auto g = a.p->lock_inner_or_recover();
    NostrComponent::set_peer_key(ProtocolCoreTestAccess::transports(**g), b.address,
                                 *body::brenvikprotocol_nostr_get_public_key(*b));
  }
  const size_t before = relay.stored.size();
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, b.address, "known key", MessagePriority::Medium, {})
          .ok());
  // Pulled by hand instead of through pump, so that the stored event can be examined before b gets
  // it, and then be delivered twice.
  auto out = body::brenvikprotocol_nostr_get_next_message(*a);
  ASSERT_TRUE(out);
  ASSERT_TRUE(relay.publish(out->event_json));
  body::brenvikprotocol_nostr_confirm_sent(*a, out->message_id);
  const nlohmann::json sealed = relay.stored.back();
  auto raw = *base64_decode(sealed.at("content").get<std::string>());
  // This key is derived from b's address alone, so the test can rebuild it. That the frame does
  // not open with it shows it was sealed to something else, namely the peer key set above.
  auto seal = nostr::derive_record_seal_key(*parse_address(b.address));
  EXPECT_FALSE(
      nostr::nip44_decrypt(seal->secret(), sealed.at("pubkey").get<std::string>(), raw).ok())
      << "not the bootstrap key any more";
  RelayStandIn::deliver(b, sealed);
  RelayStandIn::deliver(b, sealed);  // a relay may hand an event twice
  settle(a, b);
  // Read after both deliveries, so a single entry proves that the repeated event was not announced
  // to the host a second time.
  got = b.events("message_received");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("content"), "known key");
  EXPECT_GT(relay.stored.size(), before);

  // A failed publication is counted by the transport.
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, b.address, "lost", MessagePriority::Medium, {}).ok());
  auto lost = body::brenvikprotocol_nostr_get_next_message(*a);
  ASSERT_TRUE(lost);
  // Taken as a baseline, so the test does not depend on earlier failures. From 0, the first
  // verdict gives 1; the second, for the same message id, leaves it at 1.
  const uint32_t failed = a.transport()->metrics().messages_failed;
  body::brenvikprotocol_nostr_send_failed_with_reason(*a, lost->message_id, "relay said no");
  EXPECT_EQ(a.transport()->metrics().messages_failed, failed + 1);
  body::brenvikprotocol_nostr_send_failed(*a, lost->message_id);
  EXPECT_EQ(a.transport()->metrics().messages_failed, failed + 1) << "one verdict per frame";
}

TEST_F(NostrBodies, PullsWaitForTheHostsConnectedReportAndRestartKeepsKeyAndMark) {
  std::string key, address;
  int64_t mark = 0;
  {
    // The inner scope destroys both devices before handle 1 is opened again. Their data outlives
    // them because HandleStores keeps it in static maps.
    NostrDevice a(1, clock), b(2, clock);
    key = *body::brenvikprotocol_nostr_get_public_key(*a);
    address = a.address;
    ASSERT_TRUE(body::brenvikprotocol_nostr_status_changed(*a, false).ok());
    auto switched = a.events("transport_switched");
    ASSERT_FALSE(switched.empty());
    EXPECT_EQ(switched.back().at("reason"), "Disconnected from Nostr relays");
    ASSERT_TRUE(
        body::brenvikprotocol_send_message(*b, a.address, "hi", MessagePriority::Medium, {}).ok());
    // The message is handed to a while it is reported as disconnected: receiving still works, and
    // the acknowledgement it causes has to wait.
    relay.pump(b, {&a});
    ASSERT_EQ(a.events("message_received").size(), 1u);
    mark = *a.transport()->receive_watermark();
    // The same call gives nothing here and a frame after the reconnect below, so the
    // acknowledgement was held back and not lost.
    EXPECT_FALSE(body::brenvikprotocol_nostr_get_next_message(*a)) << "not connected: nothing";
    ASSERT_TRUE(body::brenvikprotocol_nostr_status_changed(*a, true).ok());
    EXPECT_TRUE(body::brenvikprotocol_nostr_get_next_message(*a)) << "the acknowledgement";
  }
  NostrDevice again(1, clock);
  EXPECT_EQ(again.address, address);
  EXPECT_EQ(*body::brenvikprotocol_nostr_get_public_key(*again), key);
  EXPECT_EQ(again.transport()->receive_watermark(), mark);
  // The restarted device builds its filter from the stored mark and reaches back before it: a mark
  // of 1,000,000 gives a since of 996,100. Events already received can thus come again, and the
  // receive path has to drop the repeats.
  EXPECT_EQ(nlohmann::json::parse(again.subscription).at(2).at("since"), mark - 3900);
}

// The relays' state is announced on a change only: repeated reports of the
// same state raise nothing more.
TEST_F(NostrBodies, RepeatedStatusReportsAnnounceOneSwitch) {
  NostrDevice a(1, clock);  // already reported connected
  a.events("transport_switched");
  std::vector<std::string> seen;
  // Starting from connected, the five reports give: nothing, a switch to None, nothing, a switch
  // to Nostr, nothing. Hence the two entries expected below.
  for (bool up : {true, false, false, true, true}) {
    ASSERT_TRUE(body::brenvikprotocol_nostr_status_changed(*a, up).ok());
    for (const auto& e : a.events("transport_switched"))
      seen.push_back(e.at("to").get<std::string>() + "/" + e.at("reason").get<std::string>());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"None/Disconnected from Nostr relays",
                                            "Nostr/Connected to Nostr relays"}));
}

// Every frame that decodes names its sender as a neighbour, whatever the
// receive path then makes of it (a refused control frame, a duplicate), on
// every arrival; a blocked sender's frame is told to the core but raises no
// event.
TEST_F(NostrBodies, EveryDecodedFrameAnnouncesItsSenderUnlessBlocked) {
  NostrDevice b(2, clock), c(3, clock);
  b.events("");
  // Builds a frame for b by hand, so that the sender can be an address with no device behind it
  // and the content can be a control message. It is sealed to b's record seal key and tagged for
  // b's address, and comes back in the form publish takes.
  auto frame_from = [&](const std::string& sender, const std::string& content) {
    Message m;
    m.id = new_message_id();
    m.sender = sender;
    m.recipient = b.address;
    m.app_id = "demo.chat";
    m.content = content;
    m.timestamp = clock.wall_unix_ms();
    auto bytes = encode_message_for_transport(m);
    auto e = nostr::seal_message_event(*nostr::nostr_routing_tag(*parse_address(b.address)),
                                       b.transport()->record_seal_public_hex(), *bytes,
                                       nostr::NostrEnv{&clock, {}});
    return *nostr::nostr_event_relay_frame(*e);
  };
  const std::string stranger = *derive_address(Bytes(32, 0x51));
  const std::string blocked = *derive_address(Bytes(32, 0x52));
  {
    auto g = b.p->lock_inner_or_recover();
    ProtocolCoreTestAccess::set_user_blocked(*(*g), blocked, true);
  }
  b.events("");
  // Drains b's events: the peers announced, and how many messages arrived.
  auto announced = [&](size_t& received) {
    std::vector<std::string> peers;
    received = 0;
    while (auto text = body::brenvikprotocol_poll_event(*b)) {
      auto e = nlohmann::json::parse(*text);
      if (e.at("type") == "message_received") ++received;
      if (e.at("type") != "neighbor_discovered") continue;
      EXPECT_EQ(e.at("transport"), "Nostr");
      EXPECT_TRUE(e.at("rssi").is_null());
      peers.push_back(e.at("peer_id"));
    }
    return peers;
  };
  // The last column lists the peers that must be announced. Neither frame may produce a message,
  // so what differs between the rows is the announcement alone.
  const struct {
    const char* name;
    std::string sender;
    std::string content;
    std::vector<std::string> announced;
  } frames[] = {
      {"refused control frame", stranger, "__MLS_KEY_PKG__{\"key_package\":\"AA==\"}", {stranger}},
      {"blocked sender", blocked, "hello", {}},
  };
  for (const auto& f : frames) {
    ASSERT_TRUE(relay.publish(frame_from(f.sender, f.content)));
    RelayStandIn::deliver(b, relay.stored.back());
    size_t received = 0;
    EXPECT_EQ(announced(received), f.announced) << f.name;
    EXPECT_EQ(received, 0u) << f.name;
  }
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*c, b.address, "real", MessagePriority::Medium, {}).ok());
  auto out = body::brenvikprotocol_nostr_get_next_message(*c);
  ASSERT_TRUE(out && relay.publish(out->event_json));
  RelayStandIn::deliver(b, relay.stored.back());
  // Drained here without the helper, because the order between the two event types matters and
  // announced() does not keep it.
  std::vector<std::string> types;
  std::vector<std::string> peers;
  while (auto e = body::brenvikprotocol_poll_event(*b)) {
    auto j = nlohmann::json::parse(*e);
    types.push_back(j.at("type"));
    if (j.at("type") == "neighbor_discovered") peers.push_back(j.at("peer_id"));
  }
  auto received = std::find(types.begin(), types.end(), "message_received");
  auto neighbour = std::find(types.begin(), types.end(), "neighbor_discovered");
  // Both must be found before their positions are compared: a missing neighbour event would be
  // end(), which lies after any message and would pass the order check.
  ASSERT_NE(received, types.end());
  ASSERT_NE(neighbour, types.end());
  EXPECT_LT(received, neighbour) << "the frame is processed before its sender is announced";
  EXPECT_EQ(peers, std::vector<std::string>{c.address});
  // The duplicate is dropped by the receive path and still announces c.
  RelayStandIn::deliver(b, relay.stored.back());
  size_t again = 0;
  EXPECT_EQ(announced(again), std::vector<std::string>{c.address});
  EXPECT_EQ(again, 0u);
}

// Data that does not decode is dropped, whatever its shape: a host's
// misreading of the event (the whole relay message, the event object, the
// content left in base64, nothing) and what anyone may publish under this
// device's routing tag (a frame sealed with another key, a damaged frame,
// junk) alike. The call succeeds, so a stranger's noise cannot fail the
// host's receive loop; the debug log says what the data looked like. The
// right reading then works.
TEST_F(NostrBodies, UndecodableDataOfAnyShapeIsALoggedDrop) {
  NostrDevice b(2, clock), c(3, clock);
  b.events("");
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*c, b.address, "real", MessagePriority::Medium, {}).ok());
  auto out = body::brenvikprotocol_nostr_get_next_message(*c);
  ASSERT_TRUE(out && relay.publish(out->event_json));
  // One genuine event supplies the signer and content for the wrong readings, so most rows differ
  // from the right call in a single respect.
  const nlohmann::json event = relay.stored.back();
  const std::string content = event.at("content");
  const std::string signer = event.at("pubkey");
  const Bytes decoded = *base64_decode(content);
  auto text_bytes = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  // One flipped bit in the middle is enough: NIP-44 authenticates its payload, so an altered one
  // fails to open instead of giving altered text.
  Bytes damaged = decoded;
  damaged[damaged.size() / 2] ^= 0x01;
  const struct {
    const char* name;
    std::string pubkey;
    Bytes data;
    std::string looked_like;
  } wrong[] = {
      {"whole relay message", signer, text_bytes(out->event_json),
       "the data is a whole relay message"},
      {"event object", signer, text_bytes(event.dump()), "the data is an event object"},
      {"content still base64", signer, text_bytes(content), "the data is still base64 text"},
      {"empty", signer, Bytes{}, "the data is empty"},
      {"another pubkey", *body::brenvikprotocol_nostr_get_public_key(*b), decoded,
       "the data is no message this device can read"},
      {"damaged frame", signer, damaged, "the data is no message this device can read"},
      {"short junk", signer, Bytes{0x00, 0x7f, 0x10},
       "the data is no message this device can read"},
  };
  for (const auto& w : wrong) {
    // A fresh capture for each row, so the counts of exactly one below are not mixed with lines
    // from earlier rows. Debug level is needed for the line that describes the data.
    ScopedLogCapture logs(LogLevel::Debug);
    auto r = body::brenvikprotocol_nostr_message_received(*b, w.pubkey, w.data);
    EXPECT_TRUE(r.ok()) << w.name << ": " << r.error().display();
    std::vector<std::string> types;
    while (auto e = body::brenvikprotocol_poll_event(*b))
      types.push_back(nlohmann::json::parse(*e).at("type"));
    EXPECT_EQ(std::count(types.begin(), types.end(), "message_received"), 0) << w.name;
    EXPECT_EQ(std::count(types.begin(), types.end(), "neighbor_discovered"), 0) << w.name;
    size_t described = 0, skipped = 0;
    for (const auto& e : logs.entries()) {
      if (e.level == LogLevel::Debug &&
          e.message.find("Dropping an undecodable Nostr frame: " + w.looked_like) == 0)
        ++described;
      if (e.level == LogLevel::Warn &&
          e.message.find("Undecodable Nostr frame; skipping neighbor discovery") == 0)
        ++skipped;
    }
    EXPECT_EQ(described, 1u) << w.name;
    EXPECT_EQ(skipped, 1u) << w.name;
  }
  // Comes last on purpose: the same bytes were already offered under a wrong key. That they still
  // arrive once shows the failed attempts did not mark the message as seen.
  auto right = body::brenvikprotocol_nostr_message_received(*b, signer, decoded);
  ASSERT_TRUE(right.ok()) << right.error().display();
  EXPECT_EQ(b.events("message_received").size(), 1u);
}

// The host's verdicts reach the core before the transport: a confirmed
// Welcome is settled, and an unreachable recipient is reported to the app.
TEST_F(NostrBodies, VerdictsReachTheCore) {
  auto encrypted = [](BrenvikProtocolConfig& c) { c.encryption_enabled = true; };
  NostrDevice a(1, clock, encrypted), b(2, clock, encrypted);
  // The package goes from b into a's table of announced packages, the one establishment starts
  // from. One imported by the host would not do: establishment would answer that the session is
  // not ready.
  announce_key_package(*b.p, *a.p, b.address);
  a.events("");
  auto welcome = body::brenvikprotocol_establish_secure_session(*a, b.address);
  ASSERT_TRUE(welcome.ok()) << welcome.error().display();
  ASSERT_TRUE(*welcome);
  size_t pulled = 0;
  // Frames are confirmed but neither published nor delivered, so b never sees the Welcome. The
  // success event below therefore rests on the host's verdict alone.
  while (auto out = body::brenvikprotocol_nostr_get_next_message(*a)) {
    ++pulled;
    body::brenvikprotocol_nostr_confirm_sent(*a, out->message_id);
  }
  EXPECT_GE(pulled, 1u);
  auto settled = a.events("welcome_send_succeeded");
  ASSERT_EQ(settled.size(), 1u) << "the Welcome's confirmation reached the core";
  EXPECT_EQ(settled[0].at("peer_id"), b.address);

  // A plain message between two other devices.
  NostrDevice c(3, clock), d(4, clock);
  c.events("");
  auto id =
      body::brenvikprotocol_send_message(*c, d.address, "far away", MessagePriority::Medium, {});
  ASSERT_TRUE(id.ok()) << id.error().display();
  std::optional<NostrOutboundEvent> out;
  // Empties the queue and keeps the frame that carries the id the send returned, since other
  // frames may be waiting beside it. The verdict must name that id for the core to tie it to the
  // message.
  while (auto next = body::brenvikprotocol_nostr_get_next_message(*c))
    if (next->message_id == *id) out = std::move(next);
  ASSERT_TRUE(out) << "the message left through Nostr";
  body::brenvikprotocol_nostr_send_failed_with_reason(*c, out->message_id, "recipient_unreachable");
  auto undeliverable = c.events("message_undeliverable");
  ASSERT_EQ(undeliverable.size(), 1u) << "the failure reached the core";
  EXPECT_EQ(undeliverable[0].at("message_id"), *id);
  // The host's reason text reaches the app unchanged.
  EXPECT_EQ(undeliverable[0].at("reason"), "recipient_unreachable");
}

// With the sealing switch off, frames leave as plain kind-4 events signed by
// the device's own key; the start says so, and the peer still takes them.
TEST_F(NostrBodies, SealingOffSendsPlainKind4AndWarnsAtStart) {
  // Capturing starts before the devices exist, because the warning is logged while NostrDevice's
  // constructor starts the device.
  ScopedLogCapture logs(LogLevel::Warn);
  NostrDevice a(1, clock, [](BrenvikProtocolConfig& c) { c.nostr_start_option = false; });
  NostrDevice b(2, clock);
  size_t warned = 0;
  for (const auto& e : logs.entries())
    warned += e.message.find("Nostr sealing is off") != std::string::npos;
  // b keeps the default configuration and starts under the same capture, so exactly one warning
  // shows that b did not log it too.
  EXPECT_EQ(warned, 1u);
  b.events("");
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, b.address, "plain", MessagePriority::Medium, {}).ok());
  auto out = body::brenvikprotocol_nostr_get_next_message(*a);
  ASSERT_TRUE(out && relay.publish(out->event_json));
  const nlohmann::json e = relay.stored.back();
  EXPECT_EQ(e.at("kind"), 4);
  EXPECT_EQ(e.at("pubkey"), *body::brenvikprotocol_nostr_get_public_key(*a));
  // b still has sealing on. The event has to pass b's own filter as well, so the arrival below
  // also shows that b subscribes to kind 4.
  RelayStandIn::deliver(b, e);
  auto got = b.events("message_received");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("content"), "plain");
}

}  // namespace nostr_bodies_test
}  // namespace brenvik::ffi::testing
