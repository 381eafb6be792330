// EncryptionPolicy: the plaintext and encryption-capability policy the roads
// that seal and open ask: whether plaintext from a peer may be delivered,
// the once-per-peer warnings, and the set of peers that speak encrypted 1:1
// sessions. It decides over the control gate's peer sets, which hold its
// state, and the session layer's stored confirmations.
//
// REQUIRES: every part outlives the policy (the core owns them all and
// builds it before the roads). Calls run on the core's thread.
// Owns: nothing; the warned and capable sets are the control gate's.
// Persists: nothing (the capability set lives in memory only).
#pragma once

#include <string>
#include <string_view>

namespace brenvik {

class ControlGate;
class EventEmitter;
class MlsState;
class SessionMachine;
struct ProtocolConfig;

class EncryptionPolicy {
 public:
  static constexpr std::string_view kSecurityLogTarget = "brenvik_protocol::protocol::security";

  struct Parts {
    const ProtocolConfig& config;
    const std::string& local_user_id;
    const MlsState& mls;
    ControlGate& control_gate;
    SessionMachine& sessions;
    EventEmitter& events;
  };
  explicit EncryptionPolicy(const Parts& parts);
  EncryptionPolicy(const EncryptionPolicy&) = delete;
  EncryptionPolicy& operator=(const EncryptionPolicy&) = delete;

  // PLAINTEXT_SEND, once per recipient for the run.
  void warn_plaintext_send(const std::string& recipient);
  // Records that the peer speaks encrypted 1:1 sessions (memory only): true
  // when the peer is in the set afterwards; never the empty or own id, and
  // no new peer once the set holds 8192.
  bool mark_encryption_capable(const std::string& peer);
  // MLS initialisation: the encryption-capability records of the secure
  // storage (none without one) mark their peers again, with what the control
  // gate kept of each; unreadable records are logged and skipped.
  void restore_capability_records();
  // Whether a plaintext message from `sender` may be delivered (never on a
  // failed session query).
  bool plaintext_acceptable_from(const std::string& sender);
  // PLAINTEXT_RECEIVE_REJECTED, once per sender (the warned set is emptied
  // when it reaches 1000 senders).
  void check_inbound_encryption_policy(const std::string& sender, std::string_view detail);

 private:
  const ProtocolConfig& config_;
  const std::string& local_user_id_;
  const MlsState& mls_state_;
  ControlGate& control_gate_;
  SessionMachine& sessions_;
  EventEmitter& events_;
};

}  // namespace brenvik
