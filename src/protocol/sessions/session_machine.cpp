// Session state, confirmation and the Welcome lifecycle table.
#include "protocol/sessions/session_machine.h"

#include <algorithm>

#include "message_model/message_id.h"
#include "util/log.h"

namespace brenvik {

namespace {}  // namespace

// Moves a peer's session from Pending to Confirmed and keeps the record of the Welcome that sets
// it up. Confirmation runs through confirm_session: permission check, stored state, store of
// Confirmed, then the cached set, the Welcome's record and the host events. Welcome records are
// made by create_welcome_lifecycle and change state through transition_welcome_lifecycle; both
// update the table in memory before storage, so a failed store leaves memory ahead. The re-arm
// methods reset a record's budget and pass it to transmit_welcome. Storage failures come back as
// errors where the caller must react, and are only logged during cleanup.
UnixTime SessionMachine::now() const {
  return utc_from_ns(env_.clock().wall_unix_ns());
}

// The pointer leads into the map itself, so writes through it change the table. It stays valid
// while other peers are added or removed, but not after this peer's entry is erased or the table
// is replaced.
WelcomeLifecycleRecord* SessionMachine::find(const std::string& peer) {
  auto it = lifecycles_.find(peer);
  return it == lifecycles_.end() ? nullptr : &it->second;
}

const WelcomeLifecycleRecord* SessionMachine::lifecycle(const std::string& peer) const {
  auto it = lifecycles_.find(peer);
  return it == lifecycles_.end() ? nullptr : &it->second;
}

// Changes the record in memory only and stores nothing. State, attempt count and expiry stay as
// they were.
bool SessionMachine::clear_welcome_retry(const std::string& peer) {
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr) return false;
  rec->next_retry_at.reset();
  rec->last_reason_code.reset();
  rec->last_transport_error.reset();
  return true;
}

WelcomeLifecycleRecord* SessionMachine::TEST_lifecycle(const std::string& peer) {
  return find(peer);
}

// Reads the counter half of the stored pair; a peer with no entry counts as 0.
size_t SessionMachine::TEST_presence_rearm_count(const std::string& peer) const {
  auto it = presence_rearm_.find(peer);
  return it == presence_rearm_.end() ? 0 : it->second.second;
}

// The event name is also logged as the message. With no attempt given, the field is left out
// rather than logged as 0, so a reader can tell "not counted" from "first try".
void SessionMachine::log_transition(const std::string& peer, std::string_view from,
                                    std::string_view to, std::string_view source,
                                    std::optional<uint32_t> attempt, std::string_view event) {
  if (attempt) {
    BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", event}, {"event", event},
                {"session_or_group_id", peer}, {"previous_state", from}, {"new_state", to},
                {"source_event", source}, {"attempt", *attempt});
  } else {
    BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", event}, {"event", event},
                {"session_or_group_id", peer}, {"previous_state", from}, {"new_state", to},
                {"source_event", source});
  }
}

// ------------------------------------------------------------ records

Result<void, ProtocolError> SessionMachine::persist_session_state(const std::string& peer,
                                                                  bool confirmed,
                                                                  std::string_view source) {
  // The slot is read at each call because storage_ refers to a shared pointer that may be filled
  // after this object is built.
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return Err(ProtocolError::mls_not_initialized());
  std::string value = session_state_to_json(confirmed ? StoredSessionState::Confirmed
                                                      : StoredSessionState::Pending);
  auto r = storage->store(kSessionStates, peer, as_bytes(value));
  if (!r.ok())
    return Err(ProtocolError::internal("Failed to persist session state for " + peer + ": " +
                                       r.error().message()));
  // Only a stored confirmation is logged here. For Pending, mark_session_state logs the step,
  // since it knows that nothing was recorded before.
  if (confirmed)
    log_transition(peer, "Pending", "Confirmed", source, std::nullopt, "confirmation_persisted");
  return {};
}

