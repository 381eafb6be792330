// A text and the bounds of the carriers that take it: two devices with a
// confirmed 1:1 session, joined by their real BLE transports or, with those
// gone, by their real Nostr transports through a relay stand-in. The test
// moves fragments and relay frames between them.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "core_test_support.h"
#include "mls/mls_storage.h"
#include "nostr/nostr_transport.h"
#include "protocol/carriage/carriage.h"
#include "protocol/helpers/send_checks.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"
#include "transport/ble_fragment.h"
#include "transport/ble_transport.h"
#include "transport/wifi_direct_transport.h"
#include "util/base64.h"

namespace brenvik::testing {
namespace carrier_bounds_test {

struct Device {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<BleTransport> ble;
  std::shared_ptr<nostr::NostrTransport> nostr;
  std::shared_ptr<mls::MemoryMlsStorage> secure = std::make_shared<mls::MemoryMlsStorage>();
  std::shared_ptr<store::MemoryStateStore> state = std::make_shared<store::MemoryStateStore>();
  std::vector<ProtocolEvent> events;
  std::string id;

  template <typename T>
  std::vector<T> events_of() const {
    return testing::events_of<T>(events);
  }
  // Texts of `size` bytes this device's host was given.
  size_t received_of_size(size_t size) const {
    size_t n = 0;
    for (const auto& m : events_of<event::MessageReceived>()) n += m.content.size() == size;
    return n;
  }
  // The reasons of the failures its host heard, in order.
  std::vector<std::string> failures() const {
    std::vector<std::string> out;
    for (const auto& f : events_of<event::MessageFailed>()) out.push_back(f.reason);
    return out;
  }
};

class CarrierBounds : public ::testing::Test {
 protected:
  void make(Device& d) {
    Device* dp = &d;
    d.core = start_on_ble(
        sealed_config(), clock, [dp](ProtocolEvent e) { dp->events.push_back(std::move(e)); },
        d.ble, d.secure, d.state);
    ASSERT_TRUE(d.core);
    d.id = d.core->local_user_id();
  }
  // Both devices, their sessions made and confirmed over BLE.
  void SetUp() override {
    make(a);
    make(b);
    a.ble->peer_discovered(BlePeer{b.id, -50, {}, 0, true});
    b.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
    a.core->on_neighbor_discovered(b.id, TransportType::Ble);
    b.core->on_neighbor_discovered(a.id, TransportType::Ble);
    pump();
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*b.core).is_confirmed(a.id));
  }

  // Both devices' BLE fragments of `fragment` bytes.
  void ble_fragments(size_t fragment) {
    a.ble->set_peer_mtu(b.id, uint32_t(fragment));
    b.ble->set_peer_mtu(a.id, uint32_t(fragment));
  }
  // BLE gone from both devices, Nostr in its place (sealed or plain frames).
  void nostr_alone(bool sealing) {
    for (Device* d : {&a, &b}) {
      d->core->remove_transport(TransportType::Ble);
      auto t = nostr::NostrTransport::create(d->id, nostr::NostrEnv{&clock, {}});
      ASSERT_TRUE(t.ok()) << t.error().message();
      d->nostr = *t;
      d->nostr->set_start_option(sealing);
      d->nostr->set_status(TransportStatus::Available);
      d->core->register_transport(TransportType::Nostr, d->nostr);
    }
  }

