// The whole-message carriers through the facade: Wi-Fi Direct, the internet
// relay and the Reticulum gateway, each driven by a host loop that moves one
// side's pulls into the other's ingress; the link-state table of the three;
// frames whose message cannot be encoded; the relay-control classification
// of internet frames; the transports rebuilt under the derived address; and
// the carriers' configuration updates.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "bindings/send_verdict_bridge.h"
#include "facade_fixture.h"
#include "fake_host.h"
#include "protocol/send/relay_control_kind.h"
#include "protocol_core_test_access.h"
#include "transport/confirming_transport.h"
#include "transport/wifi_direct_transport.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::ffi::testing {
namespace carriers_test {

using CoreTransport = brenvik::TransportType;

// Selects the facade functions a test drives; the facade has a separate set for each of these
// carriers, so the helpers below switch over it.
enum class Carrier { WifiDirect, Internet, Reticulum };

// These texts are compared with the transport names in events and also serve as test-name
// suffixes, where only letters, digits and underscores are allowed.
std::string_view label(Carrier c) {
  switch (c) {
    case Carrier::WifiDirect:
      return "WiFiDirect";
    case Carrier::Internet:
      return "Internet";
    case Carrier::Reticulum:
      return "Reticulum";
  }
  return "";
}

// Filled by position in several tests: Switches{true, false, true, false} means BLE and the
// internet relay. A new member belongs at the end, or those lists change their meaning.
struct Switches {
  bool ble = false, wifi_direct = false, internet = false, reticulum = false;
};

Switches only(Carrier c) {
  Switches s;
  s.wifi_direct = c == Carrier::WifiDirect;
  s.internet = c == Carrier::Internet;
  s.reticulum = c == Carrier::Reticulum;
  return s;
}

// A started device with the given carriers switched on.
struct CarrierDevice : Device {
  CarrierDevice(std::string user_id, const Clock& clock, Switches s)
      : Device(make(std::move(user_id), clock, s)) {}
  static Device make(std::string user_id, const Clock& clock, Switches s) {
    BrenvikProtocolConfig c = plain_config(user_id);
    c.enable_ble = s.ble;
    c.enable_wifi_direct = s.wifi_direct;
    c.enable_internet = s.internet;
    c.enable_reticulum = s.reticulum;
    auto r = BrenvikProtocol::create(c, clock);
    // make() returns a Device, so gtest's ASSERT macros, which return no value, cannot be used
    // here; an exception stops the test instead.
    if (!r.ok()) throw std::runtime_error(r.error().display());
    // The device starts as a placeholder named "x"; its id and its protocol object are then
    // replaced by the configured ones.
    Device d("x", clock);
    d.id = std::move(user_id);
    d.p = std::move(r).value();
    return d;
  }
  // The lock is held only for the lookup. The raw pointer does not keep the transport alive, so
  // use it at once and not across initialize_mls, which replaces the transports.
  template <typename T>
  T* transport(CoreTransport type) {
    auto g = p->lock_inner_or_recover();
    return transport_cast<T>((*g)->transport(type).get());
  }
};

// Brings the carrier's link up on `d` towards `peer`.
void link_up(CarrierDevice& d, Carrier c, const std::string& peer) {
  // Wi-Fi Direct needs the status report and a connected peer; for the relay and the gateway the
  // status alone brings the link up, and the peer is ignored. A failed ASSERT leaves this helper
  // only, and the calling test goes on.
  switch (c) {
    case Carrier::WifiDirect:
      ASSERT_TRUE(body::brenvikprotocol_wifi_direct_status_changed(*d, true).ok());
      ASSERT_TRUE(body::brenvikprotocol_wifi_direct_peer_connected(*d, peer).ok());
      return;
    case Carrier::Internet:
      ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*d, true).ok());
      return;
    case Carrier::Reticulum:
      ASSERT_TRUE(body::brenvikprotocol_reticulum_status_changed(*d, true).ok());
      return;
  }
}

// Pulls every frame `from` has on the carrier and hands the ones for `to`
// to it (counted in `delivered`); the relay and the gateway confirm each
// frame they carried. Returns how many frames were pulled.
size_t pump(CarrierDevice& from, CarrierDevice& to, Carrier c, size_t* delivered = nullptr) {
  size_t n = 0;
  // Shared by the three loops: receive is the facade's ingress function for the carrier. A frame
  // for somebody else counts as pulled but is dropped, and the sender's id is passed as the link
  // peer that brought the frame.
  auto deliver = [&](const std::string& recipient, Bytes data, auto receive) {
    ++n;
    if (recipient != to.id) return;
    if (delivered) ++*delivered;
    auto r = receive(*to, from.id, std::move(data));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  };
  switch (c) {
    // Wi-Fi Direct names the link peer in a frame where the other two name the recipient, and it
    // has no confirmation step here.
    case Carrier::WifiDirect:
      while (auto f = body::brenvikprotocol_wifi_direct_get_next_message(*from))
        deliver(f->peer_id, std::move(f->data), body::brenvikprotocol_wifi_direct_message_received);
      break;
    case Carrier::Internet:
      while (auto f = body::brenvikprotocol_internet_get_next_message(*from)) {
        deliver(f->recipient, std::move(f->payload),
                body::brenvikprotocol_internet_message_received);
        // Confirmed after the hand-over and whoever the frame was for, so the sender's transport
        // is not left waiting for a verdict.
        body::brenvikprotocol_internet_confirm_sent(*from, f->message_id);
      }
      break;
    case Carrier::Reticulum:
      while (auto f = body::brenvikprotocol_reticulum_get_next_message(*from)) {
        deliver(f->recipient, std::move(f->payload),
                body::brenvikprotocol_reticulum_message_received);
        body::brenvikprotocol_reticulum_confirm_sent(*from, f->message_id);
      }
      break;
  }
  return n;
}

// Moves frames both ways until none is left; `a_to_b` counts the frames
// handed to b.
void settle(CarrierDevice& a, CarrierDevice& b, Carrier c, size_t* a_to_b = nullptr) {
  // Adding the two counts makes both directions run in every round, so an answer raised by one
  // side's frames, such as an acknowledgement, is carried back in the same round or the next.
  // After 64 rounds it returns without a failure; the caller's own checks have to notice frames
  // still moving.
  for (int i = 0; i < 64; ++i)
    if (pump(a, b, c, a_to_b) + pump(b, a, c) == 0) return;
}

