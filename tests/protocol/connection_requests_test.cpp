// Connection requests on the sending core, the verdicts the host reports on
// whole messages, and the shared name tables: what goes on the wire, what is
// remembered of a request and for how long, and what each verdict changes.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "mls/mls_manager.h"
#include "mls/mls_storage.h"
#include "protocol/emit/telemetry_event_name.h"
#include "protocol/events/event_builders.h"
#include "protocol/records/connection_payloads.h"
#include "protocol/send/relay_control_kind.h"
#include "protocol/send/send_verdicts.h"
#include "protocol_core_test_access.h"

namespace brenvik {
namespace {

using testing::CoreFixture;
using testing::FakeTransport;

// Gives each test a started core with a single Internet transport. The transport is added after
// the core exists and before it starts, and the messages it is handed can be read back from its
// sent list.
class ConnectionRequestsTest : public CoreFixture {
 protected:
  void SetUp() override {
    make_core();
    relay = add_transport(TransportType::Internet);
    start();
  }
  // Belongs to the core made in SetUp. A test that calls make_core again has to add a transport to
  // the new core.
  std::shared_ptr<FakeTransport> relay;
};

TEST_F(ConnectionRequestsTest, TheSendersWriteTheirContentAndRefuseInTheirOrder) {
  // The limit is inclusive: 4096 bytes are sent and 4097 are refused.
  const std::string at_limit(4096, 'x');
  const std::string over(4097, 'x');
  // A key package as another device's MLS layer makes it.
  auto peer = mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false, clock);
  ASSERT_TRUE(peer.ok());
  auto kp = peer.value()->generate_key_package(false);
  ASSERT_TRUE(kp.ok());
  // Builds the expected JSON array by hand, with a comma before each number except the first, so
  // bytes 1 and 2 become [1,2]. The key package travels as decimal byte values rather than as
  // encoded text.
  std::string kp_json = "[";
  for (size_t i = 0; i < kp->key_package_data.size(); ++i)
    kp_json += (i ? "," : "") + std::to_string(kp->key_package_data[i]);
  kp_json += "]";
  auto ok = core->send_connection_request("carol", "Alice", kp->key_package_data, at_limit);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // An empty name is still written as "", while an absent key package or message leaves its key
  // out altogether instead of writing null. The second expected frame below depends on both.
  ASSERT_TRUE(core->send_connection_request("carol", "", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(core->accept_connection_request("dave", "Bob", std::nullopt).ok());
  ASSERT_TRUE(core->reject_connection_request("erin").ok());
  ASSERT_TRUE(core->cancel_connection_request("frank").ok());
  ASSERT_EQ(relay->sent.size(), 5u);
  // A single timestamp is compared with three frames, which requires that the clock does not move
  // between the sends above. Wall time is in nanoseconds and the frames carry milliseconds.
  const std::string ts = std::to_string(clock.wall_unix_ns() / 1'000'000);
  EXPECT_EQ(relay->sent[0].content,
            "__CONN_REQ__{\"sender_name\":\"Alice\",\"timestamp_ms\":" + ts +
                ",\"key_package\":" + kp_json + ",\"initial_message\":\"" + at_limit + "\"}");
  EXPECT_EQ(relay->sent[1].content,
            "__CONN_REQ__{\"sender_name\":\"\",\"timestamp_ms\":" + ts + "}");
  EXPECT_EQ(relay->sent[2].content,
            "__CONN_ACC__{\"accepted_by_name\":\"Bob\",\"timestamp_ms\":" + ts + "}");
  // Reject and cancel are bare markers, with no JSON body and no timestamp.
  EXPECT_EQ(relay->sent[3].content, "__CONN_REJ__");
  EXPECT_EQ(relay->sent[4].content, "__CONN_CAN__");
  for (const Message& m : relay->sent) EXPECT_EQ(m.priority, MessagePriority::High);
  // Both remembered requests went to carol, so requests are kept per message and a second one to
  // the same peer does not replace the first.
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).connection_request_count(), 2u)
      << "only requests are remembered";

