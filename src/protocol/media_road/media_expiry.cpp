// Steps 16 and 17 of the maintenance pass: records of incoming transfers that
// went quiet, and outgoing media older than five minutes.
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
  // Outgoing media is forgotten five minutes after its send started, in
  // memory and in storage. A transfer still running ends the way every
  // abort does, so the host that waits for media_sent hears
  // media_send_failed "stale_timeout" instead of nothing. A restored
  // descriptor was already announced with media_resend_required; it goes
  // silently.
  // A running transfer counts its five minutes from its last acknowledged
  // chunk, not from its start: a large file on a slow link that keeps
  // moving is never cut off, and one that stalls ends with
  // media_send_failed "stale_timeout" five minutes after it stopped.
  for (const std::string& file_id : media_.old_descriptors(now, kMediaIdleLimit)) {
    if (const OutboundMediaTransfer* t = media_.outbound(file_id)) {
      if (now > t->last_activity && now - t->last_activity > kMediaIdleLimit)
        abort_outbound_media_transfer(file_id, "stale_timeout");
      continue;
    }
    media_.drop_chunk_state(file_id);
    clear_media_descriptor(file_id);
  }
}

}  // namespace brenvik