// Each test runs once per carrier, with alice as a and bob as b, both started, linked and with
// that carrier alone switched on.
class CarrierPairTest : public ::testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(body::brenvikprotocol_start(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_start(*b).ok());
    link_up(a, GetParam(), b.id);
    link_up(b, GetParam(), a.id);
    // Alice's link-up events are thrown away while bob's are kept, because over Wi-Fi Direct the
    // first discovery is raised here and not by a frame.
    a.drain_events();
    b_link_up_events = b.drain_events();
  }
  // One clock for both devices, declared ahead of them because they are built with it and must be
  // destroyed before it.
  ManualClock clock;
  // What b raised while its link came up (a Wi-Fi Direct connection names
  // its peer there).
  std::vector<nlohmann::json> b_link_up_events;
  CarrierDevice a{"alice", clock, only(GetParam())};
  CarrierDevice b{"bob", clock, only(GetParam())};
};

TEST_P(CarrierPairTest, TextArrivesOnceIsAcknowledgedAndNamesTheCarrier) {
  auto id =
      body::brenvikprotocol_send_message(*a, b.id, "hello", MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(id.ok()) << id.error().display();
  settle(a, b, GetParam());
  auto at_b = b.drain_events();
  auto received = of_type(at_b, "message_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("content"), "hello");
  // Put in front so that discovered[0] is the earliest discovery on every carrier.
  at_b.insert(at_b.begin(), b_link_up_events.begin(), b_link_up_events.end());
  auto discovered = of_type(at_b, "neighbor_discovered");
  ASSERT_FALSE(discovered.empty());
  EXPECT_EQ(discovered[0].at("peer_id"), a.id);
  EXPECT_EQ(discovered[0].at("transport"), label(GetParam()));
  EXPECT_EQ(of_type(a.drain_events(), "message_delivered").size(), 1u);
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 0u);
}

// Every frame received from a peer announces it again, as does every Wi-Fi
// Direct connection. Only a radio link loses a peer: a Wi-Fi Direct link
// going down loses its connected peers, while a relay or gateway going down
// loses nobody (the peers behind it are not neighbours of this device).
TEST_P(CarrierPairTest, EveryFrameAnnouncesThePeerAndOnlyARadioLinkLosesIt) {
  const Carrier c = GetParam();
  // How many discoveries and losses the link itself accounts for: one with Wi-Fi Direct, which
  // names its peer on connecting, none with the relay or the gateway.
  const size_t connection = c == Carrier::WifiDirect ? 1 : 0;
  // Counts events of one type and checks on the way that each names alice and, where a transport
  // is given, the carrier. A loss may come without a transport, a discovery may not.
  auto count = [&](const std::vector<nlohmann::json>& events, const std::string& type) {
    size_t n = 0;
    for (const auto& e : of_type(events, type)) {
      EXPECT_EQ(e.at("peer_id"), a.id) << type;
      // A discovery always names its carrier.
      if (type == "neighbor_discovered" || e.contains("transport")) {
        EXPECT_EQ(e.value("transport", std::string()), label(c)) << type;
      }
      ++n;
    }
    return n;
  };
  // Counts every frame handed to bob, whatever it carries, so the expected discoveries do not
  // depend on how many frames one text takes.
  size_t frames = 0;
  auto send_and_settle = [&](int n, std::vector<nlohmann::json>& seen) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(body::brenvikprotocol_send_message(*a, b.id, "m" + std::to_string(i),
                                                     MessagePriority::Medium, std::nullopt)
                      .ok());
      settle(a, b, c, &frames);
      auto got = b.drain_events();
      seen.insert(seen.end(), got.begin(), got.end());
    }
  };
  std::vector<nlohmann::json> seen = b_link_up_events;
  send_and_settle(5, seen);
  ASSERT_EQ(of_type(seen, "message_received").size(), 5u);
  EXPECT_GE(frames, 5u);
  // With five frames, for example, Wi-Fi Direct must give six discoveries and the other two
  // carriers five.
  EXPECT_EQ(count(seen, "neighbor_discovered"), connection + frames);
  EXPECT_EQ(count(seen, "neighbor_lost"), 0u);

  switch (c) {
    case Carrier::WifiDirect:
      ASSERT_TRUE(body::brenvikprotocol_wifi_direct_status_changed(*b, false).ok());
      break;
    case Carrier::Internet:
      ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*b, false).ok());
      break;
    case Carrier::Reticulum:
      ASSERT_TRUE(body::brenvikprotocol_reticulum_status_changed(*b, false).ok());
      break;
  }
  auto down = b.drain_events();
  EXPECT_EQ(count(down, "neighbor_lost"), connection);
  EXPECT_EQ(count(down, "neighbor_discovered"), 0u);

  link_up(b, c, a.id);
  std::vector<nlohmann::json> again = b.drain_events();
  // settle() adds to the counter, so it starts again from zero for the second link; the
  // reconnection's own events are already in the new list.
  frames = 0;
  send_and_settle(3, again);
  EXPECT_EQ(count(again, "neighbor_discovered"), connection + frames);
  EXPECT_EQ(count(again, "neighbor_lost"), 0u);
}

TEST_P(CarrierPairTest, OneMebibyteFileArrivesByteForByte) {
  if (GetParam() == Carrier::Reticulum) {
    // Media rides the gateway only while it is the current transport, which
    // a carried message makes it.
    ASSERT_TRUE(
        body::brenvikprotocol_send_message(*a, b.id, "first", MessagePriority::Medium, std::nullopt)
            .ok());
    settle(a, b, GetParam());
  }
  Bytes data(1 << 20);
  // The product i * 131 repeats every 256 bytes as a byte value; the i >> 9 term changes the
  // pattern every 512, so neighbouring blocks differ and a swap shows. Byte 0 is 0, byte 1 is 131,
  // and byte 512 is 0 ^ 1 = 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 131) ^ (i >> 9));
  auto file_id = body::brenvikprotocol_send_file(*a, b.id, data, "big.bin");
  ASSERT_TRUE(file_id.ok()) << file_id.error().display();
  std::vector<nlohmann::json> files;
  // Each round empties the carrier both ways and then ticks alice, until the file event appears.
  // The 400 rounds only bound the wait; an undelivered file fails at the size check below.
  for (int round = 0; round < 400 && files.empty(); ++round) {
    settle(a, b, GetParam());
    ASSERT_TRUE(body::brenvikprotocol_process(*a).ok());
    for (auto& e : of_type(b.drain_events(), "file_received")) files.push_back(e);
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].at("file_id"), *file_id);
  auto got = base64_decode(files[0].at("file_data").get<std::string>());
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == data);
}

