// The delivery acknowledgements the send road puts on the wire: the one a
// received message earns at once and the one a buffered group message earns
// later leave as the same record, differing only in the fields they carry;
// the later one also refuses a recipient that is no user id.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "protocol/records/delivery_ack.h"
#include "protocol_core_test_access.h"
#include "transport/message_json.h"

namespace brenvik::testing {
namespace {

class SendRoadAcksTest : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    net = add_transport(TransportType::Internet);
    start();
  }
  // The record's own build for `fields`, with the id and timestamp the
  // frame got (both are fresh per message).
  std::string expected_bytes(const DeliveryAck& fields, const Message& frame) {
    Message m = fields.build(core->local_user_id(), "bob", core->config().app_id,
                             core->config().initial_ttl, clock);
    m.id = frame.id;
    m.timestamp = frame.timestamp;
    return message_json_text(m);
  }
  std::shared_ptr<FakeTransport> net;
};

TEST_F(SendRoadAcksTest, ImmediateAndDeferredAcknowledgementsLeaveAsTheOneRecord) {
  MessageBuilder b("bob", core->local_user_id(), core->config().app_id);
  b.with_content("hello");
  Message received = std::move(b).build(clock);
  received.hop_count = 3;
  const std::string received_id = display_message_id(received.id);
  struct Row {
    const char* path;
    DeliveryAck fields;
  };
  const Row rows[] = {
      {"immediate", {received_id, 3, TransportType::Ble}},
      {"deferred", {received_id, 0, TransportType::Internet}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    net->sent.clear();
    const bool immediate = std::string_view(row.path) == "immediate";
    auto r = ProtocolCoreTestAccess::carriage(*core).carry(
        immediate ? OutgoingFrame::ack_of(received, row.fields.arrival)
                  : OutgoingFrame::deferred_ack("bob", received_id, row.fields.arrival));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(net->sent.size(), 1u);
    const Message& frame = net->sent[0];
    EXPECT_EQ(r.value(), frame.id);
    EXPECT_EQ(message_json_text(frame), expected_bytes(row.fields, frame));
    std::optional<DeliveryAck> back = DeliveryAck::read(frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->acknowledged_id, received_id);
    EXPECT_EQ(back->hop_count, row.fields.hop_count);
    EXPECT_EQ(back->arrival, row.fields.arrival);
  }
}

TEST_F(SendRoadAcksTest, DeferredAcknowledgementRefusesABadRecipientBeforeSending) {
  auto r = ProtocolCoreTestAccess::carriage(*core).carry(OutgoingFrame::deferred_ack(
      "", "0f8fad5b-d9cb-469f-a165-70867728950e", TransportType::Internet));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Core error: Invalid user ID: User ID cannot be empty");
  EXPECT_TRUE(net->sent.empty());
}

}  // namespace
}  // namespace brenvik::testing
