// SessionMachine: carries each 1:1 secure session from its Welcome to
// confirmation. It owns, per peer: the confirmed set, the both-create gate,
// the Welcome-lifecycle table, the confirmation-retry and probe timers, the
// presence re-arm throttle and the key-package re-push record. It has no
// thread: the core calls it from the tick, the receive and send roads,
// neighbour discovery and presence reports, with the facade's lock held.
//
// Times that are stored or rescheduled are UTC (the env's wall clock, at
// nanosecond precision); the retry-scan throttle is monotonic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/common/savepoint.h"
#include "protocol/control/control_sender.h"
#include "protocol/delivery/direct_frames.h"
#include "protocol/delivery/outbox_entries.h"
#include "protocol/persist/state_category.h"
#include "protocol/sessions/probe_due_times.h"
#include "protocol/sessions/session_env.h"
#include "protocol/sessions/welcome_lifecycle.h"

namespace brenvik {

// Why a confirmation is attempted; also the source_event of what it changes.
namespace trigger {
inline constexpr std::string_view kWelcomeReceived = "welcome_received";
inline constexpr std::string_view kDecryptSuccess = "decrypt_success";
inline constexpr std::string_view kConfirmationRetry = "confirmation_retry";
inline constexpr std::string_view kConfirmationAck = "confirmation_ack_received";
inline constexpr std::string_view kConfirmationProbe = "confirmation_probe_received";
}  // namespace trigger

class SessionMachine : public Savepoint {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::session";
  static constexpr std::string_view kStorageLogTarget = "brenvik_protocol::protocol::storage";
  static constexpr std::string_view kSessionStates = persist::category::kSessionStates;
  static constexpr std::string_view kWelcomeLifecycles = persist::category::kWelcomeLifecycles;
  static constexpr std::string_view kBothCreateAwaitingDecrypt =
      persist::category::kBothCreateAwaitingDecrypt;
  static constexpr std::string_view kConfirmProbeMarker = "__MLS_CONFIRM_PROBE__";
  static constexpr std::string_view kRetryExhaustedReason =
      "Welcome delivery failed: RETRY_EXHAUSTED";

  static constexpr int64_t kWelcomeLifetimeSecs = 300;
  static constexpr int64_t kNoCarrierRetrySecs = 15;
  static constexpr int64_t kInternetConfirmSecs = 10;
  static constexpr int64_t kOtherConfirmSecs = 15;
  static constexpr int64_t kUnreachableWindowSecs = 14 * 86400;
  static constexpr int64_t kRetryScanThrottleSecs = 2;
  static constexpr int64_t kProbeSpacingSecs = 5;
  static constexpr int64_t kConfirmRetryAfterErrorSecs = 5;
  static constexpr int64_t kWatchlistSecs = 14 * 86400;

  // The machine writes its session states, Welcome lifecycles and both-create
  // gate into the storage held by `storage`: the slot the protocol-state
  // storage is installed in (empty before MLS initialisation, when writes
  // that need it fail and the rest do nothing).
  // The send path below the machine: confirmation probes as control frames,
  // the Welcome handed to the router once (and to the neighbours when
  // nothing took it), the outbox entries of the probes it settles or offers
  // again.
  struct Sends {
    ControlSender& control;
    DirectFrames& direct;
    OutboxEntries& outbox;
  };
  // REQUIRES: `env`, what `sends` names and `storage` outlive the machine.
  SessionMachine(SessionEnv& env, Sends sends, const std::shared_ptr<ProtocolStateStorage>& storage)
      : env_(env), sends_(sends), storage_(storage) {}
  SessionMachine(const SessionMachine&) = delete;
  SessionMachine& operator=(const SessionMachine&) = delete;

  // ------------------------------------------------ session state records
  // Without storage: persist fails "MLS encryption not initialized", load
  // answers none, clear succeeds doing nothing.
  Result<void, ProtocolError> persist_session_state(const std::string& peer, bool confirmed,
                                                    std::string_view source);
  Result<std::optional<StoredSessionState>, ProtocolError> load_session_state(
      const std::string& peer);
  Result<void, ProtocolError> clear_session_state(const std::string& peer);
  Result<void, ProtocolError> persist_welcome_lifecycle(const WelcomeLifecycleRecord& rec);
  Result<void, ProtocolError> clear_welcome_lifecycle(const std::string& peer);

  // ------------------------------------------------- session confirmation
  Result<SessionReadiness, ProtocolError> session_readiness(const std::string& peer);
  // Records Pending when nothing is recorded; returns the recorded state.
  Result<StoredSessionState, ProtocolError> mark_session_state(const std::string& peer,
                                                               std::string_view source);
  // True when the peer's Confirmed state is backed by an MLS session; clears
  // a Confirmed state that lost its session.
  Result<bool, ProtocolError> clear_stale_session_state(const std::string& peer);
  bool confirmation_trigger_permitted(const std::string& peer, std::string_view trigger) const;
  // True when this call moved the session from Pending to Confirmed.
  Result<bool, ProtocolError> confirm_session(const std::string& peer, std::string_view trigger);
  bool is_confirmed(const std::string& peer) const { return confirmed_.contains(peer); }
  // Forgets a cached confirmation whose MLS session vanished from storage.
  void evict_confirmed(const std::string& peer) { confirmed_.erase(peer); }

