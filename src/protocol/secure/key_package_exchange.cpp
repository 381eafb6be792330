// Key packages between peers: pushing ours (with the versions this device
// speaks), taking a peer's (its capabilities, a session reset it asks for,
// the table of packages waiting to start a session), and the re-key that
// starts a session afresh.
#include <algorithm>

#include "message_model/message_id.h"
#include "nostr/nostr_transport.h"
#include "protocol/key_packages/key_package_announcement.h"
#include "protocol/key_packages/peer_key_package_records.h"
#include "protocol/key_packages/peer_key_packages.h"
#include "protocol/mesh/mesh_neighbors.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/mls_state/mls_state.h"
#include "protocol/nostr/nostr_component.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/secure/secure_sessions.h"
#include "protocol/sessions/blocked_users.h"
#include "protocol/sessions/session_env.h"
#include "protocol/sessions/session_machine.h"
#include "protocol/transport_manager.h"
#include "util/log.h"

namespace brenvik {

namespace {

constexpr std::string_view kStorageLogTarget = "brenvik_protocol::protocol::storage";

}  // namespace

Result<void, ProtocolError> SecureSessions::send_key_package(const std::string& peer,
                                                             bool session_reset) {
  // While this device's reset waits for its new session, every package the
  // peer gets asks for the reset again: a plain one would not move a peer
  // that still holds the session this device dropped.
  if (!session_reset && awaiting_reset(peer)) session_reset = true;
  BRENVIK_TRY(auto pushed, mls_call(mls_state_, [&](const mls::MlsManager& m) {
                return m.key_package_for_push(peer);
              }));
  if (!pushed.ok()) return Err(ProtocolError::mls(pushed.error().message()));
  if (pushed->reused && key_packages_.pool_warning_due(clock_.monotonic())) {
    BRENVIK_LOG(
        LogLevel::Warn, kSecurityLogTarget,
        {"message", "Key-package pool at capacity; this peer shares an init key with another"},
        {"peer_id", peer});
    emit_event(event::SecurityWarning{
        peer, SecurityWarningReason::PushKeyPackagePoolExhausted,
        "key-package pool at capacity: this peer was advertised an init key another peer also "
        "holds"});
  }
  KeyPackagePayload p = key_package_announcement(
      local_user_id_, config_.switches, uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0)),
      transport_manager_.nostr_public_key(), pushed->bundle, session_reset);
  std::string content = std::string(kKeyPackageMarker) + p.to_json();
  OutgoingFrame::Report report;
  auto sent = carriage_.carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Direct,
                                            .recipient = peer,
                                            .content = std::move(content),
                                            .priority = MessagePriority::Low,
                                            .report = &report,
                                            // A reset must reach the peer even
                                            // through a relay: this device drops
                                            // its side of the session right after.
                                            .hand_off_when_refused = session_reset});
  if (!sent.ok()) {
    if (report.end == OutgoingFrame::Report::End::Refused)
      BRENVIK_LOG(LogLevel::Debug, kSendLogTarget, {"message", "Key package send deferred"},
                  {"peer_id", peer}, {"error", sent.error().message()});
    return Err(std::move(sent).error());
  }
  const MessageId id = sent.value();
  key_packages_.note_push(peer, clock_.monotonic(), session_reset);
  if (session_reset)
    pending_resets_.note_offer(mls_state_.mls_storage().get(), peer, clock_.monotonic(),
                               clock_.wall_unix_ms());
  // A peer we announced ourselves to is known: its answer is not answered
  // again.
  mesh_.record_sighting(peer, clock_.monotonic());
  BRENVIK_LOG(LogLevel::Debug, kSendLogTarget, {"message", "Sent key package"}, {"peer_id", peer},
              {"message_id", display_message_id(id)});
  return {};
}

