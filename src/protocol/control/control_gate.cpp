#include "protocol/control/control_gate.h"

#include <algorithm>
#include <array>

#include "crypto/ed25519.h"
#include "message_model/address.h"
#include "protocol/helpers/core_helpers.h"
#include "protocol/records/internal_kinds.h"
#include "sealed/canonical_payload.h"
#include "util/log.h"

namespace brenvik {

namespace {

// The relay server's own notices (marked in the marker table): no peer
// signs these, so they are the only control kinds accepted unsigned, and
// only straight from the relay.
bool is_relay_server_kind(std::string_view content) {
  const InternalKindRow* row = find_internal_kind(content);
  return row != nullptr && row->relay_notice;
}

const std::string* metadata_entry(const Message& m, const char* key) {
  auto it = m.metadata.find(key);
  return it == m.metadata.end() ? nullptr : &it->second;
}

constexpr std::string_view kMismatchDetail =
    "Control message sender does not match transport peer identity";
constexpr std::string_view kUnsignedDetail =
    "Unsigned control message rejected: control traffic must carry a signature from the key its "
    "sender address derives from";
constexpr std::string_view kSignatureDetail =
    "Control message rejected: its signature, signing metadata, or sender/key derivation failed "
    "verification";
constexpr std::string_view kDowngradeDetail =
    "Control message refused as a downgrade: this peer has proved it signs the payload that "
    "states freshness, so one that does not is either a recording or a stripped signature";
constexpr std::string_view kSkewDetail =
    "Control message refused for clock skew: its signed timestamp is further ahead of this "
    "device's clock than is allowed. If this device's own clock is wrong, every peer looks like "
    "this";
constexpr std::string_view kStaleDetail =
    "Control message refused as stale: its signed timestamp is older than this node accepts, "
    "which is what a replayed capture looks like";

}  // namespace

void ControlGate::warn_throttled(const std::string& peer, SecurityWarningReason reason,
                                 std::string_view detail, const WarningSink& sink) {
  if (!throttle_.admit(peer, reason)) return;
  sink(event::SecurityWarning{peer, reason, std::string(detail)});
}

bool ControlGate::mark_encryption_capable(const std::string& peer) {
  if (encryption_capable_.contains(peer)) return true;
  if (encryption_capable_.size() >= kEncryptionCapableCapacity) return false;
  encryption_capable_.insert(peer);
  return true;
}

bool ControlGate::first_plaintext_warning(const std::string& sender) {
  if (plaintext_warned_.contains(sender)) return false;
  if (plaintext_warned_.size() >= kPlaintextWarnedCapacity) plaintext_warned_.clear();
  plaintext_warned_.insert(sender);
  return true;
}

Result<void, std::string> ControlGate::verify_sender(const std::string& sender, ByteView public_key,
                                                     const WarningSink& sink) {
  auto claimed = parse_address(sender);
  if (!claimed.ok()) {
    warn_throttled(sender, SecurityWarningReason::SenderAddressMismatch,
                   "Control message sender is not an address, so no signing key can be bound to "
                   "the claim",
                   sink);
    return Err("Control message sender '" + sender +
               "' is not an address: " + claimed.error().message());
  }
  auto derived = address_payload_from_public_key(public_key);
  if (!derived.ok())
    return Err("Cannot derive an address from the key: " + derived.error().message());
  if (!(*derived == *claimed)) {
    const std::string derived_text = encode_address(*derived);
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Control message signing key does not derive to the claimed sender"},
                {"sender", sender}, {"derived", derived_text});
    warn_throttled(sender, SecurityWarningReason::SenderAddressMismatch,
                   "Signing key does not derive to the claimed sender address (impersonation "
                   "attempt)",
                   sink);
    return Err("Sender address mismatch: '" + sender + "' claimed, key derives to '" +
               derived_text + "'");
  }
  return {};
}

std::string ControlGate::capability_record_json(uint64_t last_seen_ms, bool freshness_proved,
                                                uint64_t last_reset_ms) {
  return "{\"last_seen_ms\":" + std::to_string(last_seen_ms) +
         ",\"ctrl_freshness_proved\":" + (freshness_proved ? "true" : "false") +
         ",\"last_reset_ms\":" + std::to_string(last_reset_ms) + "}";
}