  // Moves every BLE fragment from `from` to `to`.
  size_t carry_ble(Device& from, Device& to) {
    if (!from.ble || !to.ble) return 0;
    size_t n = 0;
    for (;;) {
      auto f = from.ble->get_next_fragment();
      EXPECT_TRUE(f.ok());
      if (!f.ok() || !f.value()) break;
      ++n;
      EXPECT_TRUE(to.ble->on_fragment_received_from(from.id, f.value()->bytes).ok());
    }
    to.core->drain_received();
    return n;
  }
  // Publishes every frame `from` gives the relay (none over the relay
  // frame's 65,536 bytes) and hands it to `to` as a host would.
  size_t carry_nostr(Device& from, Device& to) {
    if (!from.nostr || !to.nostr) return 0;
    size_t n = 0;
    for (;;) {
      auto f = from.nostr->get_next_signed_event();
      EXPECT_TRUE(f.ok()) << f.error().message();
      if (!f.ok() || !f.value()) break;
      ++n;
      EXPECT_LE(f.value()->frame.size(), nostr::NostrTransport::kMaxFrameBytes);
      from.nostr->confirm_sent(f.value()->confirmation_key);
      auto event = nlohmann::json::parse(f.value()->frame).at(1);
      Bytes payload = *base64_decode(event.at("content").get<std::string>());
      payload =
          to.nostr->unseal_event_payload(event.at("pubkey").get<std::string>(), std::move(payload));
      EXPECT_TRUE(to.nostr->on_data_received(std::move(payload)).ok());
      to.core->receive_nostr_frames(std::nullopt);
    }
    return n;
  }
  void pump() {
    for (int round = 0; round < 32; ++round) {
      if (carry_ble(a, b) + carry_ble(b, a) + carry_nostr(a, b) + carry_nostr(b, a) == 0) return;
    }
    ADD_FAILURE() << "the link never went quiet";
  }
  // Ticks both devices every `step` for `span`, the link carrying nothing.
  void tick_for(std::chrono::seconds span, std::chrono::milliseconds step) {
    for (auto t = std::chrono::milliseconds(0); t < span; t += step) {
      clock.advance(step);
      ASSERT_TRUE(a.core->process_tick().ok());
      ASSERT_TRUE(b.core->process_tick().ok());
    }
  }

  ManualClock clock;
  Device a, b;
};

// How a row's carriers are set up; the two devices start joined by BLE.
enum class Carriers : uint8_t { BleDefault, Ble512, NostrSealed, NostrPlain };

class CarrierBoundsByCarrier : public CarrierBounds,
                               public ::testing::WithParamInterface<std::pair<Carriers, size_t>> {
 protected:
  void use(Carriers c) {
    switch (c) {
      case Carriers::BleDefault:
        return;
      case Carriers::Ble512:
        return ble_fragments(kMaxFragmentSize);
      case Carriers::NostrSealed:
        return nostr_alone(true);
      case Carriers::NostrPlain:
        return nostr_alone(false);
    }
  }
  uint32_t generation_towards_b() {
    auto p = ProtocolCoreTestAccess::secure(*a.core).seal_position(b.id);
    EXPECT_TRUE(p.has_value());
    return p ? p->generation : 0;
  }
};