// An empty optional means that nothing is recorded or no storage is installed; an error means that
// the record could not be read. Callers rely on the difference.
Result<std::optional<StoredSessionState>, ProtocolError> SessionMachine::load_session_state(
    const std::string& peer) {
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return std::optional<StoredSessionState>{};
  auto r = storage->load(kSessionStates, peer);
  if (!r.ok())
    return Err(ProtocolError::internal("Failed to load session state for " + peer + ": " +
                                       r.error().message()));
  if (!r.value()) return std::optional<StoredSessionState>{};
  // A record that does not parse is an error, not an absence. Otherwise mark_session_state would
  // take it for a new peer and write Pending over it.
  auto parsed = session_state_from_json(*r.value());
  if (!parsed.ok())
    return Err(ProtocolError::internal("Failed to deserialize session state for " + peer + ": " +
                                       parsed.error().message));
  return std::optional<StoredSessionState>(*parsed);
}

Result<void, ProtocolError> SessionMachine::clear_session_state(const std::string& peer) {
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return {};
  auto r = storage->delete_(kSessionStates, peer);
  if (!r.ok())
    return Err(ProtocolError::internal("Failed to clear session state for " + peer + ": " +
                                       r.error().message()));
  return {};
}

// Writes the whole record under its own peer_id, so that field must match the peer's key in
// lifecycles_ or the clear by peer misses it.
Result<void, ProtocolError> SessionMachine::persist_welcome_lifecycle(
    const WelcomeLifecycleRecord& rec) {
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return Err(ProtocolError::mls_not_initialized());
  std::string value = welcome_lifecycle_to_json(rec);
  auto r = storage->store(kWelcomeLifecycles, rec.peer_id, as_bytes(value));
  if (!r.ok())
    return Err(ProtocolError::internal("Failed to persist welcome lifecycle for " + rec.peer_id +
                                       ": " + r.error().message()));
  return {};
}

Result<void, ProtocolError> SessionMachine::clear_welcome_lifecycle(const std::string& peer) {
  ProtocolStateStorage* storage = storage_.get();
  if (storage == nullptr) return {};
  auto r = storage->delete_(kWelcomeLifecycles, peer);
  if (!r.ok())
    return Err(ProtocolError::internal("Failed to clear welcome lifecycle for " + peer + ": " +
                                       r.error().message()));
  return {};
}

// The gate record is an empty value under the peer id; it lives as long as
// the peer is gated.
Result<void, ProtocolError> SessionMachine::put_both_create_gate(const std::string& peer) {
  // The gate takes hold in memory first, so it blocks confirmation even when the store below
  // fails. Without storage the call succeeds and the gate exists only in memory.
  both_create_gate_.insert(peer);
  if (ProtocolStateStorage* storage = storage_.get()) {
    auto r = storage->store(kBothCreateAwaitingDecrypt, peer, ByteView{});
    if (!r.ok()) return Err(ProtocolError::internal(r.error().message()));
  }
  return {};
}

void SessionMachine::delete_both_create_gate(const std::string& peer) {
  // A peer that is not gated in memory costs no storage call, so confirm_session and the cleanup
  // methods can call this without checking first.
  if (both_create_gate_.erase(peer) == 0) return;
  if (ProtocolStateStorage* storage = storage_.get()) {
    auto r = storage->delete_(kBothCreateAwaitingDecrypt, peer);
    // The caller gets no error: the gate is already lifted in memory, and confirmation goes on
    // with a warning about the leftover record.
    if (!r.ok())
      BRENVIK_LOG(LogLevel::Warn, kStorageLogTarget,
                  {"message", "Failed to delete both-create gate record"}, {"peer_id", peer},
                  {"error", r.error().message()});
  }
}

// ------------------------------------------------------- confirmation

Result<SessionReadiness, ProtocolError> SessionMachine::session_readiness(const std::string& peer) {
  // Stays false when MLS is not installed, so the answer then depends only on whether a key
  // package is held.
  bool session = false;
  if (env_.mls_installed()) {
    BRENVIK_TRY(session, env_.has_mls_session(peer));
  }
  if (session) {
    BRENVIK_TRY(auto state, load_session_state(peer));
    // An empty optional never equals Confirmed, so an MLS session with no recorded state reads as
    // pending.
    return state == StoredSessionState::Confirmed ? SessionReadiness::SessionConfirmed
                                                  : SessionReadiness::SessionPending;
  }
  return env_.peer_key_package_held(peer) ? SessionReadiness::HaveKeyPackage
                                          : SessionReadiness::NoKeyPackage;
}

