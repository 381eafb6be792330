// What this device owes its groups while the outbox has no room: the
// record's codec, and its writes, deletions and launch-time read.
#include "protocol/persist/owed_group_changes.h"

#include <algorithm>

#include "crypto/sha256.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "util/hex.h"
#include "util/json_record.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik {

// Turns a change owed to a group into a JSON record and back, and keeps those records in the
// protocol-state store. The key is computed from the change itself, so the write, the deletion and
// the launch read agree on a record's name without passing it along. Failures to store or delete
// go to the log alone, and without a store nothing is done. The launch read checks each record
// against its key and hands back the changes ordered by since_ms.
template <>
struct JsonRecord<OwedGroupChange> {
  using R = OwedGroupChange;
  static constexpr std::string_view kName = "struct OwedGroupChange";
  static constexpr NamedEnumJsonCodec<R::Kind, 2> kKindCodec{"enum OwedGroupChangeKind",
                                                             {"removal", "key_update"}};
  // An empty leaving_member is left out on writing and a missing one reads as empty, so one field
  // list serves both kinds; owed_group_change_from_json then decides whether the kind allows that.
  static constexpr auto fields() {
    return std::tuple{
        json_field("kind", &R::kind, kKindCodec), json_field("group_id", &R::group_id),
        json_field("leaving_member", &R::leaving_member, json_omit_empty(JsonCodec<std::string>{}),
                   FieldRule::Defaulted),
        json_field("local_epoch", &R::local_epoch), json_field("since_ms", &R::since_ms)};
  }
};

namespace persist {

// The zero byte marks where the group id ends: without it, group g1 with member 2a and group g12
// with member a would both hash g12a and share one record. local_epoch and since_ms stay out of
// the digest, so storing the same change with a later time lands on the same key.
std::string owed_group_change_key(const OwedGroupChange& c) {
  crypto::Sha256 h;
  h.update(as_bytes(c.group_id));
  if (c.kind == OwedGroupChange::Kind::Removal) {
    const uint8_t zero = 0;
    h.update(ByteView(&zero, 1));
    h.update(as_bytes(c.leaving_member));
  }
  const std::string prefix = c.kind == OwedGroupChange::Kind::Removal ? "removal-" : "key_update-";
  return prefix + hex_encode(h.finish());
}

std::string owed_group_change_to_json(const OwedGroupChange& c) {
  JsonWriter w(96 + c.group_id.size() + c.leaving_member.size());
  write_json_record(w, c);
  return w.take();
}

Result<OwedGroupChange, JsonError> owed_group_change_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(OwedGroupChange c, read_json_record<OwedGroupChange>(r));
  BRENVIK_TRY_VOID(r.finish());
  if (c.group_id.empty()) return Err(r.error("invalid value: empty `group_id`"));
  // A missing member has been read as empty by now, so this check is what makes the field required
  // for a removal.
  if (c.kind == OwedGroupChange::Kind::Removal && c.leaving_member.empty())
    return Err(r.error("missing field `leaving_member`"));
  // The key of a key update does not cover the member, so the key check at launch would not notice
  // a stray one.
  if (c.kind == OwedGroupChange::Kind::KeyUpdate && !c.leaving_member.empty())
    return Err(r.error("unexpected field `leaving_member` of a key update"));
  return c;
}

void ProtocolPersistence::store_owed_group_change(ProtocolStateStorage* state,
                                                  const OwedGroupChange& c) const {
  if (state == nullptr) return;
  const std::string value = owed_group_change_to_json(c);
  if (auto r = records_.store(*state, category::kOwedGroupChanges, owed_group_change_key(c),
                              as_bytes(value));
      !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to persist a group change owed while the outbox is full"},
                {"group_id", c.group_id}, {"error", r.error().message()});
}

void ProtocolPersistence::delete_owed_group_change(ProtocolStateStorage* state,
                                                   const OwedGroupChange& c) const {
  if (state == nullptr) return;
  // NotFound is no failure here: the record is gone either way, for example when its write had
  // failed.
  if (auto r = state->delete_(category::kOwedGroupChanges, owed_group_change_key(c));
      !r.ok() && r.error().kind != StateStorageError::Kind::NotFound)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to delete a group change no longer owed"},
                {"group_id", c.group_id}, {"error", r.error().message()});
}

std::vector<OwedGroupChange> ProtocolPersistence::restore_owed_group_changes(
    ProtocolStateStorage* state, LaunchDeleteBudget& c) const {
  std::vector<OwedGroupChange> owed;
  if (state == nullptr) return owed;
  auto listed = state->list_keys(category::kOwedGroupChanges);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Failed to list the group changes owed while the outbox was full"},
                  {"error", listed.error().message()});
    return owed;
  }
  DeleteShare share = DeleteShare::reserved(c, /*strict=*/true);
  uint64_t dropped = 0;
  const std::vector<std::string>& keys = listed.value();
  for (size_t i = 0; i < keys.size() && i < kListingCap; ++i) {
    auto loaded = records_.load(*state, category::kOwedGroupChanges, keys[i], &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    // Deletion computes the key from the change, so a record lying under another key could not be
    // removed that way and would return at later launches.
    auto change = owed_group_change_from_json(loaded.value().value);
    // A record under another change's key is no record of it.
    if (!change.ok() || owed_group_change_key(*change) != keys[i]) {
      ++dropped;
      // Without a unit of the budget the record stays in the store for a later launch, though it
      // is counted as dropped and not restored.
      if (consume_delete_budget(&share)) (void)state->delete_(category::kOwedGroupChanges, keys[i]);
      continue;
    }
    owed.push_back(std::move(change).value());
  }
  if (dropped > 0)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Dropped unreadable records of group changes owed"},
                {"dropped", dropped});
  // Oldest first: the mesh keeps as many as it holds, the earliest first.
  std::ranges::stable_sort(owed, {}, &OwedGroupChange::since_ms);
  return owed;
}

}  // namespace persist
}  // namespace brenvik
