// The control gate alone, with a sink that records what it raises instead
// of a core: what it admits without a signature, how its warnings are
// throttled per peer, and the bounded sets it keeps of peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "message_model/address.h"
#include "protocol/control/control_gate.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {
namespace {

// Each test gets a new gate and an empty raised list. The sink captures the fixture itself, so
// warnings from gates that a test makes locally also land in raised, in call order.
class ControlGateTest : public ::testing::Test {
 protected:
  std::vector<ProtocolEvent> raised;
  ControlGate::WarningSink sink = [this](ProtocolEvent e) { raised.push_back(std::move(e)); };
  ControlGate gate;
  // The same instant signed_message puts on its frames, so a signed frame reaches the gate with an
  // age of zero. Change the two together.
  static constexpr int64_t kNowMs = 1'700'000'000'000;

  // Leaves metadata and transport_peer_id as Message sets them, so the frame carries no signature
  // fields. Tests that need a carrying peer set it afterwards.
  static Message message(std::string content, std::string sender = "alice") {
    Message m;
    m.sender = std::move(sender);
    m.recipient = "bob";
    m.content = std::move(content);
    return m;
  }
};

TEST_F(ControlGateTest, UserTextAndUngatedMarkersPassUnsigned) {
  for (const char* content : {"hello", "__MLS_ENC__{}", "__GROUP_MSG__x"}) {
    ControlAdmission a = gate.authenticate(message(content), TransportType::Ble, {}, kNowMs, sink);
    EXPECT_TRUE(a.admitted) << content;
    // Admitted does not mean verified: the caller has to read is_signed to tell the two apart.
    EXPECT_FALSE(a.is_signed) << content;
  }
  EXPECT_TRUE(raised.empty());
}

TEST_F(ControlGateTest, AnUnsignedControlFrameIsRefusedAndWarnedOncePerPeer) {
  // Peer, reason and time stay the same on all three passes, so each frame is refused but just the
  // first adds to raised. As kNowMs never moves, nothing here shows when the throttle would let a
  // second warning through.
  for (int i = 0; i < 3; ++i) {
    ControlAdmission a =
        gate.authenticate(message("__PRESENCE__{}"), TransportType::Ble, {}, kNowMs, sink);
    EXPECT_FALSE(a.admitted);
  }
  ASSERT_EQ(raised.size(), 1u) << "the warning is throttled per peer and reason";
  // get_if gives null for another kind of event, so the assertion has to come before w is
  // dereferenced.
  const auto* w = raised[0].get_if<event::SecurityWarning>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->reason_code, SecurityWarningReason::UnsignedControlRejected);
  (void)gate.authenticate(message("__PRESENCE__{}", "carol"), TransportType::Ble, {}, kNowMs, sink);
  EXPECT_EQ(raised.size(), 2u) << "another peer is warned about on its own";
}

TEST_F(ControlGateTest, RelayNoticesPassUnsignedOnlyStraightFromTheRelay) {
  Message notice = message("__GROUP_INFO__{}");
  // With no carrying peer named, the transport alone decides: the same notice passes over Internet
  // and is refused over Ble.
  EXPECT_TRUE(gate.authenticate(notice, TransportType::Internet, {}, kNowMs, sink).admitted);
  EXPECT_FALSE(gate.authenticate(notice, TransportType::Ble, {}, kNowMs, sink).admitted);
  // Changes nothing but the carrying peer, so the refusal over Internet that follows can come from
  // nowhere else.
  notice.transport_peer_id = "alice";
  EXPECT_FALSE(gate.authenticate(notice, TransportType::Internet, {}, kNowMs, sink).admitted)
      << "a peer-carried copy is not the relay's own notice";
}

TEST_F(ControlGateTest, PlaintextWarningsAreRaisedOncePerSenderUntilTheSetFills) {
  EXPECT_TRUE(gate.first_plaintext_warning("alice"));
  EXPECT_FALSE(gate.first_plaintext_warning("alice"));
  // Starts at 1 because alice already takes one place: with capacity N this adds peer1 to
  // peer(N-1) and leaves the set exactly full, not yet emptied.
  for (size_t i = 1; i < ControlGate::kPlaintextWarnedCapacity; ++i)
    EXPECT_TRUE(gate.first_plaintext_warning("peer" + std::to_string(i)));
  EXPECT_TRUE(gate.first_plaintext_warning("one-more")) << "the full set is emptied";
  // She was warned about at the top of the test, so a second true shows that her entry went when
  // the full set was emptied.
  EXPECT_TRUE(gate.first_plaintext_warning("alice"));

  EXPECT_TRUE(gate.mark_encryption_capable("alice"));
  EXPECT_TRUE(gate.is_encryption_capable("alice"));
  EXPECT_FALSE(gate.is_encryption_capable("bob"));
}