  // Blocking comes after the successful sends, since carol has to be reachable for those.
  ProtocolCoreTestAccess::set_user_blocked(*core, "carol", true);
  // Holds the outcome of a call already made. The calls run in row order while the array is being
  // initialized, and the loop afterwards just inspects them.
  struct Refusal {
    const char* name;
    Result<MessageId, ProtocolError> result;
    ProtocolError::Kind kind;
    std::string text;
  };
  // Rows that break two rules at once fix the order of the checks. An oversized message to blocked
  // carol reports the size, so size comes before the block. An oversized message to an empty
  // recipient reports the recipient, so that check comes before the size.
  const Refusal refusals[] = {
      {"size before block", core->send_connection_request("carol", "A", std::nullopt, over),
       ProtocolError::Kind::InvalidInput, "initial_message exceeds 4096 bytes (got 4097)"},
      {"blocked request", core->send_connection_request("carol", "A", std::nullopt, "hi"),
       ProtocolError::Kind::UserBlocked, ""},
      {"blocked accept", core->accept_connection_request("carol", "A", std::nullopt),
       ProtocolError::Kind::UserBlocked, ""},
      {"blocked reject", core->reject_connection_request("carol"), ProtocolError::Kind::UserBlocked,
       ""},
      {"blocked cancel", core->cancel_connection_request("carol"), ProtocolError::Kind::UserBlocked,
       ""},
      {"invalid recipient", core->send_connection_request("", "A", std::nullopt, over),
       ProtocolError::Kind::InvalidInput, "recipient"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.result.ok()) << r.name;
    EXPECT_EQ(r.result.error().kind(), r.kind) << r.name;
    // An empty text means that only the error kind is compared.
    if (!r.text.empty()) {
      EXPECT_NE(r.result.error().message().find(r.text), std::string::npos)
          << r.name << ": " << r.result.error().message();
    }
  }
  EXPECT_EQ(relay->sent.size(), 5u) << "nothing refused was sent";
}

TEST_F(ConnectionRequestsTest, SixtyFourRequestsAreKeptAndHalfAnHourAfterwardsAllGo) {
  std::vector<MessageId> ids;
  // Requests are spaced one second apart so that their ages differ and "oldest" is well defined.
  // The last of the 65 goes one over the cap and pushes out the first.
  for (int i = 0; i < 65; ++i) {
    ids.push_back(*core->send_connection_request("peer" + std::to_string(i), "A", {}, {}));
    advance_ms(1000);
  }
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).connection_request_count(), 64u);
  EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).has_connection_request(ids[0]))
      << "the oldest made room";
  EXPECT_TRUE(ProtocolCoreTestAccess::outbox(*core).has_connection_request(ids[1]));
  // Even the newest of the 64 is now more than 31 minutes old. The next send has to clear them
  // all: if it merely made room for itself, the count would still be 64.
  advance_ms(31 * 60 * 1000);
  (void)core->send_connection_request("late", "A", {}, {});
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*core).connection_request_count(), 1u);
}

// Age decides which event the host gets: at 10 minutes it is told that the connection request
// failed, at 31 minutes that an ordinary message did. In both cases the request is forgotten
// afterwards.
TEST_F(ConnectionRequestsTest, AnUnreachableVerdictReportsAFreshRequestAndDropsAStaleOne) {
  struct Case {
    const char* name;
    int64_t minutes;
    size_t undeliverable;
    size_t message_undeliverable;
  };
  const Case cases[] = {{"10 minutes old", 10, 1, 0}, {"31 minutes old", 31, 0, 1}};
  for (const Case& c : cases) {
    // The cases share one core, so events from the previous case would otherwise be counted again.
    events.clear();
    auto id = core->send_connection_request("carol", "A", {}, {});
    ASSERT_TRUE(id.ok());
    advance_ms(c.minutes * 60 * 1000);
    const std::string id_text = display_message_id(*id);
    ASSERT_TRUE(
        core->report_send_failed(id_text, "recipient_unreachable", TransportType::Internet).ok());
    auto u = events_of<event::ConnectionRequestUndeliverable>();
    ASSERT_EQ(u.size(), c.undeliverable) << c.name;
    if (!u.empty()) {
      EXPECT_EQ(u[0].recipient, "carol");
      EXPECT_EQ(u[0].message_id, id_text);
      EXPECT_EQ(u[0].reason, "recipient_unreachable");
    }
    EXPECT_EQ(events_of<event::MessageUndeliverable>().size(), c.message_undeliverable)
        << c.name << ": a stale request is treated as any other message";
    EXPECT_FALSE(ProtocolCoreTestAccess::outbox(*core).has_connection_request(*id)) << c.name;
  }
}

