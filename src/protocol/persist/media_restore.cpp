// Media records: the descriptors of outgoing transfers and the records of
// incoming ones, their write-through and their restore.
#include <algorithm>
#include <unordered_set>

#include "protocol/outbox/outbox_lifetimes.h"
#include "protocol/persist/media_descriptor_record.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"

namespace brenvik::persist {

namespace {

// The log texts of one media category.
struct MediaCategoryTexts {
  std::string_view list_failure;
  std::string_view delete_failure;
  std::string_view corrupted;
  std::string_view expired;
  std::string_view budget_hit;
};

constexpr MediaCategoryTexts kDescriptorTexts{
    "Failed to list media descriptors: ", "Failed to delete media descriptor key",
    "Dropping corrupted media descriptor", "Dropping expired media descriptor",
    "Media descriptor prune hit its share of the launch delete budget; the rest is left on disk "
    "for a later launch"};
constexpr MediaCategoryTexts kInboundTexts{
    "Failed to list inbound transfer records: ", "Failed to delete inbound transfer record",
    "Dropping corrupted inbound transfer record", "Dropping expired inbound transfer record",
    "Inbound transfer record prune hit its share of the launch delete budget; the rest is left on "
    "disk for a later launch"};

int64_t recorded_ns(const MediaTransferDescriptor& d) {
  return d.queued_at_ns;
}
int64_t recorded_ns(const InboundTransferRecord& r) {
  return r.recorded_at_ns;
}

// The newest `cap` of `records` that `keep` selects stay; the others are
// deleted (each within the share) and returned, those whose deletion the
// share refused left out: they stay on storage for a later launch.
template <typename Rec, typename Keep, typename Drop>
std::vector<Rec> prune_to_newest(std::vector<Rec>& records, size_t cap, Keep keep, Drop drop) {
  std::vector<Rec> counted, other;
  for (Rec& r : records) (keep(r) ? counted : other).push_back(std::move(r));
  std::vector<Rec> pruned;
  if (counted.size() > cap) {
    // Stable: records with equal times keep their listing order.
    std::stable_sort(counted.begin(), counted.end(),
                     [](const Rec& a, const Rec& b) { return recorded_ns(a) > recorded_ns(b); });
    for (size_t i = cap; i < counted.size(); ++i)
      if (drop(counted[i].file_id)) pruned.push_back(std::move(counted[i]));
    counted.resize(cap);
  }
  records = std::move(counted);
  for (Rec& r : other) records.push_back(std::move(r));
  return pruned;
}

}  // namespace

void ProtocolPersistence::store_media_record(ProtocolStateStorage* state, std::string_view cat,
                                             std::string_view file_id, std::string_view value,
                                             std::string_view failure) const {
  if (state == nullptr) return;
  if (auto r = records_.store(*state, cat, file_id, as_bytes(value)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", failure}, {"file_id", file_id},
                {"error", r.error().message()});
}

void ProtocolPersistence::delete_media_record(ProtocolStateStorage* state, std::string_view cat,
                                              std::string_view key,
                                              std::string_view failure) const {
  if (state == nullptr) return;
  if (auto r = state->delete_(cat, key); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", failure}, {"file_id", key},
                {"error", r.error().message()});
}

void ProtocolPersistence::store_media_descriptor(ProtocolStateStorage* state,
                                                 const MediaTransferDescriptor& d) const {
  store_media_record(state, category::kMediaDescriptors, d.file_id, media_descriptor_to_json(d),
                     "Failed to persist media descriptor");
}

void ProtocolPersistence::delete_media_descriptor_record(ProtocolStateStorage* state,
                                                         std::string_view key) const {
  delete_media_record(state, category::kMediaDescriptors, key, kDescriptorTexts.delete_failure);
}

void ProtocolPersistence::store_inbound_record(ProtocolStateStorage* state,
                                               const InboundTransferRecord& r) const {
  store_media_record(state, category::kInboundMedia, r.file_id, inbound_transfer_to_json(r),
                     "Failed to persist inbound transfer record");
}

void ProtocolPersistence::delete_inbound_record(ProtocolStateStorage* state,
                                                std::string_view file_id) const {
  delete_media_record(state, category::kInboundMedia, file_id, kInboundTexts.delete_failure);
}

Result<std::vector<std::string>, ProtocolError> ProtocolPersistence::list_media_keys(
    ProtocolStateStorage& state, std::string_view cat) {
  auto listed = state.list_keys(cat);
  if (listed.ok()) return std::move(listed).value();
  if (listed.error().kind == StateStorageError::Kind::NotFound) return std::vector<std::string>{};
  const MediaCategoryTexts& texts =
      cat == category::kMediaDescriptors ? kDescriptorTexts : kInboundTexts;
  return Err(ProtocolError::internal(std::string(texts.list_failure) + listed.error().message()));
}

template <typename Rec, typename Parse>
std::vector<Rec> ProtocolPersistence::restore_media_records(
    ProtocolStateStorage* state, std::string_view cat, const std::vector<std::string>& keys,
    DeleteShare& share, uint64_t lifetime_ms, int64_t now_ns, Parse parse) {
  const MediaCategoryTexts& texts =
      cat == category::kMediaDescriptors ? kDescriptorTexts : kInboundTexts;
  std::vector<Rec> kept;
  // A lifetime beyond the clock's range expires nothing.
  const std::optional<int64_t> cutoff = lifetime_cutoff_ns(now_ns, lifetime_ms);
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& key = keys[i];
    auto loaded = records_.load(*state, cat, key, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto d = parse(ByteView(loaded.value().value));
    if (!d.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", texts.corrupted}, {"file_id", key},
                  {"error", d.error().to_string()});
      if (consume_delete_budget(&share)) delete_media_record(state, cat, key, texts.delete_failure);
      continue;
    }
    if (cutoff && recorded_ns(d.value()) <= *cutoff) {
      BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", texts.expired}, {"file_id", key});
      if (consume_delete_budget(&share)) delete_media_record(state, cat, key, texts.delete_failure);
      continue;
    }
    kept.push_back(std::move(d).value());
  }
  return kept;
}

void ProtocolPersistence::log_share_exhausted(const DeleteShare& share, std::string_view cat) {
  if (!share.exhausted) return;
  const MediaCategoryTexts& texts =
      cat == category::kMediaDescriptors ? kDescriptorTexts : kInboundTexts;
  BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", texts.budget_hit}, {"deleted", share.deleted},
              {"budget", LaunchDeleteBudget::kDeletions});
}