// A message signed by `key` under v1 or v2, from `sender` (by default the
// key's own address).
Message signed_message(const crypto::Ed25519PrivateKey& key, std::string content, bool v2,
                       std::optional<std::string> sender = std::nullopt) {
  // The fields are filled in before the payload is built from m, and the signature and key go into
  // metadata last. A test that edits the content afterwards therefore holds a signature over the
  // old content.
  Message m;
  m.id = new_message_id();
  // An explicit sender is signed like any other, which gives a frame whose signature is sound but
  // whose sender does not belong to the key.
  m.sender = sender ? *sender : *derive_address(key.public_key());
  m.recipient = "bob";
  m.content = std::move(content);
  m.timestamp = 1'700'000'000'000;
  auto payload = v2 ? control_payload_v2(m) : control_payload_v1(m);
  m.metadata["__ctrl_sig"] = base64_encode(*key.sign(*payload));
  m.metadata["__ctrl_pk"] = base64_encode(key.public_key());
  return m;
}

TEST_F(ControlGateTest, HostileSignatureFieldsAndForgedSendersAreRejectedWithTheirTexts) {
  auto key = *crypto::Ed25519PrivateKey::generate();
  auto other = *crypto::Ed25519PrivateKey::generate();
  // A well-formed address of a different key, so this case gets past the address check and fails
  // on the mismatch.
  const std::string forged_sender = *derive_address(other.public_key());
  const std::string own = *derive_address(key.public_key());
  struct Case {
    const char* name;
    Message message;
    // Looked for right after the opening quote of error=, with no closing quote, so the logged
    // text may go on past it.
    std::string error_prefix;
  };
  // This and the next five frames start out valid and have one signature field removed or
  // replaced, so the refusal can be traced to that field.
  Message sig_only = signed_message(key, "__PRESENCE__{}", true);
  sig_only.metadata.erase("__ctrl_pk");
  Message pk_only = signed_message(key, "__PRESENCE__{}", true);
  pk_only.metadata.erase("__ctrl_sig");
  Message bad_b64 = signed_message(key, "__PRESENCE__{}", true);
  bad_b64.metadata["__ctrl_sig"] = "!!not base64!!";
  Message oversized = signed_message(key, "__PRESENCE__{}", true);
  // Valid base64 of 1,048,576 bytes, so it is the size and not the encoding that is wrong.
  oversized.metadata["__ctrl_sig"] = base64_encode(Bytes(1 << 20, 0x41));
  Message short_sig = signed_message(key, "__PRESENCE__{}", true);
  // One byte short of the 64 of an Ed25519 signature; the key below is likewise one short of its
  // 32.
  short_sig.metadata["__ctrl_sig"] = base64_encode(Bytes(63, 1));
  Message bad_pk = signed_message(key, "__PRESENCE__{}", true);
  bad_pk.metadata["__ctrl_pk"] = base64_encode(Bytes(31, 1));
  const std::vector<Case> cases = {
      {"signature without key", sig_only, "Control message has signature but missing public key"},
      {"key without signature", pk_only,
       "Control message has public key but missing signature (malformed)"},
      {"signature not base64", bad_b64, "Invalid control signature encoding: "},
      {"oversized signature", oversized, ""},
      {"63-byte signature", short_sig, ""},
      {"31-byte key", bad_pk, ""},
      {"sender not an address", signed_message(key, "__PRESENCE__{}", true, "alice"),
       "Control message sender 'alice' is not an address: "},
      {"sender of another key", signed_message(key, "__PRESENCE__{}", true, forged_sender),
       "Sender address mismatch: '" + forged_sender + "' claimed, key derives to '" + own + "'"},
  };
  for (const Case& c : cases) {
    // Several cases share the sender derived from key. With one gate for all, the throttle could
    // swallow the warning of a later case, and the check on raised would fail.
    ControlGate fresh;
    // Without this, raised.back() could be a warning left by the case before.
    raised.clear();
    ScopedLogCapture logs(LogLevel::Warn);
    EXPECT_FALSE(fresh.authenticate(c.message, std::nullopt, {}, kNowMs, sink).admitted) << c.name;
    bool logged = false;
    for (const auto& e : logs.entries())
      logged |= e.message.starts_with("Dropping control message: signature verification failed") &&
                e.message.find("error=\"" + c.error_prefix) != std::string::npos;
    EXPECT_TRUE(logged) << c.name;
    ASSERT_FALSE(raised.empty()) << c.name;
    EXPECT_EQ(raised.back().get_if<event::SecurityWarning>()->reason_code,
              SecurityWarningReason::ControlSignatureInvalid)
        << c.name;
    // A refused frame must not change what the gate believes about the sender it names, least of
    // all when that sender is someone else's address.
    EXPECT_FALSE(fresh.is_encryption_capable(c.message.sender)) << c.name;
  }
}