// A radio link and the gateway always name the peer a frame came from: a
// frame handed in without one is refused (its control frames could not be
// bound to a link peer), while the relay may speak for itself.
TEST_P(CarrierPairTest, AFrameWithoutItsPeerIsRefusedExceptFromTheRelay) {
  const Carrier c = GetParam();
  ASSERT_TRUE(
      body::brenvikprotocol_send_message(*a, b.id, "hello", MessagePriority::Medium, std::nullopt)
          .ok());
  // The frame is taken from alice by hand rather than through pump(), which would pass her id
  // along with it.
  Bytes frame;
  switch (c) {
    case Carrier::WifiDirect: {
      auto f = body::brenvikprotocol_wifi_direct_get_next_message(*a);
      ASSERT_TRUE(f);
      frame = std::move(f->data);
      break;
    }
    case Carrier::Internet: {
      auto f = body::brenvikprotocol_internet_get_next_message(*a);
      ASSERT_TRUE(f);
      frame = std::move(f->payload);
      break;
    }
    case Carrier::Reticulum: {
      auto f = body::brenvikprotocol_reticulum_get_next_message(*a);
      ASSERT_TRUE(f);
      frame = std::move(f->payload);
      break;
    }
  }
  Result<void, InterfaceError> r = [&] {
    switch (c) {
      case Carrier::WifiDirect:
        return body::brenvikprotocol_wifi_direct_message_received(*b, "", frame);
      case Carrier::Internet:
        return body::brenvikprotocol_internet_message_received(*b, "", frame);
      case Carrier::Reticulum:
        return body::brenvikprotocol_reticulum_message_received(*b, "", frame);
    }
    return Result<void, InterfaceError>();
  }();
  // Drained before the branches, as both outcomes look at it: one message through the relay, none
  // through the other two.
  const auto received = of_type(b.drain_events(), "message_received");
  if (c == Carrier::Internet) {
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(received.size(), 1u);
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), InterfaceError::Kind::Transport);
  const std::string prefix = c == Carrier::WifiDirect ? "Failed to process WiFi Direct message: "
                                                      : "Failed to process reticulum message: ";
  EXPECT_TRUE(r.error().display().find(prefix) != std::string::npos) << r.error().display();
  EXPECT_TRUE(received.empty());
}

// The last argument turns each parameter into the end of the test's name, so a failure shows
// WiFiDirect, Internet or Reticulum instead of an index.
INSTANTIATE_TEST_SUITE_P(Carriers, CarrierPairTest,
                         ::testing::Values(Carrier::WifiDirect, Carrier::Internet,
                                           Carrier::Reticulum),
                         [](const auto& info) { return std::string(label(info.param)); });

// The reasons of the switches the link-state entries raise (the router
// raises its own when it moves a message to another carrier).
const std::set<std::string> kLinkReasons = {
    "Connected to a Wi-Fi Direct peer", "No Wi-Fi Direct peer is connected",
    "Connected to relay server",        "Disconnected from relay server",
    "Connected to Reticulum daemon",    "Disconnected from Reticulum daemon",
    "Connected to Nostr relays",        "Disconnected from Nostr relays"};

// The link-state events as short texts: "switch>To", "found:peer/Label",
// "lost:peer".
std::vector<std::string> link_events(Device& d) {
  std::vector<std::string> out;
  for (const auto& e : d.drain_events()) {
    const std::string type = e.at("type");
    // Switches with another reason and events of other types are left out, so a row's expected
    // list stays the same whatever else a send raises.
    if (type == "transport_switched" && kLinkReasons.contains(e.at("reason")))
      out.push_back("switch>" + e.at("to").get<std::string>());
    else if (type == "neighbor_discovered")
      out.push_back("found:" + e.at("peer_id").get<std::string>() + "/" +
                    e.at("transport").get<std::string>());
    else if (type == "neighbor_lost")
      out.push_back("lost:" + e.at("peer_id").get<std::string>());
  }
  return out;
}

// Pulls until the carrier answers none and throws the frames away without confirming them, so
// relay and gateway frames stay pending. A message that cannot be encoded also ends the count
// early, with later frames still queued.
size_t pull_count(CarrierDevice& d, Carrier c) {
  size_t n = 0;
  switch (c) {
    case Carrier::WifiDirect:
      while (body::brenvikprotocol_wifi_direct_get_next_message(*d)) ++n;
      break;
    case Carrier::Internet:
      while (body::brenvikprotocol_internet_get_next_message(*d)) ++n;
      break;
    case Carrier::Reticulum:
      while (body::brenvikprotocol_reticulum_get_next_message(*d)) ++n;
      break;
  }
  return n;
}

