// Confirmation time-outs and retries, confirmation probes, presence reports
// and the presence watchlist.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "message_model/message_id.h"
#include "protocol/sessions/session_machine.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

// 15 s doubled per back-off, at most 600 s.
int64_t unreachable_backoff_secs(uint32_t n) {
  // Capping the exponent first keeps a large count from shifting past the type's width. Count 5
  // gives 480 s; count 6 gives 960 s, cut to 600 s.
  return std::min<int64_t>(int64_t(15) << std::min<uint32_t>(n, 6), 600);
}

// 40 s doubled per presence re-arm, at most 600 s.
int64_t presence_rearm_secs(uint32_t count) {
  // Counts 0 to 3 give 40, 80, 160 and 320 s; count 4 would give 640 s and is cut to 600 s.
  return std::min<int64_t>(int64_t(40) << std::min<uint32_t>(count, 8), 600);
}

}  // namespace

Result<void, ProtocolError> SessionMachine::check_welcome_confirm_timeouts() {
  const UnixTime t = now();
  std::vector<std::string> timed_out, due;
  for (const auto& [peer, rec] : lifecycles_) {
    // This timer leaves a record without a retry time alone, which is how handle_peer_presence
    // parks a Welcome for a peer gone offline.
    if (!rec.next_retry_at || !utc_at_or_before(*rec.next_retry_at, t)) continue;
    if (confirmed_.contains(peer)) continue;
    // For SendAttempted, next_retry_at is the confirmation deadline set by transmit_welcome; for
    // Created and Failed it is the time of the next try. Sent and Expired records match neither
    // test.
    if (rec.state == WelcomeLifecycleState::SendAttempted)
      timed_out.push_back(peer);
    else if (rec.state == WelcomeLifecycleState::Created ||
             rec.state == WelcomeLifecycleState::Failed)
      due.push_back(peer);
  }
  for (const std::string& peer : timed_out) {
    // An error here ends the call and leaves the remaining peers to the next one; a failed
    // transmit below is just logged, so one peer does not hold up the rest.
    BRENVIK_TRY_VOID(schedule_welcome_retry(peer, FailureReasonCode::Timeout,
                                            std::string("send_confirmation_timed_out"), false,
                                            "welcome_confirm_timeout"));
  }
  for (const std::string& peer : due) {
    if (auto r = transmit_welcome(peer, "welcome_retry"); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "Failed to process welcome retry"},
                  {"peer_id", peer}, {"error", r.error().message()});
  }
  return {};
}

void SessionMachine::session_confirmation_retry_scan(std::string_view label) {
  // Leaving before the timestamp is set keeps an idle call from starting a throttle period that
  // would delay the first real scan.
  if (env_.session_pending_empty() && probe_due_at_.empty() && confirmation_retry_due_.empty())
    return;
  const MonoTime mono = env_.clock().monotonic();
  if (last_confirmation_scan_ &&
      (mono - *last_confirmation_scan_) < std::chrono::seconds(kRetryScanThrottleSecs))
    return;
  last_confirmation_scan_ = mono;
  const UnixTime t = now();
  // Due peers are copied out first, since the loop below erases from and writes to the same map.
  std::vector<std::string> due;
  for (const auto& [peer, at] : confirmation_retry_due_)
    if (utc_at_or_before(at, t)) due.push_back(peer);
  for (const std::string& peer : due) {
    auto has = env_.has_mls_session(peer);
    if (!has.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "session_confirmation_retry_scan_failed"},
                  {"event", "session_confirmation_retry_scan_failed"},
                  {"session_or_group_id", peer}, {"error", has.error().message()});
      // It is unknown whether a session exists, so the entry stays with a later time instead of
      // being dropped.
      confirmation_retry_due_[peer] = utc_plus_seconds(t, kConfirmRetryAfterErrorSecs);
      continue;
    }
    if (!*has) {
      confirmation_retry_due_.erase(peer);
      continue;
    }
    if (!confirmation_trigger_permitted(peer, trigger::kConfirmationRetry)) {
      BRENVIK_LOG(
          LogLevel::Debug, kLogTarget,
          {"message", "Skipping confirmation retry until welcome send is at least attempted"},
          {"peer_id", peer});
      // The due time stays as it is, so the next scan that gets past the throttle looks at this
      // peer again.
      continue;
    }
    auto r = confirm_session(peer, trigger::kConfirmationRetry);
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "session_confirmation_retry_failed"},
                  {"event", "session_confirmation_retry_failed"}, {"session_or_group_id", peer},
                  {"error", r.error().message()});
      confirmation_retry_due_[peer] = utc_plus_seconds(t, kConfirmRetryAfterErrorSecs);
    } else {
      // Any success releases what waits; a confirmation that changed the
      // state also offers the peer our versions.
      env_.session_released(peer, *r);
    }
  }
  session_confirmation_probe_scan(label);
  // Messages still wait for a session: the key package that should have
  // produced it is pushed again, on its own back-off. The list is read
  // again, since the confirmations above may have sent some of them.
  for (const std::string& peer : env_.session_pending_peers()) env_.repush_key_package(peer);
}

