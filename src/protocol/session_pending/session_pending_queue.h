// SessionPendingQueue: outgoing direct messages that wait for a confirmed
// 1:1 session with their recipient. Fixed limits per recipient and overall
// (count and serialized bytes); the globally oldest entry (by queued_at,
// then id text) makes room; entries expire after the retry configuration's
// lifetime, at most 64 per call.
//
// The queue only keeps entries: the core raises the events, runs the
// session steps and keeps persisted copies. Every call that removes entries
// hands them back so that the caller can delete those copies. Persistence
// walks entries() and puts a stored entry back with restore().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/common/savepoint.h"
#include "protocol/records/pending_message.h"
#include "util/rfc3339.h"

namespace brenvik {

class SessionPendingQueue : public Savepoint {
 public:
  static constexpr size_t kMaxPerRecipient = 64;
  static constexpr uint64_t kMaxBytesPerRecipient = 2'097'152;
  static constexpr size_t kMaxEntries = 4'096;
  static constexpr uint64_t kMaxBytes = 16'777'216;
  static constexpr size_t kMaxExpiriesPerCall = 64;

  struct Removed {
    std::string recipient;
    PendingMessage message;
  };

  SessionPendingQueue() = default;
  SessionPendingQueue(const SessionPendingQueue&) = delete;
  SessionPendingQueue& operator=(const SessionPendingQueue&) = delete;

  // Byte length of the entry's JSON form (its content's length when the
  // form cannot be written).
  static uint64_t compute_size(const PendingMessage& m);

  // Appends `m` for `recipient` after evicting, in order, the recipient's
  // oldest entries over its count and byte limits and the globally oldest
  // over the overall limits. The new entry itself is never refused. Returns
  // the evicted entries in eviction order. `lifetime_ms` moves the deadline.
  std::vector<Removed> enqueue(const std::string& recipient, PendingMessage m,
                               uint64_t lifetime_ms);
  // Makes `list` the recipient's whole list (the restore, which has applied
  // the limits itself), sizes already set; an empty list removes the
  // recipient. The deadline is recomputed.
  void replace(const std::string& recipient, std::vector<PendingMessage> list,
               uint64_t lifetime_ms);
  // Removes entries whose age is at least the lifetime, recipients in map
  // order, at most 64; recomputes the deadline. Returns them in order.
  std::vector<Removed> expire(UnixTime now, uint64_t lifetime_ms);
  // Takes the recipient's whole list out (empty when it has none).
  std::vector<PendingMessage> take(const std::string& recipient);
  // Same, and recomputes the deadline (a peer drop).
  std::vector<PendingMessage> drop_peer(const std::string& recipient, uint64_t lifetime_ms);
  // Puts entries that could not be sent back after whatever the recipient
  // holds now, ordered by their position in `order` (ids not in it last),
  // and lets their expiry move the deadline earlier.
  void put_back(const std::string& recipient, std::vector<PendingMessage> failures,
                const std::vector<MessageId>& order, uint64_t lifetime_ms);
  // The globally oldest entry, removed; none when empty.
  std::optional<Removed> evict_oldest();

  void recompute_deadline(uint64_t lifetime_ms);
  const std::optional<UnixTime>& deadline() const { return deadline_; }

  // The recipient's list (null when it has none); valid until the next
  // change of the queue.
  const std::vector<PendingMessage>* list(const std::string& recipient) const;
  // Every list, and their wholesale replacement (the restore's rollback).
  using Lists = std::map<std::string, std::vector<PendingMessage>>;
  const Lists& lists() const { return lists_; }
  void replace_all(Lists lists, uint64_t lifetime_ms);
  // The lists and their deadline before the restore, put back when it fails.
  void snapshot() override { saved_ = Saved{lists_, deadline_}; }
  void rollback() override {
    lists_ = std::move(saved_->lists);
    deadline_ = saved_->deadline;
    saved_.reset();
  }
  void discard_snapshot() override { saved_.reset(); }

  // Every entry with its recipient, recipients in map order, each list
  // oldest first.
  std::vector<std::pair<std::string, const PendingMessage*>> entries() const;
  size_t size() const;
  size_t count_for(const std::string& recipient) const;
  bool empty() const { return lists_.empty(); }
  // The recipients with at least one message waiting, in map order.
  std::vector<std::string> waiting_recipients() const;

 private:
  std::optional<Removed> remove_at(const std::string& recipient, size_t pos);
  void lower_deadline(const PendingMessage& m, uint64_t lifetime_ms);

  Lists lists_;
  std::optional<UnixTime> deadline_;
  struct Saved {
    Lists lists;
    std::optional<UnixTime> deadline;
  };
  std::optional<Saved> saved_;
};

// queued_at + lifetime, none when not representable.
std::optional<UnixTime> unix_time_plus_ms(UnixTime t, uint64_t ms);
// t - ms, none when not representable.
std::optional<UnixTime> unix_time_minus_ms(UnixTime t, uint64_t ms);
bool unix_time_before(const UnixTime& a, const UnixTime& b);

}  // namespace brenvik
