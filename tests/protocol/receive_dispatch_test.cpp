// The dispatcher and the control gate: which internal kinds are gated,
// where each kind goes, the gate's verdicts on signed and unsigned frames,
// and the three conversation signals turned into host events.
#include <gtest/gtest.h>

#include <functional>

#include "core_test_support.h"
#include "crypto/ed25519.h"
#include "message_model/address.h"
#include "mls/mls_storage.h"
#include "protocol/records/delivery_ack.h"
#include "protocol/records/internal_kinds.h"
#include "protocol/reserved_markers.h"
#include "protocol_core_test_access.h"
#include "sealed/canonical_payload.h"
#include "store/memory_state_store.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::testing {
namespace {

// A device identity: an Ed25519 key and the address it derives to.
struct Identity {
  crypto::Ed25519PrivateKey key;
  std::string address;

  static Identity make() {
    auto k = crypto::Ed25519PrivateKey::generate();
    EXPECT_TRUE(k.ok());
    std::string addr = derive_address(k.value().public_key()).value();
    return Identity{std::move(k).value(), std::move(addr)};
  }
  // Signs the message as a control message (the timestamp-binding payload
  // unless `v1`).
  void sign(Message& m, bool v1 = false) const {
    Bytes payload = (v1 ? control_payload_v1(m) : control_payload_v2(m)).value();
    auto sig = key.sign(payload).value();
    m.metadata["__ctrl_sig"] = base64_encode(ByteView(sig.data(), sig.size()));
    m.metadata["__ctrl_pk"] =
        base64_encode(ByteView(key.public_key().data(), key.public_key().size()));
  }
};

class DispatchTest : public CoreFixture {
 public:  // the case tables build frames through the fixture
  void SetUp() override { setup(plaintext_config()); }
  void setup(ProtocolConfig c) {
    c.local_user_id = "bob";
    events.clear();
    make_core(std::move(c));
    start();
  }
  Message from(const std::string& sender, std::string content) {
    MessageBuilder b(sender, "bob", "com.example.chat");
    b.with_content(std::move(content));
    Message m = std::move(b).build(clock);
    return m;
  }
  Message signed_from(const Identity& id, std::string content, bool v1 = false) {
    Message m = from(id.address, std::move(content));
    id.sign(m, v1);
    return m;
  }
  DispatchOutcome::Kind dispatch(Message m, std::optional<TransportType> t = TransportType::Ble) {
    return ProtocolCoreTestAccess::receive_road(*core).dispatch_message(m, t).kind;
  }
  std::vector<SecurityWarningReason> warning_reasons() const {
    std::vector<SecurityWarningReason> out;
    for (const auto& w : events_of<event::SecurityWarning>()) out.push_back(w.reason_code);
    return out;
  }
  static bool logged(const ScopedLogCapture& cap, std::string_view text) {
    for (const auto& e : cap.entries())
      if (e.message.find(text) != std::string::npos) return true;
    return false;
  }

  Identity alice = Identity::make();
};

using K = DispatchOutcome::Kind;

TEST(InternalKindTable, MatchesTheReservedMarkersAndGatesAllButTwo) {
  auto table = internal_kind_table();
  ASSERT_EQ(table.size(), 36u);
  size_t relay_notices = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].marker);
    // The send path refuses exactly what the dispatcher recognises.
    EXPECT_TRUE(is_reserved_content_marker(table[i].marker));
    if (table[i].relay_notice) {
      ++relay_notices;
      EXPECT_TRUE(table[i].gated);
    }
    bool ungated = table[i].marker == "__MLS_ENC__" || table[i].marker == "__GROUP_MSG__";
    EXPECT_EQ(table[i].gated, !ungated);
    // Each marker finds its own row, with or without a body.
    EXPECT_EQ(find_internal_kind(std::string(table[i].marker) + "{}"), &table[i]);
  }
  EXPECT_EQ(find_internal_kind("__SVC_OTHER__{}")->kind, InternalKind::Service);
  EXPECT_EQ(find_internal_kind("__MLS_ENC_CONFIRM__")->kind, InternalKind::EncryptedConfirm);
  EXPECT_EQ(find_internal_kind("_MLS_ENC__"), nullptr);
  EXPECT_EQ(find_internal_kind("hello"), nullptr);
  EXPECT_TRUE(is_control_content("__MLS_ENC_CONFIRM__"));
  EXPECT_FALSE(is_control_content("__MLS_ENC__{}"));
  EXPECT_FALSE(is_control_content("__GROUP_MSG__{}"));
  EXPECT_EQ(relay_notices, 6u) << "the relay server's six notices";
}