namespace {

size_t peer_count(const SessionPeerList& list) {
  return list ? list->size() : 0;
}

// The same peers in the same order (a list handed back again is the same).
bool same_sessions(const SessionPeerList& a, const SessionPeerList& b) {
  if (a == b) return true;
  if (peer_count(a) != peer_count(b)) return false;
  // Of two lists with no peers, one may be null and the other empty; testing for zero first avoids
  // dereferencing the null one.
  return peer_count(a) == 0 || *a == *b;
}

}  // namespace

// After a scan that pruned, every table of probes holds only peers it found
// unconfirmed, and each of those peers has a due time (the scan gave one to
// each peer it probed). Later, peers enter the other tables only together
// with a due time. So while the due table has had no peer put in or taken
// out since, the same peers are unconfirmed and none of their times has
// come, pruning removes nothing and nobody is probed.
bool SessionMachine::probe_scan_idle(const SessionPeerList& sessions,
                                     const std::vector<bool>& unconfirmed, UnixTime t) const {
  // The flags go by position, so they name the same peers only if the lists match too. The list
  // comparison comes last because it may walk all the names.
  return scanned_key_changes_ == probe_due_at_.key_changes() && probe_due_at_.none_due_at(t) &&
         unconfirmed == scanned_unconfirmed_ && same_sessions(sessions, scanned_sessions_);
}

void SessionMachine::session_confirmation_probe_scan(std::string_view label) {
  const UnixTime t = now();
  SessionPeerList sessions;
  std::vector<bool> unconfirmed;  // per listed peer
  if (env_.mls_installed()) {
    auto listed = env_.list_mls_sessions();
    auto fail = [&](const ProtocolError& e) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "session_confirmation_probe_scan_failed"},
                  {"event", "session_confirmation_probe_scan_failed"}, {"source_event", label},
                  {"error", e.message()});
    };
    // Errors leave before any pruning: a missing or half-checked list would make live sessions
    // look gone and settle their probes.
    if (!listed.ok()) return fail(listed.error());
    sessions = std::move(listed).value();
    unconfirmed.reserve(peer_count(sessions));
    for (size_t i = 0; i < peer_count(sessions); ++i) {
      auto stale = clear_stale_session_state((*sessions)[i]);
      if (!stale.ok()) return fail(stale.error());
      unconfirmed.push_back(!*stale);
    }
  }
  if (probe_scan_idle(sessions, unconfirmed, t)) {
    ++idle_probe_scans_;
    return;
  }
  // A set, not a walk of the list: the scan meets every listed peer once per
  // table, and a thousand sessions would make that a million comparisons.
  std::unordered_set<std::string_view> unconfirmed_set;
  // The set holds views into the strings of `sessions`, so that list must stay alive and unchanged
  // until the pruning is done.
  unconfirmed_set.reserve(unconfirmed.size());
  for (size_t i = 0; i < unconfirmed.size(); ++i)
    if (unconfirmed[i]) unconfirmed_set.insert((*sessions)[i]);
  auto listed = [&](const std::string& peer) { return unconfirmed_set.contains(peer); };
  probe_due_at_.keep_only(listed);
  std::erase_if(probe_unreachable_counts_, [&](const auto& kv) { return !listed(kv.first); });
  std::erase_if(superseded_probes_, [&](const auto& kv) { return !listed(kv.first); });
  for (auto it = probe_in_flight_.begin(); it != probe_in_flight_.end();) {
    if (listed(it->first)) {
      ++it;
      continue;
    }
    sends_.outbox.settle(it->second);
    it = probe_in_flight_.erase(it);
  }
  scanned_sessions_ = sessions;
  scanned_unconfirmed_ = unconfirmed;
  // Taken after keep_only, so that the next scan does not mistake this prune's own removals for
  // later changes.
  const uint64_t pruned_at = probe_due_at_.key_changes();
  scanned_key_changes_ = pruned_at;
  // A probe to a peer without a due time gives it one; when those are the
  // only peers put in meanwhile, every listed peer has its time and the
  // next scan can still stop early.
  uint64_t given = 0;
  for (size_t i = 0; i < unconfirmed.size(); ++i) {
    if (!unconfirmed[i]) continue;
    const std::string& peer = (*sessions)[i];
    // Looked up and counted before the send, which writes to the same table and could leave this
    // pointer stale. A due time equal to t counts as reached.
    const UnixTime* due = probe_due_at_.find(peer);
    if (due != nullptr && utc_before(t, *due)) continue;
    given += due == nullptr;
    send_confirmation_probe(peer, label);
  }
  // If the count was 12 after pruning and two peers without a time were probed, 14 is expected and
  // recorded. Any other value, say 15, leaves 12 in place, so the next scan runs in full.
  if (probe_due_at_.key_changes() == pruned_at + given)
    scanned_key_changes_ = probe_due_at_.key_changes();
  probe_due_at_.refresh_floor();
}

