/*
 * Drives a core's sending side against fake transports and checks what the host sees: return
 * values, events, and the outbox and acknowledgement state read through ProtocolCoreTestAccess. A
 * message passes the argument checks, is offered to a transport, and stays in the outbox until an
 * acknowledgement from its recipient, the end of its retries or an eviction takes it out. Tests
 * move time with advance_ms and then call process_tick, which does the resending. Setting refuse
 * on a transport makes it turn messages down; send_calls counts each try, while sent holds just
 * the messages it took. The last test needs no core and checks JSON intake alone.
 */
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

class SendPathTest : public CoreFixture {
 protected:
  // Gives each test a core with the default setup. A test that needs another configuration calls
  // make_core again, and does so before add_transport and start, so that both act on the new core.
  void SetUp() override { make_core(); }
};

// Each row makes two refusals true at once; the earlier one in the fixed
// order must win.
TEST_F(SendPathTest, RefusalOrder) {
  struct Row {
    const char* name;
    bool paused;
    std::string recipient;
    // Absent and empty are different inputs: nullopt lets the send go on without an explicit app
    // id, while "" is taken as an explicit id and refused.
    std::optional<std::string> app_id;
    // Applies to "bob" whatever the row's recipient is, so it only matters in rows that send to
    // bob.
    bool blocked;
    std::string content;
    std::optional<ContentType> type;
    std::optional<std::string> reply_to;
    bool big_extras;
    // Left empty when only the start of the message is checked, as in the extras row.
    std::string expected;
  };
  // One byte over the 262144 byte content limit, while the next string sits exactly on it. In the
  // "size before marker" row the 12 bytes of "__PRESENCE__" are added, which gives the 262157 in
  // the expected text.
  const std::string big(262145, 'a');
  const std::string exact(262144, 'a');
  // Rows follow the order of the checks: started, recipient, app id, blocked, size, reserved
  // marker, file chunk, reply id, extras. A few rows, such as "recipient with slash" and "extras
  // too large", trip a single check and are there for its wording.
  std::vector<Row> rows = {
      {"paused before any argument",
       true,
       "",
       std::nullopt,
       false,
       "hi",
       {},
       {},
       false,
       "Protocol not started"},
      {"recipient before app id",
       false,
       "",
       "a:b",
       false,
       "hi",
       {},
       {},
       false,
       "Invalid recipient user ID: Invalid user ID: User ID cannot be empty"},
      {"recipient with slash",
       false,
       "a/b",
       {},
       false,
       "hi",
       {},
       {},
       false,
       "Invalid recipient user ID: Invalid user ID: User ID contains invalid characters ('/', "
       "'\\', or ':')"},
      {"app id before blocked",
       false,
       "bob",
       "a:b",
       true,
       "hi",
       {},
       {},
       false,
       "Invalid app_id: Invalid app ID: App ID contains invalid characters ('/', '\\', or ':')"},
      {"empty explicit app id is refused",
       false,
       "bob",
       "",
       false,
       "hi",
       {},
       {},
       false,
       "Invalid app_id: Invalid app ID: App ID cannot be empty"},
      {"blocked before size", false, "bob", {}, true, big, {}, {}, false, "User is blocked: bob"},
      {"size before marker",
       false,
       "bob",
       {},
       false,
       "__PRESENCE__" + big,
       {},
       {},
       false,
       "Message content too large: 262157 bytes (max 262144); use send_media for large payloads"},
      {"marker before file chunk",
       false,
       "bob",
       {},
       false,
       "__SVC_x",
       ContentType::FileChunk,
       {},
       false,
       "Message content must not start with a reserved internal prefix"},
      {"file chunk before reply",
       false,
       "bob",
       {},
       false,
       "hi",
       ContentType::FileChunk,
       "zz",
       false,
       "FileChunk is an internal content type and cannot be sent directly"},
      {"reply before extras",
       false,
       "bob",
       {},
       false,
       "hi",
       {},
       "zz",
       true,
       "Invalid reply_to_msg: Invalid message: Invalid message id: invalid length"},
      {"extras too large", false, "bob", {}, false, "hi", {}, {}, true, ""},
  };
  // A transport that would take messages has to be present, or the zero send_calls after the loop
  // would prove nothing about the refusals.
  auto ble = add_transport(TransportType::Ble);
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.paused) {
      ASSERT_TRUE(core->pause().ok());
    }
    // Set on every row, also to false, so that a block from one row can't leak into the next and
    // change which refusal wins.
    ProtocolCoreTestAccess::set_user_blocked(*core, "bob", r.blocked);
    SendOptions o;
    o.app_id = r.app_id;
    o.content_type = r.type;
    o.reply_to_msg = r.reply_to;
    // The 40000 byte quote alone pushes the extras over their limit while the content stays at
    // "hi", so the content size check can't be what refuses the send.
    if (r.big_extras) {
      ReplyContext rc;
      rc.sender = "carol";
      rc.text = std::string(40000, 'q');
      o.reply_context = rc;
    }
    auto res = core->send_message(r.recipient, r.content, o);
    ASSERT_FALSE(res.ok());
    if (r.expected.empty()) {
      EXPECT_TRUE(res.error().message().starts_with("Rich extras too large: "))
          << res.error().message();
    } else {
      EXPECT_EQ(res.error().message(), r.expected);
    }
    // Without the resume, each later row would stop at "Protocol not started" and never reach its
    // own check.
    if (r.paused) {
      ASSERT_TRUE(core->resume().ok());
    }
  }
  ProtocolCoreTestAccess::set_user_blocked(*core, "bob", false);
  EXPECT_EQ(ble->send_calls, 0);
  // A refused send must leave no trace: besides reaching no transport, it must not advance the
  // logical clock, so the checks have to run before the clock is touched.
  EXPECT_EQ(ProtocolCoreTestAccess::lamport_clock(*core), 0u);
  // The edges that pass: exactly 262144 bytes, a marker in lower case or later.
  for (const std::string& ok : {exact, std::string("__presence__"), std::string("x__PRESENCE__")}) {
    EXPECT_TRUE(core->send_message("bob", ok, {}).ok());
  }
}