void SecureSessions::repush_key_package(const std::string& peer) {
  if (!config_.encryption.enabled || !config_.encryption.auto_key_exchange) return;
  if (sessions_.is_confirmed(peer) || is_user_blocked(peer)) return;
  const PeerKeyPackages::PushEntry* entry = key_packages_.push(peer);
  if (entry == nullptr) return;
  // Back-off: 30 s doubled per due check, at most 600 s.
  const int64_t wait_s = std::min<int64_t>(30LL << std::min<uint32_t>(entry->repush_count, 5), 600);
  const MonoTime now = clock_.monotonic();
  if (now - entry->pushed_at < std::chrono::seconds(wait_s)) return;
  key_packages_.note_repush_check(peer, now);
  auto has = session_env_.has_mls_session(peer);
  // A reset this device waits on asks the peer on its own back-off. A
  // re-push would ask too, as a reset (every package to such a peer asks
  // for it), and each reset push starts the re-push count over: a peer gone
  // for good was asked every minute for as long as it stayed away.
  if (has.ok() && !*has && pending_resets_.contains(peer)) return;
  if (has.ok() && !*has) {
    BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
                {"message", "Key package produced no session, pushing it again"},
                {"peer_id", peer});
    if (auto r = send_key_package(peer, false); !r.ok()) {
      // The count stays: the same interval is tried again.
      BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
                  {"message", "Key package re-push deferred"}, {"peer_id", peer},
                  {"error", r.error().message()});
      return;
    }
  }
  // Counted also when a session exists or the check failed: a peer that
  // keeps not answering is asked less and less often.
  key_packages_.count_repush(peer);
}