void SessionMachine::send_confirmation_probe(const std::string& peer, std::string_view label) {
  if (auto it = probe_in_flight_.find(peer); it != probe_in_flight_.end()) {
    sends_.outbox.settle(it->second);
    // A late failure report for the old id can still find its peer through
    // note_superseded_probe_failure. One id is kept per peer, so a still older one is forgotten.
    superseded_probes_[peer] = it->second;
    probe_in_flight_.erase(it);
  }
  // Set before the send, so that a failed send is spaced out too instead of being repeated on the
  // next scan.
  probe_due_at_.raise_to(peer, utc_plus_seconds(now(), kProbeSpacingSecs));
  auto sent =
      sends_.control.send_control(peer, std::string(kConfirmProbeMarker), MessagePriority::High);
  if (sent.ok()) {
    probe_in_flight_[peer] = *sent;
    BRENVIK_LOG(LogLevel::Info, kLogTarget, {"message", "session_confirmation_probe_sent"},
                {"event", "session_confirmation_probe_sent"}, {"session_or_group_id", peer},
                {"source_event", label});
    return;
  }
  sends_.outbox.settle(peer, kConfirmProbeMarker);
  BRENVIK_LOG(LogLevel::Warn, kLogTarget, {"message", "session_confirmation_probe_failed"},
              {"event", "session_confirmation_probe_failed"}, {"session_or_group_id", peer},
              {"source_event", label}, {"error", sent.error().message()});
}

void SessionMachine::backoff_unreachable_probe(const std::string& peer) {
  // Writing a due time for a peer that has none would put it back among the probed peers.
  if (!probe_due_at_.contains(peer)) return;
  uint32_t& n = probe_unreachable_counts_[peer];
  // The delay uses the count from before the increment: the first failure waits 15 s, the second
  // 30 s, the third 60 s.
  const uint32_t before = n;
  n = saturating_increment<uint32_t>(n);
  probe_due_at_.set(peer, utc_plus_seconds(now(), unreachable_backoff_secs(before)));
}

bool SessionMachine::note_superseded_probe_failure(const MessageId& id,
                                                   std::optional<TransportType> transport) {
  for (auto it = superseded_probes_.begin(); it != superseded_probes_.end(); ++it) {
    if (!(it->second == id)) continue;
    // Copied because erasing the entry destroys its key. With the entry gone, a second report of
    // the same id cannot lengthen the back-off again.
    const std::string peer = it->first;
    superseded_probes_.erase(it);
    if (transport) env_.record_peer_reachability(peer, *transport, false, false);
    backoff_unreachable_probe(peer);
    return true;
  }
  return false;
}

bool SessionMachine::first_probe_without_session(const std::string& peer) {
  if (unjoined_probe_reported_.contains(peer)) return false;
  // Forged senders could fill the set; starting over only repeats a report.
  if (unjoined_probe_reported_.size() >= kUnjoinedProbeReportCapacity)
    unjoined_probe_reported_.clear();
  unjoined_probe_reported_.insert(peer);
  return true;
}

// `peer` must not refer to a key stored in one of these tables, as the erasures would destroy it
// midway.
void SessionMachine::clear_confirmation_timers(const std::string& peer) {
  confirmation_retry_due_.erase(peer);
  probe_due_at_.erase(peer);
  probe_unreachable_counts_.erase(peer);
  if (auto it = probe_in_flight_.find(peer); it != probe_in_flight_.end()) {
    sends_.outbox.settle(it->second);
    probe_in_flight_.erase(it);
  }
  // No settling is needed here: send_confirmation_probe settled this id when it moved it to the
  // table.
  superseded_probes_.erase(peer);
}

// Sends nothing itself; a later probe scan finds the time reached. With reset_backoff, the next
// unreachable failure starts from 15 s again.
void SessionMachine::make_probe_due_now(const std::string& peer, bool reset_backoff) {
  if (reset_backoff) probe_unreachable_counts_.erase(peer);
  probe_due_at_.set(peer, now());
}

// ------------------------------------------------------------ presence

