// The frames the library sends for itself (session-confirmation probes and
// their answers, group upkeep and service traffic, sealed replication
// frames, a file's chunks) go through the same carriage as the host's
// messages. None of them raises message_sent or message_deferred: the host
// never asked for them. Every one of them is acknowledged into one
// message_delivered, or retried with message_retrying. Telemetry observes
// the same events as the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core_test_support.h"
#include "protocol/media/media_transfer.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace own_frame_events_test {

// A telemetry sink that keeps what it was shown.
class ObservingSink final : public TelemetrySink {
 public:
  void record(TelemetryInput) override {}
  bool observe(const ProtocolEvent& e) override {
    observed.push_back(e);
    return true;
  }
  std::vector<ProtocolEvent> observed;
};

struct Case {
  const char* what;
  // Sends one of the library's own frames to "bob"; its id.
  std::function<MessageId(ProtocolCore&, FakeTransport&)> send;
};

MessageId last_sent_to_bob(const FakeTransport& t) {
  EXPECT_FALSE(t.sent.empty());
  return t.sent.empty() ? MessageId{} : t.sent.back().id;
}

// The frame the carriage keeps for "bob" in its outbox (a refused frame
// never reaches the transport's list).
MessageId only_outbox_entry(ProtocolCore& core) {
  const auto& entries = ProtocolCoreTestAccess::outbox(core).entries();
  EXPECT_EQ(entries.size(), 1u);
  return entries.empty() ? MessageId{} : entries.begin()->first;
}

MessageId carry_control(ProtocolCore& core, std::string content) {
  auto id = ProtocolCoreTestAccess::carriage(core).carry(
      OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                    .recipient = "bob",
                    .content = std::move(content),
                    .priority = MessagePriority::High});
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.ok() ? *id : MessageId{};
}

const Case kCases[] = {
    {"a session-confirmation probe",
     [](ProtocolCore& core, FakeTransport&) {
       ProtocolCoreTestAccess::sessions(core).send_confirmation_probe("bob", "test");
       return only_outbox_entry(core);
     }},
    {"the answer to a probe",
     [](ProtocolCore& core, FakeTransport&) { return carry_control(core, "__MLS_CONFIRM_ACK__"); }},
    {"group upkeep",
     [](ProtocolCore& core, FakeTransport&) { return carry_control(core, "__GRP_RENAME__{}"); }},
    {"a sealed replication frame",
     [](ProtocolCore& core, FakeTransport&) {
       OutgoingFrame::Report report;
       (void)ProtocolCoreTestAccess::carriage(core).carry(
           OutgoingFrame{.kind = OutgoingFrame::Kind::Sealed,
                         .recipient = "bob",
                         .content = "sealed",
                         .sent = SentRecord{.content = R"(__DATA_V1__{"v":1})"},
                         .report = &report});
       EXPECT_TRUE(report.end == OutgoingFrame::Report::End::Carried ||
                   report.end == OutgoingFrame::Report::End::Refused);
       return only_outbox_entry(core);
     }},
};

class OwnFrameEvents : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    ble = add_transport(TransportType::Ble);
    start();
    auto tap = std::make_shared<TelemetryTap>();
    tap->sink = sink;
    auto g = lock_shared_state(*ProtocolCoreTestAccess::shared(*core));
    ASSERT_TRUE(g.ok());
    (*g)->telemetry_tap = tap;
  }
  // The delivery events about `id`, by their JSON type, as the host saw
  // them and as telemetry did.
  std::vector<std::string> about(const MessageId& id, const std::vector<ProtocolEvent>& from) {
    const std::string text = display_message_id(id);
    std::vector<std::string> out;
    for (const auto& e : from) {
      if (auto s = e.get_if<event::MessageSent>(); s && s->message_id == text)
        out.push_back("message_sent");
      if (auto d = e.get_if<event::MessageDeferred>(); d && d->message_id == text)
        out.push_back("message_deferred");
      if (auto d = e.get_if<event::MessageDelivered>(); d && d->message_id == text)
        out.push_back("message_delivered");
      if (auto r = e.get_if<event::MessageRetrying>(); r && r->message_id == text)
        out.push_back("message_retrying");
      if (auto f = e.get_if<event::MessageFailed>(); f && f->message_id == text)
        out.push_back("message_failed");
    }
    return out;
  }
  void acknowledge_from_bob(const MessageId& id) {
    MessageBuilder ack("bob", core->local_user_id(), "com.example.chat");
    ack.with_metadata("ack_for", display_message_id(id));
    ProtocolCoreTestAccess::acknowledge(*core, std::move(ack).build(clock));
  }

  std::shared_ptr<ObservingSink> sink = std::make_shared<ObservingSink>();
  std::shared_ptr<FakeTransport> ble;
};

TEST_F(OwnFrameEvents, ACarriedFrameIsDeliveredOnce) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const MessageId id = c.send(*core, *ble);
    EXPECT_TRUE(about(id, events).empty()) << "leaving raises nothing";
    acknowledge_from_bob(id);
    acknowledge_from_bob(id);  // a second acknowledgement settles nothing
    const std::vector<std::string> expected{"message_delivered"};
    EXPECT_EQ(about(id, events), expected);
    EXPECT_EQ(about(id, sink->observed), expected) << "telemetry sees what the host sees";
  }
}

TEST_F(OwnFrameEvents, AFrameNoTransportTakesIsRetried) {
  ble->refuse = TransportError::send_failed("out of range");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const MessageId id = c.send(*core, *ble);
    EXPECT_TRUE(about(id, events).empty()) << "a refusal raises nothing";
    for (int s = 0; s < 600; ++s) {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(core->process_tick().ok());
    }
    const std::vector<std::string> seen = about(id, events);
    EXPECT_GT(std::count(seen.begin(), seen.end(), "message_retrying"), 0);
    EXPECT_LE(std::count(seen.begin(), seen.end(), "message_failed"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "message_delivered"), 0);
    EXPECT_EQ(about(id, sink->observed), seen) << "telemetry sees what the host sees";
    (void)ProtocolCoreTestAccess::carriage(*core).settle(id);
  }
}

// A file's chunk is followed by the file's events too, and by its own
// acknowledgement.
TEST_F(OwnFrameEvents, AFilesChunkIsReportedDelivered) {
  auto file = core->send_media("bob", Bytes(10'000, 7), "note.bin", ContentType::File, {});
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_FALSE(ble->sent.empty());
  const MessageId chunk = ble->sent.front().id;
  ASSERT_EQ(ble->sent.front().content_type, ContentType::FileChunk);
  acknowledge_from_bob(chunk);
  const std::vector<std::string> expected{"message_delivered"};
  EXPECT_EQ(about(chunk, events), expected);
  EXPECT_EQ(about(chunk, sink->observed), expected);
  EXPECT_EQ(events_of<event::FileProgress>().back().chunks_sent, 1u);
}

}  // namespace own_frame_events_test
}  // namespace brenvik::testing