// With retry pacing on, a recipient parked a second time gets no new retry
// (its message waits in the outbox for the peer's return); without it every
// park schedules one.
TEST_F(ConnectionRequestsTest, ASecondParkSchedulesNoRetryWhenRetriesArePaced) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "not paced");
    // Each pass builds its own core, so parks and queued retries from the unpaced pass do not
    // carry over to the paced one.
    ProtocolConfig c = testing::plaintext_config();
    c.retry.pacing_enabled = paced;
    c.retry.park_retry_once = paced;
    make_core(c);
    add_transport(TransportType::Internet);
    start();
    auto id = core->send_message("dora", "hi", {});
    ASSERT_TRUE(id.ok());
    const std::string id_text = display_message_id(*id);
    ASSERT_TRUE(core->report_send_failed(id_text, "relay_pushed", TransportType::Internet).ok());
    const size_t after_first = core->retry_queue_length();
    EXPECT_GE(after_first, 1u) << "the first park always schedules a retry";
    ASSERT_TRUE(core->report_send_failed(id_text, "relay_pushed", TransportType::Internet).ok());
    // When paced, the second park also leaves nothing of the retry that the first one queued. When
    // not paced, the length is unchanged: the second park does not make the queue longer.
    EXPECT_EQ(core->retry_queue_length(), paced ? 0u : after_first);
    EXPECT_NE(ProtocolCoreTestAccess::outbox(*core).find(*id), nullptr) << "the message stays";
  }
}

TEST_F(ConnectionRequestsTest, VerdictsOnDirectMessagesParkReportOrChangeNothing) {
  struct Case {
    const char* name;
    // Reported one after another for the same message. An empty optional stands for a failure
    // reported without a reason.
    std::vector<std::optional<std::string>> reasons;
    size_t undeliverable;
    bool pushed;
    size_t parks;
    bool retry_scheduled;  // a park without "stored" schedules one
  };
  // A push notification parks the peer without telling the host, and it also silences a later
  // unreachable verdict for that message: two parks, no event. A stored message does raise the
  // event but schedules no retry. Reasons outside the known relay verdicts change nothing at all.
  const Case cases[] = {
      {"relay stored", {"relay_stored"}, 1, false, 1, false},
      {"unreachable", {"recipient_unreachable"}, 1, false, 1, true},
      {"pushed twice", {"relay_pushed", "relay_pushed"}, 0, true, 2, true},
      {"pushed, then unreachable: not told again",
       {"relay_pushed", "recipient_unreachable"},
       0,
       true,
       2,
       true},
      {"transport failure", {"transport_send_failed"}, 0, false, 0, false},
      {"no reason", {std::nullopt}, 0, false, 0, false},
      {"any other text", {"socket closed"}, 0, false, 0, false},
  };
  for (const Case& c : cases) {
    events.clear();
    // The row's index makes the peer name unique, so park counts start from nothing in each case.
    // The loop must bind c by reference, because the index comes from its address within the
    // array.
    const std::string peer = std::string("peer-") + std::to_string(&c - cases);
    auto id = core->send_message(peer, "hi", {});
    ASSERT_TRUE(id.ok()) << c.name;
    const std::string id_text = display_message_id(*id);
    // Retries queued by earlier cases may still be there, so the check below looks for growth
    // rather than for a fixed length.
    const size_t retries_before = core->retry_queue_length();
    for (const auto& reason : c.reasons)
      ASSERT_TRUE(core->report_send_failed(id_text, reason, TransportType::Internet).ok())
          << c.name;
    EXPECT_EQ(events_of<event::MessageUndeliverable>().size(), c.undeliverable) << c.name;
    const OutboxEntry* e = ProtocolCoreTestAccess::outbox(*core).find(*id);
    ASSERT_NE(e, nullptr) << c.name << ": the entry stays until acknowledged";
    EXPECT_EQ(e->relay_pushed, c.pushed) << c.name;
    // A peer that was never parked has no entry in the map, which is counted as zero.
    auto parks = ProtocolCoreTestAccess::outbox(*core).parks().find(peer);
    EXPECT_EQ(parks == ProtocolCoreTestAccess::outbox(*core).parks().end() ? 0u : parks->second,
              c.parks)
        << c.name;
    // Without a park the message is still waiting for its acknowledgement, so the ordinary timeout
    // remains in charge of it.
    if (c.parks == 0) {
      EXPECT_TRUE(ProtocolCoreTestAccess::ack_manager(*core).is_pending(*id))
          << c.name << ": the wait goes on";
    } else {
      EXPECT_EQ(core->retry_queue_length() > retries_before, c.retry_scheduled) << c.name;
    }
  }
  // A text that is not an id and an id that was never sent are both accepted without error, so a
  // late or stray report from the host does no harm.
  EXPECT_TRUE(core->report_send_failed("not-an-id", "recipient_unreachable", std::nullopt).ok());
  EXPECT_TRUE(core->confirm_sent(display_message_id(new_message_id())).ok());
}