TEST_F(SendPathTest, RequiredEncryptionWithoutMlsFails) {
  ProtocolConfig c = plaintext_config();
  c.encryption.enabled = true;
  c.encryption.require_encryption = true;
  // Replaces the core from SetUp. Encryption is both enabled and required here, but the test sets
  // up no MLS state, so the send must fail rather than fall back to plaintext.
  make_core(c);
  add_transport(TransportType::Ble);
  start();
  auto r = core->send_message("bob", "hi", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "crypto_failed");
  EXPECT_TRUE(
      r.error().message().starts_with("Failed to encrypt message: MLS encryption is required"));
}

TEST_F(SendPathTest, AcceptedSendRaisesSwitchThenSentAndWaitsForAck) {
  auto net = add_transport(TransportType::Internet);
  start();
  auto r = core->send_message("bob", "hello", {});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(net->sent.size(), 1u);
  EXPECT_EQ(net->sent[0].content, "hello");
  // The transport carries the full id that send_message returned, whereas host events carry
  // display_message_id of it. Comparing an event with the raw id would mix the two forms.
  EXPECT_EQ(net->sent[0].id, r.value());
  auto sw = events_of<event::TransportSwitched>();
  ASSERT_EQ(sw.size(), 1u);
  // The first choice of a transport is reported as a switch too, with no previous transport to
  // name.
  EXPECT_FALSE(sw[0].from.has_value());
  EXPECT_EQ(sw[0].to, "internet");
  ASSERT_EQ(events_of<event::MessageSent>().size(), 1u);
  EXPECT_EQ(events_of<event::MessageSent>()[0].message_id, display_message_id(r.value()));
  EXPECT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(r.value()));
  ASSERT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(r.value()));
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).entries().at(r.value()).attempt_count, 1u);
  // The router's events reached the host through the registry's sink.
  EXPECT_EQ(events_of<event::DorsScoreUpdated>().size(), 1u);
  EXPECT_EQ(events_of<event::DorsTransportSelected>().size(), 1u);
  // A second send on the same transport raises no switch.
  ASSERT_TRUE(core->send_message("bob", "again", {}).ok());
  EXPECT_EQ(events_of<event::TransportSwitched>().size(), 1u);
}

