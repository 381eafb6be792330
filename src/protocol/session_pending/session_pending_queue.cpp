/*
 * Keeps waiting messages in a map of lists, one per recipient, together with the time at which the
 * first of them falls due. enqueue makes room through remove_at and evict_oldest and then appends,
 * so it takes position 0 as a recipient's oldest message. The byte limits rest on the size stored
 * in each entry. lower_deadline can only move the deadline earlier; recompute_deadline rebuilds it
 * after removals that may let it move later.
 */
#include "protocol/session_pending/session_pending_queue.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "message_model/message_id.h"
#include "protocol/outbox/outbox.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

// A lifetime above this counts as not representable: expire then removes nothing and
// lower_deadline leaves the deadline alone.
constexpr uint64_t kMaxLifetimeMs = uint64_t(std::numeric_limits<int64_t>::max());

// The id text breaks ties, so eviction does not depend on map order when two messages carry the
// same time.
bool older(const PendingMessage& a, const PendingMessage& b) {
  if (a.queued_at.seconds != b.queued_at.seconds) return a.queued_at.seconds < b.queued_at.seconds;
  if (a.queued_at.nanos != b.queued_at.nanos) return a.queued_at.nanos < b.queued_at.nanos;
  return display_message_id(a.message_id) < display_message_id(b.message_id);
}

}  // namespace

// With 900,000,000 ns and 1,250 ms the nanoseconds reach 1,150,000,000, which leaves 150,000,000
// and a carry, so the seconds grow by 2.
std::optional<UnixTime> unix_time_plus_ms(UnixTime t, uint64_t ms) {
  if (ms > kMaxLifetimeMs) return std::nullopt;
  const int64_t secs = int64_t(ms / 1000);
  int64_t nanos = int64_t(t.nanos) + int64_t(ms % 1000) * 1'000'000;
  int64_t carry = nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // Subtracts from the maximum instead of adding first, because the sum itself could overflow.
  if (t.seconds > std::numeric_limits<int64_t>::max() - secs - carry) return std::nullopt;
  return UnixTime{t.seconds + secs + carry, uint32_t(nanos)};
}

std::optional<UnixTime> unix_time_minus_ms(UnixTime t, uint64_t ms) {
  if (ms > kMaxLifetimeMs) return std::nullopt;
  const int64_t secs = int64_t(ms / 1000);
  int64_t nanos = int64_t(t.nanos) - int64_t(ms % 1000) * 1'000'000;
  int64_t borrow = 0;
  // 5 s and 100,000,000 ns less 1,250 ms gives -150,000,000 ns; the borrowed second makes that
  // 850,000,000 ns and leaves 3 s.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    borrow = 1;
  }
  if (t.seconds < std::numeric_limits<int64_t>::min() + secs + borrow) return std::nullopt;
  return UnixTime{t.seconds - secs - borrow, uint32_t(nanos)};
}

