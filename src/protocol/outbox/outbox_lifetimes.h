// Which outbox entries have outlived their time. Two lifetimes apply to a
// user message: L (`retry.outbox_max_lifetime_ms`) since its latest send and
// 4 × L since its first send; a message the internet relay took for later
// delivery is kept for the relay's seven-day redelivery window and then
// dropped whatever its acknowledgement says. A presence or typing signal of
// the library's own ends Outbox::kEphemeralSignalLifetimeMs after it was
// made. File chunks only know L since their latest send.
//
// Cut-offs (now minus a lifetime) use checked arithmetic on Unix
// nanoseconds: a cut-off that leaves the representable range expires
// nothing. An entry at or before its cut-off has expired.
//
// The look-ups walk the outbox's send-time orders up to each cut-off, so an
// idle outbox costs nothing however many entries it holds; an entry past a
// cut-off whose acknowledgement is still awaited is looked at again on each
// call until its wait ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/outbox/outbox.h"

namespace brenvik {

// How long the internet relay keeps a message for a recipient that was not
// connected; after that the relay has given up on it too.
inline constexpr int64_t kRelayRedeliveryWindowSecs = 604'800;
// The absolute lifetime of an entry is this many times L.
inline constexpr uint64_t kAbsoluteLifetimeFactor = 4;

// now_ns minus `ms` milliseconds; none when the result (or the duration in
// nanoseconds) does not fit a signed 64-bit count of nanoseconds.
std::optional<int64_t> lifetime_cutoff_ns(int64_t now_ns, uint64_t ms);

struct ExpiringOutboxEntry {
  MessageId id;
  uint32_t attempt_count = 0;
  bool relay_pushed = false;
};

// Whether a message's delivery acknowledgement is still awaited.
using AckPendingFn = std::function<bool(const MessageId&)>;

// The user-message entries that expire at `now_ns`, each once: the
// relay-pushed ones past the redelivery window first, then the stale
// presence and typing signals by age, then the others by latest send, then
// by first send. An entry that requires an
// acknowledgement still awaited stays, except a relay-pushed one past the
// redelivery window.
std::vector<ExpiringOutboxEntry> expiring_outbox_entries(const Outbox& outbox, int64_t now_ns,
                                                         uint64_t lifetime_ms,
                                                         const AckPendingFn& ack_pending);
// The file-chunk entries whose latest send is L or more ago and whose
// acknowledgement is not awaited, by latest send.
std::vector<MessageId> expiring_chunk_entries(const Outbox& outbox, int64_t now_ns,
                                              uint64_t lifetime_ms,
                                              const AckPendingFn& ack_pending);

}  // namespace brenvik