TEST_F(SendPathTest, RefusedSendIsDeferredAndRetriedWithBackoff) {
  auto net = add_transport(TransportType::Internet);
  net->refuse = TransportError::peer_not_reachable("bob is offline");
  start();
  auto r = core->send_message("bob", "hi", {});
  // A refusal by the transport is not an error for the caller: the send still returns an id, and
  // the refusal shows up as a MessageDeferred event and a queued retry.
  ASSERT_TRUE(r.ok());
  auto d = events_of<event::MessageDeferred>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].reason, "peer_not_reachable");
  EXPECT_EQ(d[0].retry_count, 0u);
  ASSERT_TRUE(d[0].next_retry_at.has_value());
  // The first wait is 1000 ms. The second refusal below doubles it to 2000 ms, although the
  // reported retry_count stays at 0.
  EXPECT_EQ(*d[0].next_retry_at, clock.wall_unix_ms() + 1000);
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(r.value()));
  EXPECT_EQ(core->retry_queue_length(), 1u);
  // Not due yet: nothing is resent.
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(net->send_calls, 1);
  advance_ms(1000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(net->send_calls, 2);
  auto retrying = events_of<event::MessageRetrying>();
  ASSERT_EQ(retrying.size(), 1u);
  // Refused again with nothing to carry it: no copy left, so the count
  // stays, while the wait before the next try grows all the same.
  EXPECT_EQ(retrying[0].retry_count, 0u);
  EXPECT_EQ(retrying[0].next_retry_at, clock.wall_unix_ms() + 2000);
  // The carrier comes back: the next retry is accepted and tracked.
  net->refuse.reset();
  advance_ms(2000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(net->sent.size(), 1u);
  EXPECT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(r.value()));
  // Three tries were made, two refused and one accepted, and only the accepted one counts as an
  // attempt.
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).entries().at(r.value()).attempt_count, 1u);
  EXPECT_EQ(core->retry_queue_length(), 0u);
}

// A message refused for longer than its retry schedule (the carrier down,
// no neighbour to take it): each refusal used to count as a retry, so the
// first copy that left was already its last, and one lost copy ended the
// message "Max retries exceeded". Only copies that left count: after the
// carrier is back the message still has its retries.
TEST_F(SendPathTest, RefusedTriesAreNotRetriesSoTheFirstCopyThatLeavesIsNotTheLast) {
  auto net = add_transport(TransportType::Internet);
  net->refuse = TransportError::send_failed("down");
  start();
  auto id = core->send_message("bob", "hello", {});
  ASSERT_TRUE(id.ok());
  // Two simulated hours of one-second ticks, long enough for the growing waits to produce more
  // than 12 refused tries.
  for (int i = 0; i < 2 * 3600; ++i) {
    advance_ms(1000);
    ASSERT_TRUE(core->process_tick().ok());
  }
  ASSERT_GT(net->send_calls, 12) << "refused more often than the retries it has";
  EXPECT_TRUE(net->sent.empty());
  net->refuse.reset();
  // The first copy that leaves is lost (never acknowledged): the message
  // goes again rather than ending.
  for (int i = 0; i < 600 && net->sent.size() < 2; ++i) {
    advance_ms(1000);
    ASSERT_TRUE(core->process_tick().ok());
  }
  EXPECT_TRUE(events_of<event::MessageFailed>().empty());
  EXPECT_GE(net->sent.size(), 2u) << "the first copy that left was its last";
}

TEST_F(SendPathTest, RetryPassResendsAtMostTwentyPerTick) {
  auto net = add_transport(TransportType::Internet);
  net->refuse = TransportError::send_failed("down");
  start();
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(core->send_message("bob", "m" + std::to_string(i), {}).ok());
  // The 30 refused first tries are already in send_calls; subtracting them leaves only the
  // resends.
  int base = net->send_calls;
  net->refuse.reset();
  advance_ms(1000);
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(net->send_calls - base, 20);
  // The clock does not move between the two ticks. The 10 messages left over are still due, so the
  // next tick takes them at once instead of waiting out another backoff.
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(net->send_calls - base, 30);
}