TEST_F(ControlGateTest, AVerifiedV2FrameRatchetsThePeerAgainstV1Frames) {
  auto key = *crypto::Ed25519PrivateKey::generate();
  // The downgrade refusal below depends on this policy: under the default one, a v1 frame from a
  // peer with proved freshness is still admitted, as EitherPayloadOrderGivesTheSameVerdicts shows.
  const ControlGate::Policy enforce{false, true};
  const int64_t stamp_now = 1'700'000'000'000;
  // Has to come first: this v2 frame is what records the peer as proved, and the v1 frames below
  // are judged against that record.
  ControlAdmission a = gate.authenticate(signed_message(key, "__PRESENCE__{}", true), std::nullopt,
                                         enforce, stamp_now, sink);
  EXPECT_TRUE(a.admitted && a.is_signed && a.fresh_timestamp_ms);
  const std::string peer = *derive_address(key.public_key());
  EXPECT_TRUE(gate.is_encryption_capable(peer));
  EXPECT_TRUE(gate.has_proved_freshness(peer));
  EXPECT_FALSE(gate.authenticate(signed_message(key, "__PRESENCE__{}", false), std::nullopt,
                                 enforce, stamp_now, sink)
                   .admitted)
      << "a v1 frame from a peer held to v2 is a downgrade";
  // Same peer, policy and time as the refused v1 frame, but a key package is let through. The
  // result also tells the caller to forget its key package push.
  ControlAdmission kp = gate.authenticate(signed_message(key, "__MLS_KEY_PKG__{}", false),
                                          std::nullopt, enforce, stamp_now, sink);
  EXPECT_TRUE(kp.admitted);
  EXPECT_TRUE(kp.forget_key_package_push);
}

// Which payload the gate tries first depends on whether the sender proved it
// signs the newer one; what it admits and the texts it refuses with do not.
TEST_F(ControlGateTest, EitherPayloadOrderGivesTheSameVerdicts) {
  auto key = *crypto::Ed25519PrivateKey::generate();
  const std::string peer = *derive_address(key.public_key());
  // The signature still covers the empty JSON object, so it matches neither payload built from the
  // new content.
  Message altered = signed_message(key, "__PRESENCE__{}", true);
  altered.content = "__PRESENCE__{\"x\":1}";  // signed for other content
  Message other_key = signed_message(key, "__PRESENCE__{}", false);
  // A real Ed25519 signature, but by another key over other bytes. Encoding, length and sender
  // address all hold, so the refusal has to come from the verification itself.
  other_key.metadata["__ctrl_sig"] =
      base64_encode(*crypto::Ed25519PrivateKey::generate()->sign(as_bytes("x")));
  struct Case {
    const char* name;
    Message message;
    bool admitted;
    bool newer;  // admitted under the newer payload
  } cases[] = {
      {"newer payload", signed_message(key, "__PRESENCE__{}", true), true, true},
      {"older payload", signed_message(key, "__PRESENCE__{}", false), true, false},
      {"altered after signing", altered, false, false},
      {"signature of something else", other_key, false, false},
  };
  for (bool proved : {false, true}) {
    for (const Case& c : cases) {
      // A new gate for each pair, or the proof gained from the newer payload would carry over into
      // the cases after it.
      ControlGate g;
      // Puts the proof in place without any frame, so the first authenticate call already starts
      // from the other order.
      if (proved) g.restore_capability(peer, /*freshness_proved=*/true, 0);
      ScopedLogCapture logs(LogLevel::Warn);
      ControlAdmission a = g.authenticate(c.message, std::nullopt, {}, kNowMs, sink);
      EXPECT_EQ(a.admitted, c.admitted) << c.name << " proved=" << proved;
      // Proof is gained from an admitted newer payload and not lost on a refusal: unproved with
      // the older payload stays false, proved with the altered frame stays true.
      EXPECT_EQ(g.has_proved_freshness(peer), proved || c.newer) << c.name << " proved=" << proved;
      if (c.admitted) continue;
      bool logged = false;
      // The closing quote is part of the search, so both orders must give exactly this text with
      // nothing added.
      for (const auto& e : logs.entries())
        logged |= e.message.find("error=\"Control message signature verification failed\"") !=
                  std::string::npos;
      EXPECT_TRUE(logged) << c.name << " proved=" << proved;
    }
  }
}

}  // namespace
}  // namespace brenvik