void send_text(Device& d, const std::string& to, const std::string& text) {
  auto r = body::brenvikprotocol_send_message(*d, to, text, MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().display();
}

size_t gateway_capability_count(CarrierDevice& d) {
  auto g = d.p->lock_inner_or_recover();
  return ProtocolCoreTestAccess::gateway_capabilities(*(*g)).size();
}

TEST(CarrierLinkState, WhatEachReportRaisesAndTellsTheTransport) {
  // Each row gets a fresh device, a sequence of host reports and the exact link events these must
  // raise, in order.
  struct Row {
    std::string name;
    Switches switches;
    std::function<void(CarrierDevice&)> drive;
    std::vector<std::string> events;
  };
  auto ok = [](const Result<void, InterfaceError>& r) {
    ASSERT_TRUE(r.ok()) << r.error().display();
  };
  const std::vector<Row> rows = {
      {"a queued Wi-Fi Direct frame waits for the status report",
       only(Carrier::WifiDirect),
       [&](CarrierDevice& d) {
         // The transport holds a frame while the host has not reported the
         // link: the pull hands out nothing until it does.
         d.transport<WifiDirectTransport>(CoreTransport::WifiDirect)
             ->set_status(TransportStatus::Available);
         // Connecting the peer already raises the switch and the discovery; just the queued frame
         // waits for the status.
         ok(body::brenvikprotocol_wifi_direct_peer_connected(*d, "bob"));
         send_text(d, "bob", "held");
         EXPECT_EQ(pull_count(d, Carrier::WifiDirect), 0u);
         ok(body::brenvikprotocol_wifi_direct_status_changed(*d, true));
         EXPECT_EQ(pull_count(d, Carrier::WifiDirect), 1u);
       },
       {"switch>WiFiDirect", "found:bob/WiFiDirect"}},
      {"the last Wi-Fi Direct peer gone switches to None",
       only(Carrier::WifiDirect),
       [&](CarrierDevice& d) {
         ok(body::brenvikprotocol_wifi_direct_status_changed(*d, true));
         ok(body::brenvikprotocol_wifi_direct_peer_connected(*d, "bob"));
         ok(body::brenvikprotocol_wifi_direct_peer_connected(*d, "carol"));
         // carol is still connected, so bob's going raises his loss and no switch; the switch to
         // None comes with carol, ahead of her own loss.
         ok(body::brenvikprotocol_wifi_direct_peer_disconnected(*d, "bob"));
         ok(body::brenvikprotocol_wifi_direct_peer_disconnected(*d, "dave"));  // unknown
         ok(body::brenvikprotocol_wifi_direct_peer_disconnected(*d, "carol"));
       },
       {"switch>WiFiDirect", "found:bob/WiFiDirect", "found:carol/WiFiDirect", "lost:bob",
        "switch>None", "lost:carol"}},
      {"a Wi-Fi Direct peer still on BLE is not lost",
       Switches{true, true, false, false},
       [&](CarrierDevice& d) {
         // bob is known over BLE before Wi-Fi Direct comes up. When that link falls it loses
         // carol, whom nothing else reaches, while bob remains a neighbour.
         ok(body::brenvikprotocol_ble_peer_discovered(*d, "bob", -60));
         ok(body::brenvikprotocol_wifi_direct_status_changed(*d, true));
         ok(body::brenvikprotocol_wifi_direct_peer_connected(*d, "bob"));
         ok(body::brenvikprotocol_wifi_direct_peer_connected(*d, "carol"));
         ok(body::brenvikprotocol_wifi_direct_status_changed(*d, false));
         ok(body::brenvikprotocol_wifi_direct_status_changed(*d, true));  // no peer: nothing
       },
       {"found:bob/BLE", "switch>WiFiDirect", "found:bob/WiFiDirect", "found:carol/WiFiDirect",
        "switch>None", "lost:carol"}},
      {"the relay up twice: one switch, one outbox flush; down twice: one switch",
       only(Carrier::Internet),
       [&](CarrierDevice& d) {
         send_text(d, "bob", "waits in the outbox");  // no carrier yet
         EXPECT_EQ(pull_count(d, Carrier::Internet), 0u);
         ok(body::brenvikprotocol_internet_status_changed(*d, true));
         EXPECT_EQ(pull_count(d, Carrier::Internet), 1u);
         // A repeated report is no change of state: nothing is switched, and the message pulled
         // before is not queued again.
         ok(body::brenvikprotocol_internet_status_changed(*d, true));
         EXPECT_EQ(pull_count(d, Carrier::Internet), 0u);
         ok(body::brenvikprotocol_internet_status_changed(*d, false));
         ok(body::brenvikprotocol_internet_status_changed(*d, false));
       },
       {"switch>Internet", "switch>None"}},
      {"the gateway up twice: one switch, one flush; every down clears its capabilities",
       only(Carrier::Reticulum),
       [&](CarrierDevice& d) {
         send_text(d, "bob", "waits in the outbox");
         ok(body::brenvikprotocol_reticulum_status_changed(*d, true));
         EXPECT_EQ(pull_count(d, Carrier::Reticulum), 1u);
         ok(body::brenvikprotocol_reticulum_status_changed(*d, true));
         EXPECT_EQ(pull_count(d, Carrier::Reticulum), 0u);
         // The first down switches to None and the second raises nothing, yet both must clear the
         // capabilities, which are reported afresh before each.
         for (int i = 0; i < 2; ++i) {
           ok(body::brenvikprotocol_reticulum_gateway_capabilities(*d, {"relay", "store"}));
           EXPECT_EQ(gateway_capability_count(d), 2u);
           ok(body::brenvikprotocol_reticulum_status_changed(*d, false));
           EXPECT_EQ(gateway_capability_count(d), 0u);
         }
       },
       {"switch>Reticulum", "switch>None"}},
      // A report for a carrier the device lacks is refused, as the relay's
      // is, and announces no switch to a carrier nothing can be sent on;
      // the gateway's "down" still forgets its capabilities.
      {"Nostr relay reports on an object without Nostr are refused and announce nothing",
       Switches{true, false, false, false},
       [&](CarrierDevice& d) {
         // Repeated reports are tried as well, since a refusal must not leave a remembered state
         // behind that makes the next one pass.
         for (bool up : {true, true, false, false})
           EXPECT_FALSE(body::brenvikprotocol_nostr_status_changed(*d, up).ok());
       },
       {}},
      {"gateway reports on an object without Reticulum are refused and announce nothing",
       Switches{true, false, false, false},
       [&](CarrierDevice& d) {
         // Capabilities are accepted even without a Reticulum transport, which is why the refused
         // down still has something to clear.
         ok(body::brenvikprotocol_reticulum_gateway_capabilities(*d, {"relay", "store"}));
         for (bool up : {true, true, false, false})
           EXPECT_FALSE(body::brenvikprotocol_reticulum_status_changed(*d, up).ok());
         EXPECT_EQ(gateway_capability_count(d), 0u);
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    CarrierDevice d("alice", clock, row.switches);
    ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
    d.drain_events();
    row.drive(d);
    EXPECT_EQ(link_events(d), row.events);
  }
}

TEST(CarrierFrames, AMessageThatCannotBeEncodedEndsThePullAsEachCarrierSays) {
  // A message that cannot be turned into a frame is dropped and counted by
  // its transport; the pull that met it answers none, and the next pull
  // takes the next frame. Wi-Fi Direct discards it; the relay warns and
  // tells the core and its transport; the gateway logs an error and tells
  // its transport only.
  static auto fail_first = [](const Message& m) -> Result<Bytes, TransportError> {
    // One marked content fails; everything else goes through the real encoder, so the second
    // message shows that the queue lives on.
    if (m.content == "unencodable") return Err(TransportError::serialization("no bytes for it"));
    return encode_message_for_transport(m);
  };
  // What can be observed of one lost message: the line logged, if any, and how many times the core
  // reports having been told of a send failure.
  struct Loss {
    Carrier carrier;
    std::optional<LogLevel> level;  // none: nothing is logged
    std::string_view text;
    size_t core_told;
  };
  const Loss losses[] = {
      {Carrier::WifiDirect, std::nullopt, "", 0},
      {Carrier::Internet, LogLevel::Warn,
       "Dropping internet outbox frame: failed to deserialize a frame the transport itself "
       "serialized — message is permanently lost",
       1},
      {Carrier::Reticulum, LogLevel::Error,
       "Failed to deserialize reticulum message — message permanently lost, reporting failure", 0},
  };
  for (const Loss& loss : losses) {
    const Carrier c = loss.carrier;
    SCOPED_TRACE(std::string(label(c)));
    ManualClock clock;
    CarrierDevice d("alice", clock, only(c));
    ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
    link_up(d, c, "bob");
    const CoreTransport type = c == Carrier::WifiDirect ? CoreTransport::WifiDirect
                               : c == Carrier::Internet ? CoreTransport::Internet
                                                        : CoreTransport::Reticulum;
    // The unary plus turns the captureless lambda into a plain function pointer. Wi-Fi Direct has
    // its own transport class; the relay and the gateway share ConfirmingTransport.
    if (c == Carrier::WifiDirect)
      d.transport<WifiDirectTransport>(type)->TEST_set_encoder(+fail_first);
    else
      d.transport<ConfirmingTransport>(type)->TEST_set_encoder(+fail_first);
    send_text(d, "bob", "unencodable");
    send_text(d, "bob", "fine");
    // Set up after the sends, so that lines logged while queueing are not counted below.
    ScopedLogCapture logs(LogLevel::Debug);
    EXPECT_EQ(pull_count(d, c), 0u) << "the pull that met the lost message answers none";
    EXPECT_EQ(pull_count(d, c), 1u) << "the next pull takes the next frame";
    auto g = d.p->lock_inner_or_recover();
    auto t = (*g)->transport(type);
    EXPECT_EQ(t->queue_stats().outbound_dropped, 1u);
    // The cast gives null for Wi-Fi Direct, which is not a confirming transport. For the other two
    // the lost message must not linger as pending.
    if (auto* ct = transport_cast<ConfirmingTransport>(t.get())) {
      EXPECT_EQ(ct->pending_confirmation_count(), 1u);  // only the frame that left
    }
    size_t core_told = 0, named = 0, bindings_lines = 0;
    for (const auto& e : logs.entries()) {
      // The core's own line about a reported failure, expected once for the relay and not at all
      // for the other two.
      if (e.message.find("Platform reported a send failure") != std::string::npos) ++core_told;
      if (e.target == kBindingsLogTarget) ++bindings_lines;
      if (loss.level && e.message.find(loss.text) != std::string::npos && e.level == *loss.level)
        ++named;
    }
    EXPECT_EQ(core_told, loss.core_told);
    EXPECT_EQ(named, loss.level ? 1u : 0u);
    // For a silent loss the absence is checked by target: not one bindings line may appear, even
    // at Debug level.
    if (!loss.level) {
      EXPECT_EQ(bindings_lines, 0u);
    }
  }
}

TEST(CarrierFrames, AnInvalidUtf8NeighbourIdReachesTheHostAsReplacementCharacters) {
  ManualClock clock;
  CarrierDevice d("alice", clock, only(Carrier::WifiDirect));
  ASSERT_TRUE(body::brenvikprotocol_wifi_direct_status_changed(*d, true).ok());
  // 0xFF cannot occur in UTF-8 and 0xC3 opens a two-byte sequence that has no second byte, so each
  // turns into one U+FFFD and the b stays.
  ASSERT_TRUE(body::brenvikprotocol_wifi_direct_peer_connected(*d, "b\xFF\xC3").ok());
  std::vector<std::string> peers;
  while (auto e = body::brenvikprotocol_poll_event(*d)) {
    auto j = nlohmann::json::parse(*e);  // throws on invalid UTF-8
    if (j.at("type") == "neighbor_discovered") peers.push_back(j.at("peer_id"));
  }
  EXPECT_EQ(peers, std::vector<std::string>{"b\uFFFD\uFFFD"});
}

TEST(CarrierFrames, InternetPullNamesRelayControlFrames) {
  ManualClock clock;
  CarrierDevice d("alice", clock, only(Carrier::Internet));
  ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
  link_up(d, Carrier::Internet, "");
  {
    // The guard lives in its own block, so the core is unlocked again before send_text() goes
    // through the facade.
    auto g = d.p->lock_inner_or_recover();
    // Handed straight to the core's carriage as a relay frame; the text before the brace is the
    // marker that the pull has to recognise and cut off.
    ASSERT_TRUE(ProtocolCoreTestAccess::carriage(*(*g))
                    .carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Relay,
                                         .content = "__GRP_RELAY_REG__{\"group\":\"g1\"}"})
                    .ok());
  }
  send_text(d, "bob", "plain");
  auto reg = body::brenvikprotocol_internet_get_next_message(*d);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->send_kind, "group_relay_register");
  EXPECT_EQ(reg->send_body, "{\"group\":\"g1\"}");
  auto plain = body::brenvikprotocol_internet_get_next_message(*d);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->recipient, "bob");
  // An ordinary text leaves both fields empty, which is how the host tells the two sorts of frame
  // apart.
  EXPECT_FALSE(plain->send_kind);
  EXPECT_FALSE(plain->send_body);
}

