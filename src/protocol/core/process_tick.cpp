// The host-driven tick: every time-driven piece of work of the protocol, in
// one fixed order, on the caller's thread.
#include <algorithm>
#include <cmath>

#include "protocol/carriage/giving_pass.h"
#include "protocol/core/core_impl.h"
#include "protocol/data/data_component.h"
#include "protocol/data/data_sync.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/media_road/media_road.h"
#include "protocol/mls_state/mls_call.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

Result<void, ProtocolError> CoreImpl::process_tick() {
  {
    BRENVIK_TRY(auto g, lock_shared_state(events_.state()));
    if (g->lifecycle != LifecycleState::Running) return {};
  }
  // The reports written down before the previous tick have reached the
  // host: their records go. Then the whole tick is one giving pass: what
  // it gives away leaves after the one write of what must survive a kill.
  persist_.forget_given_reports(mls_state_.state_storage().get(), &deduplicator_,
                                clock_.monotonic());
  // What the calls and ticks before this one made was written with their
  // pass: the copies membership changes kept of their frames can go, each
  // once the outbox's records hold all its frames.
  if (groups_) groups_->mesh.confirm_sent_changes();
  GivingPass pass({persist_, mls_state_, deduplicator_, clock_, events_, carriage_});
  // A step that fails must not starve the ones after it: a persistent
  // fault (a broken storage provider, a full acknowledgement table) would
  // otherwise stop every later expiry, time-out and the maintenance pass on
  // every tick. The failure is logged, the pass goes on, and the first
  // error is what the tick reports.
  std::optional<ProtocolError> first_error;
  auto keep_going = [&](Result<void, ProtocolError> r, std::string_view step) {
    if (r.ok()) return;
    BRENVIK_LOG(LogLevel::Error, kLogTarget,
                {"message", "Tick step failed; running the remaining steps"}, {"step", step},
                {"error", r.error().message()});
    if (!first_error) first_error = std::move(r).error();
  };
  // 0. Frames the transports queued that no ingress call drained: they are
  //    processed now so that acknowledgements and deliveries are not held
  //    back until the next ingress. Messages already handed to the host's
  //    pull queue (ready_messages) stay there.
  while (receive_.receive_from_transports()) {
  }
  // 1. Fan queued frames out to neighbours.
  forward_queued_frames();
  // 2. Custody sweep, at most once per 60 seconds.
  custody_sweep();
  // 3. Retry pass.
  keep_going(carriage_.retry_due(seal_again_through(secure_), media_road_.chunk_ends()),
             "retry_pass");
  //    The acknowledgements held for want of a route go again.
  carriage_.resend_held_acks();
  // 4. Welcome confirmation time-outs and due Welcome retries.
  keep_going(sessions_.check_welcome_confirm_timeouts(), "welcome_confirm_timeouts");
  // 5. Group relay upkeep (registrations, then broadcasts), and Welcomes
  //    whose first send failed.
  if (groups_) groups_->relay.expire_relay_registrations();
  if (groups_) groups_->relay.expire_relay_broadcasts();
  if (groups_) groups_->mesh.resend_undelivered_welcomes();
  if (!undone_looked_for_) {
    // One listing per run: the mesh is built only when a kill left a
    // membership change to make again, or its frames to send again.
    auto pending =
        mls_call(mls_state_, [](const mls::MlsManager& m) -> Result<bool, mls::MlsError> {
          BRENVIK_TRY(bool undone, m.any_undone_changes());
          BRENVIK_TRY(std::vector<std::string> sent, m.groups_with_sent_changes());
          return undone || !sent.empty();
        });
    if (pending.ok() && pending.value().ok()) {
      undone_looked_for_ = true;
      if (pending.value().value()) {
        groups().resend_sent_changes_after_launch();
        groups().remake_undone_changes_after_launch();
      }
    }
  }
  //    Undone membership changes waiting for a key package of their
  //    member, or for room in the outbox.
  if (groups_) groups_->mesh.remake_waiting_undone_changes();
  // 6. Acknowledgement time-outs.
  keep_going(carriage_.time_out_waits(media_road_.chunk_ends()), "ack_timeouts");
  // 7. Session confirmation retries and probes.
  sessions_.session_confirmation_retry_scan("process_tick");
  //    This device's session resets still waiting for their new session
  //    are asked for again on their back-off.
  secure_.offer_pending_resets();
  // 8. Expiry of the pending-decryption queue (receive path). Messages
  //    waiting for a session expire in the maintenance pass (its step 6),
  //    before the outbox lifetimes.
  secure_.expire_pending_decrypt(clock_.monotonic());
  // 9. Persistence of a changed seen set (needs a storage provider).
  persist_.persist_seen_set_if_dirty(mls_state_.state_storage().get(), deduplicator_,
                                     clock_.monotonic());
  // 10. Media chunk pump: refill each transfer's window.
  media_road_.pump_media_chunks();
  // 11. Data-sync settlement (data layer).
  data_->sync().settle_data_sync(clock_.monotonic());
  // 12-14. Nostr key-package slots, discovery claim, username look-ups.
  nostr_discovery_.tick(*nostr_env_);
  // 15. Maintenance pass.
  run_maintenance();
  // 16. Relay gate.
  relay_gate();
  // 17. Metrics.
  tick_metrics();
  if (first_error) return Err(std::move(*first_error));
  return {};
}

void CoreImpl::custody_sweep() {
  if (!custody_.sweep_due(clock_.monotonic(), std::chrono::seconds(kCustodySweepIntervalSecs)))
    return;
  int64_t now_ms = clock_.wall_unix_ms();
  // Receipts whose hold ended, then the holds older than hold_ms. A frame
  // may outlive its hold by less than one sweep interval.
  delivery_.prune_custody_receipts(now_ms);
  (void)custody_.expire(now_ms);
}

}  // namespace brenvik