// Every row of the table reaches the handler of the route it names: a
// signed frame with the row's marker (and an empty body) is dispatched, and
// the dispatcher reports which route's handler it called.
TEST_F(DispatchTest, EveryRowReachesTheHandlerOfItsRoute) {
  for (const InternalKindRow& row : internal_kind_table()) {
    SCOPED_TRACE(row.marker);
    Message m = signed_from(alice, std::string(row.marker) + "{}");
    DispatchOutcome out =
        ProtocolCoreTestAccess::receive_road(*core).dispatch_message(m, TransportType::Ble);
    ASSERT_TRUE(out.route.has_value()) << dispatch_outcome_name(out.kind);
    EXPECT_EQ(kind_route_name(*out.route), kind_route_name(row.route));
  }
  Message plain = from(alice.address, "plain text");
  EXPECT_FALSE(ProtocolCoreTestAccess::receive_road(*core)
                   .dispatch_message(plain, TransportType::Ble)
                   .route.has_value());
}

// Unsigned, only the relay server's own notices get past the gate, and of
// those only the ones that report to the host reach a handler: the removal
// notice stops between the gate and the group mesh. Every other gated row
// is refused unsigned.
TEST_F(DispatchTest, UnsignedRowsStopAtTheGateOrTheGuard) {
  for (const InternalKindRow& row : internal_kind_table()) {
    if (!row.gated) continue;
    SCOPED_TRACE(row.marker);
    ScopedLogCapture cap(LogLevel::Warn);
    Message m = from("relay", std::string(row.marker) + "{}");
    DispatchOutcome out =
        ProtocolCoreTestAccess::receive_road(*core).dispatch_message(m, TransportType::Internet);
    if (!row.relay_notice) {
      EXPECT_EQ(out.kind, K::Rejected);
      EXPECT_FALSE(out.route.has_value());
      continue;
    }
    EXPECT_EQ(out.kind, K::Consumed);
    EXPECT_FALSE(logged(cap, "unsigned control frame may not change protocol state"));
    if (row.kind == InternalKind::RelayGroupMemberRemoved) {
      EXPECT_FALSE(out.route.has_value()) << "an unsigned removal reached the group mesh";
    } else {
      ASSERT_TRUE(out.route.has_value());
      EXPECT_EQ(kind_route_name(*out.route), kind_route_name(KindRoute::GroupRelay));
    }
  }
}