void SecureSessions::handle_key_package(const std::string& sender, std::string_view payload,
                                        const ControlAdmission& admission,
                                        const ForgetData& forget_data) {
  auto parsed = KeyPackagePayload::from_json(payload);
  if (!parsed.ok()) return;
  const KeyPackagePayload& p = *parsed;
  BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget, {"message", "Received key package"},
              {"sender", sender}, {"session_reset", p.session_reset});
  // Capabilities. The wire v1 set is the registry's; ctrl v2 is the
  // signing side's; the rest are kept with the key packages.
  if (config_.switches.compact_wire_enabled)
    transport_manager_.set_peer_wire_v1(sender, lists_version(p.wire_versions, 1));
  if (lists_version(p.ctrl_versions, 2))
    control_gate_.mark_v2_verifier(sender);
  else
    control_gate_.forget_v2_verifier(sender);
  const bool data_reset = key_packages_.record_capabilities(
      sender, p,
      {config_.switches.sealed_envelope_enabled, config_.switches.rich_payloads_enabled,
       config_.switches.data_layer_enabled});
  // What the data layer kept per peer follows the capability sets: all of it
  // when the data v1 set overflowed, the sender's when it no longer takes
  // part in the data layer.
  if (data_reset)
    forget_data(DataPeerReset::All);
  else if (!config_.switches.data_layer_enabled || !lists_version(p.data_versions, 1))
    forget_data(DataPeerReset::Peer);
  std::optional<std::string> nostr_key;
  if (admission.is_signed) {
    nostr_key = p.nostr_pubkey;
  } else {
    if (p.nostr_pubkey)
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Ignoring nostr_pubkey from an unsigned key package"},
                  {"sender", sender});
    nostr_key = key_package_records_.stored_nostr_key(sender);
  }
  // The transport seals the next frame to this key instead of the key
  // anyone can derive from the address; without a key it forgets the old one.
  NostrComponent::set_peer_key(transport_manager_, sender, nostr_key);
  if (auto r = key_package_records_.store_capabilities(
          sender, PeerKeyPackages::capability_record(p, nostr_key));
      !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kStorageLogTarget,
                {"message", "Failed to persist peer capabilities"}, {"peer_id", sender},
                {"error", r.error().message()});

  // Session reset.
  const bool proved = control_gate_.has_proved_freshness(sender);
  if (!admission.fresh_timestamp_ms && enforce_control_freshness() && proved) {
    if (p.session_reset)
      BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                  {"message",
                   "Ignoring a session reset on a control frame whose age is not established; "
                   "the peer re-sends a fresh one if the reset was real"},
                  {"sender", sender});
  } else if (p.session_reset) {
    bool accepted = true;
    if (admission.fresh_timestamp_ms) {
      const uint64_t ts = *admission.fresh_timestamp_ms;
      auto mark = control_gate_.reset_mark(sender);
      if (mark && ts <= *mark) {
        accepted = false;
        BRENVIK_LOG(LogLevel::Warn, kDispatchLogTarget,
                    {"message",
                     "Ignoring a session reset already acted on; the frame is a replay of one "
                     "this node has spent"},
                    {"sender", sender});
      } else {
        // The mark is kept for every peer, not only for those the
        // encryption-capable set could still hold: a mark that a full set
        // refused would let the same reset delete a working session again.
        control_gate_.set_reset_mark(sender, ts);
        if (auto secure = mls_state_.mls_storage()) {
          const std::string rec = ControlGate::capability_record_json(
              uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0)), proved, ts);
          if (auto r = secure->store(ControlGate::kCapabilityNamespace, sender, as_bytes(rec));
              !r.ok())
            BRENVIK_LOG(LogLevel::Warn, kSecurityLogTarget,
                        {"message", "Failed to persist the spent-reset mark"}, {"peer_id", sender},
                        {"error", r.error().message()});
        }
      }
    }
    // Asked again with the very package this device's unconfirmed answer
    // was built from: the peer never kept the Welcome it may have opened
    // (and still holds the package's key). That answer is what it needs,
    // and it goes again; dropped for a second Welcome from the same
    // package, the first, still on its way, would spend the key and leave
    // the second unopenable.
    if (accepted && key_packages_.spent(sender, p.key_package_data) &&
        !sessions_.is_confirmed(sender) && sessions_.send_welcome_again(sender)) {
      BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                  {"message",
                   "Session reset asked again with the package of the pending answer; sending "
                   "that answer again"},
                  {"sender", sender});
      accepted = false;
    }
    if (accepted && mls_state_.has_manager()) {
      auto has =
          mls_call(mls_state_, [&](const mls::MlsManager& m) { return m.has_session(sender); });
      if (has.ok() && has->ok() && **has) {
        BRENVIK_LOG(
            LogLevel::Info, kDispatchLogTarget,
            {"message", "Session reset requested \xE2\x80\x94 deleting stale local session"},
            {"sender", sender});
        if (auto r = mls_delete_session(sender); !r.ok())
          BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                      {"message", "No MLS session to clean up for session reset"},
                      {"sender", sender}, {"error", r.error().message()});
        (void)drain_pending_decrypt_for_peer(sender);
        mesh_.forget(sender);
        // The peer's data-layer exchanges end with its old session. Its
        // capability sets are not emptied: this very package rewrote them
        // above, and its stored record says the same, so they already hold
        // what the reset peer supports; emptying them would stop data sync
        // with it until it sent another package (or until the next launch
        // restored them from the record). Its encryption capability stays
        // too: a reset must not reopen the plaintext gate.
        forget_data(DataPeerReset::Peer);
      }
    }
  }

  // The package waits for a session. A copy of one this device has already
  // built a Welcome from (the peer announces the same package until it
  // opened that Welcome, or dropped the session made from it) is not kept:
  // a second Welcome from it, 1:1 or group, is one the peer cannot open
  // once the first reached it. The peer's next package serves instead.
  if (key_packages_.spent(sender, p.key_package_data)) {
    BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                {"message", "Key package already spent on a Welcome here; not kept"},
                {"sender", sender});
    // The session that Welcome made here is gone (given up or reset), and
    // the peer, which never opened it, still announces the package. When
    // the peer likewise built a Welcome from the package of ours it holds,
    // and dropped it, each side waits for the other's next package and
    // neither ever comes: the peer is given a fresh one of ours instead.
    const MonoTime now = clock_.monotonic();
    auto given = fresh_package_given_.find(sender);
    const bool spaced =
        given == fresh_package_given_.end() || now - given->second >= kFreshPackageSpacing;
    if (spaced && mls_state_.has_manager()) {
      auto has =
          mls_call(mls_state_, [&](const mls::MlsManager& m) { return m.has_session(sender); });
      if (has.ok() && has->ok() && !**has) {
        if (fresh_package_given_.size() >= 1000) fresh_package_given_.clear();
        fresh_package_given_[sender] = now;
        auto retired = mls_call(mls_state_, [&](const mls::MlsManager& m) {
          return m.retire_key_packages_of_peer(sender);
        });
        if (retired.ok() && retired->ok()) {
          BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                      {"message",
                       "The peer still announces a package its lost Welcome was built from; "
                       "giving it a fresh package of ours"},
                      {"sender", sender}, {"retired", uint64_t(**retired)});
          (void)send_key_package(sender, false);
        }
      }
    }
  } else {
    const uint64_t now_ms = uint64_t(std::max<int64_t>(clock_.wall_unix_ms(), 0));
    const uint64_t lifetime = PeerKeyPackages::local_lifetime_ms(p.remaining_lifetime_ms);
    ReceivedKeyPackage kp{p.key_package_data,
                          now_ms > UINT64_MAX - lifetime ? UINT64_MAX : now_ms + lifetime};
    if (auto evicted = key_package_records_.keep(sender, kp))
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Pending key packages at capacity, evicting soonest-to-expire"},
                  {"peer_id", sender}, {"evicted", *evicted},
                  {"cap", uint64_t(PeerKeyPackages::kMaxPending)});
  }

  // Answer a peer that does not know us yet, then try the session.
  const bool auto_exchange = config_.encryption.auto_key_exchange;
  if (auto_exchange && config_.encryption.enabled && !mesh_.known_peers().contains(sender))
    (void)send_key_package(sender, false);
  if (auto_exchange && mls_initialized()) {
    auto r = establish_secure_session(sender);
    if (!r.ok())
      BRENVIK_LOG(LogLevel::Debug, kDispatchLogTarget,
                  {"message", "Auto-establish deferred (session not ready yet)"},
                  {"sender", sender}, {"error", r.error().message()});
    else if (*r)
      BRENVIK_LOG(LogLevel::Info, kDispatchLogTarget,
                  {"message", "Auto-established secure session after key package exchange"},
                  {"sender", sender});
  }
}

