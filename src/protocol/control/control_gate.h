// The gate every inbound control message passes before its handler runs:
// the claimed sender is bound to the link the frame came over, the frame
// must carry an Ed25519 signature by the key the sender's address derives
// from, a peer that has proved it signs the timestamp-binding payload may
// not fall back to the older one, and a signed timestamp must lie within
// the freshness window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "message_model/message.h"
#include "mls/mls_storage.h"
#include "protocol/emit/security_throttle.h"
#include "protocol/events/protocol_event.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

struct ControlAdmission {
  bool admitted = false;
  // A signature was verified.
  bool is_signed = false;
  // The message timestamp, when the frame was signed under the
  // timestamp-binding payload and passed the freshness window with
  // freshness enforcement on.
  std::optional<uint64_t> fresh_timestamp_ms;
  // A v1-signed key package from a peer held to v2: admitted, and the peer's
  // key-package re-push record is to be forgotten.
  bool forget_key_package_push = false;

  static ControlAdmission rejected() { return {}; }
  static ControlAdmission admit(bool is_signed, std::optional<uint64_t> fresh = std::nullopt) {
    return {true, is_signed, fresh};
  }
};

// Largest amount a signed timestamp may lie ahead of this device's clock.
inline constexpr uint64_t kControlMaxFutureSkewMs = 172'800'000;  // 48 hours
// Largest age of a signed timestamp.
inline constexpr uint64_t kControlMaxAgeMs = 2'592'000'000;  // 30 days

// The gate itself and what it remembers of peers: who proved it signs the
// timestamp-binding payload, who is known to sign control traffic, which
// senders were already warned about plaintext, and which security warnings
// were already raised. It reads nothing but its arguments; the warnings it
// decides on go to the sink the caller hands in.
class ControlGate {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::security";
  static constexpr size_t kPlaintextWarnedCapacity = 1000;
  static constexpr size_t kEncryptionCapableCapacity = 8192;

  // Receives each security warning the gate raises.
  using WarningSink = std::function<void(ProtocolEvent)>;
  // The configuration switches the gate reads.
  // The configuration switches the gate reads, and where the facts a
  // verified frame proves are kept: the secure storage (absent before MLS
  // initialisation) and the local user id (never recorded as a peer).
  struct Policy {
    bool require_transport_identity = false;
    bool enforce_control_freshness = false;
    mls::MlsStorage* secure = nullptr;
    std::string_view local_user_id{};
  };
  static constexpr std::string_view kCapabilityNamespace = "encryption_capable_peers";

  ControlGate() = default;
  ControlGate(const ControlGate&) = delete;
  ControlGate& operator=(const ControlGate&) = delete;

  // Anything that is not a control message is admitted unsigned at once.
  // `now_ms` is the wall clock the freshness window is measured against.
  ControlAdmission authenticate(const Message& message, std::optional<TransportType> arrival,
                                const Policy& policy, int64_t now_ms, const WarningSink& sink);
  // The address derived from `public_key` must be `sender`, itself an
  // address; otherwise a SENDER_ADDRESS_MISMATCH warning (except for a key
  // that derives no address) and the error text.
  Result<void, std::string> verify_sender(const std::string& sender, ByteView public_key,
                                          const WarningSink& sink);
  // The sender of a verified frame runs MLS: marked, and its capability
  // record written once per run (again after a failed write).
  void record_encryption_capable_peer(const std::string& peer, const Policy& policy,
                                      int64_t now_ms);
  // The sender proved v2 signing: the ratchet is set for good (in memory
  // even when the record cannot be written).
  void persist_control_freshness(const std::string& peer, const Policy& policy, int64_t now_ms);
  // Puts back a peer's facts from its stored record (MLS initialisation).
  void restore_capability(const std::string& peer, bool freshness_proved, uint64_t last_reset_ms);
  // The stored form of a peer's record, keys in their fixed order.
  static std::string capability_record_json(uint64_t last_seen_ms, bool freshness_proved,
                                            uint64_t last_reset_ms);
  // Raises the warning unless the same peer and a throttled reason were
  // already reported.
  void warn_throttled(const std::string& peer, SecurityWarningReason reason,
                      std::string_view detail, const WarningSink& sink);

  bool has_proved_freshness(const std::string& peer) const {
    return freshness_proved_.contains(peer);
  }
  bool is_encryption_capable(const std::string& peer) const {
    return encryption_capable_.contains(peer);
  }
  size_t encryption_capable_count() const { return encryption_capable_.size(); }
  // The message timestamp of the last session reset acted on for the peer.
  std::optional<uint64_t> reset_mark(const std::string& peer) const {
    auto it = last_session_reset_ms_.find(peer);
    if (it == last_session_reset_ms_.end()) return std::nullopt;
    return it->second;
  }
  void set_reset_mark(const std::string& peer, uint64_t ms) { last_session_reset_ms_[peer] = ms; }
  // Records the peer; false (nothing recorded) when the set is full.
  bool mark_encryption_capable(const std::string& peer);
  // The plaintext-send warning is raised once per recipient per run (the set
  // is not bounded: it only grows with the host's own recipients).
  bool first_plaintext_send_warning(const std::string& recipient) {
    return plaintext_send_warned_.insert(recipient).second;
  }
  // Whether a plaintext warning is to be raised for `sender`: once per
  // sender, the set emptied when it reaches its capacity.
  bool first_plaintext_warning(const std::string& sender);
  // Peers that announced they verify the timestamp-binding (v2) payload of
  // our signed control messages.
  void mark_v2_verifier(const std::string& peer) { v2_verifiers_.insert(peer); }
  void forget_v2_verifier(const std::string& peer) { v2_verifiers_.erase(peer); }
  bool verifies_v2(const std::string& peer) const { return v2_verifiers_.contains(peer); }

 private:
  std::unordered_set<std::string> freshness_proved_;
  std::unordered_set<std::string> encryption_capable_;
  std::unordered_set<std::string> plaintext_warned_;
  std::unordered_set<std::string> plaintext_send_warned_;
  std::unordered_set<std::string> capability_records_written_;
  std::unordered_map<std::string, uint64_t> last_session_reset_ms_;
  std::unordered_set<std::string> v2_verifiers_;
  SecurityWarningThrottle throttle_;
};

}  // namespace brenvik