void SessionMachine::handle_peer_presence(const std::string& peer, bool online,
                                          std::optional<int64_t> last_seen, bool reticulum) {
  const TransportType tt = reticulum ? TransportType::Reticulum : TransportType::Internet;
  const UnixTime t = now();
  if (online) {
    env_.record_peer_reachability(peer, tt, true, true);
    sends_.outbox.flush(peer, tt);
    const bool unconfirmed_welcome = lifecycle(peer) != nullptr && !confirmed_.contains(peer);
    auto throttle = presence_rearm_.find(peer);
    // While a Welcome is unconfirmed, a report inside the waiting time skips discovery and
    // re-sending; reachability and the outbox flush are already done by then.
    const bool throttled = unconfirmed_welcome && throttle != presence_rearm_.end() &&
                           utc_before(t, throttle->second.first);
    if (!unconfirmed_welcome) presence_rearm_.erase(peer);
    if (!throttled) {
      env_.neighbor_discovered(peer, tt);
      const WelcomeLifecycleRecord* rec = lifecycle(peer);
      if (!confirmed_.contains(peer) && rec != nullptr &&
          rec->state == WelcomeLifecycleState::Sent) {
        // Copied out because create_welcome_lifecycle works on the same peer and may rewrite the
        // record these fields live in.
        const std::string group = rec->group_id;
        const Message message = rec->welcome_message;
        // transmit_welcome returns at once for a record in Sent, so the lifecycle has to be
        // rebuilt before the Welcome can go out again.
        if (auto r = create_welcome_lifecycle(peer, group, message, "peer_presence_online");
            !r.ok()) {
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to rebuild unconfirmed sent welcome on presence"},
                      {"peer_id", peer}, {"error", r.error().message()});
        } else if (auto s = transmit_welcome(peer, "peer_presence_online"); !s.ok()) {
          BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                      {"message", "Failed to re-send unconfirmed welcome on presence"},
                      {"peer_id", peer}, {"error", s.error().message()});
        }
      }
      if (lifecycle(peer) != nullptr && !confirmed_.contains(peer)) {
        // An existing entry keeps its count: the first pass waits 40 s and stores 1, the next one
        // let through waits 80 s.
        auto [entry, inserted] = presence_rearm_.try_emplace(peer, t, 0u);
        entry->second.first = utc_plus_seconds(t, presence_rearm_secs(entry->second.second));
        entry->second.second = saturating_increment<uint32_t>(entry->second.second);
      } else {
        presence_rearm_.erase(peer);
      }
    }
    // This stands outside the throttle, so even a throttled report makes the probe due. The test
    // keeps a peer that is not being probed from getting a due time.
    if (probe_due_at_.contains(peer)) make_probe_due_now(peer, true);
  } else {
    env_.record_peer_reachability(peer, tt, false, true);
    WelcomeLifecycleRecord* rec = find(peer);
    if (!confirmed_.contains(peer) && rec != nullptr &&
        (rec->state == WelcomeLifecycleState::Created ||
         rec->state == WelcomeLifecycleState::Failed)) {
      const bool parked = rec->last_reason_code == FailureReasonCode::PeerUnreachable &&
                          rec->unreachable_parks > 0 && rec->next_retry_at.has_value();
      auto carriers = env_.available_transports();
      // The offline report speaks for Internet or Reticulum; Bluetooth LE or Wi-Fi Direct may
      // still reach the peer, so with either one the timed retries go on.
      const bool radio = std::any_of(carriers.begin(), carriers.end(), [](TransportType c) {
        return c == TransportType::Ble || c == TransportType::WifiDirect;
      });
      if (!parked && !radio) {
        // Without a retry time the timer scan passes over this record. The lifetime starts afresh,
        // so time used up before the offline report does not count against it.
        rec->next_retry_at.reset();
        rec->expires_at = utc_plus_seconds(t, kWelcomeLifetimeSecs);
        rec->last_reason_code = FailureReasonCode::PeerUnreachable;
        if (persist_welcome_lifecycle(*rec).ok())
          BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                      {"message",
                       "Welcome parked: peer unreachable on carrier, awaiting "
                       "reachability edge"},
                      {"peer_id", peer}, {"state", welcome_lifecycle_state_name(rec->state)});
      }
    }
  }
  env_.emit(event::PresenceUpdated{
      peer, online ? PresenceStatus::Online : PresenceStatus::Offline, t.to_ms(), last_seen,
      reticulum ? PresenceSource::Reticulum : PresenceSource::Internet});
}

std::vector<std::string> SessionMachine::welcome_watchlist_peers() const {
  // The comparison is strict, so a lifecycle created exactly kWatchlistSecs ago is left out. Its
  // state is not looked at.
  const UnixTime cutoff = utc_plus_seconds(now(), -kWatchlistSecs);
  std::vector<std::string> out;
  for (const auto& [peer, rec] : lifecycles_)
    if (!confirmed_.contains(peer) && utc_before(cutoff, rec.created_at)) out.push_back(peer);
  return out;
}

}  // namespace brenvik