Result<MediaDescriptorRestore, ProtocolError> ProtocolPersistence::restore_media_descriptors(
    ProtocolStateStorage* state, LaunchDeleteBudget& c, uint64_t lifetime_ms, int64_t now_ns) {
  MediaDescriptorRestore out;
  if (state == nullptr) return out;
  BRENVIK_TRY(std::vector<std::string> keys, list_media_keys(*state, category::kMediaDescriptors));
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  out.kept = restore_media_records<MediaTransferDescriptor>(state, category::kMediaDescriptors,
                                                            keys, share, lifetime_ms, now_ns,
                                                            media_descriptor_from_json);
  // Past the newest sixteen a descriptor is not kept; the host hears of
  // each one dropped that start() never announced (media_send_failed). A
  // descriptor that outlived the outbox lifetime was dropped above without
  // any report, announced or not: each start within that lifetime announced
  // it (media_resend_required), and a host that never resent it by then has
  // let it go. That file ends in silence.
  out.over_cap = prune_to_newest(
      out.kept, kMediaDescriptorsKept, [](const MediaTransferDescriptor&) { return true; },
      [&](const std::string& file_id) {
        if (!consume_delete_budget(&share)) return false;
        delete_media_descriptor_record(state, file_id);
        return true;
      });
  log_share_exhausted(share, category::kMediaDescriptors);
  if (!out.kept.empty())
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored media transfer descriptors from storage"},
                {"count", uint64_t(out.kept.size())});
  return out;
}

Result<std::vector<InboundTransferRecord>, ProtocolError>
ProtocolPersistence::restore_inbound_records(ProtocolStateStorage* state, LaunchDeleteBudget& c,
                                             uint64_t lifetime_ms, int64_t now_ns) {
  std::vector<InboundTransferRecord> kept;
  if (state == nullptr) return kept;
  BRENVIK_TRY(std::vector<std::string> keys, list_media_keys(*state, category::kInboundMedia));
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  kept = restore_media_records<InboundTransferRecord>(
      state, category::kInboundMedia, keys, share, lifetime_ms, now_ns, inbound_transfer_from_json);
  // Transfers under way are each kept; of the files delivered, and of the
  // sends reported lost, only the newest are remembered, as while running (a
  // resend of an older delivered file is delivered again, which the cap
  // makes a rare case; an older lost send's resend cannot be opened again).
  auto drop = [&](const std::string& file_id) {
    if (!consume_delete_budget(&share)) return false;
    delete_inbound_record(state, file_id);
    return true;
  };
  prune_to_newest(
      kept, kCompletedInboundKept,
      [](const InboundTransferRecord& r) {
        return r.state == InboundTransferRecord::State::Completed;
      },
      drop);
  std::vector<const InboundTransferRecord*> lost;
  for (const InboundTransferRecord& r : kept) lost.push_back(&r);
  const std::vector<std::string> over =
      lost_sends_over_bound(lost, kLostInboundKept, kLostInboundTotal);
  if (!over.empty()) {
    const std::unordered_set<std::string> gone(over.begin(), over.end());
    for (const std::string& file_id : over) (void)drop(file_id);
    std::erase_if(kept, [&](const InboundTransferRecord& r) {
      return r.state == InboundTransferRecord::State::Lost && gone.contains(r.file_id);
    });
  }
  // Oldest first, so that what the traces list is remembered in the order it
  // was refused.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const InboundTransferRecord& a, const InboundTransferRecord& b) {
                     return a.recorded_at_ns < b.recorded_at_ns;
                   });
  log_share_exhausted(share, category::kInboundMedia);
  if (!kept.empty())
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored inbound transfer records from storage"},
                {"count", uint64_t(kept.size())});
  return kept;
}

}  // namespace brenvik::persist
