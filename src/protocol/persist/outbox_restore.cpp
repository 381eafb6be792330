// Outbox records: the write-through of the send path and the restore at MLS
// initialisation.
#include <algorithm>
#include <map>

#include "protocol/persist/outbox_record.h"
#include "protocol/persist/persistence.h"
#include "protocol/persist/state_category.h"
#include "protocol/reserved_markers.h"
#include "protocol/sessions/welcome_lifecycle.h"
#include "util/log.h"

namespace brenvik::persist {
namespace {

constexpr std::string_view kProbeMarker = "__MLS_CONFIRM_PROBE__";
constexpr std::string_view kOutboxLostReason =
    "Outbox entry could not be recovered from protocol-state storage";

bool is_probe(const Message& m) {
  return m.content.size() >= kProbeMarker.size() && m.content.starts_with(kProbeMarker);
}
// Presence and typing signals (is_ephemeral_signal): resent after a
// restart they would only report a stale state. Their entries wait for the
// acknowledgement in memory alone, so a signal costs no durable write (and
// a presence update on a sealed file store no fsync).
bool is_ephemeral_signal(const Message& m) {
  return brenvik::is_ephemeral_signal(m.content);
}

// `t` minus `secs` seconds, when representable.
std::optional<UnixTime> minus_secs(UnixTime t, int64_t secs) {
  if (secs < 0 || t.seconds < INT64_MIN + secs) return std::nullopt;
  return UnixTime{t.seconds - secs, t.nanos};
}
std::optional<UnixTime> minus_ms(UnixTime t, uint64_t ms) {
  if (ms > uint64_t(INT64_MAX)) return std::nullopt;
  const int64_t secs = int64_t(ms / 1000);
  const uint32_t rem_ns = uint32_t(ms % 1000) * 1'000'000;
  auto base = minus_secs(t, secs);
  if (!base) return std::nullopt;
  if (base->nanos >= rem_ns) return UnixTime{base->seconds, base->nanos - rem_ns};
  if (base->seconds == INT64_MIN) return std::nullopt;
  return UnixTime{base->seconds - 1, base->nanos + 1'000'000'000 - rem_ns};
}

// The lifetime rules, in order: the relay push window, then the absolute
// lifetime (idle for L and older than 4L). A cut-off that cannot be
// represented keeps the entry.
bool keep_restored_outbox_entry(UnixTime now, uint64_t l_ms, const OutboxRecord& e) {
  if (e.relay_pushed) {
    if (auto cut = minus_secs(now, ProtocolPersistence::kRelayPushWindowSecs);
        cut && utc_at_or_before(e.first_sent_at, *cut))
      return false;
  }
  const uint64_t l4 = l_ms > UINT64_MAX / 4 ? UINT64_MAX : l_ms * 4;
  auto idle_cut = minus_ms(now, l_ms);
  auto age_cut = minus_ms(now, l4);
  if (idle_cut && age_cut && utc_at_or_before(e.last_sent_at, *idle_cut) &&
      utc_at_or_before(e.first_sent_at, *age_cut))
    return false;
  return true;
}

}  // namespace

ProtocolEvent lost_message_event(std::string_view key, std::string_view reason) {
  if (auto id = parse_message_id(key); id.ok())
    return ProtocolEvent(
        event::MessageFailed{display_message_id(id.value()), std::string(reason), 0});
  return ProtocolEvent(event::ConvergenceDiag{
      "pending_state_lost", std::string(key),
      std::string(reason) + ", and its message id could not be recovered from the record key"});
}

std::optional<ProtocolEvent> lost_record_event(std::string_view cat, std::string_view key) {
  if (cat == category::kPendingMessages)
    return ProtocolEvent(event::ConvergenceDiag{
        "pending_state_lost", std::string(key),
        "Messages queued before the storage split exceeded the protocol-state record limit and "
        "could not be migrated"});
  if (cat == category::kOutbox)
    return lost_message_event(key, "Outbox entry from a previous version was too large to migrate");
  return std::nullopt;
}

bool ProtocolPersistence::has_outbox_record(const Message& m) {
  return m.content_type != ContentType::FileChunk && !is_probe(m) && !is_ephemeral_signal(m);
}

bool ProtocolPersistence::store_outbox_record(ProtocolStateStorage* state,
                                              const OutboxEntry& entry) const {
  if (state == nullptr || !has_outbox_record(entry.message)) return false;
  const std::string id = display_message_id(entry.message.id);
  const std::string value = outbox_entry_to_json(entry);
  if (auto r = records_.store(*state, category::kOutbox, id, as_bytes(value)); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist outbox entry"},
                {"message_id", id}, {"error", r.error().message()});
    return false;
  }
  return true;
}

void ProtocolPersistence::delete_outbox_record(ProtocolStateStorage* state,
                                               std::string_view key) const {
  if (state == nullptr) return;
  if (auto r = state->delete_(category::kOutbox, key); !r.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to delete outbox key"},
                {"message_id", key}, {"error", r.error().message()});
}

Result<OutboxRestoreResult, ProtocolError> ProtocolPersistence::restore_outbox(
    ProtocolStateStorage* state, Outbox& outbox, LaunchDeleteBudget& d, uint64_t lifetime_ms,
    UnixTime now) {
  OutboxRestoreResult out;
  if (state == nullptr) return out;
  auto listed = state->list_keys(category::kOutbox);
  if (!listed.ok()) {
    if (listed.error().kind != StateStorageError::Kind::NotFound)
      return Err(
          ProtocolError::internal("Failed to list outbox entries: " + listed.error().message()));
    listed = std::vector<std::string>{};
  }
  const std::vector<std::string>& keys = listed.value();
  DeleteShare share = DeleteShare::whole(d, /*strict=*/false);
  bool spent = false;
  // One deletion within the share; false (and the budget marked spent) when
  // no unit remains.
  auto take_unit = [&]() {
    if (!share.has_unit()) {
      spent = true;
      return false;
    }
    (void)consume_delete_budget(&share);
    return true;
  };

  struct Restored {
    OutboxRecord rec;
    std::string key;
  };
  const size_t walk = std::min(keys.size(), kOutboxWalkCap);
  std::vector<Restored> restored;
  restored.reserve(walk);
  std::vector<std::string> lost_keys;
  uint64_t probes = 0;
  uint64_t signals = 0;
  for (size_t i = 0; i < walk; ++i) {
    const std::string& key = keys[i];
    if (!share.has_unit()) {
      spent = true;
      break;
    }
    auto loaded = records_.load(*state, category::kOutbox, key, &share);
    if (!loaded.ok() || loaded.value().kind == StateRecordLoad::Kind::LeftInPlace) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Outbox entry could not be read this session; leaving it in place"},
                  {"message_id", key});
      continue;
    }
    if (loaded.value().kind == StateRecordLoad::Kind::Absent) continue;
    if (loaded.value().kind == StateRecordLoad::Kind::Dropped) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping unreadable outbox entry"},
                  {"message_id", key});
      lost_keys.push_back(key);
      continue;
    }
    auto rec = outbox_record_from_json(loaded.value().value);
    if (!rec.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping corrupted outbox entry"},
                  {"message_id", key}, {"error", rec.error().to_string()});
      if (take_unit()) delete_outbox_record(state, key);
      lost_keys.push_back(key);
      continue;
    }
    if (rec.value().message.content_type == ContentType::FileChunk) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping persisted media outbox entry"},
                  {"message_id", key});
      if (take_unit()) delete_outbox_record(state, key);
      continue;
    }
    if (is_probe(rec.value().message)) {
      if (take_unit()) delete_outbox_record(state, key);
      ++probes;
      continue;
    }
    // A presence or typing signal written by an earlier version: stale by
    // now, and its delivery would no longer delete the record.
    if (is_ephemeral_signal(rec.value().message)) {
      if (take_unit()) delete_outbox_record(state, key);
      ++signals;
      continue;
    }
    restored.push_back({std::move(rec).value(), key});
  }
  if (probes > 0)
    BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "outbox_entry_dropped"},
                {"event", "outbox_entry_dropped"}, {"repair_action", "legacy_confirmation_probe"},
                {"count", probes});
  if (signals > 0)
    BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "outbox_entry_dropped"},
                {"event", "outbox_entry_dropped"}, {"repair_action", "legacy_ephemeral_signal"},
                {"count", signals});

  // A record whose key is not the canonical text of its message id would
  // outlive the delivery of its message (delivery deletes the canonical key)
  // and bring the message back at every launch: it is rewritten under the
  // canonical key and the other key is deleted, one unit of the budget.
  // Without a unit the old key stays for a later launch.
  auto is_stray = [](const Restored& r) { return r.key != display_message_id(r.rec.message.id); };
  std::vector<std::string> stray_keys;

  // The entries stay where they were read; the lifetime rules, the cap and
  // the restore work on their indices. Entries are large: every vector of
  // them that is filled again costs a copy and fresh pages.
  std::vector<size_t> kept;
  std::vector<size_t> removed;
  kept.reserve(restored.size());
  for (size_t i = 0; i < restored.size(); ++i)
    (keep_restored_outbox_entry(now, lifetime_ms, restored[i].rec) ? kept : removed).push_back(i);
  // Events are large (about a kilobyte each): each batch is sized once
  // instead of growing through copies into fresh pages.
  out.lifetime_failures.reserve(removed.size());
  for (size_t i : removed) {
    const Restored& r = restored[i];
    if (!take_unit()) break;
    if (is_stray(r)) stray_keys.push_back(r.key);
    const std::string id = display_message_id(r.rec.message.id);
    delete_outbox_record(state, id);
    if (r.rec.relay_pushed) {
      BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "outbox_entry_dropped"},
                  {"event", "outbox_entry_dropped"}, {"message_id", id},
                  {"repair_action", "relay_push_window_closed"});
    } else {
      BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "outbox_entry_dropped"},
                  {"event", "outbox_entry_dropped"}, {"message_id", id},
                  {"repair_action", "absolute_lifetime_exceeded"});
      out.lifetime_failures.push_back(
          event::MessageFailed{id, "Outbox lifetime exceeded", r.rec.attempt_count});
    }
  }
  // Each room keeps its own bound, as it did before the restart: the
  // frames of the library's own and the host's signals never take the
  // room of the host's messages, nor these theirs. The bound fails here
  // only what it could fail while the device ran, so that a restart keeps
  // every entry the running outbox kept: an entry whose copy may have left
  // (OutboxRecord::may_have_left) may still arrive and is never failed for
  // room, nor counted against it (a running outbox keeps any number of
  // them, taken by carriers or neighbours), while those that never left
  // share the room. Only a replication frame gives way whether it left or
  // not: the documents' state makes it again. Only an entry whose id the
  // host was given (its messages and signals) is reported failed; a frame
  // of the library's own over its bound (a store written by another build)
  // goes with a log line.
  auto room_of = [](const OutboxRecord& r) {
    const Outbox::Owner owner = !r.own_frame    ? Outbox::Owner::kHost
                                : r.replication ? Outbox::Owner::kReplication
                                                : Outbox::Owner::kLibrary;
    return Outbox::room_of(owner, r.message.content);
  };
  auto bounded = [](Outbox::Room room, const OutboxRecord& r) {
    return room == Outbox::Room::kReplication || !r.may_have_left;
  };
  std::map<Outbox::Room, std::vector<size_t>> by_room;
  for (size_t i : kept) {
    const Outbox::Room room = room_of(restored[i].rec);
    // Entries outside the bound are kept whatever the room holds.
    if (!bounded(room, restored[i].rec)) continue;
    by_room[room].push_back(i);
  }
  std::erase_if(kept, [&](size_t i) { return bounded(room_of(restored[i].rec), restored[i].rec); });
  for (auto& [room, in_room] : by_room) {
    const size_t capacity = Outbox::capacity_of(room);
    if (in_room.size() > capacity) {
      // Newest first, ties in listing order.
      std::stable_sort(in_room.begin(), in_room.end(), [&](size_t a, size_t b) {
        return utc_before(restored[b].rec.last_sent_at, restored[a].rec.last_sent_at);
      });
      const bool hosts = room == Outbox::Room::kUser || room == Outbox::Room::kSignal;
      for (size_t cut = capacity; cut < in_room.size(); ++cut) {
        if (!take_unit()) break;
        const Restored& r = restored[in_room[cut]];
        const std::string id = display_message_id(r.rec.message.id);
        delete_outbox_record(state, id);
        if (is_stray(r)) stray_keys.push_back(r.key);
        if (hosts)
          out.capacity_failures.push_back(
              event::MessageFailed{id, "Outbox capacity exceeded", r.rec.attempt_count});
        else
          BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "outbox_entry_dropped"},
                      {"event", "outbox_entry_dropped"}, {"message_id", id},
                      {"repair_action", "own_frame_room_exceeded"});
      }
      // What the budget left undeleted stays on disk for a later launch.
      in_room.resize(capacity);
    }
    kept.insert(kept.end(), in_room.begin(), in_room.end());
  }
  for (const std::string& key : lost_keys)
    out.lost.push_back(lost_message_event(key, kOutboxLostReason));

  if (keys.size() > kOutboxWalkCap)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Outbox store listed more entries than any legitimate run can produce; ignoring "
                 "the tail"},
                {"listed", uint64_t(keys.size())}, {"cap", uint64_t(kOutboxWalkCap)});

  // Refresh the carrier-relative lifetime of entries idle for a whole L.
  std::vector<OutboxEntry> rewrite;
  std::vector<const Restored*> strays_kept;
  auto idle_cut = minus_ms(now, lifetime_ms);
  for (size_t i : kept) {
    Restored& r = restored[i];
    if (idle_cut && utc_at_or_before(r.rec.last_sent_at, *idle_cut)) {
      r.rec.last_sent_at = now;
      BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "outbox_entry_restored"},
                  {"event", "outbox_entry_restored"},
                  {"message_id", display_message_id(r.rec.message.id)},
                  {"repair_action", "ttl_refreshed_carrier_relative"});
      rewrite.push_back(r.rec.to_entry());
    }
    if (is_stray(r)) strays_kept.push_back(&r);
  }
  // Entries queued before the restore ran that the store did not hold.
  std::unordered_set<MessageId, MessageIdHash> restored_ids;
  for (size_t i : kept) restored_ids.insert(restored[i].rec.message.id);
  for (const auto& [id, entry] : outbox.entries())
    if (!restored_ids.contains(id)) rewrite.push_back(entry);

  for (const OutboxEntry& e : rewrite) store_outbox_record(state, e);
  // A stray key goes once its entry stands under its canonical key (or the
  // entry was settled above); a failed write keeps it for a later launch.
  for (const Restored* r : strays_kept)
    if (store_outbox_record(state, r->rec.to_entry())) stray_keys.push_back(r->key);
  for (size_t i : kept) outbox.restore_entry(std::move(restored[i].rec).to_entry());
  for (const std::string& key : stray_keys) {
    if (!take_unit()) break;
    delete_outbox_record(state, key);
  }
  if (spent || share.exhausted)
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Outbox restore spent its delete budget; the remaining entries are left on disk "
                 "and restored on a later launch"},
                {"deleted", share.deleted}, {"budget", LaunchDeleteBudget::kDeletions});
  out.restored = kept.size();
  if (!kept.empty())
    BRENVIK_LOG(LogLevel::Info, kTarget, {"message", "Restored outbox entries from storage"},
                {"count", uint64_t(kept.size())});
  return out;
}

}  // namespace brenvik::persist