TEST_F(SendPathTest, PacedRetryPassSpendsTheBucket) {
  ProtocolConfig c = plaintext_config();
  c.retry.pacing_enabled = true;
  make_core(c);
  auto net = add_transport(TransportType::Internet);
  net->refuse = TransportError::send_failed("down");
  start();
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(core->send_message("bob", "m" + std::to_string(i), {}).ok());
  int base = net->send_calls;
  net->refuse.reset();
  advance_ms(1000);
  // Two limits apply together. All 30 messages are due and the bucket would pay for 24, but the
  // limit of 20 per tick stops the pass first, which leaves 4 tokens.
  ASSERT_TRUE(core->process_tick().ok());  // first paced tick: full bucket
  EXPECT_EQ(net->send_calls - base, 20);
  EXPECT_DOUBLE_EQ(ProtocolCoreTestAccess::retry_tokens(*core), 4.0);
  ASSERT_TRUE(core->process_tick().ok());  // no time passed: 4 tokens
  EXPECT_EQ(net->send_calls - base, 24);
  EXPECT_DOUBLE_EQ(ProtocolCoreTestAccess::retry_tokens(*core), 0.0);
  ASSERT_TRUE(core->process_tick().ok());  // empty bucket: nothing
  EXPECT_EQ(net->send_calls - base, 24);
  // The refill is 8 tokens a second, so 250 ms brings 2. Of the 6 messages still waiting, 2 go out
  // and the total rises from 24 to 26.
  advance_ms(250);  // 2 tokens
  ASSERT_TRUE(core->process_tick().ok());
  EXPECT_EQ(net->send_calls - base, 26);
}

TEST_F(SendPathTest, UnacknowledgedMessageRetriesUntilMaxRetries) {
  auto net = add_transport(TransportType::Internet);
  start();
  auto id = core->send_message("bob", "hello", {});
  ASSERT_TRUE(id.ok());
  // Leaving the outbox marks the end of the message, so the loop needs no knowledge of the retry
  // schedule; 3000 simulated seconds is just an upper bound.
  for (int i = 0; i < 3000 && ProtocolCoreTestAccess::outbox(*core).entries().contains(id.value());
       ++i) {
    advance_ms(1000);
    ASSERT_TRUE(core->process_tick().ok());
  }
  auto retrying = events_of<event::MessageRetrying>();
  ASSERT_EQ(retrying.size(), 10u);
  // Each event reports the count before its own resend is added: the first resend says 0 and the
  // tenth says 9. The final failure then reports the full 10.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(retrying[i].retry_count, i);
  auto failed = events_of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Max retries exceeded");
  EXPECT_EQ(failed[0].retry_count, 10u);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).entries().contains(id.value()));
  EXPECT_FALSE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(id.value()));
  EXPECT_EQ(net->sent.size(), 11u);  // the first send and ten resends
  // The link is charged once for the whole message, when it is given up, and not once for each of
  // the 11 copies that got no answer.
  EXPECT_EQ(ProtocolCoreTestAccess::transports(*core).link_stats(TransportType::Internet)->failures,
            1u);
}

TEST_F(SendPathTest, DeliveryAcknowledgementSettlesOnlyFromTheRecipient) {
  auto net = add_transport(TransportType::Internet);
  start();
  auto id = core->send_message("bob", "hello", {});
  ASSERT_TRUE(id.ok());
  // Everything in this acknowledgement fits the message except its sender. Further down only the
  // sender is changed to bob, so the sender alone decides whether the message is settled.
  Message ack = MessageBuilder("mallory", "alice", "com.example.chat")
                    .with_metadata("ack_for", display_message_id(id.value()))
                    .with_metadata("ack_hop_count", "2")
                    .with_metadata("ack_transport", "internet")
                    .build();
  ProtocolCoreTestAccess::acknowledge(*core, ack);
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(id.value()));
  ack.sender = "bob";
  advance_ms(120);
  ProtocolCoreTestAccess::acknowledge(*core, ack);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).entries().contains(id.value()));
  EXPECT_FALSE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(id.value()));
  auto delivered = events_of<event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  // Latency runs from the send to the accepted acknowledgement, here the 120 ms advanced in
  // between. Hop count and transport come from the acknowledgement's own metadata, with the text
  // "2" read as a number.
  EXPECT_EQ(delivered[0].latency_ms, 120u);
  EXPECT_EQ(delivered[0].hop_count, 2);
  EXPECT_EQ(delivered[0].transport, "internet");
  // One success for two acknowledgements: the one from mallory must not improve the link's record
  // either.
  EXPECT_EQ(
      ProtocolCoreTestAccess::transports(*core).link_stats(TransportType::Internet)->successes, 1u);
}