TEST(RelayControlKind, OnlyFramesThisDeviceWroteForTheServer) {
  // The device's own id is "me" throughout. A frame qualifies when that id sent it and it has made
  // no hop; the two relay markers also need the same id as recipient, while a leave may be
  // addressed to bob. With nothing after the marker the body is an empty text, not a refusal.
  struct Case {
    std::string sender, recipient, content;
    uint8_t hops;
    std::optional<RelayControlFrame> want;
  };
  const std::vector<Case> cases = {
      {"me", "bob", "__GRP_MLS_LEAVE__{}", 0, RelayControlFrame{"group_mls_leave", "{}"}},
      {"me", "me", "__GRP_RELAY_REG__", 0, RelayControlFrame{"group_relay_register", ""}},
      {"me", "me", "__GRP_RELAY_BCAST__x", 0, RelayControlFrame{"group_relay_broadcast", "x"}},
      {"me", "bob", "__GRP_RELAY_REG__x", 0, std::nullopt},  // not to itself
      {"me", "me", "__GRP_RELAY_REG__x", 1, std::nullopt},   // relayed from elsewhere
      {"eve", "me", "__GRP_MLS_LEAVE__x", 0, std::nullopt},  // another sender
      {"me", "me", "hello", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Message m;
    m.sender = c.sender;
    m.recipient = c.recipient;
    m.content = c.content;
    m.hop_count = c.hops;
    EXPECT_EQ(classify_relay_control(m, "me"), c.want) << c.content << " hops " << int(c.hops);
  }
}

TEST(SendVerdicts, RelayPushAndStorageAreNoTransportFailure) {
  // A failure without a reason counts, and so does plain relay_stored; the two reasons that begin
  // with relay_pushed do not.
  EXPECT_TRUE(failure_counts_against_transport(std::nullopt));
  EXPECT_TRUE(failure_counts_against_transport(std::string("relay_stored")));
  EXPECT_TRUE(failure_counts_against_transport(std::string("Internet transport send failed")));
  EXPECT_FALSE(failure_counts_against_transport(std::string("relay_pushed")));
  EXPECT_FALSE(failure_counts_against_transport(std::string("relay_pushed_stored")));
}

TEST(SendVerdicts, TheRelayTransportCountsOnlyItsOwnFailures) {
  ManualClock clock;
  CarrierDevice d("alice", clock, only(Carrier::Internet));
  ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
  link_up(d, Carrier::Internet, "");
  auto failures = [&] {
    return d.transport<ConfirmingTransport>(CoreTransport::Internet)->metrics().messages_failed;
  };
  // Each verdict needs a frame of its own that was really pulled, as that is what makes it
  // pending. With no frame the id is empty, and the EXPECT has already failed.
  auto pulled_id = [&] {
    send_text(d, "bob", "x");
    auto f = body::brenvikprotocol_internet_get_next_message(*d);
    EXPECT_TRUE(f);
    return f ? f->message_id : std::string();
  };
  body::brenvikprotocol_internet_send_failed_with_reason(*d, pulled_id(), "relay_pushed");
  EXPECT_EQ(failures(), 0u);
  // The counter runs on through the test: 0 after the pushed frame, 1 after the stored one, 2
  // after the failure without a reason.
  body::brenvikprotocol_internet_send_failed_with_reason(*d, pulled_id(), "relay_stored");
  EXPECT_EQ(failures(), 1u);
  body::brenvikprotocol_internet_send_failed(*d, pulled_id());
  EXPECT_EQ(failures(), 2u);
  // An id that no pull handed out must settle nothing. The stored and the failed frame are no
  // longer pending, which leaves the pushed one.
  body::brenvikprotocol_internet_confirm_sent(*d, "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(d.transport<ConfirmingTransport>(CoreTransport::Internet)->pending_confirmation_count(),
            1u);  // the pushed frame still awaits its verdict
}

// Which carriers a message went out on, by pulling every carrier once.
std::vector<std::string> carriers_used(CarrierDevice& d) {
  std::vector<std::string> out;
  // pull_count() empties the carrier, so a label is added once for each frame. The gateway is not
  // asked; the devices that use this helper have it off.
  for (Carrier c : {Carrier::WifiDirect, Carrier::Internet})
    for (size_t n = pull_count(d, c); n > 0; --n) out.emplace_back(label(c));
  // One message may be cut into several BLE fragments; repeated ones add no second label, so a
  // message that went out once gives one entry.
  while (auto f = body::brenvikprotocol_ble_get_next_fragment(*d).read()) {
    if (out.empty() || out.back() != "BLE") out.emplace_back("BLE");
  }
  return out;
}

// The carriers the router's switches name, in the display form the pulls
// use here (the router writes the transport's record name: "ble",
// "wifiDirect", "internet").
std::vector<std::string> switched_to(CarrierDevice& d) {
  const std::map<std::string, std::string> display = {
      {"ble", "BLE"}, {"wifiDirect", "WiFiDirect"}, {"internet", "Internet"}};
  std::vector<std::string> out;
  for (const auto& e : of_type(d.drain_events(), "transport_switched")) {
    // Reports from the host raise switches too; only those the router makes are wanted.
    if (kLinkReasons.contains(e.at("reason"))) continue;
    auto it = display.find(e.at("to"));
    out.push_back(it == display.end() ? e.at("to").get<std::string>() : it->second);
  }
  return out;
}

class SeveralCarriersTest : public ::testing::Test {
 protected:
  // Makes bob reachable over BLE, Wi-Fi Direct and the relay at once, so that the choice is the
  // router's, and discards the events raised on the way.
  void bring_up(CarrierDevice& d) {
    ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*d, "bob", -55).ok());
    link_up(d, Carrier::WifiDirect, "bob");
    link_up(d, Carrier::Internet, "bob");
    d.drain_events();
  }
  ManualClock clock;
  Switches all{true, true, true, false};
};