// Where each signed kind goes once the gate has admitted it.
TEST_F(DispatchTest, SignedKindsReachTheirRoute) {
  struct Row {
    std::string content;
    K outcome;
  };
  std::vector<Row> rows = {
      {"plain text", K::NotInternal},
      {"__DATA_V1__{}", K::NotInternal},
      {"__RICH_V1__{}", K::NotInternal},
      {"__MLS_ENC_CONFIRM__", K::NotInternal},
      {"__GRP_RELAY_REG__{}", K::NotInternal},
      {"__PRESENCE__{\"status\":\"online\",\"timestamp_ms\":1}", K::Consumed},
      {"__TYPING__not json", K::Consumed},
      {"__CONN_REJ__", K::Consumed},
      {"__MLS_KEY_PKG__{}", K::Consumed},
      {"__MLS_CONFIRM_ACK__", K::Consumed},
      {"__SVC_UNKNOWN__{}", K::Consumed},
      {"__SVC_REQ__{}", K::Consumed},
      // The group mesh reads it: a Welcome that does not parse is acknowledged.
      {"__GRP_MLS_WELCOME__{}", K::Consumed},
      // The group mesh reads it: a payload that does not parse is acknowledged.
      {"__GRP_MLS_MSG__{}", K::Consumed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    EXPECT_EQ(dispatch(signed_from(alice, row.content)), row.outcome);
  }
  EXPECT_TRUE(warning_reasons().empty());
}

// Every signed service frame is consumed; one that is none of the four
// frames ("__SVC_REQ_" lacks the request marker's last byte) is logged.
TEST_F(DispatchTest, ServiceFramesAreConsumedAndAnUnknownOneIsLogged) {
  for (const char* content : {"__SVC_REQ_", "__SVC_UNKNOWN__{}", "__SVC_REQ__{\"request_id\":1}"}) {
    ScopedLogCapture cap(LogLevel::Warn);
    EXPECT_EQ(dispatch(signed_from(alice, content)), K::Consumed) << content;
    const bool unknown = std::string_view(content) != "__SVC_REQ__{\"request_id\":1}";
    EXPECT_EQ(logged(cap, "Received unknown service message prefix, consuming"), unknown)
        << content;
    EXPECT_EQ(logged(cap, "Failed to parse service request payload"), !unknown) << content;
  }
}

TEST_F(DispatchTest, PlainTextIsNotGatedAndLogsNothing) {
  ScopedLogCapture cap(LogLevel::Trace);
  EXPECT_EQ(dispatch(from("alice", "hello")), K::NotInternal);
  for (const auto& e : cap.entries()) EXPECT_NE(e.target, CoreImpl::kSecurityLogTarget);
}

// The gate's refusals, each with its throttled warning.
TEST_F(DispatchTest, GateRefusals) {
  Identity mallory = Identity::make();
  struct Row {
    const char* name;
    std::function<Message(DispatchTest&)> make;
    std::optional<TransportType> arrival;
    std::vector<SecurityWarningReason> warnings;
    const char* log;
  };
  using R = SecurityWarningReason;
  std::vector<Row> rows = {
      {"unsigned control",
       [](DispatchTest& t) { return t.from(t.alice.address, "__DATA_V1__{}"); },
       TransportType::Ble,
       {R::UnsignedControlRejected},
       "control traffic must be signed"},
      {"signature without key",
       [](DispatchTest& t) {
         Message m = t.signed_from(t.alice, "__PRESENCE__{}");
         m.metadata.erase("__ctrl_pk");
         return m;
       },
       TransportType::Ble,
       {R::ControlSignatureInvalid},
       "Control message has signature but missing public key"},
      {"key without signature",
       [](DispatchTest& t) {
         Message m = t.signed_from(t.alice, "__PRESENCE__{}");
         m.metadata.erase("__ctrl_sig");
         return m;
       },
       TransportType::Ble,
       {R::ControlSignatureInvalid},
       "missing signature (malformed)"},
      {"signature not base64",
       [](DispatchTest& t) {
         Message m = t.signed_from(t.alice, "__PRESENCE__{}");
         m.metadata["__ctrl_sig"] = "!!";
         return m;
       },
       TransportType::Ble,
       {R::ControlSignatureInvalid},
       "Invalid control signature encoding: "},
      {"content changed after signing",
       [](DispatchTest& t) {
         Message m = t.signed_from(t.alice, "__PRESENCE__{}");
         m.content = "__PRESENCE__{ }";
         return m;
       },
       TransportType::Ble,
       {R::ControlSignatureInvalid},
       "Control message signature verification failed"},
      {"key of someone else",
       [&mallory](DispatchTest& t) {
         Message m = t.from(t.alice.address, "__PRESENCE__{}");
         mallory.sign(m);
         return m;
       },
       TransportType::Ble,
       {R::SenderAddressMismatch, R::ControlSignatureInvalid},
       "signature verification failed"},
      {"direct frame from another link peer",
       [](DispatchTest& t) {
         Message m = t.signed_from(t.alice, "__CONN_REQ__{}");
         m.transport_peer_id = "carol";
         return m;
       },
       TransportType::Ble,
       {R::TransportIdentityMismatch},
       "claimed sender does not match transport peer"},
      {"relay-server kind over BLE unsigned",
       [](DispatchTest& t) { return t.from("relay", "__GROUP_INFO__{}"); },
       TransportType::Ble,
       {R::UnsignedControlRejected},
       "control traffic must be signed"},
      {"relay-server kind replayed (no transport)",
       [](DispatchTest& t) { return t.from("relay", "__GROUP_INFO__{}"); },
       std::nullopt,
       {R::UnsignedControlRejected},
       "control traffic must be signed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setup(plaintext_config());
    ScopedLogCapture cap(LogLevel::Debug);
    EXPECT_EQ(dispatch(row.make(*this), row.arrival), K::Rejected);
    EXPECT_EQ(warning_reasons(), row.warnings);
    EXPECT_TRUE(logged(cap, row.log)) << row.log;
  }
}

TEST_F(DispatchTest, GateAdmissions) {
  // A relayed frame's carrier is not its origin.
  Message relayed = signed_from(alice, "__CONN_REQ__{}");
  relayed.transport_peer_id = "carol";
  relayed.hop_count = 2;
  EXPECT_EQ(dispatch(relayed), K::Consumed);
  // The relay server's own notices come unsigned, straight from the relay.
  EXPECT_EQ(dispatch(from("relay", "__GROUP_INFO__{}"), TransportType::Internet), K::Consumed);
  // Encrypted traffic and relay group messages pass untouched (an
  // encrypted payload that does not decode is not acknowledged).
  EXPECT_EQ(dispatch(from("relay", "__GROUP_MSG__{}"), TransportType::Internet), K::Consumed);
  EXPECT_EQ(dispatch(from(alice.address, "__MLS_ENC__{")), K::Deferred);
  EXPECT_TRUE(warning_reasons().empty());
}

TEST_F(DispatchTest, RequiredTransportIdentityRefusesFramesWithoutOne) {
  ProtocolConfig c = plaintext_config();
  c.switches.require_transport_identity = true;
  setup(c);
  EXPECT_EQ(dispatch(from("relay", "__GROUP_INFO__{}"), TransportType::Internet), K::Rejected);
  EXPECT_EQ(dispatch(signed_from(alice, "__CONN_REJ__")), K::Rejected);
  Message direct = signed_from(alice, "__CONN_REJ__");
  direct.transport_peer_id = alice.address;
  EXPECT_EQ(dispatch(direct), K::Consumed);
  // The warning is throttled per peer and reason.
  EXPECT_EQ(warning_reasons(),
            (std::vector<SecurityWarningReason>{SecurityWarningReason::TransportIdentityMismatch,
                                                SecurityWarningReason::TransportIdentityMismatch}));
}

TEST_F(DispatchTest, FreshnessWindowAndDowngrade) {
  ProtocolConfig c = plaintext_config();
  c.switches.enforce_control_freshness = true;
  setup(c);
  const int64_t now = clock.wall_unix_ms();
  struct Row {
    const char* name;
    int64_t timestamp;
    K outcome;
  };
  std::vector<Row> rows = {
      {"exactly 48 h ahead", now + 172'800'000, K::Consumed},
      {"one ms beyond 48 h ahead", now + 172'800'001, K::Rejected},
      {"exactly 30 days old", now - 2'592'000'000, K::Consumed},
      {"one ms older than 30 days", now - 2'592'000'001, K::Rejected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Message m = from(alice.address, "__PRESENCE__{\"status\":\"away\",\"timestamp_ms\":1}");
    m.timestamp = row.timestamp;
    alice.sign(m);
    EXPECT_EQ(dispatch(m), row.outcome);
  }
  EXPECT_TRUE(ProtocolCoreTestAccess::control_gate(*core).has_proved_freshness(alice.address));
  // Held to the newer payload: an older-payload presence is a downgrade, an
  // older-payload key package is still let in, and the record of our own
  // package pushed to the peer is forgotten.
  EXPECT_EQ(dispatch(signed_from(alice, "__PRESENCE__{}", /*v1=*/true)), K::Rejected);
  ProtocolCoreTestAccess::key_packages(*core).note_push(alice.address, clock.monotonic(), false);
  EXPECT_EQ(dispatch(signed_from(alice, "__MLS_KEY_PKG__{}", /*v1=*/true)), K::Consumed);
  EXPECT_EQ(ProtocolCoreTestAccess::key_packages(*core).push(alice.address), nullptr);
  // A peer that never signed the newer payload may use the older one.
  Identity carol = Identity::make();
  EXPECT_EQ(dispatch(signed_from(carol, "__PRESENCE__{}", /*v1=*/true)), K::Consumed);
  // Stale and skewed frames and the downgrade share one throttled reason.
  EXPECT_EQ(warning_reasons(),
            (std::vector<SecurityWarningReason>{SecurityWarningReason::StaleControlFrame}));
}

TEST_F(DispatchTest, FreshnessNotEnforcedAdmitsOldFrames) {
  Message m = from(alice.address, "__PRESENCE__{}");
  m.timestamp = clock.wall_unix_ms() - 365LL * 86'400'000;
  alice.sign(m);
  EXPECT_EQ(dispatch(m), K::Consumed);
  auto adm = ProtocolCoreTestAccess::receive_road(*core).authenticate_control_message(
      m, TransportType::Ble);
  EXPECT_TRUE(adm.admitted);
  EXPECT_TRUE(adm.is_signed);
  EXPECT_FALSE(adm.fresh_timestamp_ms.has_value());
}

// ------------------------------------------------------------------ signals

TEST_F(DispatchTest, ConversationSignals) {
  struct Row {
    const char* name;
    std::string content;
    const char* warn;  // expected WARN text, nullptr when an event is raised
  };
  std::string ids256 = "[", ids257;
  for (int i = 0; i < 256; ++i) ids256 += std::string(i ? "," : "") + "\"m\"";
  ids257 = ids256 + ",\"m\"]";
  ids256 += "]";
  std::vector<Row> rows = {
      {"presence", R"(__PRESENCE__{"status":"away","timestamp_ms":5,"extra":[1]})", nullptr},
      {"presence as array", R"(__PRESENCE__["offline",5])", nullptr},
      {"presence unknown status", R"(__PRESENCE__{"status":"busy","timestamp_ms":5})",
       "Failed to parse Presence payload"},
      {"presence duplicate key",
       R"(__PRESENCE__{"status":"away","status":"away","timestamp_ms":5})",
       "Failed to parse Presence payload"},
      {"presence trailing text", R"(__PRESENCE__{"status":"away","timestamp_ms":5} x)",
       "Failed to parse Presence payload"},
      {"presence negative time", R"(__PRESENCE__{"status":"away","timestamp_ms":-1})",
       "Dropping presence update with negative timestamp"},
      {"typing", R"(__TYPING__{"conversation_id":"c1","is_typing":true,"timestamp_ms":0})",
       nullptr},
      {"typing negative time checked before empty id",
       R"(__TYPING__{"conversation_id":"","is_typing":true,"timestamp_ms":-1})",
       "Dropping typing indicator with negative timestamp"},
      {"typing empty conversation",
       R"(__TYPING__{"conversation_id":"","is_typing":true,"timestamp_ms":1})",
       "Dropping typing indicator with empty conversation_id"},
      {"typing missing field", R"(__TYPING__{"conversation_id":"c","timestamp_ms":1})",
       "Failed to parse TypingIndicator payload"},
      {"receipt at time zero", R"(__READ_RECEIPT__{"message_ids":["a","b"],"timestamp_ms":0})",
       nullptr},
      {"receipt with 256 ids",
       "__READ_RECEIPT__{\"message_ids\":" + ids256 + ",\"timestamp_ms\":1}", nullptr},
      {"receipt with 257 ids",
       "__READ_RECEIPT__{\"message_ids\":" + ids257 + ",\"timestamp_ms\":1}",
       "Dropping read receipt exceeding max message_ids count=257"},
      {"receipt empty", R"(__READ_RECEIPT__{"message_ids":[],"timestamp_ms":1})",
       "Dropping read receipt with empty message_ids"},
      {"receipt negative time", R"(__READ_RECEIPT__{"message_ids":["a"],"timestamp_ms":-5})",
       "Dropping read receipt with negative timestamp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    events.clear();
    ScopedLogCapture cap(LogLevel::Warn);
    EXPECT_EQ(dispatch(signed_from(alice, row.content)), K::Consumed);
    if (row.warn) {
      EXPECT_TRUE(logged(cap, row.warn)) << row.warn;
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_TRUE(cap.entries().empty());
      EXPECT_EQ(events.size(), 1u);
    }
  }
}

TEST_F(DispatchTest, SignalEventsCarryTheirFields) {
  dispatch(signed_from(alice, R"(__PRESENCE__{"status":"away","timestamp_ms":77})"));
  dispatch(signed_from(alice,
                       R"(__TYPING__{"conversation_id":"c9","is_typing":false,"timestamp_ms":3})"));
  dispatch(signed_from(alice, R"(__READ_RECEIPT__{"message_ids":["x","y","x"],"timestamp_ms":9})"));
  auto p = events_of<event::PresenceUpdated>();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].peer_id, alice.address);
  EXPECT_EQ(p[0].status, PresenceStatus::Away);
  EXPECT_EQ(p[0].timestamp, 77);
  EXPECT_FALSE(p[0].last_seen_ms.has_value());
  EXPECT_EQ(p[0].source, PresenceSource::Peer);
  auto t = events_of<event::TypingIndicatorReceived>();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].conversation_id, "c9");
  EXPECT_FALSE(t[0].is_typing);
  auto r = events_of<event::ReadReceiptReceived>();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].message_ids, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(r[0].timestamp, 9);
}