  // Both-create owner gate (only "decrypt_success" confirms a gated peer).
  Result<void, ProtocolError> put_both_create_gate(const std::string& peer);
  void delete_both_create_gate(const std::string& peer);
  bool in_both_create_gate(const std::string& peer) const {
    return both_create_gate_.contains(peer);
  }

  // ------------------------------------------------------ Welcome lifecycle
  Result<void, ProtocolError> create_welcome_lifecycle(const std::string& peer,
                                                       const std::string& group_id,
                                                       const Message& welcome,
                                                       std::string_view source);
  Result<void, ProtocolError> transition_welcome_lifecycle(const std::string& peer,
                                                           WelcomeLifecycleState target,
                                                           std::string_view source);
  bool welcome_expired(const std::string& peer) const;
  std::optional<std::string> welcome_lifecycle_for_peer(std::string_view message_id) const;
  const WelcomeLifecycleRecord* lifecycle(const std::string& peer) const;
  // Forgets the pending retry of the peer's Welcome and why it was due (the
  // host confirmed the send); false when the peer has no lifecycle.
  bool clear_welcome_retry(const std::string& peer);
  const std::map<std::string, WelcomeLifecycleRecord>& lifecycles() const { return lifecycles_; }
  // Re-arms the peer's Welcome when it comes into reach again.
  void rearm_on_rediscovery(const std::string& peer);
  // The peer asked again for the session this device's unconfirmed Welcome
  // sets up (what it opened did not last): the same Welcome goes again now,
  // its attempts and lifetime counted afresh. False when the peer has no
  // such Welcome (none, confirmed, or expired).
  bool send_welcome_again(const std::string& peer);
  // Forgets everything of the peer's session (its MLS session was deleted):
  // confirmation, timers, lifecycle and gate, with their records.
  Result<void, ProtocolError> forget_session(const std::string& peer);

  // --------------------------------------------------- Welcome transmission
  // True when the lifecycle is already Sent.
  Result<bool, ProtocolError> transmit_welcome(const std::string& peer, std::string_view source);
  // A lifecycle whose Welcome goes again from now: its tries, parks and
  // last failure cleared, due at once, with a whole lifetime ahead.
  void rearm(WelcomeLifecycleRecord& rec) const;
  Result<bool, ProtocolError> schedule_welcome_retry(const std::string& peer,
                                                     FailureReasonCode reason,
                                                     std::optional<std::string> error_text,
                                                     bool no_carrier, std::string_view source);
  uint64_t welcome_retry_delay_ms(const std::string& peer, uint32_t attempt) const;
  Result<bool, ProtocolError> park_welcome(const std::string& peer, FailureReasonCode reason,
                                           std::optional<std::string> error_text,
                                           int64_t interval_secs);
  Result<bool, ProtocolError> park_welcome_unreachable(const std::string& peer,
                                                       std::optional<std::string> error_text);
  void fail_welcome_retry_exhausted(const std::string& peer);
  // The store of a brand-new lifecycle failed: the record is made due now so
  // that the next tick's retry step sends it and stores it again.
  void schedule_after_failed_first_store(const std::string& peer);

  // ------------------------------------------- retries, probes, time-outs
  Result<void, ProtocolError> check_welcome_confirm_timeouts();
  void session_confirmation_retry_scan(std::string_view label);
  void session_confirmation_probe_scan(std::string_view label);
  void send_confirmation_probe(const std::string& peer, std::string_view label);
  void backoff_unreachable_probe(const std::string& peer);
  bool note_superseded_probe_failure(const MessageId& id, std::optional<TransportType> transport);
  // A peer probed a session this device has not joined (its Welcome never
  // reached this device, or was never processed): true the first time for
  // that peer, so that the host hears of it once, not at every probe. The
  // set is bounded; a peer whose session appears may be reported again later.
  bool first_probe_without_session(const std::string& peer);
  static constexpr size_t kUnjoinedProbeReportCapacity = 1024;
  void clear_confirmation_timers(const std::string& peer);
  // Makes the peer's probe due now (a hand-off or a presence report).
  void make_probe_due_now(const std::string& peer, bool reset_backoff);
  const std::map<std::string, UnixTime>& probe_due_at() const { return probe_due_at_.entries(); }

  // ----------------------------------------------------------- presence
  void handle_peer_presence(const std::string& peer, bool online, std::optional<int64_t> last_seen,
                            bool reticulum);
  std::vector<std::string> welcome_watchlist_peers() const;