TEST_F(SeveralCarriersTest, TheRelayNeverWinsOnScoreWithTheSwitchOff) {
  CarrierDevice d("alice", clock, all);
  bring_up(d);
  // Repeated five times, so a choice that changes after the first send shows; each message must
  // leave on exactly one carrier.
  for (int i = 0; i < 5; ++i) {
    send_text(d, "bob", "m" + std::to_string(i));
    auto used = carriers_used(d);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_NE(used[0], "Internet");
  }
}

TEST_F(SeveralCarriersTest, EventsNameTheCarrierAndADownRelayHandsOverAtOnce) {
  // CarrierDevice does not set dors_switch, so the protocol is made by hand here and put into a
  // device built the usual way.
  BrenvikProtocolConfig c = plain_config("alice");
  c.enable_wifi_direct = c.enable_internet = true;
  c.dors_switch = true;
  auto made = BrenvikProtocol::create(c, clock);
  ASSERT_TRUE(made.ok());
  CarrierDevice d("alice", clock, all);
  d.p = std::move(made).value();
  bring_up(d);
  // With the switch on the scores decide; whatever wins, the router's event
  // names the carrier the frame actually went out on.
  send_text(d, "bob", "first");
  auto used = carriers_used(d);
  ASSERT_EQ(used.size(), 1u);
  auto named = switched_to(d);
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.back(), used[0]);
  // The carrier in use goes down: the next message takes the next one now.
  const std::string first = used[0];
  if (first == "Internet")
    ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*d, false).ok());
  else if (first == "WiFiDirect")
    ASSERT_TRUE(body::brenvikprotocol_wifi_direct_status_changed(*d, false).ok());
  else
    ASSERT_TRUE(body::brenvikprotocol_ble_status_changed(*d, false).ok());
  // Clears what the report raised, so the switch read next belongs to the second message.
  d.drain_events();
  send_text(d, "bob", "second");
  used = carriers_used(d);
  ASSERT_EQ(used.size(), 1u);
  EXPECT_NE(used[0], first);
  named = switched_to(d);
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named.back(), used[0]);
}