TEST(SendVerdicts, TheTransportIsChargedUnlessTheRelayTookTheMessage) {
  // The match is on the exact text: "relay_pushed " with a trailing space is charged like an
  // unknown reason, and so is a missing one. "relay_stored" is charged too, although
  // "relay_pushed_stored" is not.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"relay_pushed", false}, {"relay_pushed_stored", false},
      {"relay_stored", true},  {"recipient_unreachable", true},
      {std::nullopt, true},    {"Welcome send confirmation timed out", true},
      {"relay_pushed ", true},
  };
  for (const auto& [reason, counts] : cases)
    EXPECT_EQ(failure_counts_against_transport(reason), counts) << reason.value_or("<none>");
}

TEST(SendVerdicts, OnlyOwnFramesPulledFromTheRelayCarryARelayControlKind) {
  struct Case {
    const char* name;
    std::string sender, recipient, content;
    uint8_t hops;
    std::optional<std::string> kind, body;
  };
  // A leave frame is recognized when addressed to the relay, but a registration counts only when
  // sent to oneself. A hop count of 1 or a foreign sender rules a frame out whatever its marker.
  // The body is the text after the marker and may be empty, as in the broadcast row.
  const Case cases[] = {
      {"leave to the relay", "me", "relay", "__GRP_MLS_LEAVE__{\"g\":1}", 0, "group_mls_leave",
       "{\"g\":1}"},
      {"registration to self", "me", "me", "__GRP_RELAY_REG__x", 0, "group_relay_register", "x"},
      {"broadcast to self", "me", "me", "__GRP_RELAY_BCAST__", 0, "group_relay_broadcast", ""},
      {"registration to another", "me", "relay", "__GRP_RELAY_REG__x", 0, {}, {}},
      {"relayed copy", "me", "me", "__GRP_RELAY_REG__x", 1, {}, {}},
      {"another sender", "eve", "me", "__GRP_MLS_LEAVE__", 0, {}, {}},
      {"plain text", "me", "me", "hello", 0, {}, {}},
  };
  for (const Case& c : cases) {
    Message m;
    m.sender = c.sender;
    m.recipient = c.recipient;
    m.content = c.content;
    m.hop_count = c.hops;
    auto k = classify_relay_control(m, "me");
    // Stops the test on a mismatch, so the expected kind and body are not read below when they are
    // absent.
    ASSERT_EQ(k.has_value(), c.kind.has_value()) << c.name;
    if (k) {
      EXPECT_EQ(k->kind, *c.kind) << c.name;
      EXPECT_EQ(k->body, *c.body) << c.name;
    }
  }
}

