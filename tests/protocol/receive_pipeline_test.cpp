// The receive pipeline on one core fed by a fake transport: each case hands
// over crafted frames and checks what reached the host, what was
// acknowledged, what was logged, and what the deduplicator kept.
#include <gtest/gtest.h>

#include <functional>

#include "core_test_support.h"
#include "message_model/rich_payload.h"
#include "protocol_core_test_access.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

// Cases push frames into `link->inbound`, make the core poll them, and then read the outcome from
// the recorded events, from `link->sent` and from the core's internals.
class ReceivePipelineTest : public CoreFixture {
 public:  // the case tables build frames through the fixture
  void SetUp() override { setup(plaintext_config()); }
  // Table tests call this once per row, on top of the call from SetUp. Each call replaces both the
  // core and `link`, so state built up in an earlier core does not carry over, and a saved copy of
  // the old `link` no longer feeds the core under test.
  void setup(ProtocolConfig c) {
    c.local_user_id = "bob";
    make_core(std::move(c));
    // The internet relay reaches every peer, so acknowledgements leave
    // through it and land in `link->sent`.
    link = add_transport(TransportType::Internet);
    start();
  }

  // The recipient is the local user "bob", so a case that needs other addressing overwrites
  // `recipient` afterwards. To get a duplicate, reuse one returned Message so that both frames
  // carry the same id.
  Message from(const std::string& sender, std::string content, bool requires_ack = true) {
    MessageBuilder b(sender, "bob", "com.example.chat");
    b.with_content(std::move(content)).with_requires_ack(requires_ack);
    return std::move(b).build(clock);
  }
  // Stores a copy at the back of the queue, so the caller can inject the same message again.
  void inject(const Message& m) { link->inbound.push_back(m); }

  // Picks acknowledgements out by their `ack_for` metadata key, because other outgoing traffic,
  // such as a message the test itself sends, can share the same link.
  std::vector<Message> acks() const {
    std::vector<Message> out;
    for (const auto& m : link->sent)
      if (m.metadata.contains("ack_for")) out.push_back(m);
    return out;
  }
  // Counts events rather than returned messages, so it also works for cases that run
  // drain_received() or process_tick() and never see a return value.
  size_t received_count() const { return events_of<event::MessageReceived>().size(); }
  // Matches a substring, so a row needs to name only the stable part of a log line.
  static bool logged(const ScopedLogCapture& cap, std::string_view text) {
    for (const auto& e : cap.entries())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }

  // Shared with the core: the test fills `inbound` and reads `sent` while the core uses the same
  // transport.
  std::shared_ptr<FakeTransport> link;
};

TEST_F(ReceivePipelineTest, DeliversPlainTextAndAcknowledgesIt) {
  Message m = from("alice", "hello");
  // Both values differ from the defaults a fresh frame would have, so the checks below show that
  // they travelled from the frame into the event, the clock and the acknowledgement.
  m.lamport_clock = 41;
  m.hop_count = 2;
  inject(m);
  std::optional<Message> got = core->receive_message();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content, "hello");
  EXPECT_FALSE(core->receive_message().has_value());

  auto ev = events_of<event::MessageReceived>();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].message_id, display_message_id(m.id));
  EXPECT_EQ(ev[0].transport, "internet");
  EXPECT_EQ(ev[0].hop_count, 2);
  EXPECT_EQ(ev[0].lamport_clock, 41u);
  EXPECT_EQ(ev[0].content_type, "text");
  // Lamport rule: the receiver moves past the clock it was shown, so 41 on the frame leaves the
  // local clock at 42.
  EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*core), 42u);

  auto a = acks();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].recipient, "alice");
  EXPECT_EQ(a[0].metadata.at("ack_for"), display_message_id(m.id));
  // The acknowledgement reports the hop count of the frame that arrived, written as decimal text
  // because metadata values are strings.
  EXPECT_EQ(a[0].metadata.at("ack_hop_count"), "2");
  EXPECT_EQ(a[0].metadata.at("ack_transport"), "internet");
  EXPECT_EQ(ProtocolCoreTestAccess::seen_set_changes(*core), 1u);
}

