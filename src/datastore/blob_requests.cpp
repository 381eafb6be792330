/*
 * Decides whether a requester's blob request is admitted, from a table of accept times. admit
 * drops expired entries first, so its later checks count only requests still inside the window.
 * Refusals record nothing, so asking again does not extend the window.
 */
#include "datastore/blob_requests.h"

#include <chrono>
#include <iterator>

#include "datastore/attachment_blob.h"

namespace brenvik::datastore {

int64_t elapsed_whole_seconds(MonoTime since, MonoTime now) {
  if (now <= since) return 0;
  // Truncates, so 1.9 s counts as 1 and an entry lasts the full window.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

BlobRequestTable::Verdict BlobRequestTable::admit(const std::string& requester,
                                                  const std::string& hash, MonoTime now) {
  std::erase_if(accepted_,
                [&](const auto& e) { return elapsed_whole_seconds(e.second, now) >= kWindowSecs; });
  std::string key = blob_fetch_key(requester, hash);
  if (accepted_.contains(key)) return Verdict::Repeated;

  size_t held = 0;
  for (const auto& [k, at] : accepted_) {
    auto parts = split_blob_fetch_key(k);
    if (parts && parts->first == requester) ++held;
  }
  if (held >= kBudget) return Verdict::OverBudget;

  // At capacity the oldest entry makes room, whichever requester it belongs to.
  if (accepted_.size() >= kMaxEntries) {
    auto oldest = accepted_.begin();
    for (auto it = std::next(accepted_.begin()); it != accepted_.end(); ++it)
      if (it->second < oldest->second) oldest = it;
    accepted_.erase(oldest);
  }
  accepted_.emplace(std::move(key), now);
  return Verdict::Accepted;
}

void BlobRequestTable::forget_requester(const std::string& requester) {
  // The prefix ends in the separator, so forgetting "ann" keeps the entries of "anna".
  const std::string prefix = blob_fetch_key(requester, "");
  std::erase_if(accepted_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
}

}  // namespace brenvik::datastore
