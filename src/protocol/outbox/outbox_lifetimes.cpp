#include "protocol/outbox/outbox_lifetimes.h"

#include <limits>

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

std::vector<ExpiringOutboxEntry> expiring_outbox_entries(const Outbox::Table& table, int64_t now_ns,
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
  for (const auto& [id, e] : table) {
    if (e.relay_pushed && relay_cut && e.first_sent_at_ns <= *relay_cut) {
      out.push_back({id, e.attempt_count, true});
      continue;
    }
    bool past = (last_cut && e.last_sent_at_ns <= *last_cut) ||
                (first_cut && e.first_sent_at_ns <= *first_cut);
    if (past && !awaiting_ack(e, ack_pending)) out.push_back({id, e.attempt_count, e.relay_pushed});
  }
  return out;
}

std::vector<MessageId> expiring_chunk_entries(const Outbox::Table& table, int64_t now_ns,
                                              uint64_t lifetime_ms,
                                              const AckPendingFn& ack_pending) {
  std::vector<MessageId> out;
  const std::optional<int64_t> last_cut = lifetime_cutoff_ns(now_ns, lifetime_ms);
  if (!last_cut) return out;
  for (const auto& [id, e] : table)
    if (e.last_sent_at_ns <= *last_cut && !awaiting_ack(e, ack_pending)) out.push_back(id);
  return out;
}

}  // namespace brenvik