// Three devices in a line over BLE, alice - carol - bob, and alice also on
// the internet relay: the relay cannot reach bob. Its verdict tells alice's
// host the message is undeliverable for now, parks it, and hands it to the
// neighbour, who carries it to bob; the park's later resends reach bob too
// and are recognised, so bob's host hears of the message exactly once.
class RecipientUnreachableTest : public ::testing::Test {
 protected:
  // see() is called for alice and carol and for carol and bob, but not for alice and bob; that gap
  // is what makes carol necessary.
  void SetUp() override {
    for (CarrierDevice* d : {&alice, &carol, &bob})
      ASSERT_TRUE(body::brenvikprotocol_start(**d).ok());
    see(alice, carol);
    see(carol, bob);
    ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*alice, true).ok());
    for (CarrierDevice* d : {&alice, &carol, &bob}) d->drain_events();
  }
  static void see(CarrierDevice& x, CarrierDevice& y) {
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*x, y.id, -50).ok());
    ASSERT_TRUE(body::brenvikprotocol_ble_peer_discovered(*y, x.id, -50).ok());
  }
  CarrierDevice& by_id(const std::string& id) {
    return id == alice.id ? alice : id == carol.id ? carol : bob;
  }
  // Moves BLE fragments to the device each names, and lets every device
  // tick with time moving past the relay's jitter (at most 200 ms), until
  // the radios go quiet.
  void run_radios() {
    // Three silent rounds in a row are needed: at 100 ms each that is 300 ms, more than the jitter
    // of up to 200 ms, so a frame that a device holds back gets its turn. One moved fragment
    // starts the count again.
    size_t quiet = 0;
    for (int round = 0; round < 64 && quiet < 3; ++round) {
      size_t moved = 0;
      for (CarrierDevice* from : {&alice, &carol, &bob}) {
        while (auto f = body::brenvikprotocol_ble_get_next_fragment(**from).read()) {
          ++moved;
          auto r = body::brenvikprotocol_ble_fragment_received(*by_id(f->peer_id), from->id,
                                                               std::move(f->data));
          EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        }
      }
      clock.advance(std::chrono::milliseconds(100));
      for (CarrierDevice* d : {&alice, &carol, &bob})
        ASSERT_TRUE(body::brenvikprotocol_process(**d).ok());
      quiet = moved == 0 ? quiet + 1 : 0;
    }
  }
  std::vector<std::string> relay_frames_for_bob() {
    // Empties alice's relay queue; frames for others and control frames are thrown away. The ids
    // come back unconfirmed, so the test can give the verdict itself.
    std::vector<std::string> out;
    while (auto f = body::brenvikprotocol_internet_get_next_message(*alice))
      if (f->recipient == bob.id && !f->send_kind) out.push_back(f->message_id);
    return out;
  }

  ManualClock clock;
  CarrierDevice alice{"alice", clock, Switches{true, false, true, false}};
  CarrierDevice carol{"carol", clock, Switches{true, false, false, false}};
  CarrierDevice bob{"bob", clock, Switches{true, false, false, false}};
};

TEST_F(RecipientUnreachableTest, TheRelaysVerdictParksTheMessageAndTheNeighbourCarriesItOnce) {
  auto id = body::brenvikprotocol_send_message(*alice, bob.id, "around the relay",
                                               MessagePriority::Medium, std::nullopt);
  ASSERT_TRUE(id.ok()) << id.error().display();
  auto frames = relay_frames_for_bob();
  ASSERT_EQ(frames.size(), 1u) << "bob is no BLE neighbour of alice: the relay carries it";
  body::brenvikprotocol_internet_send_failed_with_reason(*alice, frames[0],
                                                         "recipient_unreachable");

  auto at_alice = alice.drain_events();
  auto undeliverable = of_type(at_alice, "message_undeliverable");
  ASSERT_EQ(undeliverable.size(), 1u);
  EXPECT_EQ(undeliverable[0].at("message_id"), *id);
  EXPECT_EQ(undeliverable[0].at("recipient"), bob.id);
  EXPECT_EQ(undeliverable[0].at("reason"), "recipient_unreachable");
  EXPECT_TRUE(of_type(at_alice, "message_failed").empty()) << "not terminal";
  {
    // Parked under the recipient, so the message is kept for later resends although the host has
    // been told.
    auto g = alice.p->lock_inner_or_recover();
    EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*(*g)).has_park(bob.id));
  }

  run_radios();
  auto received = of_type(bob.drain_events(), "message_received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].at("content"), "around the relay");
  EXPECT_EQ(received[0].at("message_id"), *id);

  // The park's resends over the next minutes reach bob again over the mesh
  // and are recognised there; the relay keeps saying it cannot reach him.
  for (int i = 0; i < 40; ++i) {
    // Forty steps of 15 seconds make ten minutes, besides the time run_radios() adds. Each step
    // ticks the devices, refuses what the relay was given and lets the mesh carry the rest.
    clock.advance(std::chrono::seconds(15));
    for (CarrierDevice* d : {&alice, &carol, &bob})
      ASSERT_TRUE(body::brenvikprotocol_process(**d).ok());
    for (const std::string& f : relay_frames_for_bob())
      body::brenvikprotocol_internet_send_failed_with_reason(*alice, f, "recipient_unreachable");
    run_radios();
  }
  // Bob's events were last drained before the loop, so this covers every step of it.
  EXPECT_TRUE(of_type(bob.drain_events(), "message_received").empty());
}

TEST(CarrierConfiguration, UpdatesCheckTheWholeConfigurationAndKeepWhatTheyDoNotSet) {
  ManualClock clock;
  Device d("alice", clock);
  // The auto return type makes this a copy, taken under the lock, so the record saved below is a
  // snapshot that later updates leave alone.
  auto config = [&] {
    auto g = d.p->lock_inner_or_recover();
    return (*g)->config();
  };
  const auto before = config();

  // Refused because the initial delay, 5000, is above the maximum, 1000. The whole record is
  // turned down: not even the valid fields are taken over.
  RetryConfig bad{5, 5000, 1000, 2.0f, 1000, 1000, true};
  auto r = body::brenvikprotocol_update_retry_config(*d, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "Invalid configuration: retry.initial_delay_ms must be <= retry.max_delay_ms");
  EXPECT_EQ(config().retry, before.retry);

  // 500 is below 9000, so this passes. The closing true sets two switches of the core,
  // pacing_enabled and park_retry_once.
  RetryConfig good{4, 500, 9000, 1.5f, 60000, 70000, true};
  ASSERT_TRUE(body::brenvikprotocol_update_retry_config(*d, good).ok());
  EXPECT_EQ(config().retry.max_retries, 4u);
  EXPECT_EQ(config().retry.pending_message_max_lifetime_ms, 70000u);
  EXPECT_TRUE(config().retry.pacing_enabled);
  EXPECT_TRUE(config().retry.park_retry_once) << "the same switch stops the second park's retry";

  ASSERT_TRUE(body::brenvikprotocol_update_dedup_config(*d, DedupConfig{100, 60}).ok());
  EXPECT_EQ(config().reliability.dedup.max_tracked_messages, 100u);
  EXPECT_EQ(body::brenvikprotocol_get_dedup_stats(*d).mode, "HashMap");
  // A retention of 0 is refused, and the 60 seconds set before stay in force.
  auto zero = body::brenvikprotocol_update_dedup_config(*d, DedupConfig{100, 0});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(config().reliability.dedup.retention_time_secs, 60u);

  ASSERT_TRUE(
      body::brenvikprotocol_update_relay_config(*d, RelayConfig{40, false, RelayPriority::High})
          .ok());
  // Sets the priority alone; the battery level of 40 and the disabled relay from the call before
  // must survive.
  ASSERT_TRUE(body::brenvikprotocol_set_relay_priority(*d, RelayPriority::Off).ok());
  auto relay = body::brenvikprotocol_get_relay_config(*d);
  EXPECT_EQ(relay.min_battery_level, 40);
  EXPECT_FALSE(relay.enabled);
  EXPECT_EQ(relay.priority, RelayPriority::Off);

  // The router's settings are written as given, even ones no rule would pass.
  DorsConfig dors = body::brenvikprotocol_get_dors_config(*d);
  dors.hysteresis_margin = -3.5f;
  dors.failure_escalation_count = 0;
  dors.load_count_limit = 9;
  dors.prefer_internet = !dors.prefer_internet;
  ASSERT_TRUE(body::brenvikprotocol_update_dors_config(*d, dors).ok());
  EXPECT_EQ(body::brenvikprotocol_get_dors_config(*d), dors);
}