// Writes only when nothing is recorded, so a repeated call never turns Confirmed back into
// Pending. A failed load returns before any write.
Result<StoredSessionState, ProtocolError> SessionMachine::mark_session_state(
    const std::string& peer, std::string_view source) {
  BRENVIK_TRY(auto state, load_session_state(peer));
  if (state) return *state;
  BRENVIK_TRY_VOID(persist_session_state(peer, false, source));
  log_transition(peer, "Absent", "Pending", source, std::nullopt);
  return StoredSessionState::Pending;
}

Result<bool, ProtocolError> SessionMachine::clear_stale_session_state(const std::string& peer) {
  // A cached confirmation is trusted without asking storage or MLS. A caller that knows the
  // session has vanished must call evict_confirmed first, or the stale check below is not reached.
  if (confirmed_.contains(peer)) return true;
  BRENVIK_TRY(auto state, load_session_state(peer));
  // Covers both Pending and no record: neither claims a confirmation, so there is nothing stale to
  // clear.
  if (state != StoredSessionState::Confirmed) return false;
  BRENVIK_TRY(bool session, env_.has_mls_session(peer));
  // The stored state and the MLS session agree, so the cache is filled and later calls return at
  // the top.
  if (session) {
    confirmed_.insert(peer);
    return true;
  }
  BRENVIK_LOG(LogLevel::Warn, kLogTarget,
              {"message",
               "Persisted confirmed state has no matching MLS session; clearing stale "
               "state"},
              {"peer_id", peer});
  // Memory is cleared before storage, so this process stops treating the peer as confirmed even if
  // a delete below fails. Such a failure is only logged; a Confirmed record left behind is found
  // again by the next call.
  confirmed_.erase(peer);
  clear_confirmation_timers(peer);
  lifecycles_.erase(peer);
  delete_both_create_gate(peer);
  if (auto r = clear_session_state(peer); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to clear stale persisted session state"}, {"peer_id", peer},
                {"error", r.error().message()});
  if (auto r = clear_welcome_lifecycle(peer); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to clear stale persisted welcome lifecycle"}, {"peer_id", peer},
                {"error", r.error().message()});
  return false;
}

bool SessionMachine::confirmation_trigger_permitted(const std::string& peer,
                                                    std::string_view trigger) const {
  // The gate outranks every other rule: a gated peer is confirmed by decrypt_success alone,
  // whatever its lifecycle says. The parameter named trigger does not hide the namespace here,
  // because lookup before "::" ignores variables.
  if (both_create_gate_.contains(peer)) return trigger == trigger::kDecryptSuccess;
  // The retry, ack and probe triggers depend on this device's Welcome having gone out, so they are
  // checked against its lifecycle below. Any other trigger passes at once.
  if (trigger != trigger::kConfirmationRetry && trigger != trigger::kConfirmationAck &&
      trigger != trigger::kConfirmationProbe)
    return true;
  const WelcomeLifecycleRecord* rec = lifecycle(peer);
  // With no lifecycle there is no Welcome of this device to contradict the trigger, so it is
  // allowed.
  if (rec == nullptr) return true;
  // For example, an ack for a peer whose record is still Created is refused, while the same ack
  // after SendAttempted is accepted. Failed and Expired refuse it too.
  return rec->state == WelcomeLifecycleState::SendAttempted ||
         rec->state == WelcomeLifecycleState::Sent;
}

