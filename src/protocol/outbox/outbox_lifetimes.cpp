#include "protocol/outbox/outbox_lifetimes.h"

#include <limits>
#include <unordered_set>

namespace brenvik {

namespace {
constexpr uint64_t kNsPerMs = 1'000'000;

bool awaiting_ack(const OutboxEntry& e, const AckPendingFn& ack_pending) {
  return e.message.requires_ack && ack_pending(e.message.id);
}
}  // namespace

std::optional<int64_t> lifetime_cutoff_ns(int64_t now_ns, uint64_t ms) {
  constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<int64_t>::max()) / kNsPerMs;
  if (ms > kMaxMs) return std::nullopt;
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(now_ns, int64_t(ms * kNsPerMs), &cutoff)) return std::nullopt;
  return cutoff;
}

std::vector<ExpiringOutboxEntry> expiring_outbox_entries(const Outbox& outbox, int64_t now_ns,
                                                         uint64_t lifetime_ms,
                                                         const AckPendingFn& ack_pending) {
  const std::optional<int64_t> relay_cut =
      lifetime_cutoff_ns(now_ns, uint64_t(kRelayRedeliveryWindowSecs) * 1000);
  const std::optional<int64_t> last_cut = lifetime_cutoff_ns(now_ns, lifetime_ms);
  // 4 × L saturates; when it does not fit a signed 64-bit value the
  // absolute test is skipped rather than run against a wrapped lifetime.
  uint64_t absolute_ms = 0;
  std::optional<int64_t> first_cut;
  if (!__builtin_mul_overflow(lifetime_ms, kAbsoluteLifetimeFactor, &absolute_ms) &&
      absolute_ms <= uint64_t(std::numeric_limits<int64_t>::max()))
    first_cut = lifetime_cutoff_ns(now_ns, absolute_ms);

  std::vector<ExpiringOutboxEntry> out;
  std::unordered_set<MessageId, MessageIdHash> decided;
  if (relay_cut) {
    for (const Outbox::SendTime& due : outbox.relay_pushed_first_sent_by(*relay_cut)) {
      out.push_back({due.id, outbox.find(due.id)->attempt_count, true});
      decided.insert(due.id);
    }
  }
  auto walk = [&](const std::vector<Outbox::SendTime>& order) {
    for (const Outbox::SendTime& due : order) {
      if (!decided.insert(due.id).second) continue;
      const OutboxEntry& e = *outbox.find(due.id);
      if (!awaiting_ack(e, ack_pending)) out.push_back({due.id, e.attempt_count, e.relay_pushed});
    }
  };
  // A presence or typing signal ends once it is older than its use, long
  // before L: held for L it would keep the signals' room full of stale
  // states while the host's receipts are refused. It ends whether or not an
  // acknowledgement wait runs: a signal a carrier takes to a name nobody
  // answers for would otherwise be resent on its schedule without end, a
  // wait running across each maintenance pass.
  if (const std::optional<int64_t> stale_cut =
          lifetime_cutoff_ns(now_ns, uint64_t(Outbox::kEphemeralSignalLifetimeMs));
      stale_cut) {
    for (const auto& [created, id] : outbox.ephemeral_by_age()) {
      if (created > *stale_cut) break;
      const OutboxEntry& e = *outbox.find(id);
      if (decided.insert(id).second) out.push_back({id, e.attempt_count, e.relay_pushed});
    }
  }
  if (last_cut) walk(outbox.entries_last_sent_by(*last_cut));
  if (first_cut) walk(outbox.entries_first_sent_by(*first_cut));
  return out;
}

std::vector<MessageId> expiring_chunk_entries(const Outbox& outbox, int64_t now_ns,
                                              uint64_t lifetime_ms,
                                              const AckPendingFn& ack_pending) {
  std::vector<MessageId> out;
  const std::optional<int64_t> last_cut = lifetime_cutoff_ns(now_ns, lifetime_ms);
  if (!last_cut) return out;
  for (const Outbox::SendTime& due : outbox.chunks_last_sent_by(*last_cut)) {
    if (const OutboxEntry* e = outbox.find_any(due.id); !awaiting_ack(*e, ack_pending))
      out.push_back(due.id);
  }
  return out;
}

}  // namespace brenvik