TEST_F(SendPathTest, OutboxEvictsTheOldestAtCapacity) {
  start();
  std::vector<MessageId> ids;
  for (int i = 0; i < 501; ++i) {
    Message m = MessageBuilder("alice", "bob", "com.example.chat").build(clock);
    ids.push_back(m.id);
    // Inserts straight into the outbox without sending, so no acknowledgement wait runs for these
    // entries and they may be evicted. The 1 ms step after each insert gives them distinct ages,
    // which makes ids[0] clearly the oldest.
    ProtocolCoreTestAccess::outbox_insert(*core, m);
    advance_ms(1);
  }
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).entries().size(), 500u);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).entries().contains(ids[0]));
  auto failed = events_of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message_id, display_message_id(ids[0]));
  EXPECT_EQ(failed[0].reason, "Outbox capacity exceeded");
  // Re-inserting a present id evicts nothing.
  ProtocolCoreTestAccess::outbox_insert(*core, MessageBuilder("alice", "bob", "x").build(clock));
  EXPECT_EQ(events_of<event::MessageFailed>().size(), 2u);
  Message again = MessageBuilder("alice", "bob", "x").build(clock);
  again.id = ids[5];
  ProtocolCoreTestAccess::outbox_insert(*core, again);
  EXPECT_EQ(events_of<event::MessageFailed>().size(), 2u);
  // A message that wants no acknowledgement never enters.
  MessageBuilder nb("alice", "bob", "x");
  nb.with_requires_ack(false);
  Message no_ack = std::move(nb).build(clock);
  ProtocolCoreTestAccess::outbox_insert(*core, no_ack);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).entries().contains(no_ack.id));
}

// A message whose acknowledgement wait runs is on its way and is never the
// victim of a full outbox, however old: the idle entries make the room. It
// is delivered when its acknowledgement comes, with no failure before.
TEST_F(SendPathTest, AFullOutboxNeverEvictsAMessageWhoseWaitRuns) {
  auto net = add_transport(TransportType::Internet);
  start();
  auto in_flight = core->send_message("bob", "on its way", {});
  ASSERT_TRUE(in_flight.ok());
  // The rest of the test depends on this wait being open. It stays open because no process_tick is
  // called while the clock moves on.
  ASSERT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(*in_flight));
  std::vector<MessageId> idle;
  for (int i = 0; i < 501; ++i) {
    // Moving the clock before each insert makes every idle entry younger than the message in
    // flight. A choice by age alone would therefore evict that message first, and the test would
    // catch it.
    advance_ms(1);
    Message m = MessageBuilder("alice", "carol", "com.example.chat").build(clock);
    idle.push_back(m.id);
    ProtocolCoreTestAccess::outbox_insert(*core, m);
  }
  auto failed = events_of<event::MessageFailed>();
  ASSERT_EQ(failed.size(), 1u) << "one idle entry made room";
  EXPECT_EQ(failed[0].message_id, display_message_id(idle[0]));
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(*in_flight));

  Message ack = MessageBuilder("bob", "alice", "com.example.chat")
                    .with_metadata("ack_for", display_message_id(*in_flight))
                    .build();
  ProtocolCoreTestAccess::acknowledge(*core, ack);
  auto delivered = events_of<event::MessageDelivered>();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].message_id, display_message_id(*in_flight));
  // Checked again after delivery, since a host must not be told that the same message both failed
  // and arrived.
  for (const auto& f : events_of<event::MessageFailed>())
    EXPECT_NE(f.message_id, display_message_id(*in_flight));
}