Result<bool, ProtocolError> SessionMachine::confirm_session(const std::string& peer,
                                                            std::string_view trig) {
  // 1. Gate.
  if (!confirmation_trigger_permitted(peer, trig)) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "session_confirmation_blocked"},
                {"event", "session_confirmation_blocked"}, {"session_or_group_id", peer},
                {"source_event", trig});
    // A refused trigger is not an error. False means only that this call confirmed nothing; the
    // already confirmed case returns it as well.
    return false;
  }
  // 2-3. Recorded state.
  BRENVIK_TRY(StoredSessionState state, mark_session_state(peer, trig));
  // Already confirmed in storage, perhaps before a restart: the cache, timers and gate are brought
  // into line, but the lifecycle is left alone and no host event goes out a second time.
  if (state == StoredSessionState::Confirmed) {
    confirmed_.insert(peer);
    clear_confirmation_timers(peer);
    delete_both_create_gate(peer);
    log_transition(peer, "Confirmed", "Confirmed", trig, std::nullopt);
    return false;
  }
  // 4. Store Confirmed; a failure schedules a retry and keeps Pending.
  if (auto r = persist_session_state(peer, true, trig); !r.ok()) {
    // Due at the current time, so the retry does not wait out a further delay. The peer is not yet
    // in confirmed_, and its gate, if any, stays in place.
    confirmation_retry_due_[peer] = now();
    BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "session_confirmation_retry_scheduled"},
                {"event", "session_confirmation_retry_scheduled"}, {"session_or_group_id", peer},
                {"source_event", trig});
    return Err(std::move(r).error());
  }
  // 5.
  confirmed_.insert(peer);
  // Timers and gate go only after Confirmed is stored; dropping them earlier would lose the retry
  // and the gate if the store failed.
  clear_confirmation_timers(peer);
  delete_both_create_gate(peer);
  // 6. The Welcome's lifecycle ends.
  if (WelcomeLifecycleRecord* rec = find(peer)) {
    switch (rec->state) {
      // A confirmed session settles a Welcome whose hand-off was still open or had been counted as
      // failed, so both move to Sent.
      case WelcomeLifecycleState::SendAttempted:
      case WelcomeLifecycleState::Failed: {
        // Cleared before the transition, because the transition stores the record as it stands and
        // would otherwise save the old failure with it.
        rec->next_retry_at.reset();
        rec->last_reason_code.reset();
        rec->last_transport_error.reset();
        // A failed transition only suppresses the event; the session stays confirmed. If just the
        // store failed, the state in memory is already Sent and the host is still told in step 7.
        if (transition_welcome_lifecycle(peer, WelcomeLifecycleState::Sent, trig).ok()) {
          // The event is built from a copy, so it does not depend on the table entry while the
          // host handles it.
          const WelcomeLifecycleRecord copy = *find(peer);
          env_.emit(event::WelcomeSendSucceeded{peer, display_message_id(copy.welcome_message.id),
                                                copy.group_id, copy.attempt});
        }
        break;
      }
      // The Welcome never went out and is no longer needed, so its record is dropped. The retry,
      // ack and probe triggers cannot get here, since the permission check refuses them in
      // Created.
      case WelcomeLifecycleState::Created:
        lifecycles_.erase(peer);
        if (auto r = clear_welcome_lifecycle(peer); !r.ok())
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to clear parked welcome lifecycle on confirmation"},
                      {"peer_id", peer}, {"error", r.error().message()});
        break;
      case WelcomeLifecycleState::Sent:
      case WelcomeLifecycleState::Expired:
        break;
    }
  }
  // 7. The host learns of a session this device initiated.
  if (trig != trigger::kDecryptSuccess && trig != trigger::kWelcomeReceived) {
    // Looked up again because the step above may have erased the record or changed its state. Only
    // a Sent Welcome leads to the host events.
    const WelcomeLifecycleRecord* rec = lifecycle(peer);
    if (rec != nullptr && rec->state == WelcomeLifecycleState::Sent) {
      // A group id such as "session:ab" counts as a 1:1 session; "team:ab" does not.
      const bool is_session = rec->group_id.size() >= 8 && rec->group_id.starts_with("session:");
      // The last argument is true when an ack or a probe from the peer caused the confirmation,
      // and false for other triggers such as a retry.
      env_.session_ready(peer, rec->group_id,
                         trig == trigger::kConfirmationAck || trig == trigger::kConfirmationProbe);
      env_.emit(event::SecureSessionEstablished{peer, rec->group_id, is_session, true});
    }
  }
  // 8.
  log_transition(peer, "Pending", "Confirmed", trig, std::nullopt);
  return true;
}

// -------------------------------------------------------- lifecycle table