  // -------------------------------------------------------------- restore
  // The confirmed set and the Welcome-lifecycle table as MLS initialisation
  // rebuilt them from storage (each replaces what was there).
  void restore_confirmed(std::unordered_set<std::string> confirmed) {
    confirmed_ = std::move(confirmed);
    forget_probe_scan();
  }
  void restore_lifecycles(std::map<std::string, WelcomeLifecycleRecord> lifecycles) {
    lifecycles_ = std::move(lifecycles);
    forget_probe_scan();
  }
  void restore_both_create_gate(std::unordered_set<std::string> gate) {
    both_create_gate_ = std::move(gate);
    forget_probe_scan();
  }
  const std::unordered_set<std::string>& confirmed() const { return confirmed_; }
  // The confirmed set and the lifecycle table before the restore, put back
  // when it fails.
  void snapshot() override { saved_ = Saved{confirmed_, lifecycles_}; }
  void rollback() override {
    restore_confirmed(std::move(saved_->confirmed));
    restore_lifecycles(std::move(saved_->lifecycles));
    saved_.reset();
  }
  void discard_snapshot() override { saved_.reset(); }

  // ------------------------------------------------------------ test hooks
  WelcomeLifecycleRecord* TEST_lifecycle(const std::string& peer);
  void TEST_insert_confirmed(const std::string& peer) { confirmed_.insert(peer); }
  size_t TEST_presence_rearm_count(const std::string& peer) const;
  // Makes the next probe scan do all its steps even when it would find
  // nothing to prune or send.
  void TEST_forget_probe_scan() { forget_probe_scan(); }
  // Probe scans that stopped after the stale-state checks, having found
  // nothing to prune or send.
  uint64_t TEST_idle_probe_scans() const { return idle_probe_scans_; }
  // Whether a timer of this machine is still set: a confirmation retry, a
  // probe due or awaited, or a Welcome to an unconfirmed peer with a retry
  // or time-out ahead. False: no later tick sends anything for a session
  // unless something else happens first.
  bool TEST_timers_pending() const {
    if (!confirmation_retry_due_.empty() || !probe_due_at_.empty() || !probe_in_flight_.empty())
      return true;
    for (const auto& [peer, rec] : lifecycles_)
      if (rec.next_retry_at && !confirmed_.contains(peer)) return true;
    return false;
  }

 private:
  UnixTime now() const;
  WelcomeLifecycleRecord* find(const std::string& peer);
  // Whether a full probe scan over `sessions` (its peers unconfirmed where
  // `unconfirmed` says so) at `t` would prune nothing and send nothing.
  bool probe_scan_idle(const SessionPeerList& sessions, const std::vector<bool>& unconfirmed,
                       UnixTime t) const;
  // The next probe scan does all its steps.
  void forget_probe_scan() { scanned_key_changes_.reset(); }
  void emit_failed(const WelcomeLifecycleRecord& rec, FailureReasonCode reason,
                   const std::optional<std::string>& error_text, bool retryable,
                   std::optional<UnixTime> next);
  void emit_expired(const WelcomeLifecycleRecord& rec, FailureReasonCode reason);
  void log_transition(const std::string& peer, std::string_view from, std::string_view to,
                      std::string_view source, std::optional<uint32_t> attempt,
                      std::string_view event = "session_state_transition");

  SessionEnv& env_;
  Sends sends_;
  const std::shared_ptr<ProtocolStateStorage>& storage_;
  std::unordered_set<std::string> confirmed_;
  std::unordered_set<std::string> both_create_gate_;
  std::map<std::string, WelcomeLifecycleRecord> lifecycles_;
  std::map<std::string, UnixTime> confirmation_retry_due_;
  ProbeDueTimes probe_due_at_;
  std::unordered_map<std::string, uint32_t> probe_unreachable_counts_;
  std::map<std::string, MessageId> probe_in_flight_;
  std::map<std::string, MessageId> superseded_probes_;
  std::unordered_set<std::string> unjoined_probe_reported_;
  std::optional<MonoTime> last_confirmation_scan_;
  // What the last probe scan that pruned saw: the session list, which of its
  // peers were unconfirmed, and probe_due_at_'s key count right after the
  // pruning. While the three still hold and no probe is due, another scan
  // would change nothing.
  SessionPeerList scanned_sessions_;
  std::vector<bool> scanned_unconfirmed_;
  std::optional<uint64_t> scanned_key_changes_;
  uint64_t idle_probe_scans_ = 0;
  std::unordered_map<std::string, std::pair<UnixTime, uint32_t>> presence_rearm_;
  struct Saved {
    std::unordered_set<std::string> confirmed;
    std::map<std::string, WelcomeLifecycleRecord> lifecycles;
  };
  std::optional<Saved> saved_;
};

}  // namespace brenvik
