// The whole-message carriers through the facade: Wi-Fi Direct, the internet
// relay and the Reticulum gateway, each driven by a host loop that moves one
// side's pulls into the other's ingress; the link-state table of the three;
// frames whose message cannot be encoded; the relay-control classification
// of internet frames; the transports rebuilt under the derived address; and
// the carriers' configuration updates.
#include <gtest/gtest.h>

#include <functional>

#include "bindings/send_verdict_bridge.h"
#include "facade_fixture.h"
#include "fake_host.h"
#include "protocol/send/relay_control_kind.h"
#include "transport/confirming_transport.h"
#include "transport/wifi_direct_transport.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::ffi::testing {
namespace {

using CoreTransport = brenvik::TransportType;

enum class Carrier { WifiDirect, Internet, Reticulum };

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
    if (!r.ok()) throw std::runtime_error(r.error().display());
    Device d("x", clock);
    d.id = std::move(user_id);
    d.p = std::move(r).value();
    return d;
  }
  template <typename T>
  T* transport(CoreTransport type) {
    auto g = p->lock_inner_or_recover();
    return transport_cast<T>((*g)->transports().get(type).get());
  }
};

// Brings the carrier's link up on `d` towards `peer`.
void link_up(CarrierDevice& d, Carrier c, const std::string& peer) {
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
// to it; the relay and the gateway confirm each frame they carried. Returns
// how many frames were pulled.
size_t pump(CarrierDevice& from, CarrierDevice& to, Carrier c) {
  size_t n = 0;
  auto deliver = [&](const std::string& recipient, Bytes data, auto receive) {
    ++n;
    if (recipient != to.id) return;
    auto r = receive(*to, from.id, std::move(data));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  };
  switch (c) {
    case Carrier::WifiDirect:
      while (auto f = body::brenvikprotocol_wifi_direct_get_next_message(*from))
        deliver(f->peer_id, std::move(f->data), body::brenvikprotocol_wifi_direct_message_received);
      break;
    case Carrier::Internet:
      while (auto f = body::brenvikprotocol_internet_get_next_message(*from)) {
        deliver(f->recipient, std::move(f->payload),
                body::brenvikprotocol_internet_message_received);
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

void settle(CarrierDevice& a, CarrierDevice& b, Carrier c) {
  for (int i = 0; i < 64; ++i)
    if (pump(a, b, c) + pump(b, a, c) == 0) return;
}

class CarrierPairTest : public ::testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(body::brenvikprotocol_start(*a).ok());
    ASSERT_TRUE(body::brenvikprotocol_start(*b).ok());
    link_up(a, GetParam(), b.id);
    link_up(b, GetParam(), a.id);
    a.drain_events();
    b.drain_events();
  }
  ManualClock clock;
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
  auto discovered = of_type(at_b, "neighbor_discovered");
  ASSERT_FALSE(discovered.empty());
  EXPECT_EQ(discovered[0].at("peer_id"), a.id);
  EXPECT_EQ(discovered[0].at("transport"), label(GetParam()));
  EXPECT_EQ(of_type(a.drain_events(), "message_delivered").size(), 1u);
  EXPECT_EQ(body::brenvikprotocol_get_pending_ack_count(*a), 0u);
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
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 131) ^ (i >> 9));
  auto file_id = body::brenvikprotocol_send_file(*a, b.id, data, "big.bin");
  ASSERT_TRUE(file_id.ok()) << file_id.error().display();
  std::vector<nlohmann::json> files;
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

INSTANTIATE_TEST_SUITE_P(Carriers, CarrierPairTest,
                         ::testing::Values(Carrier::WifiDirect, Carrier::Internet,
                                           Carrier::Reticulum),
                         [](const auto& info) { return std::string(label(info.param)); });

}  // namespace
}  // namespace brenvik::ffi::testing