Result<void, ProtocolError> SessionMachine::create_welcome_lifecycle(const std::string& peer,
                                                                     const std::string& group_id,
                                                                     const Message& welcome,
                                                                     std::string_view source) {
  // Only a Sent or Expired record may be replaced. Overwriting one in the other three states would
  // lose a Welcome that is still waiting to go out or be retried.
  if (const WelcomeLifecycleRecord* old = lifecycle(peer)) {
    if (old->state == WelcomeLifecycleState::Created ||
        old->state == WelcomeLifecycleState::SendAttempted ||
        old->state == WelcomeLifecycleState::Failed)
      return Err(ProtocolError::internal("Refusing to overwrite active welcome lifecycle for " +
                                         peer + " in state " +
                                         std::string(welcome_lifecycle_state_name(old->state))));
  }
  // One clock reading serves both times, so the expiry lies exactly 300 seconds after creation.
  const UnixTime t = now();
  WelcomeLifecycleRecord rec;
  rec.welcome_message = welcome;
  rec.peer_id = peer;
  rec.group_id = group_id;
  rec.created_at = t;
  rec.expires_at = utc_plus_seconds(t, kWelcomeLifetimeSecs);
  // Entered in the table before the store, so when the store fails the record is still there for
  // schedule_after_failed_first_store to make due.
  lifecycles_.insert_or_assign(peer, rec);
  BRENVIK_TRY_VOID(persist_welcome_lifecycle(rec));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "welcome_lifecycle_transition"},
              {"event", "welcome_lifecycle_transition"}, {"session_or_group_id", peer},
              {"previous_state", "Absent"}, {"new_state", "Created"}, {"source_event", source},
              {"attempt", uint32_t(0)});
  return {};
}

Result<void, ProtocolError> SessionMachine::transition_welcome_lifecycle(
    const std::string& peer, WelcomeLifecycleState target, std::string_view source) {
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr)
    return Err(ProtocolError::internal("Missing welcome lifecycle for transition: " + peer));
  // Asking for the current state succeeds without storing or logging, so repeated calls are
  // harmless.
  if (rec->state == target) return {};
  const WelcomeLifecycleState from = rec->state;
  // Checked before anything changes, so a refused move leaves the record untouched.
  if (!welcome_transition_legal(from, target))
    return Err(ProtocolError::internal("Illegal welcome lifecycle transition for " + peer + ": " +
                                       std::string(welcome_lifecycle_state_name(from)) + " -> " +
                                       std::string(welcome_lifecycle_state_name(target))));
  rec->state = target;
  // Sent and Expired need no further retry, so a leftover due time is removed before the record is
  // stored. The last failure's reason and text are kept.
  if (target == WelcomeLifecycleState::Sent || target == WelcomeLifecycleState::Expired)
    rec->next_retry_at.reset();
  const WelcomeLifecycleRecord copy = *rec;
  // On failure the record in memory already has the new state; the caller gets the error, but
  // nothing is rolled back.
  BRENVIK_TRY_VOID(persist_welcome_lifecycle(copy));
  BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "welcome_lifecycle_transition"},
              {"event", "welcome_lifecycle_transition"}, {"session_or_group_id", peer},
              {"previous_state", welcome_lifecycle_state_name(from)},
              {"new_state", welcome_lifecycle_state_name(target)}, {"source_event", source},
              {"attempt", copy.attempt});
  return {};
}

bool SessionMachine::welcome_expired(const std::string& peer) const {
  const WelcomeLifecycleRecord* rec = lifecycle(peer);
  return rec != nullptr && rec->state == WelcomeLifecycleState::Expired;
}

// Walks the whole table, comparing the display form of each Welcome's message id, so the caller
// must pass that form and not the raw id. The cost grows with the number of peers.
std::optional<std::string> SessionMachine::welcome_lifecycle_for_peer(
    std::string_view message_id) const {
  for (const auto& [peer, rec] : lifecycles_)
    if (display_message_id(rec.welcome_message.id) == message_id) return peer;
  return std::nullopt;
}

