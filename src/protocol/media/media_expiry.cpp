// Steps 16 and 17 of the maintenance pass: records of incoming transfers that
// went quiet, and outgoing media transfers that stopped making progress.
#include "protocol/core/protocol_core.h"

namespace brenvik {

namespace {
// More than this without a sign of life ends a record (exactly 300 s stays).
constexpr Nanos kMediaIdleLimit = std::chrono::seconds(300);
}  // namespace

void ProtocolCore::forget_idle_inbound_records(MonoTime now) {
  // Records of transfers whose chunks stopped before the file-transfer
  // manager knew them, or never came; nothing is reported for them.
  media_.forget_idle_inbound(now, kMediaIdleLimit);
}

void ProtocolCore::forget_stalled_outbound_media(MonoTime now) {
  // Counted from the transfer's last progress (its start, then every
  // acknowledged chunk), so a slow link that keeps acknowledging is never cut
  // off mid-way. A transfer that did stall ends the way every abort does: its
  // chunk bindings, pump state and descriptor go, and the host hears
  // media_send_failed "stale_timeout" instead of waiting for media_sent.
  // Descriptors without a running transfer (restored ones waiting for the
  // host's resend) are not transfers in progress and are left alone.
  for (const std::string& file_id : media_.stalled_outbound(now, kMediaIdleLimit))
    abort_outbound_media_transfer(file_id, "stale_timeout");
}

}  // namespace brenvik