bool SecureSessions::rekey_allowed(const std::string& peer) {
  return key_packages_.take_rekey_window(peer, clock_.wall_unix_ms());
}

void SecureSessions::forget_rekey_window(const std::string& peer) {
  key_packages_.release_rekey_window(peer);
}

Result<void, ProtocolError> SecureSessions::trigger_session_rekey(const std::string& peer,
                                                                  std::string_view reason) {
  // The reset is written down before its package leaves: until a new
  // session is confirmed it is asked for again, across a kill or a restart,
  // whatever becomes of this one frame. The package the peer sent earlier
  // belongs to the session it is asked to drop: a session this device
  // started from it would meet the peer's old one, so the new session is
  // the one the peer makes from the reset's package.
  (void)pending_resets_.begin(mls_state_.mls_storage().get(), peer);
  forget_peer_key_package(peer);
  // The reset package goes out first: when it cannot be sent, the session
  // this device has is kept rather than leaving it with none.
  if (auto sent = send_key_package(peer, true); !sent.ok()) {
    BRENVIK_LOG(LogLevel::Warn, SessionMachine::kLogTarget,
                {"message", "session_rekey_send_failed"}, {"event", "session_rekey_send_failed"},
                {"peer_id", peer}, {"reason", reason}, {"error", sent.error().message()});
    return sent;
  }
  delete_stale_session(peer);
  BRENVIK_LOG(LogLevel::Info, SessionMachine::kLogTarget,
              {"message", "Triggered 1:1 session re-key"}, {"event", "session_rekey_triggered"},
              {"peer_id", peer}, {"reason", reason});
  return {};
}

void SecureSessions::delete_stale_session(const std::string& peer) {
  auto has = session_env_.has_mls_session(peer);
  if (!has.ok() || !*has) return;
  if (auto r = mls_delete_session(peer); !r.ok())
    BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
                {"message", "rekey: failed to delete local stale session"}, {"peer_id", peer},
                {"error", r.error().message()});
}