// Leaves the state alone and stores nothing, so the caller must transmit afterwards. At t = 1000
// s, a record on attempt 3 becomes attempt 0, due at 1000 and expiring at 1300.
void SessionMachine::rearm(WelcomeLifecycleRecord& rec) const {
  const UnixTime t = now();
  rec.attempt = 0;
  rec.unreachable_parks = 0;
  rec.next_retry_at = t;
  rec.last_reason_code.reset();
  rec.last_transport_error.reset();
  rec.expires_at = utc_plus_seconds(t, kWelcomeLifetimeSecs);
}

void SessionMachine::rearm_on_rediscovery(const std::string& peer) {
  // A confirmed peer needs no Welcome, even if an old record is still in the table.
  if (confirmed_.contains(peer)) return;
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr) return;
  switch (rec->state) {
    case WelcomeLifecycleState::Created:
    case WelcomeLifecycleState::Failed: {
      // The reset comes first so that the transmission starts with a full budget and lifetime, not
      // with what earlier tries left.
      rearm(*rec);
      if (auto r = transmit_welcome(peer, "peer_rediscovered"); !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to re-arm welcome on peer reachability"}, {"peer_id", peer},
                    {"error", r.error().message()});
      return;
    }
    case WelcomeLifecycleState::Expired: {
      // Copied because create_welcome_lifecycle overwrites this very record; references into it
      // would change during the call.
      const std::string group = rec->group_id;
      const Message message = rec->welcome_message;
      // Expired is left by building a new Created record around the same Welcome, which the
      // overwrite check allows. If that fails, nothing is transmitted in this call.
      if (auto r = create_welcome_lifecycle(peer, group, message, "peer_rediscovered"); !r.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to rebuild expired welcome on peer reachability"},
                    {"peer_id", peer}, {"error", r.error().message()});
        return;
      }
      if (auto r = transmit_welcome(peer, "peer_rediscovered"); !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                    {"message", "Failed to re-arm expired welcome on peer reachability"},
                    {"peer_id", peer}, {"error", r.error().message()});
      return;
    }
    // The Welcome is on its way or handed over, so coming into reach does not send it twice. An
    // explicit request from the peer goes through send_welcome_again instead.
    case WelcomeLifecycleState::SendAttempted:
    case WelcomeLifecycleState::Sent:
      return;
  }
}

bool SessionMachine::send_welcome_again(const std::string& peer) {
  if (confirmed_.contains(peer)) return false;
  WelcomeLifecycleRecord* rec = find(peer);
  if (rec == nullptr || rec->state == WelcomeLifecycleState::Expired) return false;
  // A Welcome handed over already goes again through Failed, as a lost one.
  if (rec->state == WelcomeLifecycleState::Sent) {
    // Needed before transmitting, because transmit_welcome treats a Sent lifecycle as finished and
    // would not send again.
    if (auto r = transition_welcome_lifecycle(peer, WelcomeLifecycleState::Failed,
                                              "welcome_asked_again");
        !r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to send the welcome again on the peer's request"},
                  {"peer_id", peer}, {"error", r.error().message()});
      return false;
    }
    rec = find(peer);
  }
  // Reached from Created, SendAttempted or Failed; Sent has become Failed above, and Expired was
  // turned away at the start.
  rearm(*rec);
  if (auto r = transmit_welcome(peer, "welcome_asked_again"); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Failed to send the welcome again on the peer's request"},
                {"peer_id", peer}, {"error", r.error().message()});
    return false;
  }
  // True means that transmit_welcome reported no error, not that the peer received the Welcome;
  // its own result value is not looked at.
  return true;
}

Result<void, ProtocolError> SessionMachine::forget_session(const std::string& peer) {
  // Everything in memory goes first, so this process forgets the peer even if a delete below
  // returns an error. The presence throttle goes too, so a later session starts with a fresh
  // count.
  confirmed_.erase(peer);
  clear_confirmation_timers(peer);
  lifecycles_.erase(peer);
  presence_rearm_.erase(peer);
  delete_both_create_gate(peer);
  // A failure here returns before the stored lifecycle is deleted, so after an error the caller
  // must assume that both records may remain.
  BRENVIK_TRY_VOID(clear_session_state(peer));
  BRENVIK_TRY_VOID(clear_welcome_lifecycle(peer));
  return {};
}

}  // namespace brenvik
