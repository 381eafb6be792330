// Session states and Welcome lifecycles at MLS initialisation.
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"

namespace brenvik::persist {
namespace {

constexpr std::string_view kSessionTarget = ProtocolPersistence::kSessionLogTarget;

void log_wrong_type(std::string_view cat, std::string_view key, const JsonError& e) {
  BRENVIK_LOG(LogLevel::Warn, kTarget,
              {"message",
               "Dropping a protocol-state record whose bytes are not the type its "
               "category holds"},
              {"key_type", cat}, {"key_id", key}, {"error", e.to_string()});
}

// Debug is enough here because both callers raise a Warn as well: one for each session, or one
// total at the end of the Welcome walk.
void log_unreadable(std::string_view cat, std::string_view key, const StateStorageError& e) {
  BRENVIK_LOG(LogLevel::Debug, kTarget,
              {"message",
               "Protocol state record could not be read this session; leaving it in "
               "place"},
              {"key_type", cat}, {"key_id", key}, {"error", e.message()});
}

void log_session_state(std::string_view peer, std::string_view event, std::string_view from,
                       std::string_view to, std::string_view source) {
  BRENVIK_LOG(LogLevel::Info, kSessionTarget, {"message", event}, {"event", event},
              {"session_or_group_id", peer}, {"previous_state", from}, {"new_state", to},
              {"source_event", source});
}

}  // namespace

// Returns the peers whose stored state is Confirmed; a listed peer missing from the result is to
// be treated as unconfirmed. Absent and unusable records are started again through
// persist_pending, but a record that merely could not be read is left alone, as it may still say
// Confirmed.
std::unordered_set<std::string> ProtocolPersistence::restore_session_states(
    ProtocolStateStorage* state, const std::vector<std::string>& peers, LaunchDeleteBudget& c,
    const std::function<Result<void, ProtocolError>(const std::string&)>& persist_pending) {
  std::unordered_set<std::string> confirmed;
  // One share covers the whole walk, so deletions made for early peers leave less for later ones.
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  constexpr std::string_view kMigration = "initialize_mls_missing_state_migration";
  // A failed persist does not stop the restore. The peer is not in confirmed either way, so the
  // move to Pending is logged in both cases.
  auto bootstrap = [&](const std::string& peer) {
    if (auto r = persist_pending(peer); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kSessionTarget,
                  {"message",
                   "Failed to persist the bootstrapped session state; the session is "
                   "Pending for this run and the record is re-derived on the next "
                   "launch"},
                  {"session_or_group_id", peer}, {"error", r.error().message()});
    log_session_state(peer, "session_state_transition", "Absent", "Pending", kMigration);
  };
  // Must not call persist_pending: writing Pending here could replace a Confirmed record that a
  // later launch would be able to read.
  auto left_in_place = [&](const std::string& peer) {
    BRENVIK_LOG(LogLevel::Warn, kSessionTarget,
                {"message",
                 "Session state could not be read this session; leaving the record in "
                 "place and treating the session as unconfirmed"},
                {"session_or_group_id", peer});
  };
  for (const std::string& peer : peers) {
    // With no storage there is nothing to load, so each peer takes the same path as one with an
    // absent record.
    if (state == nullptr) {
      bootstrap(peer);
      continue;
    }
    auto loaded = records_.load(*state, category::kSessionStates, peer, &share);
    if (!loaded.ok()) {
      log_unreadable(category::kSessionStates, peer, loaded.error());
      left_in_place(peer);
      continue;
    }
    switch (loaded.value().kind) {
      case StateRecordLoad::Kind::LeftInPlace:
        left_in_place(peer);
        continue;
      case StateRecordLoad::Kind::Absent:
      // Dropped is handled like Absent even when the budget did not allow the deletion, so a spent
      // share does not hold up the session.
      case StateRecordLoad::Kind::Dropped:
        bootstrap(peer);
        continue;
      case StateRecordLoad::Kind::Found:
        // This break leaves only the switch, while the continue statements above go on to the next
        // peer; Found is therefore the one kind that reaches the parser.
        break;
    }
    auto st = session_state_from_json(loaded.value().value);
    if (!st.ok()) {
      log_wrong_type(category::kSessionStates, peer, st.error());
      // The load succeeded, so its own drop did not cover this case and the deletion is charged
      // here to the same share. It has to come before bootstrap, or it could delete the Pending
      // record that persist_pending has just written.
      if (consume_delete_budget(&share)) (void)state->delete_(category::kSessionStates, peer);
      bootstrap(peer);
      continue;
    }
    const bool is_confirmed = st.value() == StoredSessionState::Confirmed;
    if (is_confirmed) confirmed.insert(peer);
    log_session_state(peer, "session_state_restored", "Pending",
                      is_confirmed ? "Confirmed" : "Pending", "initialize_mls");
  }
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kSessionTarget,
                {"message",
                 "Session state restore hit its share of the launch delete budget; the "
                 "unreadable records left behind are re-bootstrapped as Pending anyway "
                 "and dropped on a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  return confirmed;
}

// Brings a stored record into a state the retry logic can act on and returns the repairs made, in
// order; an empty result means rec is unchanged. Each step sees what the earlier ones set. For
// example, SendAttempted with an expires_at in the past becomes Failed with a retry now, skips the
// second step because a retry time exists, then gets a new expiry: two repairs.
std::vector<std::string_view> repair_welcome_lifecycle(WelcomeLifecycleRecord& rec, UnixTime now) {
  using S = WelcomeLifecycleState;
  std::vector<std::string_view> applied;
  // These states describe a send under way in an earlier run, which cannot be continued. Setting
  // the retry time here also keeps the next step from expiring such a record, even if its last
  // reason is RetryExhausted.
  if (rec.state == S::Created || rec.state == S::SendAttempted) {
    rec.state = S::Failed;
    rec.next_retry_at = now;
    applied.push_back("in_flight_to_failed_retry_now");
  }
  // After this step a record that is still Failed has a retry time. The last reason decides the
  // outcome: exhausted retries end in Expired, while other reasons get a retry now.
  if (rec.state == S::Failed && !rec.next_retry_at) {
    if (rec.last_reason_code == FailureReasonCode::RetryExhausted) {
      rec.state = S::Expired;
      applied.push_back("failed_no_retry_to_expired");
    } else {
      rec.next_retry_at = now;
      applied.push_back("failed_no_retry_to_failed_retry_now");
    }
  }
  // An expiry equal to now counts as past. The new one is counted from now, not from the old
  // value, so that the pending retry does not meet a record that has already run out.
  if (rec.state == S::Failed && utc_at_or_before(rec.expires_at, now)) {
    rec.expires_at = utc_plus_seconds(now, ProtocolPersistence::kWelcomeRefreshSecs);
    applied.push_back("ttl_refreshed_carrier_relative");
  }
  // A record expired by the step above has no retry time, so this concerns only records that were
  // stored as Sent or Expired with one.
  if ((rec.state == S::Sent || rec.state == S::Expired) && rec.next_retry_at) {
    rec.next_retry_at.reset();
    applied.push_back("terminal_clear_retry_schedule");
  }
  return applied;
}

// A listing that fails for a reason other than NotFound is returned as an error, whereas trouble
// with a single record only skips that record. A skipped peer gets no substitute entry in the
// table.
Result<std::map<std::string, WelcomeLifecycleRecord>, ProtocolError>
ProtocolPersistence::restore_welcome_lifecycles(ProtocolStateStorage* state, LaunchDeleteBudget& c,
                                                UnixTime now) {
  std::map<std::string, WelcomeLifecycleRecord> table;
  if (state == nullptr) return table;
  const std::string_view cat = category::kWelcomeLifecycles;
  auto listed = state->list_keys(cat);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(ProtocolError::internal("Failed to list welcome lifecycles: " +
                                         listed.error().message()));
    // NotFound means the category holds nothing, so an empty listing lets the rest run through to
    // an empty table.
    listed = std::vector<std::string>{};
  }
  const std::vector<std::string>& keys = listed.value();
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t unavailable = 0;
  // Keys past the cap are not loaded, repaired or deleted in this launch.
  const size_t walk = std::min(keys.size(), kListingCap);
  for (size_t i = 0; i < walk; ++i) {
    const std::string& key = keys[i];
    auto loaded = records_.load(*state, cat, key, &share);
    if (!loaded.ok()) {
      log_unreadable(cat, key, loaded.error());
      ++unavailable;
      continue;
    }
    if (loaded.value().kind == StateRecordLoad::Kind::LeftInPlace) {
      ++unavailable;
      continue;
    }
    // Absent and Dropped end here uncounted; unavailable is kept for records that a later launch
    // may still be able to read.
    if (!loaded.value().found()) continue;
    auto parsed = welcome_lifecycle_from_json(loaded.value().value);
    if (!parsed.ok()) {
      log_wrong_type(cat, key, parsed.error());
      if (consume_delete_budget(&share)) (void)state->delete_(cat, key);
      continue;
    }
    WelcomeLifecycleRecord rec = std::move(parsed).value();
    // The repair runs before the record enters the table, so callers do not see the stored
    // in-flight states.
    const std::vector<std::string_view> repairs = repair_welcome_lifecycle(rec, now);
    for (std::string_view action : repairs)
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "welcome_lifecycle_repaired"},
                  {"event", "welcome_lifecycle_repaired"}, {"session_or_group_id", key},
                  {"repair_action", action}, {"state", welcome_lifecycle_state_name(rec.state)},
                  {"attempt", rec.attempt});
    if (!repairs.empty()) {
      const std::string value = welcome_lifecycle_to_json(rec);
      if (auto r = records_.store(*state, cat, rec.peer_id, as_bytes(value)); !r.ok())
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message",
                     "Failed to persist a repaired Welcome lifecycle; the repair holds "
                     "in memory and is re-derived on the next launch"},
                    {"session_or_group_id", key}, {"error", r.error().message()});
    }
    // A key listed twice ends as one entry, the later load replacing the earlier. The record is
    // moved away here, so the log line after it uses key alone.
    table.insert_or_assign(key, std::move(rec));
    BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "welcome_lifecycle_restored"},
                {"event", "welcome_lifecycle_restored"}, {"session_or_group_id", key});
  }
  if (unavailable > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Welcome lifecycle records could not be read this session; left on "
                 "disk for a later launch"},
                {"unavailable", unavailable});
  if (keys.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Welcome lifecycle store listed more peers than any legitimate run "
                 "can produce; ignoring the tail"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Welcome lifecycle restore hit its share of the launch delete budget; "
                 "the rest is left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  return table;
}

// The key names alone make up the gate: no record is loaded, so contents are not checked and no
// delete share is needed. A failed listing gives an empty gate, which the caller cannot tell from
// one with no stored peers; only the log shows the difference.
std::unordered_set<std::string> ProtocolPersistence::restore_both_create_gate(
    ProtocolStateStorage* state) {
  std::unordered_set<std::string> gate;
  if (state == nullptr) return gate;
  auto listed = state->list_keys(category::kBothCreateAwaitingDecrypt);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to list both-create owner gate from storage"},
                  {"error", listed.error().message()});
    return gate;
  }
  const std::vector<std::string>& keys = listed.value();
  // The set merges repeated keys, so the count logged below can be smaller than the listing.
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) gate.insert(keys[i]);
  if (keys.size() > kListingCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Both-create owner gate listed more peers than any legitimate run can "
                 "produce; ignoring the tail"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kListingCap)});
  if (!gate.empty())
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored both-create owner gate from storage"},
                {"count", uint64_t(gate.size())});
  return gate;
}

}  // namespace brenvik::persist
