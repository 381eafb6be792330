// Media descriptors: write-through of the send path and the restore.
#include <algorithm>

#include "protocol/persist/media_descriptor_record.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"

namespace brenvik::persist {
// The outgoing descriptors and the incoming transfers are the same record in
// two categories; each keeps its own log texts.
void ProtocolPersistence::store_media_record(ProtocolStateStorage* state, std::string_view cat,
                                             const MediaTransferDescriptor& d,
                                             std::string_view failure) const {
  if (state == nullptr) return;
  const std::string value = media_descriptor_to_json(d);
  if (auto r = records_.store(*state, cat, d.file_id, as_bytes(value)); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", failure}, {"file_id", d.file_id},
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
  store_media_record(state, category::kMediaDescriptors, d, "Failed to persist media descriptor");
}

void ProtocolPersistence::delete_media_descriptor_record(ProtocolStateStorage* state,
                                                         std::string_view key) const {
  delete_media_record(state, category::kMediaDescriptors, key,
                      "Failed to delete media descriptor key");
}

void ProtocolPersistence::store_inbound_media(ProtocolStateStorage* state,
                                              const MediaTransferDescriptor& d) const {
  store_media_record(state, category::kInboundMedia, d,
                     "Failed to persist inbound transfer record");
}

void ProtocolPersistence::delete_inbound_media(ProtocolStateStorage* state,
                                               std::string_view file_id) const {
  delete_media_record(state, category::kInboundMedia, file_id,
                      "Failed to delete inbound transfer record");
}

Result<std::vector<MediaTransferDescriptor>, ProtocolError>
ProtocolPersistence::restore_media_descriptors(ProtocolStateStorage* state, LaunchDeleteBudget& c,
                                               uint64_t lifetime_ms, int64_t now_ns) {
  return restore_media_records(state, category::kMediaDescriptors, c, lifetime_ms, now_ns);
}

Result<std::vector<MediaTransferDescriptor>, ProtocolError>
ProtocolPersistence::restore_inbound_media(ProtocolStateStorage* state, LaunchDeleteBudget& c,
                                           uint64_t lifetime_ms, int64_t now_ns) {
  return restore_media_records(state, category::kInboundMedia, c, lifetime_ms, now_ns);
}

Result<std::vector<MediaTransferDescriptor>, ProtocolError>
ProtocolPersistence::restore_media_records(ProtocolStateStorage* state, std::string_view cat,
                                           LaunchDeleteBudget& c, uint64_t lifetime_ms,
                                           int64_t now_ns) {
  std::vector<MediaTransferDescriptor> kept;
  if (state == nullptr) return kept;
  auto listed = state->list_keys(cat);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(ProtocolError::internal(std::string(cat == category::kMediaDescriptors
                                                         ? "Failed to list media descriptors: "
                                                         : "Failed to list inbound media: ") +
                                         listed.error().message()));
    listed = std::vector<std::string>{};
  }
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  auto drop = [&](std::string_view key) {
    if (consume_delete_budget(&share))
      delete_media_record(state, cat, key, "Failed to delete media transfer record");
  };
  // now - lifetime; a lifetime beyond the clock's range expires nothing.
  const bool cut_valid = lifetime_ms <= uint64_t(INT64_MAX / 1'000'000) &&
                         now_ns >= INT64_MIN + int64_t(lifetime_ms) * 1'000'000;
  const int64_t cutoff = cut_valid ? now_ns - int64_t(lifetime_ms) * 1'000'000 : INT64_MIN;
  const std::vector<std::string>& keys = listed.value();
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    const std::string& key = keys[i];
    auto loaded = records_.load(*state, cat, key, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto d = media_descriptor_from_json(loaded.value().value);
    if (!d.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping corrupted media descriptor"},
                  {"file_id", key}, {"error", d.error().to_string()});
      drop(key);
      continue;
    }
    if (cut_valid && d.value().queued_at_ns <= cutoff) {
      BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", "Dropping expired media descriptor"},
                  {"file_id", key});
      drop(key);
      continue;
    }
    kept.push_back(std::move(d).value());
  }
  if (kept.size() > kMediaDescriptorsKept) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const MediaTransferDescriptor& a, const MediaTransferDescriptor& b) {
                       return a.queued_at_ns > b.queued_at_ns;
                     });
    for (size_t i = kMediaDescriptorsKept; i < kept.size(); ++i) drop(kept[i].file_id);
    kept.resize(kMediaDescriptorsKept);
  }
  if (share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Media descriptor prune hit its share of the launch delete budget; the "
                 "rest is left on disk for a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  if (!kept.empty())
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Restored media transfer descriptors from storage"}, {"category", cat},
                {"count", uint64_t(kept.size())});
  return kept;
}

}  // namespace brenvik::persist