// ------------------------------------------------------ given before a kill

// A protocol-state store that tells of each write as it is made.
class WatchedStateStore final : public store::MemoryStateStore {
 public:
  Result<void, StateStorageError> store(std::string_view c, std::string_view k,
                                        ByteView v) override {
    if (on_store) on_store(c);
    return MemoryStateStore::store(c, k, v);
  }
  std::function<void(std::string_view category)> on_store;
};

size_t acks_in(const FakeTransport& t) {
  return size_t(
      std::ranges::count_if(t.sent, [](const Message& m) { return DeliveryAck::is_ack(m); }));
}

// What the host is given from a peer who keeps it until acknowledged (a
// message, a read receipt) has its id in storage before the
// acknowledgement leaves: a process killed right after the host had it,
// before the seen set's timed write, answers the peer's resend as a
// duplicate and does not give it again. An acknowledgement that left
// before the write would let the peer forget a frame a kill then loses.
TEST_F(DispatchTest, WhatTheHostIsGivenIsKnownAfterAKillAndAcknowledgedOnlyOnceWritten) {
  // Addressed to the launch's own id, which its secure storage decides.
  auto to_us = [this](std::string content, bool sign) {
    Message m = from(alice.address, std::move(content));
    m.recipient = core->local_user_id();
    m.requires_ack = true;
    if (sign) alice.sign(m);
    return m;
  };
  struct Given {
    const char* name;
    std::function<Message()> frame;
    std::function<size_t()> host_events;
  } cases[] = {
      {"message", [&] { return to_us("hello", false); },
       [this] { return events_of<event::MessageReceived>().size(); }},
      {"read receipt",
       [&] { return to_us(R"(__READ_RECEIPT__{"message_ids":["x"],"timestamp_ms":9})", true); },
       [this] { return events_of<event::ReadReceiptReceived>().size(); }},
  };
  for (const Given& c : cases) {
    SCOPED_TRACE(c.name);
    auto secure = std::make_shared<mls::MemoryMlsStorage>();
    auto state = std::make_shared<WatchedStateStore>();
    std::shared_ptr<FakeTransport> net;
    auto acks_sent = [&] { return acks_in(*net); };
    auto launch = [&] {
      events.clear();
      make_core(plaintext_config());
      ASSERT_TRUE(core->restore_protocol_state(secure, state).ok());
      net = add_transport(TransportType::Internet);
      start();
    };
    launch();
    const Message m = c.frame();
    // Held by the store, which may outlive this loop's locals.
    auto acks_at_id_writes = std::make_shared<std::vector<size_t>>();
    state->on_store = [acks_at_id_writes, sent = net](std::string_view category) {
      // The id rides with what was given ("owed_reports") or alone.
      if (category == "dedup_seen_ids" || category == "owed_reports")
        acks_at_id_writes->push_back(acks_in(*sent));
    };
    net->inbound.push_back(m);
    core->drain_received();
    ASSERT_EQ(c.host_events(), 1u);
    EXPECT_EQ(acks_sent(), 1u);
    ASSERT_FALSE(acks_at_id_writes->empty()) << "its id was never written";
    EXPECT_EQ(acks_at_id_writes->front(), 0u) << "acknowledged before its id was written";

    // Killed: the next launch has only what was written by now.
    state->on_store = nullptr;
    auto kept = std::make_shared<WatchedStateStore>();
    for (const auto& [where, value] : state->records())
      (void)kept->store(where.first, where.second, value);
    core.reset();
    state = kept;
    launch();
    // Killed before two more calls: what the host was given is given again
    // at the launch (it may not have had it), once.
    EXPECT_EQ(c.host_events(), 1u) << "not given again after the kill";
    net->inbound.push_back(m);
    core->drain_received();
    EXPECT_EQ(c.host_events(), 1u) << "the resend was shown";
    EXPECT_EQ(acks_sent(), 1u) << "the resend is answered as a duplicate";
  }
}