void SecureSessions::recover_session_after_epoch_desync(const std::string& peer) {
  if (!rekey_allowed(peer)) return;
  emit_event(
      event::SecurityWarning{peer, SecurityWarningReason::SessionRekeyTriggered,
                             "1:1 session torn down and re-advertised after an epoch desync"});
  // A desynchronised session is useless: it goes even when the reset
  // package could not be sent, and the window stays taken.
  if (auto r = trigger_session_rekey(peer, "after epoch desync"); !r.ok())
    delete_stale_session(peer);
}

Result<bool, ProtocolError> SecureSessions::rekey_session(const std::string& peer) {
  if (is_user_blocked(peer)) return Err(ProtocolError::user_blocked(peer));
  if (!mls_state_.has_manager()) return Err(ProtocolError::mls_not_initialized());
  BRENVIK_TRY(bool has, session_env_.has_mls_session(peer));
  if (!has) return Err(ProtocolError::mls("Session not found for user: " + peer));
  if (!rekey_allowed(peer)) {
    BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
                {"message", "rekey_session: the rate-limit window has not lapsed"},
                {"peer_id", peer});
    return false;
  }
  if (auto r = trigger_session_rekey(peer, "requested by the application"); !r.ok()) {
    // The session stays, so nothing is reset.
    pending_resets_.end(mls_state_.mls_storage().get(), peer);
    forget_rekey_window(peer);
    return Err(std::move(r).error());
  }
  return true;
}

void SecureSessions::ask_again_after_expired_welcome(const std::string& peer) {
  // The peer may have joined the given-up session (only its confirmation
  // was lost) or never seen it: a reset covers both, since the peer drops
  // whatever it holds and answers with a Welcome of its own, and it lasts
  // until the peer seals in the new session.
  BRENVIK_LOG(LogLevel::Info, SessionMachine::kLogTarget,
              {"message", "Welcome ran out earlier; asking the peer for a new session"},
              {"peer_id", peer});
  (void)pending_resets_.begin(mls_state_.mls_storage().get(), peer);
  forget_peer_key_package(peer);
  delete_stale_session(peer);
  if (!is_user_blocked(peer)) offer_reset(peer, clock_.monotonic());
}

bool SecureSessions::awaiting_reset(const std::string& peer) {
  if (!pending_resets_.contains(peer)) return false;
  auto has = session_env_.has_mls_session(peer);
  return has.ok() && !*has;
}

void SecureSessions::offer_pending_resets() {
  if (pending_resets_.empty() || !mls_state_.has_manager()) return;
  const MonoTime now = clock_.monotonic();
  for (const std::string& peer : pending_resets_.peers()) {
    auto has = session_env_.has_mls_session(peer);
    if (!has.ok()) continue;
    // A session with the peer is the one made from the reset (the one
    // this device dropped is gone): it is waited for, not asked again. The
    // reset ends with the first frame that opens in it (decrypt_sealed).
    if (*has) continue;
    if (is_user_blocked(peer) || !pending_resets_.offer_due(peer, now)) continue;
    offer_reset(peer, now);
  }
}

void SecureSessions::offer_reset(const std::string& peer, MonoTime now) {
  BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
              {"message", "Session reset still waits for its new session, asking again"},
              {"peer_id", peer});
  if (auto r = send_key_package(peer, true); !r.ok()) {
    // Not carried now: the next offer waits its turn all the same.
    pending_resets_.note_offer(mls_state_.mls_storage().get(), peer, now, clock_.wall_unix_ms());
    BRENVIK_LOG(LogLevel::Debug, SessionMachine::kLogTarget,
                {"message", "Session reset offer deferred"}, {"peer_id", peer},
                {"error", r.error().message()});
  }
}

void SecureSessions::heard_from_reset_peer(const std::string& peer) {
  const MonoTime now = clock_.monotonic();
  if (pending_resets_.heard_offer_due(peer, now)) offer_reset(peer, now);
}

}  // namespace brenvik
