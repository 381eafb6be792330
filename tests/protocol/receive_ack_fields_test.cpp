// The delivery acknowledgement's wire shape: what every sending path puts
// on the wire, and the hop count and transport read from a peer's one.
#include <gtest/gtest.h>

#include <string>

#include "message_model/message_id.h"
#include "protocol/records/delivery_ack.h"
#include "transport/message_json.h"
#include "util/clock.h"

namespace brenvik {
namespace {

TEST(AckFields, HopCount) {
  struct Case {
    std::optional<std::string_view> in;
    uint8_t out;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"255", 255},
      {"256", 0},
      {"-1", 0},
      {"+", 0},
      {"-", 0},
      {"1a", 0},
      {" 3", 0},
      {"3 ", 0},
      {"++3", 0},
      {"007", 7},
      {"99999999999999999999999", 0},
      {"0000000000000000000000012", 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_ack_hop_count(c.in), c.out) << (c.in ? std::string(*c.in) : "<absent>");
}

TEST(AckFields, TransportByName) {
  struct Case {
    std::optional<std::string_view> in;
    TransportType out;
  };
  const Case cases[] = {
      {std::nullopt, TransportType::Ble},
      {"", TransportType::Ble},
      {"ble", TransportType::Ble},
      {"bluetooth", TransportType::Ble},
      {"internet", TransportType::Internet},
      {"INTERNET", TransportType::Internet},
      {"WiFi-Direct", TransportType::WifiDirect},
      {"wifidirect", TransportType::WifiDirect},
      {"Wifi_Direct", TransportType::WifiDirect},
      {"wifi direct", TransportType::Ble},
      {"Reticulum", TransportType::Reticulum},
      {"nostr", TransportType::Nostr},
      {"nostr ", TransportType::Ble},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ack_transport_from_name(c.in), c.out) << (c.in ? std::string(*c.in) : "<absent>");
}

// Every path builds the same message: empty and low priority, no
// acknowledgement of its own, the configured TTL or 8 in its place, and the
// three metadata entries; reading it back gives the fields it was built from.
TEST(DeliveryAckRecord, BuildsTheWireShapeAndReadsItBack) {
  struct Case {
    uint8_t configured_ttl;
    uint8_t hop_count;
    TransportType arrival;
    uint8_t wire_ttl;
    const char* wire_hops;
    const char* wire_transport;
  };
  const Case cases[] = {
      {0, 0, TransportType::Ble, 8, "0", "ble"},
      {5, 3, TransportType::Internet, 5, "3", "internet"},
      {1, 255, TransportType::WifiDirect, 1, "255", "wifiDirect"},
  };
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire_transport);
    const DeliveryAck fields{"0f8fad5b-d9cb-469f-a165-70867728950e", c.hop_count, c.arrival};
    const Message m = fields.build("bob", "alice", "com.example.chat", c.configured_ttl, clock);
    EXPECT_EQ(m.sender, "bob");
    EXPECT_EQ(m.recipient, "alice");
    EXPECT_EQ(m.content, "");
    EXPECT_EQ(m.priority, MessagePriority::Low);
    EXPECT_FALSE(m.requires_ack);
    EXPECT_EQ(m.ttl, c.wire_ttl);
    EXPECT_EQ(m.metadata.size(), 3u);
    EXPECT_EQ(m.metadata.at("ack_for"), fields.acknowledged_id);
    EXPECT_EQ(m.metadata.at("ack_hop_count"), c.wire_hops);
    EXPECT_EQ(m.metadata.at("ack_transport"), c.wire_transport);
    ASSERT_TRUE(DeliveryAck::is_ack(m));
    std::optional<DeliveryAck> back = DeliveryAck::read(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->acknowledged_id, fields.acknowledged_id);
    EXPECT_EQ(back->hop_count, c.hop_count);
    EXPECT_EQ(back->arrival, c.arrival);
  }
  Message plain;
  EXPECT_FALSE(DeliveryAck::is_ack(plain));
  EXPECT_FALSE(DeliveryAck::read(plain));
  // A peer's acknowledgement with only the id reads with neutral fields.
  plain.metadata["ack_for"] = "x";
  std::optional<DeliveryAck> bare = DeliveryAck::read(plain);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->hop_count, 0);
  EXPECT_EQ(bare->arrival, TransportType::Ble);
}

// The bytes a peer receives, pinned: every path that acknowledges builds
// through the record, so a change here changes what every peer reads.
TEST(DeliveryAckRecord, WireBytes) {
  ManualClock clock;
  const DeliveryAck fields{"0f8fad5b-d9cb-469f-a165-70867728950e", 2, TransportType::Internet};
  Message m = fields.build("bob", "alice", "com.example.chat", 0, clock);
  auto id = parse_message_id("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  ASSERT_TRUE(id.ok());
  m.id = id.value();
  EXPECT_EQ(message_json_text(m),
            R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","sender":"bob","recipient":"alice",)"
            R"("app_id":"com.example.chat","priority":"low","ttl":8,"hop_count":0,)"
            R"("timestamp":1700000000000,"lamport_clock":0,"content_type":"text","content":"",)"
            R"("metadata":{"ack_for":"0f8fad5b-d9cb-469f-a165-70867728950e","ack_hop_count":"2",)"
            R"("ack_transport":"internet"},"requires_ack":false,"reply_to_msg":null})");
}

}  // namespace
}  // namespace brenvik