// Each carrier has one largest text (a plain text with the test's 16-byte
// app id, no reply, no rich extras), the figure the host guide gives: every
// text of that size is taken at its call and arrives, however its seal
// falls, and every text one byte longer (or far longer) is refused at its
// call, spending nothing of the session. A verdict judged on the sealed
// frame instead took some texts near the bound and refused others of the
// same size, and over the relays took texts no relay frame could hold.
TEST_P(CarrierBoundsByCarrier, OneVerdictPerSizeAndTheLargestTextAlwaysArrives) {
  const auto [carriers, largest] = GetParam();
  use(carriers);
  constexpr int kTries = 4;
  for (int i = 0; i < kTries; ++i) {
    auto sent = a.core->send_message(b.id, std::string(largest, 't'), SendOptions{});
    ASSERT_TRUE(sent.ok()) << sent.error().message();
  }
  pump();
  EXPECT_EQ(b.received_of_size(largest), size_t(kTries));
  EXPECT_TRUE(a.failures().empty());

  const uint32_t generation = generation_towards_b();
  for (const size_t size : {largest + 1, std::min(largest * 4, kMaxContentBytes)}) {
    for (int i = 0; i < kTries; ++i) {
      auto refused = a.core->send_message(b.id, std::string(size, 't'), SendOptions{});
      ASSERT_FALSE(refused.ok()) << size << " bytes taken";
      EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidInput);
      EXPECT_TRUE(refused.error().message().starts_with(Carriage::kTooLargeReason))
          << refused.error().message();
    }
  }
  EXPECT_EQ(generation_towards_b(), generation) << "a refusal spent a generation";
  pump();
  EXPECT_EQ(b.received_of_size(largest + 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachCarrier, CarrierBoundsByCarrier,
                         ::testing::Values(std::pair{Carriers::BleDefault, size_t(17'345)},
                                           std::pair{Carriers::Ble512, size_t(59'201)},
                                           std::pair{Carriers::NostrSealed, size_t(9'797)},
                                           std::pair{Carriers::NostrPlain, size_t(11'763)}),
                         [](const ::testing::TestParamInfo<std::pair<Carriers, size_t>>& info) {
                           switch (info.param.first) {
                             case Carriers::BleDefault:
                               return std::string("BleDefaultFragments");
                             case Carriers::Ble512:
                               return std::string("Ble512ByteFragments");
                             case Carriers::NostrSealed:
                               return std::string("NostrSealedFrames");
                             case Carriers::NostrPlain:
                               return std::string("NostrPlainFrames");
                           }
                           return std::string();
                         });

// A thousand texts refused for their size, then an ordinary one: it
// arrives, and the peer's host hears no warning. Refused after its seal,
// each spent a generation of the session, and the peer, finding the next
// text more than 1,000 generations ahead, tore the session down ("1:1
// session torn down and re-advertised after an epoch desync").
TEST_F(CarrierBounds, AThousandRefusedTextsCostThePeerNothing) {
  for (int i = 0; i < 1'001; ++i) {
    auto refused = a.core->send_message(b.id, std::string(100'000, 'r'), SendOptions{});
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(refused.error().message().starts_with(Carriage::kTooLargeReason));
  }
  ASSERT_TRUE(a.core->send_message(b.id, "after them", SendOptions{}).ok());
  pump();
  std::vector<std::string> got;
  for (const auto& m : b.events_of<event::MessageReceived>()) got.push_back(m.content);
  EXPECT_EQ(got, std::vector<std::string>{"after them"});
  EXPECT_TRUE(b.events_of<event::SecurityWarning>().empty());
  EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*b.core).is_confirmed(a.id));
}

// A text that waits for its session is judged again when the session is
// ready: taken while the new peer's BLE fragments were 512 bytes, it ends
// then, in words about its size, once they are back at 185 (what still
// fits leaves). Judged only after its seal, it was refused there and went
// back to wait for its lifetime.
TEST_F(CarrierBounds, ATextWaitingForItsSessionIsJudgedAgainWhenItLeaves) {
  Device c;
  make(c);
  a.ble->peer_discovered(BlePeer{c.id, -50, {}, 0, true});
  c.ble->peer_discovered(BlePeer{a.id, -50, {}, 0, true});
  a.ble->set_peer_mtu(c.id, uint32_t(kMaxFragmentSize));
  auto waits = a.core->send_message(c.id, std::string(20'000, 'w'), SendOptions{});
  auto fits = a.core->send_message(c.id, std::string(10'000, 'f'), SendOptions{});
  ASSERT_TRUE(waits.ok()) << waits.error().message();
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_TRUE(a.failures().empty()) << "both wait for the session";

  a.ble->set_peer_mtu(c.id, uint32_t(kDefaultFragmentSize));
  a.core->on_neighbor_discovered(c.id, TransportType::Ble);
  c.core->on_neighbor_discovered(a.id, TransportType::Ble);
  for (int round = 0; round < 32; ++round)
    if (carry_ble(a, c) + carry_ble(c, a) == 0) break;
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(c.id));
  EXPECT_EQ(delivery_reports(a.events, *waits),
            std::vector<std::string>{"failed: " + std::string(Carriage::kTooLargeReason)});
  EXPECT_EQ(c.received_of_size(10'000), 1u);
  EXPECT_EQ(c.received_of_size(20'000), 0u);
  const auto* waiting = ProtocolCoreTestAccess::session_pending(*a.core).list(c.id);
  EXPECT_TRUE(waiting == nullptr || waiting->empty()) << "nothing left waiting";
}

// A text taken while a carrier could hold it ends as soon as every carrier
// refuses it for its size, in words about its size: taken while the peer's
// BLE fragments were 512 bytes and lost on the way, it ends at the resend
// that meets the default 185 again (what still fits then arrives); taken
// over the relays while frames left plain and lost, at the resend that
// meets sealed frames; taken because a Wi-Fi Direct carrier, which bounds
// nothing, is registered but never comes up, during its call. Such texts
// were tried again until their outbox lifetime (168 hours) ran out.
TEST_F(CarrierBounds, ATextEveryCarrierNowRefusesForItsSizeEndsAtOnce) {
  enum class Change : uint8_t { FragmentsShrink, RelaysSeal, WifiDirectNeverUp };
  struct Case {
    Change change;
    size_t size;
    bool arrives;
  };
  // The relays' row comes last: it takes BLE away. Its text is taken under
  // the plain frames' bound, and sealed it makes a frame larger than a
  // sealed relay frame holds.
  const Case cases[] = {
      {Change::FragmentsShrink, 20'000, false}, {Change::FragmentsShrink, 45'000, false},
      {Change::FragmentsShrink, 10'000, true},  {Change::WifiDirectNeverUp, 100'000, false},
      {Change::RelaysSeal, 11'700, false},
  };
  auto wifi = std::make_shared<WifiDirectTransport>(clock);
  for (const Case& c : cases) {
    static constexpr const char* kChange[] = {"BLE fragments shrink", "relay frames are sealed",
                                              "Wi-Fi Direct never up"};
    SCOPED_TRACE(::testing::Message() << kChange[int(c.change)] << ", " << c.size << " bytes");
    a.events.clear();
    b.events.clear();
    switch (c.change) {
      case Change::FragmentsShrink:
        ble_fragments(kMaxFragmentSize);
        break;
      case Change::RelaysSeal:
        a.core->remove_transport(TransportType::WifiDirect);
        nostr_alone(false);
        break;
      case Change::WifiDirectNeverUp:
        ble_fragments(kDefaultFragmentSize);
        a.core->register_transport(TransportType::WifiDirect, wifi);
        break;
    }
    auto sent = a.core->send_message(b.id, std::string(c.size, 's'), SendOptions{});
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    if (c.change != Change::WifiDirectNeverUp) {
      // Lost on the way, and the bound shrinks; the acknowledgement wait
      // (10 s) runs out, and the resend meets the new bound.
      if (c.change == Change::FragmentsShrink) {
        while (a.ble->get_next_fragment().value()) {
        }
        ble_fragments(kDefaultFragmentSize);
      } else {
        while (a.nostr->get_next_signed_event().value()) {
        }
        a.nostr->set_start_option(true);
      }
      for (int s = 0; s < 30 && a.failures().empty() && b.received_of_size(c.size) == 0; ++s) {
        tick_for(std::chrono::seconds(1), std::chrono::milliseconds(500));
        pump();
      }
    }
    if (c.arrives) {
      EXPECT_EQ(b.received_of_size(c.size), 1u);
      EXPECT_TRUE(a.failures().empty());
      continue;
    }
    // Nothing took it at its call when Wi-Fi Direct stood for the bound.
    std::vector<std::string> reports{"failed: " + std::string(Carriage::kTooLargeReason)};
    if (c.change != Change::WifiDirectNeverUp) reports.insert(reports.begin(), "sent");
    EXPECT_EQ(delivery_reports(a.events, *sent), reports);
    EXPECT_FALSE(ProtocolCoreTestAccess::carriage(*a.core).holds(*sent)) << "nothing left waiting";
  }
}

}  // namespace carrier_bounds_test
}  // namespace brenvik::testing
