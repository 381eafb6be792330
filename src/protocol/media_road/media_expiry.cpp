// Steps 16 and 17 of the maintenance pass: records of incoming transfers that
// went quiet, and outgoing transfers stalled for five minutes.
#include "protocol/media/media_transfers.h"
#include "protocol/media_road/media_road.h"
#include "protocol/outbox/outbox_lifetimes.h"

namespace brenvik {

namespace {
// More than this without a sign of life ends a record (exactly 300 s stays).
constexpr Nanos kMediaIdleLimit = std::chrono::seconds(300);
}  // namespace

void MediaRoad::forget_idle_inbound_records(MonoTime now) {
  // Records of transfers whose chunks stopped before the file-transfer
  // manager knew them, or never came; nothing is reported for them.
  media_.forget_idle_inbound(now, kMediaIdleLimit);
  // Files reported lost or delivered longer ago than their sender's chunk
  // messages can live in its outbox: no resend of theirs can come any more.
  // (A lost file's refusal must outlast its sender's slowest resends, which
  // back off to minutes apart.)
  const std::optional<int64_t> cutoff =
      lifetime_cutoff_ns(clock_.wall_unix_ns(), config_.retry.outbox_max_lifetime_ms);
  if (!cutoff) return;
  for (auto state : {InboundTransferRecord::State::Lost, InboundTransferRecord::State::Completed})
    for (const std::string& file_id : media_.traces_recorded_before(state, *cutoff))
      end_inbound_record(file_id);
}

void MediaRoad::forget_stalled_outbound_media(MonoTime now) {
  // A running transfer counts its five minutes from its last acknowledged
  // chunk, not from its start: a large file on a slow link that keeps
  // moving is never cut off, and one that stalls ends the way every abort
  // does, so the host that waits for media_sent hears media_send_failed
  // "stale_timeout" instead of nothing. A descriptor with no transfer was
  // cut by a restart and waits for the host's resend, which is checked
  // against it; it is announced at every start until then, and only the
  // restore lets it go once it outlived the outbox.
  for (const std::string& file_id : media_.old_descriptors(now, kMediaIdleLimit)) {
    const OutboundMediaTransfer* t = media_.outbound(file_id);
    if (t != nullptr && now > t->last_activity && now - t->last_activity > kMediaIdleLimit)
      abort_outbound_media_transfer(file_id, "stale_timeout");
  }
}

}  // namespace brenvik