// Every way a frame ends before it reaches the host. `frames` are handed
// over in order; the expectations cover the whole sequence.
TEST_F(ReceivePipelineTest, RefusalsAndDrops) {
  // One scenario: `prepare` runs on the fresh core before any frame is queued, then `frames`
  // builds the input. It takes the fixture as an argument because the lambdas capture nothing and
  // need from().
  struct Row {
    const char* name;
    std::function<void(ProtocolCore&)> prepare;
    std::function<std::vector<Message>(ReceivePipelineTest&)> frames;
    size_t delivered;
    size_t acked;
    const char* log;  // a log line that must appear, or nullptr
    size_t warnings;  // security warnings raised
  };
  auto none = [](ProtocolCore&) {};
  std::vector<Row> rows = {
      {"own origin forged", none,
       [](ReceivePipelineTest& t) {
         // "bob" is the local id, so only the changed recipient separates this forgery from the
         // note-to-self row below, which is delivered.
         Message m = t.from("bob", "hi");
         m.recipient = "carol";
         return std::vector<Message>{m};
       },
       0, 0, "Dropping inbound frame forging our own origin", 0},
      {"addressed to another device", none,
       [](ReceivePipelineTest& t) {
         // Passing a frame on is neither delivery nor receipt, so this device raises no event and
         // sends no acknowledgement for it.
         Message m = t.from("alice", "hi");
         m.recipient = "carol";
         return std::vector<Message>{m};
       },
       0, 0, "Queued frame for forwarding", 0},
      {"from and to ourselves is ours", none,
       [](ReceivePipelineTest& t) { return std::vector<Message>{t.from("bob", "note to self")}; },
       1, 1, nullptr, 0},
      {"duplicate acknowledged again, delivered once", none,
       [](ReceivePipelineTest& t) {
         // The second copy must be acknowledged too: a sender that resends may have missed the
         // first acknowledgement. Hence one delivery but two acknowledgements.
         Message m = t.from("alice", "hi");
         return std::vector<Message>{m, m};
       },
       1, 2, nullptr, 0},
      {"duplicate without ack request is only dropped", none,
       [](ReceivePipelineTest& t) {
         Message m = t.from("alice", "hi", false);
         return std::vector<Message>{m, m};
       },
       1, 0, nullptr, 0},
      {"blocked sender",
       [](ProtocolCore& c) { ProtocolCoreTestAccess::set_user_blocked(c, "alice", true); },
       [](ReceivePipelineTest& t) { return std::vector<Message>{t.from("alice", "hi")}; }, 0, 0,
       "Dropping message from blocked user", 0},
      {"unknown marker is ordinary content", none,
       [](ReceivePipelineTest& t) { return std::vector<Message>{t.from("alice", "__FOO__x")}; }, 1,
       1, nullptr, 0},
      {"unsigned control message refused, and again on resend", none,
       [](ReceivePipelineTest& t) {
         // Both copies are refused and neither is acknowledged, yet the expected warning count is
         // 1: the resend does not raise a second one.
         Message m = t.from("alice", "__CONN_REQ__{}");
         return std::vector<Message>{m, m};
       },
       0, 0, "control traffic must be signed", 1},
      {"unreadable relay-server notice is consumed and acknowledged", none,
       [](ReceivePipelineTest& t) {
         // This notice is unsigned as well, but it gets as far as the payload parser instead of
         // the signature refusal. The parse failure still ends in an acknowledgement.
         return std::vector<Message>{t.from("relay", "__GROUP_INFO__{}")};
       },
       0, 1, "Failed to parse GroupInfo payload", 0},
      {"unreadable chunk is dropped for good and acknowledged, never delivered", none,
       [](ReceivePipelineTest& t) {
         // The content type, not a marker in the text, routes this frame to chunk handling, where
         // "{}" fails to deserialize.
         Message m = t.from("alice", "{}");
         m.content_type = ContentType::FileChunk;
         return std::vector<Message>{m};
       },
       0, 1, "Failed to deserialize file chunk, dropping", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The event list belongs to the fixture and outlives each core, so without this the counts
    // would include earlier rows.
    events.clear();
    setup(plaintext_config());
    row.prepare(*core);
    // Debug level, so that quiet drop messages are captured too. It is created after setup, which
    // keeps the core's start-up lines out of the search.
    ScopedLogCapture cap(LogLevel::Debug);
    // All frames of the row are queued before the single drain, so duplicates meet within one run.
    for (const Message& m : row.frames(*this)) inject(m);
    core->drain_received();
    EXPECT_EQ(received_count(), row.delivered);
    EXPECT_EQ(acks().size(), row.acked);
    // A null `log` means the row makes no claim about logging, not that nothing was logged.
    if (row.log) {
      EXPECT_TRUE(logged(cap, row.log)) << row.log;
    }
    EXPECT_EQ(events_of<event::SecurityWarning>().size(), row.warnings);
  }
}

// A refused or deferred id is forgotten, so the same frame is looked at
// again; a delivered one stays recorded.
TEST_F(ReceivePipelineTest, RefusedIdsAreForgottenDeliveredOnesKept) {
  // An unsigned control message, which the pipeline turns away, next to an ordinary one that it
  // delivers.
  Message deferred = from("alice", "__CONN_REQ__{}");
  Message plain = from("alice", "hi");
  inject(deferred);
  inject(plain);
  core->drain_received();
  EXPECT_FALSE(
      ProtocolCoreTestAccess::deduplicator(*core).is_duplicate(display_message_id(deferred.id)));
  EXPECT_TRUE(
      ProtocolCoreTestAccess::deduplicator(*core).is_duplicate(display_message_id(plain.id)));
}

TEST_F(ReceivePipelineTest, PlaintextRefusedWhenEncryptionRequired) {
  ProtocolConfig c = plaintext_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  setup(c);
  ScopedLogCapture cap(LogLevel::Warn);
  Message first = from("alice", "hi");
  inject(first);
  inject(first);  // forgotten, so refused again rather than treated as a duplicate
  inject(from("alice", "again"));
  inject(from("carol", "hello"));
  core->drain_received();
  EXPECT_EQ(received_count(), 0u);
  EXPECT_TRUE(acks().empty());
  EXPECT_TRUE(logged(cap, "Rejecting unencrypted inbound message (encryption policy)"));
  // Four frames are refused, three from alice and one from carol, which gives two warnings in
  // order of first refusal.
  auto warnings = events_of<event::SecurityWarning>();
  ASSERT_EQ(warnings.size(), 2u);  // once per sender
  EXPECT_EQ(warnings[0].peer_id, "alice");
  EXPECT_EQ(warnings[0].reason_code, SecurityWarningReason::PlaintextReceiveRejected);
  EXPECT_EQ(warnings[0].reason, "Inbound plaintext message rejected by encryption policy");
  EXPECT_EQ(warnings[1].peer_id, "carol");
  EXPECT_FALSE(
      ProtocolCoreTestAccess::deduplicator(*core).is_duplicate(display_message_id(first.id)));
}

TEST_F(ReceivePipelineTest, ReadyMessagesComeFirstWithoutPolling) {
  {
    // The inner block releases this guard before receive_message() runs, since that call locks the
    // same shared state.
    auto g = lock_shared_state(*ProtocolCoreTestAccess::shared(*core));
    ASSERT_TRUE(g.ok());
    (*g)->ready_messages.push_back(from("alice", "one"));
    (*g)->ready_messages.push_back(from("alice", "two"));
  }
  inject(from("alice", "three"));
  EXPECT_EQ(core->receive_message()->content, "one");
  EXPECT_EQ(core->receive_message()->content, "two");
  // Two messages have been returned and the injected frame is still queued, which shows that the
  // transport is polled only once the ready list is empty.
  EXPECT_EQ(link->inbound.size(), 1u);  // not polled yet
  EXPECT_EQ(core->receive_message()->content, "three");
  EXPECT_EQ(received_count(), 1u);  // the ready ones were announced by their producer
}

// Delivery and its events do not depend on the lifecycle.
TEST_F(ReceivePipelineTest, ReceivesWhilePausedAndStopped) {
  // The same core goes through both states in turn, so the final count of 2 covers one frame
  // received while paused and one while stopped.
  ASSERT_TRUE(core->pause().ok());
  inject(from("alice", "paused"));
  EXPECT_TRUE(core->receive_message().has_value());
  ASSERT_TRUE(core->stop().ok());
  inject(from("alice", "stopped"));
  EXPECT_TRUE(core->receive_message().has_value());
  EXPECT_EQ(received_count(), 2u);
}

TEST_F(ReceivePipelineTest, TickPollsFramesNoIngressDrained) {
  inject(from("alice", "late"));
  // No receive call is made here; the tick alone has to empty the transport, raise the event and
  // send the acknowledgement.
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(received_count(), 1u);
  EXPECT_TRUE(link->inbound.empty());
  EXPECT_EQ(acks().size(), 1u);
}

TEST_F(ReceivePipelineTest, PoisonedSharedStateEndsTheCallWithNothing) {
  inject(from("alice", "hi"));
  try {
    auto g = ProtocolCoreTestAccess::shared(*core)->lock();
    // The throw must happen while `g` is alive: unwinding through the held guard is what poisons
    // the state. Leaving the block normally would just unlock it.
    throw 1;
  } catch (int) {
  }
  ScopedLogCapture cap(LogLevel::Error);
  EXPECT_FALSE(core->receive_message().has_value());
  EXPECT_TRUE(logged(cap, "Failed to lock shared state in receive_message"));
  EXPECT_EQ(link->inbound.size(), 1u);  // left queued
}

// ------------------------------------------------------- acknowledgements

class AckSettlementTest : public ReceivePipelineTest {
 protected:
  // Sends one message to alice and returns its id.
  MessageId send_to_alice() {
    // Sending leaves one pending acknowledgement and one outbox entry, the two things the
    // settlement checks look at.
    auto id = core->send_message("alice", "hello", SendOptions{});
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do
    // not compile in a function that returns one.
    EXPECT_TRUE(id.ok());
    return id.value();
  }
  // Builds an acknowledgement with empty content that asks for none in return. Entries in `extra`
  // are written last, so they win over a key set here.
  Message ack_from(const std::string& sender, const MessageId& id,
                   std::map<std::string, std::string> extra = {}) {
    Message m = from(sender, "", false);
    m.metadata["ack_for"] = display_message_id(id);
    for (auto& [k, v] : extra) m.metadata[k] = v;
    return m;
  }
};

TEST_F(AckSettlementTest, AcknowledgementsSettleOnlyFromTheRecipient) {
  // When `settles` is false the row stops after checking that nothing changed, so `transport` and
  // `hops` are not looked at.
  struct Row {
    const char* name;
    bool block_alice;
    std::string sender;
    std::map<std::string, std::string> extra;
    bool settles;
    std::string transport;
    uint8_t hops;
  };
  // Without metadata the event reports "ble" and 0 hops. The transport name is normalised,
  // "WiFi-Direct" becoming "wifiDirect", and "+7" is read as 7. A count of 256 exceeds the uint8_t
  // maximum of 255 and is reported as 0, while the message still settles.
  std::vector<Row> rows = {
      {"recipient, defaults", false, "alice", {}, true, "ble", 0},
      {"mixed-case Wi-Fi Direct and signed hops",
       false,
       "alice",
       {{"ack_transport", "WiFi-Direct"}, {"ack_hop_count", "+7"}},
       true,
       "wifiDirect",
       7},
      {"hop count out of range", false, "alice", {{"ack_hop_count", "256"}}, true, "ble", 0},
      {"someone else", false, "mallory", {}, false, "", 0},
      {"blocked recipient", true, "alice", {}, false, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    setup(plaintext_config());
    if (row.block_alice) ProtocolCoreTestAccess::set_user_blocked(*core, "alice", true);
    // The lambda runs at once and lifts the block just for the send, so the message goes out
    // normally and the block is back in place when the acknowledgement arrives.
    MessageId id = row.block_alice ? [&] {
      ProtocolCoreTestAccess::set_user_blocked(*core, "alice", false);
      MessageId i = send_to_alice();
      ProtocolCoreTestAccess::set_user_blocked(*core, "alice", true);
      return i;
    }()
                                   : send_to_alice();
    inject(ack_from(row.sender, id, row.extra));
    EXPECT_FALSE(core->receive_message().has_value());  // never handed to the host
    auto delivered = events_of<event::MessageDelivered>();
    EXPECT_EQ(received_count(), 0u);
    // An acknowledgement that does not count must leave the message waiting, with both its pending
    // entry and its outbox entry intact.
    if (!row.settles) {
      EXPECT_TRUE(delivered.empty());
      EXPECT_EQ(core->pending_ack_count(), 1u);
      EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).entries().size(), 1u);
      continue;
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].message_id, display_message_id(id));
    EXPECT_EQ(delivered[0].transport, row.transport);
    EXPECT_EQ(delivered[0].hop_count, row.hops);
    EXPECT_EQ(core->pending_ack_count(), 0u);
    EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().empty());
  }
}

