// The plaintext policy over the control gate's peer sets.
#include "protocol/control/encryption_policy.h"

#include "message_model/identifier.h"
#include "mls/mls_storage.h"
#include "protocol/records/key_package_payload.h"

#include "protocol/config/protocol_config.h"
#include "protocol/control/control_gate.h"
#include "protocol/emit/event_emitter.h"
#include "protocol/events/protocol_event.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/sessions/session_machine.h"
#include "util/log.h"

namespace brenvik {

namespace {

// More records than any legitimate run can produce: the tail is ignored.
constexpr size_t kCapabilityListingCap = 16'384;

}  // namespace

// The references are copied out of `parts` one by one, so the struct itself may be a temporary;
// only the objects it refers to have to live on.
EncryptionPolicy::EncryptionPolicy(const Parts& parts)
    : config_(parts.config),
      local_user_id_(parts.local_user_id),
      mls_state_(parts.mls),
      control_gate_(parts.control_gate),
      sessions_(parts.sessions),
      events_(parts.events) {}

// The questions run from the strictest setting to the costliest lookup, and the first that settles
// the matter answers. Nothing is reported here: a caller that turns the message away reports it
// through check_inbound_encryption_policy.
bool EncryptionPolicy::plaintext_acceptable_from(const std::string& sender) {
  // This comes first so that the requirement also holds while encryption is switched off or no MLS
  // manager exists; below the next line, either state would let plaintext through.
  if (config_.encryption.require_encryption) return false;
  // Without encryption or a manager plaintext is accepted even from a peer already in the
  // capability set, since the set is asked only afterwards.
  if (!config_.encryption.enabled || !mls_state_.has_manager()) return true;
  if (control_gate_.is_encryption_capable(sender)) return false;
  // The capability set is only a fast path: once full it takes no
  // newcomers, so a peer with a session may be missing from it. The session
  // layer answers for every peer: a confirmed session (or a stored
  // confirmation backed by an MLS session) means the sender must encrypt. A
  // failed query counts as a session, so plaintext is never let in on an
  // error.
  auto session = sessions_.clear_stale_session_state(sender);
  // Only a query that succeeded and found no session accepts: ok(false) gives true, while ok(true)
  // and an error both give false. The ok() test has to stay on the left, as it guards the read of
  // the value.
  return session.ok() && !session.value();
}

// Reports a rejection that the caller has already decided on; it does not ask
// plaintext_acceptable_from itself.
void EncryptionPolicy::check_inbound_encryption_policy(const std::string& sender,
                                                       std::string_view detail) {
  // The gate's answer decides whether an event is due, so the detail of a repeated rejection from
  // an already warned sender goes unreported.
  if (!control_gate_.first_plaintext_warning(sender)) return;
  events_.emit(event::SecurityWarning{sender, SecurityWarningReason::PlaintextReceiveRejected,
                                      std::string(detail)});
}

// False does not always mean failure: an empty or own id is simply not eligible, and a peer that
// finds the set full is still covered by the session query in plaintext_acceptable_from.
bool EncryptionPolicy::mark_encryption_capable(const std::string& peer) {
  if (peer.empty() || peer == local_user_id_) return false;
  // Known peers leave here, so they get true even when the set is full. It also keeps the count
  // check below to real insertions; without it, each repeated mark at capacity would log the
  // warning again.
  if (control_gate_.is_encryption_capable(peer)) return true;
  if (!control_gate_.mark_encryption_capable(peer)) {
    BRENVIK_LOG(LogLevel::Debug, kSecurityLogTarget,
                {"message",
                 "Encryption-capability set at capacity; peer falls back to the session-state "
                 "check"},
                {"peer_id", peer}, {"cap", uint64_t(ControlGate::kEncryptionCapableCapacity)});
    return false;
  }
  BRENVIK_LOG(LogLevel::Debug, kSecurityLogTarget, {"message", "Peer marked encryption-capable"},
              {"peer_id", peer});
  // Warned once: at the insertion that fills the set.
  if (control_gate_.encryption_capable_count() == ControlGate::kEncryptionCapableCapacity)
    BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                {"message",
                 "Encryption-capability set reached capacity; further peers fall back to the "
                 "session-state check. Expected only under a forged-sender flood."},
                {"cap", uint64_t(ControlGate::kEncryptionCapableCapacity)});
  return true;
}

