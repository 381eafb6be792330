// The tick's housekeeping pass: what a long-running device must forget on
// time (stale neighbours, messages past their lifetimes, transfers that
// stopped half-way, acknowledgement waits that timed out long ago), in one
// fixed order. Each step runs whether or not the previous ones found work;
// none of them fails. Expiring entries are collected first and acted on
// afterwards, so no table changes while it is walked.
#include "protocol/core/core_impl.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_component.h"
#include "protocol/groups/group_mesh_component.h"
#include "protocol/media_road/media_road.h"
#include "protocol/secure/secure_sessions.h"
#include "util/log.h"

namespace brenvik {

namespace {
// An acknowledgement wait that timed out and was not re-sent is kept this
// long, so a late acknowledgement still settles its message.
constexpr auto kTimedOutAckRetention = std::chrono::seconds(300);
}  // namespace

void CoreImpl::run_maintenance() {
  // 1-3. Reliability tables: seen ids, retries past the outbox lifetime,
  //      the relay's seen window.
  (void)deduplicator_.expire();
  (void)delivery_.expire_retries();
  mesh_.budget().seen_window().prune_expired(clock_.monotonic());
  // 4. Known peers not seen for half an hour.
  forget_stale_known_peers();
  // 5. The registry's per-peer failure table.
  transport_manager_.evict_peer_failures(clock_.monotonic());
  // 6. Messages waiting for a secure session, once the earliest of their
  //    deadlines has come (a deadline equal to now has come).
  if (const auto& due = session_pending_.deadline()) {
    const int64_t ns = clock_.wall_unix_ns();
    const UnixTime now{ns / 1'000'000'000, uint32_t(ns % 1'000'000'000)};
    if (!unix_time_before(now, *due)) secure_.expire_session_pending(now);
  }
  // 7-9. The carriage's lifetime pass: outbox lifetimes, then the parks
  //      they leave empty, then the file-chunk table; one wall-clock
  //      reading for the three, taken after step 6's.
  carriage_.expire_lifetimes(clock_.wall_unix_ns(), media_road_.chunk_ends());
  // 10. Discovery-query ids the service registry has remembered for 60 s.
  services_.expire();
  // 11-14. Group seen windows, epoch-fork resolution (and the re-adds of
  //        members of another branch), leave elections and relay
  //        registration on internet transitions (group layer).
  if (groups_) groups_->mesh.prune_group_buffers();
  if (groups_) groups_->mesh.resolve_epoch_forks();
  if (groups_) groups_->mesh.readd_lost_branch_members();
  if (groups_) groups_->mesh.run_leave_elections();
  if (groups_) groups_->relay.relay_connectivity_changed();
  // 15. Incoming transfers that went stale.
  media_road_.prune_stale_inbound_transfers();
  // 16-17. Incoming-transfer records idle for five minutes and outgoing
  //        media started more than five minutes ago; one monotonic reading
  //        for both.
  const MonoTime media_now = clock_.monotonic();
  media_road_.forget_idle_inbound_records(media_now);
  media_road_.forget_stalled_outbound_media(media_now);
  // 18. Blob fetches past their window (data layer).
  data_->attachments().expire_fetches();
  // 19. Timed-out acknowledgement records, last: the outbox steps above
  //     still see such a wait as pending and keep its message.
  (void)delivery_.forget_timed_out_acks(kTimedOutAckRetention);
}

void CoreImpl::forget_stale_known_peers() {
  // A peer not heard from for half an hour is no longer a neighbour; its
  // per-peer state goes with it. Exactly the lifetime is still fresh.
  constexpr Nanos kLifetime = std::chrono::seconds(kKnownPeerLifetimeSecs);
  const MonoTime now = clock_.monotonic();
  std::vector<std::string> stale = mesh_.stale_peers(now, kLifetime);
  if (stale.empty()) return;
  BRENVIK_LOG(LogLevel::Debug, kLogTarget, {"message", "Evicting stale known peers"},
              {"count", uint64_t(stale.size())}, {"ttl_secs", uint64_t(kKnownPeerLifetimeSecs)});
  for (const std::string& peer : stale) peer_lost(peer);
}

}  // namespace brenvik