TEST(EventBuilders, NameTablesAndBuildersGiveTheFixedTexts) {
  EXPECT_EQ(decrypt_error_code(0), "SESSION_NOT_READY");
  EXPECT_EQ(decrypt_error_code(5), "SESSION_DESYNC");
  EXPECT_EQ(decrypt_error_code(6), "UNKNOWN");
  EXPECT_EQ(decrypt_error_code(200), "UNKNOWN");
  // Kinds 0 and 5 both map to code 6, which the table above names UNKNOWN, while 1 to 4 keep their
  // number. The unary plus in the loop prints the kind as a number instead of a character.
  const std::pair<uint8_t, uint8_t> kinds[] = {{0, 6}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 6}};
  for (auto [kind, code] : kinds) EXPECT_EQ(decryption_failure_code_for_kind(kind), code) << +kind;
  EXPECT_EQ(custody_refusal_name(0), "no_request");
  EXPECT_EQ(custody_refusal_name(7), "stranger_refused");
  EXPECT_EQ(custody_refusal_name(10), "store_full");
  // Names are looked up by number, so inserting or reordering entries in the table would shift the
  // texts that consumers receive.
  EXPECT_EQ(telemetry_event_name(43), "protocol.group.relay_sync_changed");
  EXPECT_EQ(telemetry_event_name(74), "protocol.data.doc_unsyncable");

  MessageId id = new_message_id();
  auto delivered = make_message_delivered_event(id, 12, 1, TransportType::WifiDirect);
  const auto* d = delivered.get_if<event::MessageDelivered>();
  // A null here means the builder produced another event type. Stopping keeps the reads below from
  // dereferencing it.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->transport, "wifiDirect");
  EXPECT_EQ(d->message_id, display_message_id(id));
  auto sync = make_group_relay_sync_changed_event("g", false, "removed");
  EXPECT_EQ(sync.get_if<event::GroupRelaySyncChanged>()->reason, "removed");
}

TEST(ConnectionPayloads, BodiesReadInBothFormsAndRefuseWhatIsMalformed) {
  struct Case {
    const char* body;
    bool ok;
    std::optional<Bytes> key_package;
    std::optional<std::string> initial_message;
  };
  // Accepted are an object with its keys in any order, unknown keys, a null for an absent value
  // and trailing blanks, as well as a positional array. A key package may be a byte array or a
  // string taken as raw bytes. Refused are a missing timestamp, a repeated key, a number above
  // 255, text after the end and an empty body.
  const Case cases[] = {
      {R"({"sender_name":"A","timestamp_ms":5})", true, {}, {}},
      {R"({"sender_name":"A","timestamp_ms":5,"key_package":[1,2,255],"initial_message":"hi"})",
       true, Bytes{1, 2, 255}, "hi"},
      {R"({"timestamp_ms":5,"sender_name":"A","extra":true,"key_package":null} )", true, {}, {}},
      {R"(["A",5,[7],"hi"])", true, Bytes{7}, "hi"},
      {R"({"sender_name":"A","timestamp_ms":5,"key_package":"kp"})", true, Bytes{'k', 'p'}, {}},
      {R"({"sender_name":"A"})", false, {}, {}},
      {R"({"sender_name":"A","sender_name":"B","timestamp_ms":5})", false, {}, {}},
      {R"({"sender_name":"A","timestamp_ms":5,"key_package":[256]})", false, {}, {}},
      {R"({"sender_name":"A","timestamp_ms":5} x)", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const Case& c : cases) {
    auto p = parse_connection_request_payload(c.body);
    ASSERT_EQ(p.ok(), c.ok) << c.body;
    // Refused rows carry no expected fields, and there is no parsed value to read.
    if (!p.ok()) continue;
    EXPECT_EQ(p->sender_name, "A") << c.body;
    EXPECT_EQ(p->timestamp_ms, 5) << c.body;
    EXPECT_EQ(p->key_package, c.key_package) << c.body;
    EXPECT_EQ(p->initial_message, c.initial_message) << c.body;
  }
  // What the sender writes, the receiver reads back.
  ConnectionAcceptedPayload a{"Bob", 9, Bytes{0, 128}};
  // The key package holds 0 and 128, so a round trip that stopped at a zero byte or mishandled
  // values above 127 would show up here.
  auto back = parse_connection_accepted_payload(connection_accepted_json(a));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->accepted_by_name, "Bob");
  EXPECT_EQ(back->key_package, a.key_package);
}

}  // namespace
}  // namespace brenvik
