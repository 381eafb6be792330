// BlobRequestTable: the throttle on inbound attachment requests. It remembers
// the requests accepted in the last 30 seconds, keyed by requester and hash,
// so that a repeat inside the window, a requester over its budget and a full
// table cost this device one table walk and nothing else. It never answers a
// request; the caller hands accepted ones to the host.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "util/clock.h"

namespace brenvik::datastore {

// Whole seconds from `since` to `now`; a clock that went back counts as 0.
int64_t elapsed_whole_seconds(MonoTime since, MonoTime now);

class BlobRequestTable {
 public:
  static constexpr int64_t kWindowSecs = 30;  // a repeat within it is ignored
  static constexpr size_t kBudget = 32;       // entries one requester may hold
  static constexpr size_t kMaxEntries = 256;  // at this size the oldest makes room

  enum class Verdict : uint8_t { Accepted, Repeated, OverBudget };

  BlobRequestTable() = default;
  BlobRequestTable(const BlobRequestTable&) = delete;
  BlobRequestTable& operator=(const BlobRequestTable&) = delete;

  // Forgets requests kWindowSecs or more old, then judges the request of
  // `requester` for `hash` at `now`; an accepted one is stored, pushing out
  // the earliest entry when the table is full.
  Verdict admit(const std::string& requester, const std::string& hash, MonoTime now);
  size_t size() const { return accepted_.size(); }
  void clear() { accepted_.clear(); }
  // Forgets every request of the requester.
  void forget_requester(const std::string& requester);

 private:
  // Requester, U+0001, hash -> when it was accepted.
  std::unordered_map<std::string, MonoTime> accepted_;
};

}  // namespace brenvik::datastore