TEST_F(SendPathTest, ChunkOutboxEvictsSilently) {
  for (int i = 0; i < 101; ++i) {
    MessageBuilder b("alice", "bob", "x");
    // Chunks go into a store of their own with a limit of 100, apart from the 500 of ordinary
    // messages. They are inserted directly because send_message refuses this content type.
    b.with_content_type(ContentType::FileChunk);
    Message m = std::move(b).build(clock);
    ProtocolCoreTestAccess::outbox_insert(*core, m);
    advance_ms(1);
  }
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).chunks().size(), 100u);
  // The 101st chunk pushes one out, yet no MessageFailed is raised, unlike the eviction of an
  // ordinary message.
  EXPECT_TRUE(events_of<event::MessageFailed>().empty());
}

TEST_F(SendPathTest, ControlSignalsCarryTheirMarkersAndLimits) {
  auto net = add_transport(TransportType::Internet);
  start();
  ASSERT_TRUE(core->send_presence_update("bob", PresenceStatus::Away).ok());
  ASSERT_EQ(net->sent.size(), 1u);
  EXPECT_EQ(net->sent[0].content, "__PRESENCE__{\"status\":\"away\",\"timestamp_ms\":" +
                                      std::to_string(clock.wall_unix_ms()) + "}");
  EXPECT_EQ(net->sent[0].priority, MessagePriority::Low);
  // 256 ids is the largest receipt accepted; the next two calls probe just past each end of the
  // range, with 257 ids and with none.
  ASSERT_TRUE(core->send_read_receipt("bob", std::vector<std::string>(256, "id")).ok());
  auto r = core->send_read_receipt("bob", std::vector<std::string>(257, "id"));
  EXPECT_EQ(r.error().message(), "message_ids exceeds maximum of 256");
  EXPECT_EQ(core->send_read_receipt("bob", {}).error().message(), "message_ids must not be empty");
  ProtocolCoreTestAccess::set_user_blocked(*core, "bob", true);
  // Both the block and the empty conversation id would refuse this call, and the block wins. Once
  // it is lifted, the same call reports the empty id.
  EXPECT_EQ(core->send_typing_indicator("bob", "", true).error().message(), "User is blocked: bob");
  ProtocolCoreTestAccess::set_user_blocked(*core, "bob", false);
  EXPECT_EQ(core->send_typing_indicator("bob", "", true).error().message(),
            "conversation_id must not be empty");
  // No transport takes it: still an id, kept in the outbox.
  net->refuse = TransportError::send_failed("down");
  auto deferred = core->send_typing_indicator("bob", "c1", true);
  ASSERT_TRUE(deferred.ok());
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).entries().contains(deferred.value()));
  ASSERT_TRUE(core->pause().ok());
  EXPECT_EQ(core->send_presence_update("bob", PresenceStatus::Online).error().message(),
            "Protocol not started");
}

TEST(MessageJsonIntake, ReadsDefaultsAndRefusesBadIdentities) {
  // Leaves out the acknowledgement flag and the content type on purpose, so that the checks below
  // see their defaults: acknowledgement wanted, and Text.
  std::string base =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sender":"a","recipient":"b","app_id":"x",)"
      R"("priority":"High","ttl":8,"hop_count":0,"timestamp":1,"content":"hi"})";
  auto m = parse_message_json(base);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m.value().requires_ack);
  EXPECT_EQ(m.value().priority, MessagePriority::High);
  EXPECT_EQ(m.value().content_type, ContentType::Text);
  std::string bad = base;
  // The search includes the quotes, so it matches only the sender's whole value and not the start
  // of a key such as "app_id". The rest of the JSON stays valid, which leaves the sender ".." as
  // the sole reason for refusal.
  bad.replace(bad.find("\"a\""), 3, "\"..\"");
  auto e = parse_message_json(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("Invalid user ID: User ID cannot be '.' or '..' (path traversal)"),
            std::string::npos);
}

}  // namespace
}  // namespace brenvik::testing