bool unix_time_before(const UnixTime& a, const UnixTime& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

uint64_t SessionPendingQueue::compute_size(const PendingMessage& m) {
  return m.to_json_text().size();
}

size_t SessionPendingQueue::size() const {
  size_t n = 0;
  for (const auto& [r, list] : lists_) n += list.size();
  return n;
}

size_t SessionPendingQueue::count_for(const std::string& recipient) const {
  auto it = lists_.find(recipient);
  return it == lists_.end() ? 0 : it->second.size();
}

std::optional<SessionPendingQueue::Removed> SessionPendingQueue::remove_at(
    const std::string& recipient, size_t pos) {
  auto it = lists_.find(recipient);
  if (it == lists_.end() || pos >= it->second.size()) return std::nullopt;
  Removed out{recipient, std::move(it->second[pos])};
  it->second.erase(it->second.begin() + std::ptrdiff_t(pos));
  // An emptied list must leave the map, because enqueue's last loop takes a non-empty map to mean
  // that evict_oldest returns a message.
  if (it->second.empty()) lists_.erase(it);
  return out;
}

std::optional<SessionPendingQueue::Removed> SessionPendingQueue::evict_oldest() {
  const std::string* best_recipient = nullptr;
  size_t best_pos = 0;
  const PendingMessage* best = nullptr;
  for (const auto& [r, list] : lists_)
    for (size_t i = 0; i < list.size(); ++i)
      if (best == nullptr || older(list[i], *best)) {
        best = &list[i];
        best_recipient = &r;
        best_pos = i;
      }
  if (best == nullptr) return std::nullopt;
  // Copied because remove_at may erase the map node that holds this key.
  const std::string recipient = *best_recipient;
  return remove_at(recipient, best_pos);
}

void SessionPendingQueue::lower_deadline(const PendingMessage& m, uint64_t lifetime_ms) {
  auto due = unix_time_plus_ms(m.queued_at, lifetime_ms);
  if (due && (!deadline_ || unix_time_before(*due, *deadline_))) deadline_ = *due;
}

std::vector<SessionPendingQueue::Removed> SessionPendingQueue::enqueue(const std::string& recipient,
                                                                       PendingMessage m,
                                                                       uint64_t lifetime_ms) {
  m.size = compute_size(m);
  std::vector<Removed> evicted;
  while (count_for(recipient) >= kMaxPerRecipient) evicted.push_back(*remove_at(recipient, 0));

  uint64_t s = 0;
  if (auto it = lists_.find(recipient); it != lists_.end())
    for (const auto& e : it->second) s += e.size;
  // Stops at an empty list, so a message larger than the limit is still queued. With 2,000,000
  // bytes held and 100,000 new, the sum passes 2,097,152 and the oldest goes; if that one had
  // 10,000 bytes, the remaining 2,090,000 fit.
  while (count_for(recipient) > 0 && saturating_add<uint64_t>(s, m.size) > kMaxBytesPerRecipient) {
    Removed r = *remove_at(recipient, 0);
    s = s < r.message.size ? 0 : s - r.message.size;
    evicted.push_back(std::move(r));
  }

  while (size() >= kMaxEntries) evicted.push_back(*evict_oldest());

  // Summed only now, so that messages evicted above no longer count.
  uint64_t t = 0;
  for (const auto& [r, list] : lists_)
    for (const auto& e : list) t += e.size;
  while (!lists_.empty() && saturating_add<uint64_t>(t, m.size) > kMaxBytes) {
    Removed r = *evict_oldest();
    t = t < r.message.size ? 0 : t - r.message.size;
    evicted.push_back(std::move(r));
  }

  // Reads queued_at from m, so it comes before m is moved into the list.
  lower_deadline(m, lifetime_ms);
  lists_[recipient].push_back(std::move(m));
  return evicted;
}

void SessionPendingQueue::recompute_deadline(uint64_t lifetime_ms) {
  // Cleared first, because lower_deadline would otherwise keep an earlier time whose message is
  // gone.
  deadline_.reset();
  for (const auto& [r, list] : lists_)
    for (const auto& e : list) lower_deadline(e, lifetime_ms);
}

std::vector<SessionPendingQueue::Removed> SessionPendingQueue::expire(UnixTime now,
                                                                      uint64_t lifetime_ms) {
  std::vector<Removed> out;
  if (lists_.empty()) return out;
  auto cutoff = unix_time_minus_ms(now, lifetime_ms);
  if (!cutoff) return out;
  for (auto it = lists_.begin(); it != lists_.end() && out.size() < kMaxExpiriesPerCall;) {
    auto& list = it->second;
    std::vector<PendingMessage> kept;
    for (auto& e : list) {
      // A message exactly as old as the lifetime goes: at 100 s with 60,000 ms the cutoff is 40 s,
      // and one queued at 40 s expires. After 64 removals the rest of the list is kept in its
      // order.
      if (out.size() < kMaxExpiriesPerCall && !unix_time_before(*cutoff, e.queued_at))
        out.push_back(Removed{it->first, std::move(e)});
      else
        kept.push_back(std::move(e));
    }
    list = std::move(kept);
    it = list.empty() ? lists_.erase(it) : std::next(it);
  }
  recompute_deadline(lifetime_ms);
  return out;
}

// Leaves the deadline as it was, so it may be earlier than the remaining messages need until it is
// next recomputed.
std::vector<PendingMessage> SessionPendingQueue::take(const std::string& recipient) {
  auto it = lists_.find(recipient);
  if (it == lists_.end()) return {};
  std::vector<PendingMessage> out = std::move(it->second);
  lists_.erase(it);
  return out;
}

std::vector<PendingMessage> SessionPendingQueue::drop_peer(const std::string& recipient,
                                                           uint64_t lifetime_ms) {
  std::vector<PendingMessage> out = take(recipient);
  recompute_deadline(lifetime_ms);
  return out;
}

void SessionPendingQueue::put_back(const std::string& recipient,
                                   std::vector<PendingMessage> failures,
                                   const std::vector<MessageId>& order, uint64_t lifetime_ms) {
  // Returning here keeps lists_[recipient] below from creating an empty list.
  if (failures.empty()) return;
  for (const auto& f : failures) lower_deadline(f, lifetime_ms);
  auto& list = lists_[recipient];
  for (auto& f : failures) list.push_back(std::move(f));
  if (list.size() < 2) return;
  std::unordered_map<MessageId, size_t, MessageIdHash> pos;
  for (size_t i = 0; i < order.size(); ++i) pos.emplace(order[i], i);
  auto rank = [&](const PendingMessage& m) {
    auto it = pos.find(m.message_id);
    return it == pos.end() ? order.size() : it->second;
  };
  // With order A, B, C, a held D and failures C and A, the list D, C, A has ranks 3, 2, 0 and
  // becomes A, C, D. The stable sort leaves messages of equal rank in their present sequence.
  std::stable_sort(list.begin(), list.end(), [&](const PendingMessage& a, const PendingMessage& b) {
    return rank(a) < rank(b);
  });
}

void SessionPendingQueue::replace(const std::string& recipient, std::vector<PendingMessage> list,
                                  uint64_t lifetime_ms) {
  if (list.empty())
    lists_.erase(recipient);
  else
    lists_[recipient] = std::move(list);
  recompute_deadline(lifetime_ms);
}

const std::vector<PendingMessage>* SessionPendingQueue::list(const std::string& recipient) const {
  auto it = lists_.find(recipient);
  return it == lists_.end() ? nullptr : &it->second;
}

void SessionPendingQueue::replace_all(Lists lists, uint64_t lifetime_ms) {
  lists_ = std::move(lists);
  recompute_deadline(lifetime_ms);
}

// The pointers lead into the stored lists, so they hold only until the queue changes.
std::vector<std::pair<std::string, const PendingMessage*>> SessionPendingQueue::entries() const {
  std::vector<std::pair<std::string, const PendingMessage*>> out;
  for (const auto& [r, list] : lists_)
    for (const auto& e : list) out.emplace_back(r, &e);
  return out;
}

std::vector<std::string> SessionPendingQueue::waiting_recipients() const {
  std::vector<std::string> out;
  // replace_all takes its lists as given, so a recipient may have an empty one.
  for (const auto& [recipient, list] : lists_)
    if (!list.empty()) out.push_back(recipient);
  return out;
}

}  // namespace brenvik