// An acknowledgement is never recorded as a received id, and one naming a
// message this device never sent changes nothing.
TEST_F(AckSettlementTest, StrayAcknowledgementIsHarmless) {
  // The id is freshly generated, so it matches nothing this core has sent.
  Message stray = ack_from("mallory", new_message_id());
  inject(stray);
  inject(from("alice", "", false));
  core->drain_received();
  EXPECT_FALSE(
      ProtocolCoreTestAccess::deduplicator(*core).is_duplicate(display_message_id(stray.id)));
  EXPECT_TRUE(events_of<event::MessageDelivered>().empty());
}

// ------------------------------------------------------------ rich content

TEST(ParseRichContent, UnpacksValidPayloadsAndKeepsInvalidOnesRaw) {
  ManualClock clock;
  MessageBuilder builder("alice", "bob", "app");
  builder.with_content("x");
  Message base = std::move(builder).build(clock);
  // Seeded so that the later check means something: the call must clear an existing reply context,
  // even for plain text.
  base.reply_context = ReplyContext{"carol", "old", {}, {}, {}};

  RichPayloadV1 rich;
  rich.text = "look";
  MediaMetadata media;
  media.mime_type = "image/png";
  media.file_name = "a.png";
  media.file_size = 10;
  rich.media_metadata = media;
  rich.content_type = ContentType::Image;
  // `text` is what goes into the parser; the remaining fields are the expected state of the
  // message afterwards.
  struct Row {
    const char* name;
    std::string text;
    std::string content;
    ContentType type;
    bool has_media;
  };
  // Broken JSON after the marker is not an error: the whole string, marker included, becomes the
  // content and the type stays Text.
  std::vector<Row> rows = {
      {"rich payload", rich.to_content(), "look", ContentType::Image, true},
      {"marker with broken JSON", "__RICH_V1__{nope", "__RICH_V1__{nope", ContentType::Text, false},
      {"plain text", "plain", "plain", ContentType::Text, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row works on its own copy, since the parser modifies the message in place.
    Message m = base;
    // Starts as "false" so that the final "true" can only have been written by the call.
    m.metadata["encrypted"] = "false";
    parse_rich_content(m, row.text);
    EXPECT_EQ(m.content, row.content);
    EXPECT_EQ(m.content_type, row.type);
    EXPECT_EQ(m.media_metadata.has_value(), row.has_media);
    EXPECT_FALSE(m.reply_context.has_value());
    EXPECT_EQ(m.metadata.at("encrypted"), "true");
  }
}

}  // namespace
}  // namespace brenvik::testing