// Gives notice only and neither stops the send nor checks the settings. The caller must have found
// that encryption is unavailable and not required, because both texts state that as fact.
void EncryptionPolicy::warn_plaintext_send(const std::string& recipient) {
  // One answer governs the log line and the event together, so a recipient gets both or neither.
  if (!control_gate_.first_plaintext_send_warning(recipient)) return;
  BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
              {"message",
               "Outbound message sent as plaintext (encryption disabled or MLS uninitialized, "
               "require_encryption=false)"},
              {"recipient", recipient});
  events_.emit(event::SecurityWarning{
      recipient, SecurityWarningReason::PlaintextSend,
      "Outbound message sent as plaintext: encryption is disabled or MLS is not initialized, and "
      "require_encryption is false"});
}

// Works in two passes: the first reads and checks the records into `kept`, the second marks the
// peers and hands the gate their details. A bad record costs only itself, while a failed listing
// ends the restore with no peer marked.
void EncryptionPolicy::restore_capability_records() {
  mls::MlsStorage* secure = mls_state_.mls_storage().get();
  if (secure == nullptr) return;
  auto listed = secure->list_keys(ControlGate::kCapabilityNamespace);
  if (!listed.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                {"message", "Failed to list encryption-capability records, starting empty"},
                {"error", listed.error().message()});
    return;
  }
  const std::vector<std::string>& keys = listed.value();
  struct Kept {
    std::string peer;
    EncryptionCapableEntry entry;
  };
  std::vector<Kept> kept;
  // Skipped keys use up the cap too. With 20,000 keys listed, indexes 0 to 16,383 are looked at
  // and the last 3,616 are not, whatever the first ones held.
  for (size_t i = 0; i < keys.size() && i < kCapabilityListingCap; ++i) {
    const std::string& peer = keys[i];
    // The storage key is itself the peer id, so it is checked before it is used for a load or
    // enters the set.
    if (!validate_identifier(peer, kUserIdLabel).ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message", "Skipping capability record with invalid peer ID"},
                  {"peer_id", peer});
      continue;
    }
    auto loaded = secure->load(ControlGate::kCapabilityNamespace, peer);
    if (!loaded.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message", "Failed to load capability record"}, {"peer_id", peer},
                  {"error", loaded.error().message()});
      continue;
    }
    // The load succeeded but found no value under a listed key; there is nothing to restore and no
    // error to log.
    if (!loaded.value()) continue;
    auto entry = EncryptionCapableEntry::from_json(*loaded.value());
    if (!entry.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                  {"message", "Skipping corrupted capability record"}, {"peer_id", peer},
                  {"error", entry.error().to_string()});
      continue;
    }
    kept.push_back({peer, entry.value()});
  }
  for (const Kept& k : kept) {
    // The details go only to peers that are in the set afterwards. The listing cap is twice the
    // set's 8192 places, so valid records can still be turned down here.
    if (!mark_encryption_capable(k.peer)) continue;
    // A negative time is raised to 0 before the cast; -1 would otherwise become
    // 18,446,744,073,709,551,615, a reset far in the future.
    control_gate_.restore_capability(k.peer, k.entry.ctrl_freshness_proved,
                                     uint64_t(std::max<int64_t>(k.entry.last_reset_ms, 0)));
  }
  if (keys.size() > kCapabilityListingCap)
    BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                {"message",
                 "Capability store listed more peers than any legitimate run can produce; "
                 "ignoring the tail rather than pruning it, since a dropped record re-opens the "
                 "plaintext gate"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kCapabilityListingCap)});
  if (!kept.empty())
    BRENVIK_LOG(LogLevel::Info, kSecurityLogTarget,
                {"message", "Restored encryption-capability records from storage"},
                {"count", uint64_t(kept.size())});
}

}  // namespace brenvik