// Pacing switched on in the construction record paces the retry pass from
// the first tick: thirty messages whose acknowledgements never came are
// resent twenty in one tick and then only what the bucket still holds.
TEST(CarrierConfiguration, RetryPacingFromTheConstructionRecordPacesResends) {
  // Resends pulled after each of four ticks. Without pacing all thirty leave, 20 + 10; with it 24
  // do, 20 + 4, and the last tick gives none because no time passes to refill the bucket.
  struct Row {
    bool pacing;
    std::vector<size_t> resent_per_tick;
  };
  for (const Row& row : {Row{false, {0, 20, 10, 0}}, Row{true, {0, 20, 4, 0}}}) {
    SCOPED_TRACE(row.pacing);
    ManualClock clock;
    BrenvikProtocolConfig c = plain_config("alice");
    c.enable_ble = false;
    c.enable_internet = true;
    c.retry_pacing_enabled = row.pacing;
    Device d(c, clock);
    ASSERT_TRUE(body::brenvikprotocol_start(*d).ok());
    ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*d, true).ok());
    // Pulls without confirming or acknowledging, so every message stays open for a resend.
    auto pulled = [&] {
      size_t n = 0;
      while (body::brenvikprotocol_internet_get_next_message(*d)) ++n;
      return n;
    };
    for (int i = 0; i < 30; ++i) send_text(d, "bob", "m" + std::to_string(i));
    ASSERT_EQ(pulled(), 30u);
    std::vector<size_t> resent;
    // The acknowledgements time out; the resends fall due a backoff later
    // and are then taken tick by tick with no time passing in between.
    clock.advance(std::chrono::seconds(11));
    // This tick only notices the timeouts, hence the leading 0 in both rows.
    ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
    resent.push_back(pulled());
    // Carries the clock past the backoff, after which the three ticks below share one instant.
    clock.advance(std::chrono::seconds(2));
    for (int tick = 0; tick < 3; ++tick) {
      ASSERT_TRUE(body::brenvikprotocol_process(*d).ok());
      resent.push_back(pulled());
    }
    EXPECT_EQ(resent, row.resent_per_tick);
  }
}

TEST(CarrierSetup, InitializingMlsRebuildsEveryCarrierAndDropsWhatTheOldOnesHeld) {
  FakeHost host;
  host.register_all();
  ManualClock clock;
  CarrierDevice d("alice", clock, Switches{true, true, true, true});
  auto registered = [&](CoreTransport t) {
    auto g = d.p->lock_inner_or_recover();
    return (*g)->transport(t);
  };
  const CoreTransport types[] = {CoreTransport::Ble, CoreTransport::WifiDirect,
                                 CoreTransport::Internet, CoreTransport::Reticulum};
  std::vector<std::shared_ptr<Transport>> old;
  // Holding the old transports keeps them alive, so a new one cannot land at the same address and
  // the comparison below means something.
  for (auto t : types) old.push_back(registered(t));
  // A frame waits in the old relay transport.
  Message m;
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "queued before the identity";
  // old[2] is the relay by the order of types. It is made available by hand, and the message is
  // sent straight to it, past the core.
  old[2]->set_status(TransportStatus::Available);
  ASSERT_TRUE(old[2]->send(m).ok());
  ASSERT_EQ(old[2]->queue_stats().outbound_queued, 1u);

  ASSERT_TRUE(body::brenvikprotocol_initialize_mls(*d, make_proxy<MlsStorageProviderProxy>(1),
                                                   make_proxy<ProtocolStateStorageProviderProxy>(2))
                  .ok());
  auto address = body::brenvikprotocol_local_address(*d);
  ASSERT_TRUE(address);
  EXPECT_NE(*address, "alice");
  for (size_t i = 0; i < old.size(); ++i) {
    auto now = registered(types[i]);
    ASSERT_TRUE(now);
    EXPECT_NE(now, old[i]) << i;
  }
  // Only with the link up does an empty pull show that the queued frame went with the old
  // transport; a link that is down could hide it.
  ASSERT_TRUE(body::brenvikprotocol_internet_status_changed(*d, true).ok());
  EXPECT_FALSE(body::brenvikprotocol_internet_get_next_message(*d));
}

TEST(LifecycleMirror, AStartThatFailsOnceTheCoreRunsLeavesTheStateRunning) {
  FakeHost host;
  host.register_all();
  ManualClock clock;
  Device d("alice", clock);
  ASSERT_TRUE(body::brenvikprotocol_initialize_mls(*d, make_proxy<MlsStorageProviderProxy>(1),
                                                   make_proxy<ProtocolStateStorageProviderProxy>(2))
                  .ok());
  {
    // A Welcome whose transport confirmation is overdue: start() retries it
    // after the core became Running, and storing the retry fails.
    auto g = d.p->lock_inner_or_recover();
    Message welcome = MessageBuilder("alice", "bob", "demo.chat").with_content("w").build();
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*(*g))
                    .create_welcome_lifecycle("bob", "g1", welcome, "test")
                    .ok());
    WelcomeLifecycleRecord* rec = ProtocolCoreTestAccess::sessions(*(*g)).TEST_lifecycle("bob");
    ASSERT_TRUE(rec);
    rec->state = WelcomeLifecycleState::SendAttempted;
    // Due at its own creation time, so the retry is overdue without moving the clock.
    rec->next_retry_at = rec->created_at;
  }
  // Each reply is a declared store failure. There are 64 of them so that every storage call
  // start() makes finds one, however many it needs up to that number.
  for (int i = 0; i < 64; ++i) host.script.push_back(Reply{1, be32(1), std::nullopt});
  auto first = body::brenvikprotocol_start(*d);
  // Unused failures are removed, so that what the second start meets is the state of the core and
  // not a storage error.
  host.script.clear();
  ASSERT_FALSE(first.ok());
  // The reported state must follow the core and not the error: start() gave a failure, yet the
  // state reads Running and a second start is refused.
  EXPECT_EQ(body::brenvikprotocol_get_state(*d), LifecycleState::Running);
  auto second = body::brenvikprotocol_start(*d);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().display().find("Protocol already started"), std::string::npos)
      << second.error().display();
}

}  // namespace carriers_test
}  // namespace brenvik::ffi::testing