void ControlGate::record_encryption_capable_peer(const std::string& peer, const Policy& policy,
                                                 int64_t now_ms) {
  if (peer.empty() || peer == policy.local_user_id) return;
  if (!mark_encryption_capable(peer)) return;
  if (capability_records_written_.contains(peer) || policy.secure == nullptr) return;
  auto reset = last_session_reset_ms_.find(peer);
  const std::string record = capability_record_json(
      uint64_t(std::max<int64_t>(now_ms, 0)), freshness_proved_.contains(peer),
      reset == last_session_reset_ms_.end() ? 0 : reset->second);
  if (auto r = policy.secure->store(kCapabilityNamespace, peer, as_bytes(record)); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to persist encryption-capability record"}, {"peer_id", peer},
                {"error", r.error().message()});
    return;
  }
  capability_records_written_.insert(peer);
}

void ControlGate::persist_control_freshness(const std::string& peer, const Policy& policy,
                                            int64_t now_ms) {
  if (!encryption_capable_.contains(peer)) return;
  if (!freshness_proved_.insert(peer).second) return;
  if (policy.secure == nullptr) return;
  auto reset = last_session_reset_ms_.find(peer);
  const std::string record =
      capability_record_json(uint64_t(std::max<int64_t>(now_ms, 0)), true,
                             reset == last_session_reset_ms_.end() ? 0 : reset->second);
  if (auto r = policy.secure->store(kCapabilityNamespace, peer, as_bytes(record)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to persist control-freshness ratchet"}, {"peer_id", peer},
                {"error", r.error().message()});
}

void ControlGate::restore_capability(const std::string& peer, bool freshness_proved,
                                     uint64_t last_reset_ms) {
  if (!mark_encryption_capable(peer)) return;
  capability_records_written_.insert(peer);
  if (freshness_proved) freshness_proved_.insert(peer);
  if (last_reset_ms != 0) last_session_reset_ms_[peer] = last_reset_ms;
}

ControlAdmission ControlGate::authenticate(const Message& m, std::optional<TransportType> arrival,
                                           const Policy& policy, int64_t now_ms,
                                           const WarningSink& sink) {
  if (!is_control_content(m.content)) return ControlAdmission::admit(false);
  const std::string id_text = display_message_id(m.id);
  const std::string& sender = m.sender;

  auto reject_identity = [&] {
    BRENVIK_LOG(
        LogLevel::Warn, kLogTarget,
        {"message", "Dropping control message: sender/transport identity mismatch or missing"},
        {"sender", sender}, {"message_id", id_text});
    warn_throttled(sender, SecurityWarningReason::TransportIdentityMismatch, kMismatchDetail, sink);
    return ControlAdmission::rejected();
  };
  auto reject_signature = [&](std::string_view error) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Dropping control message: signature verification failed"},
                {"sender", sender}, {"message_id", id_text}, {"error", error});
    warn_throttled(sender, SecurityWarningReason::ControlSignatureInvalid, kSignatureDetail, sink);
    return ControlAdmission::rejected();
  };
  auto reject_stale = [&](std::string_view detail) {
    warn_throttled(sender, SecurityWarningReason::StaleControlFrame, detail, sink);
    return ControlAdmission::rejected();
  };

  // 1. Transport binding.
  const std::optional<std::string>& peer = m.transport_peer_id;
  if (!peer) {
    if (policy.require_transport_identity) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Rejecting control message without transport peer identity "
                   "(require_transport_identity=true)"},
                  {"claimed_sender", sender}, {"message_id", id_text});
      return reject_identity();
    }
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Control message passed without transport peer identity (best-effort)"},
                {"sender", sender}, {"message_id", id_text}, {"require_identity", false});
  } else if (m.hop_count == 0) {
    if (*peer != sender) {
      BRENVIK_LOG(
          LogLevel::Warn, kLogTarget,
          {"message", "Sender identity mismatch: claimed sender does not match transport peer"},
          {"claimed_sender", sender}, {"transport_peer", *peer}, {"message_id", id_text});
      return reject_identity();
    }
  } else {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message",
                 "Relayed control message: transport peer is the carrier, not the origin; skipping "
                 "strict match"},
                {"claimed_sender", sender}, {"transport_peer", *peer}, {"hop_count", m.hop_count},
                {"message_id", id_text});
  }

  // 2. Signature presence.
  const std::string* sig_text = metadata_entry(m, "__ctrl_sig");
  const std::string* pk_text = metadata_entry(m, "__ctrl_pk");
  if (sig_text && !pk_text)
    return reject_signature("Control message has signature but missing public key");
  if (pk_text && !sig_text)
    return reject_signature("Control message has public key but missing signature (malformed)");
  if (!sig_text) {
    if (!peer && arrival == TransportType::Internet && is_relay_server_kind(m.content)) {
      BRENVIK_LOG(
          LogLevel::Debug, kLogTarget,
          {"message", "Accepting unsigned relay-originated control frame (no peer signs these)"},
          {"sender", sender}, {"message_id", id_text});
      return ControlAdmission::admit(false);
    }
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Dropping unsigned control message: control traffic must be signed"},
                {"sender", sender}, {"message_id", id_text});
    warn_throttled(sender, SecurityWarningReason::UnsignedControlRejected, kUnsignedDetail, sink);
    return ControlAdmission::rejected();
  }

  // 3. Decode, signature first.
  auto sig = decode_base64_payload(*sig_text);
  if (!sig.ok()) return reject_signature("Invalid control signature encoding: " + sig.error());
  auto pk = decode_base64_payload(*pk_text);
  if (!pk.ok()) return reject_signature("Invalid control public key encoding: " + pk.error());

  // 4. Verify under the timestamp-binding payload, then the older one. A
  //    signature holds under at most one of the two, and a key's refusal
  //    does not depend on the payload, so a sender that never proved it
  //    signs the newer payload has its older one tried first: the common
  //    case then costs one verification instead of a failed one and a
  //    second. The outcome and its texts are those of the order above.
  auto payload_v2 = control_payload_v2(m);
  if (!payload_v2.ok()) return reject_signature(payload_v2.error().message());
  auto verify = [&](ByteView payload) {
    return crypto::ed25519_verify(*pk, payload, *sig, crypto::Ed25519Verification::Strict);
  };
  auto verify_error = [&](crypto::CryptoError e) {
    return reject_signature("Signature verification error: " +
                            std::string(crypto::crypto_error_message(e)));
  };
  bool v2 = false;
  std::optional<Bytes> payload_v1;
  if (!freshness_proved_.contains(sender)) {
    if (auto p1 = control_payload_v1(m); p1.ok()) payload_v1 = std::move(p1).value();
  }
  bool verified = false;
  if (payload_v1) {
    auto ok = verify(*payload_v1);
    if (!ok.ok()) return verify_error(ok.error());
    verified = *ok;
  }
  if (!verified) {
    auto ok = verify(*payload_v2);
    if (!ok.ok()) return verify_error(ok.error());
    v2 = *ok;
    if (!v2 && payload_v1) return reject_signature("Control message signature verification failed");
  }
  if (!v2 && !verified) {
    auto payload = control_payload_v1(m);
    if (!payload.ok()) return reject_signature(payload.error().message());
    auto ok = verify(*payload);
    if (!ok.ok()) return verify_error(ok.error());
    if (!*ok) return reject_signature("Control message signature verification failed");
  }

  // 5. The key must be the sender's own.
  if (auto bound = verify_sender(sender, *pk, sink); !bound.ok())
    return reject_signature(bound.error());

  // 6. Record what the frame proved, before and whatever the freshness rules
  //    decide.
  record_encryption_capable_peer(sender, policy, now_ms);
  if (v2) persist_control_freshness(sender, policy, now_ms);

  // 7. Downgrade and freshness.
  if (!policy.enforce_control_freshness) return ControlAdmission::admit(true);
  if (!v2) {
    if (!freshness_proved_.contains(sender)) return ControlAdmission::admit(true);
    if (const InternalKindRow* row = find_internal_kind(m.content);
        row != nullptr && row->kind == InternalKind::KeyPackage) {
      BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                  {"message",
                   "Admitting a key package under the older payload from a peer held to the newer "
                   "one; its session reset will be ignored"},
                  {"sender", sender}, {"message_id", id_text});
      ControlAdmission a = ControlAdmission::admit(true);
      a.forget_key_package_push = true;
      return a;
    }
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Dropping control message: peer has proved it signs the freshness-bound payload "
                 "and this frame does not carry one"},
                {"sender", sender}, {"message_id", id_text});
    return reject_stale(kDowngradeDetail);
  }
  const int64_t t = m.timestamp;
  const int64_t n = now_ms;
  if (t > n) {
    uint64_t skew = uint64_t(t) - uint64_t(n);  // exact in unsigned arithmetic
    if (skew > kControlMaxFutureSkewMs) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Dropping control message: stamped ahead of this device's clock by more than "
                   "the freshness window allows"},
                  {"sender", sender}, {"message_id", id_text}, {"skew_ms", skew});
      return reject_stale(kSkewDetail);
    }
  } else {
    uint64_t age = uint64_t(n) - uint64_t(t);
    if (age > kControlMaxAgeMs) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message",
                   "Dropping control message: stamped further in the past than the freshness "
                   "window allows"},
                  {"sender", sender}, {"message_id", id_text}, {"age_ms", age});
      return reject_stale(kStaleDetail);
    }
  }
  return ControlAdmission::admit(true, uint64_t(t));
}

}  // namespace brenvik