// -------------------------------------------------------- encrypted entry

TEST_F(DispatchTest, EncryptedMessagesWithoutMlsAreReported) {
  struct Row {
    const char* name;
    bool withhold;
    std::string payload;
    K outcome;
    DecryptionFailureCode code;
  };
  const std::string json =
      R"({"message_type":"Application","epoch":1,"ciphertext":[1,2],"sender_id":"a",)"
      R"("timestamp_ms":5,"group_id":"session:a:b"})";
  std::vector<Row> rows = {
      // Never acknowledged: it was not read, so its sender must resend it.
      {"undecodable, switch clear", false, "{nope", K::Deferred,
       DecryptionFailureCode::InvalidPayload},
      {"undecodable, withheld", true, "%%%", K::Deferred, DecryptionFailureCode::InvalidPayload},
      // Not acknowledged whatever the switch: the sender's retry delivers
      // it once MLS is up.
      {"decodable, no MLS", false, json, K::Deferred, DecryptionFailureCode::NotInitialized},
      {"decodable, no MLS, withhold does not apply", true, json, K::Deferred,
       DecryptionFailureCode::NotInitialized},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProtocolConfig c = plaintext_config();
    c.switches.report_decryption_failures = row.withhold;
    setup(c);
    EXPECT_EQ(dispatch(from("alice", "__MLS_ENC__" + row.payload)), row.outcome);
    auto f = events_of<event::MessageDecryptionFailed>();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, row.code);
    EXPECT_EQ(f[0].sender, "alice");
  }
}

}  // namespace
}  // namespace brenvik::testing
