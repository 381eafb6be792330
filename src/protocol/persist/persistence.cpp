// The record key, the legacy adoption, the scrub secret, the Lamport clock
// and the seen set.
#include "protocol/persist/persistence.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "crypto/random.h"
#include "protocol/persist/seen_set_record.h"
#include "protocol/persist/state_category.h"
#include "util/log.h"
#include "util/uuid.h"

namespace brenvik::persist {
namespace {

// Carries protocol state from one launch to the next. The record key and the telemetry scrub
// secret come from secure storage, while the Lamport clock and the ids already seen go through
// `records_` into the state storage, and legacy records are moved there from secure storage. Seen
// ids live in two forms: one whole set, and a ring of small records for ids given since that set
// was last written. The set must be stored before the ring overwrites records whose ids it lacks,
// and the restore merges both. The clock is stored as eight bytes, lowest first.
std::array<uint8_t, 8> le64(uint64_t v) {
  std::array<uint8_t, 8> b{};
  for (size_t i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return b;
}
// Reads eight bytes without checking the length, so the caller must do that. For example 0x2C,
// 0x01 and six zero bytes give 0x012C, which is 300.
uint64_t read_le64(ByteView b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

}  // namespace

// Holds one state only: a second call replaces the first. It covers the record key and the clock
// mark, not the scrub secret or the seen-set counters.
void ProtocolPersistence::snapshot() {
  saved_ = Saved{records_.record_key(), persisted_lamport_};
}

// Needs a snapshot taken before, and uses it up: each rollback must be paired with its own
// snapshot call.
void ProtocolPersistence::rollback() {
  // A snapshot without a key is a state of its own, so a key installed since then has to be
  // cleared and not kept.
  if (saved_->record_key)
    records_.install_record_key(saved_->record_key->view());
  else
    records_.clear_record_key();
  // Only the mark in memory goes back; a clock written in the meantime stays in storage. The next
  // checkpoint measures its distance from this older mark.
  persisted_lamport_ = saved_->persisted_lamport_clock;
  saved_.reset();
}

// ------------------------------------------------------------ record key

void ProtocolPersistence::restore_record_key(mls::MlsStorage& secure) {
  // Cleared first, so that each early return below leaves no key installed and not one from an
  // earlier call.
  records_.clear_record_key();
  auto loaded = secure.load(kRecordKeyLabel, kCurrent);
  std::optional<std::string> unusable;
  // Three cases: corrupted data leads to a new key with a warning, a missing key to a new one
  // without it, and any other error ends the call. A key that merely cannot be read now may be
  // readable later, and a new one stored under the same label would replace it.
  if (!loaded.ok()) {
    const mls::MlsStorageError& e = loaded.error();
    if (e.kind == mls::MlsStorageError::Kind::CorruptedData) {
      unusable = e.text;
    } else if (e.kind != mls::MlsStorageError::Kind::KeyNotFound) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message",
                   "Failed to load protocol state record key; sensitive protocol state will not "
                   "be persisted this session"},
                  {"error", e.message()});
      return;
    }
  } else if (std::optional<Bytes>& v = loaded.value()) {
    const size_t len = v->size();
    // The key is installed before the wipe below overwrites the bytes it is read from. The wipe
    // runs for a value of the wrong length too.
    if (len == 32) records_.install_record_key(*v);
    crypto::secure_wipe(v->data(), v->size());
    if (len == 32) {
      BRENVIK_LOG(LogLevel::Debug, kTarget,
                  {"message", "Restored protocol state record key from secure storage"});
      return;
    }
    // A value of the wrong length is treated like corrupted data and falls through to the
    // generation of a new key.
    unusable = "stored key is " + std::to_string(len) + " bytes, expected 32";
  }
  // Empty when storage had no key at all, which is the normal first launch and needs no warning.
  if (unusable) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Protocol state record key is not a key and cannot be recovered; regenerating. "
                 "Every record sealed under the old key is unrecoverable and will be settled as "
                 "failed on restore; this is not routine key generation"},
                {"reason", *unusable});
  }
  auto fresh = crypto::random_secret_32();
  if (!fresh.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Failed to persist protocol state record key; sensitive protocol state will not "
                 "be persisted this session"},
                {"error", crypto::crypto_error_message(fresh.error())});
    return;
  }
  // Stored before it is installed. Records sealed under a key that never reached storage could not
  // be opened after the next launch.
  if (auto r = secure.store(kRecordKeyLabel, kCurrent, fresh.value().view()); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Failed to persist protocol state record key; sensitive protocol state will not "
                 "be persisted this session"},
                {"error", r.error().message()});
    return;
  }
  records_.install_record_key(fresh.value().view());
  BRENVIK_LOG(LogLevel::Info, kTarget,
              {"message", "Generated and persisted per-install protocol state record key"});
}

// ------------------------------------------------------- legacy adoption

std::vector<ProtocolEvent> ProtocolPersistence::adopt_legacy_protocol_state(
    mls::MlsStorage& secure, ProtocolStateStorage& state) {
  // Can be run again after an incomplete pass: records already in the new store are skipped, and
  // the marker is written only when a pass had no gaps. The events name records that neither store
  // can supply any more.
  std::vector<ProtocolEvent> events;
  // Only the presence of the marker counts, not its content. A missing or corrupted one leads to
  // another pass, which does no harm because existing records win; other read errors skip the
  // adoption for this launch.
  auto marker = state.load(category::kProtocolStateAdoption, kAdoptionKey);
  if (marker.ok()) {
    if (marker.value()) return events;
  } else if (marker.error().kind != StateStorageError::Kind::NotFound &&
             marker.error().kind != StateStorageError::Kind::Corrupted) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Could not read the protocol-state adoption marker; skipping adoption"},
                {"error", marker.error().message()});
    return events;
  }

  // One skipped record or category is enough to set it. The marker then stays unwritten and the
  // next launch walks all categories again.
  bool partial = false;
  uint64_t adopted = 0;
  // Not each category has an event for a lost record, hence the optional.
  auto lost = [&](std::string_view cat, std::string_view key) {
    if (auto e = lost_record_event(cat, key)) events.push_back(std::move(*e));
  };
  for (std::string_view cat : kLegacyAdoptionCategories) {
    auto listed = secure.list_keys(cat);
    if (!listed.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to list legacy protocol state"},
                  {"key_type", cat}, {"error", listed.error().message()});
      partial = true;
      continue;
    }
    std::vector<std::string>& keys = listed.value();
    // Adopted entries are deleted from secure storage, so the list gets shorter from launch to
    // launch. With ten entries over the cap, this pass takes the first kLegacyCap and the next one
    // finds the other ten, provided the deletions went through.
    if (keys.size() > kLegacyCap) {
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message",
                   "Legacy protocol state listed more entries than any legitimate run can "
                   "produce; adopting a prefix and retrying the rest next launch"},
                  {"key_type", cat}, {"listed", uint64_t(keys.size())},
                  {"cap", uint64_t(kLegacyCap)});
      partial = true;
      keys.resize(kLegacyCap);
    }
    for (const std::string& key : keys) {
      auto probe = records_.load(state, cat, key, nullptr);
      if (!probe.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", "Failed to probe protocol state during adoption"},
                    {"key_type", cat}, {"error", probe.error().message()});
        partial = true;
        continue;
      }
      const StateRecordLoad::Kind kind = probe.value().kind;
      // The newer record may be good and only unreadable for now. Storing the legacy copy under
      // the same key would overwrite it with older state.
      if (kind == StateRecordLoad::Kind::LeftInPlace) {
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message",
                     "Protocol state record unreadable this session; deferring adoption of its "
                     "legacy twin"},
                    {"key_type", cat});
        partial = true;
        continue;
      }
      if (kind == StateRecordLoad::Kind::Found) continue;  // the new store wins
      // Reached only when the new store has no usable record, because it was absent or has just
      // been dropped.
      auto legacy = secure.load(cat, key);
      if (!legacy.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to read legacy protocol state"},
                    {"key_type", cat}, {"error", legacy.error().message()});
        partial = true;
        continue;
      }
      if (!legacy.value()) {
        // With no legacy copy either, a dropped record is a real loss. An absent one is not: both
        // stores simply have nothing under this key.
        if (kind == StateRecordLoad::Kind::Dropped) lost(cat, key);
        continue;
      }
      const Bytes& value = *legacy.value();
      // Given up for good and reported, without setting `partial`: a retry would meet the same
      // size again, and the marker would never be written.
      if (value.size() > kMaxRecordBytes) {
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", "Dropping oversized legacy protocol state record"},
                    {"key_type", cat}, {"len", uint64_t(value.size())});
        lost(cat, key);
        (void)secure.delete_(cat, key);
        continue;
      }
      // Copy first, delete second. If the process stops in between, both copies exist and the next
      // pass keeps the new one.
      if (auto st = records_.store(state, cat, key, value); !st.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", "Failed to adopt legacy protocol state record"}, {"key_type", cat},
                    {"error", st.error().message()});
        partial = true;
        continue;
      }
      // A failed deletion does not make the pass partial, because the record is already in the new
      // store. The legacy copy is then merely left behind.
      if (auto d = secure.delete_(cat, key); !d.ok())
        BRENVIK_LOG(LogLevel::Debug, kTarget,
                    {"message", "Failed to delete adopted legacy protocol state record"},
                    {"key_type", cat}, {"error", d.error().message()});
      ++adopted;
    }
  }
  if (partial) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message",
                 "Pre-split protocol state only partially adopted; will retry on the next launch"},
                {"adopted", adopted});
    // The events go out even after an incomplete pass, since the losses they report are already
    // final.
    return events;
  }
  // The value is empty because only its presence is checked. If this write fails, the next launch
  // repeats the walk and finds the adopted records in place.
  if (auto st = records_.store(state, category::kProtocolStateAdoption, kAdoptionKey, ByteView{});
      !st.ok())
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to record the protocol-state adoption marker"},
                {"error", st.error().message()});
  if (adopted > 0)
    BRENVIK_LOG(LogLevel::Info, kTarget,
                {"message", "Adopted pre-split protocol state from secure storage"},
                {"count", adopted});
  return events;
}

// ---------------------------------------------------------- scrub secret

void ProtocolPersistence::restore_scrub_secret(mls::MlsStorage& secure,
                                               std::array<uint8_t, 16>& scrub) {
  // Once the secret is known to be in storage, further calls change nothing, so values scrubbed
  // within one run keep the same key.
  if (scrub_secret_persistent_) return;
  auto loaded = secure.load(kScrubSecretLabel, kCurrent);
  // The caller's random value in `scrub` stays in use and the flag stays false, so a later call
  // tries again. An absent secret arrives as an empty optional and goes on to the generation
  // below.
  if (!loaded.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to load telemetry scrub secret; keeping random fallback"},
                {"error", loaded.error().message()});
    return;
  }
  if (std::optional<Bytes>& v = loaded.value()) {
    // Decided before the wipe, and the copy is made before it as well. Bytes of the wrong length
    // are wiped too, but never copied.
    const bool fits = v->size() == 16;
    if (fits) std::memcpy(scrub.data(), v->data(), 16);
    crypto::secure_wipe(v->data(), v->size());
    if (fits) {
      scrub_secret_persistent_ = true;
      BRENVIK_LOG(LogLevel::Debug, kTarget,
                  {"message", "Restored persistent telemetry scrub secret from storage"});
      return;
    }
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Persisted scrub secret had unexpected length; regenerating"});
  }
  // The version and variant bits of a v4 UUID are fixed; the other 122 are
  // random, plenty for a keyed hash.
  std::array<uint8_t, 16> fresh = Uuid::random_v4().bytes;
  // Put to use before the store is tried, so a failed write still leaves this run with a fresh
  // secret; it just does not outlast the run.
  scrub = fresh;
  auto st = secure.store(kScrubSecretLabel, kCurrent, ByteView(fresh.data(), fresh.size()));
  // Only the local copy is wiped, and only after the store has read it; `scrub` keeps the value.
  crypto::secure_wipe(fresh.data(), fresh.size());
  if (!st.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Failed to persist telemetry scrub secret; using session-local secret"},
                {"error", st.error().message()});
    return;
  }
  // Set only after a successful store, so that a failure leaves the next call free to try again.
  scrub_secret_persistent_ = true;
  BRENVIK_LOG(LogLevel::Info, kTarget,
              {"message", "Generated and persisted per-install telemetry scrub secret"});
}

// --------------------------------------------------------- Lamport clock

void ProtocolPersistence::checkpoint_lamport_clock(ProtocolStateStorage* state, uint64_t clock) {
  // Spares a write for each tick. With the mark at 100, the next write comes when the clock
  // reaches 100 + kLamportPersistStep. The subtraction is unsigned, so a clock below the mark
  // gives a huge difference and is written at once.
  if (clock - persisted_lamport_ >= kLamportPersistStep) persist_lamport_clock(state, clock);
}

// Writes without looking at the step. The mark moves only after a successful store, so after a
// failure the distance stays large and the next checkpoint tries again.
void ProtocolPersistence::persist_lamport_clock(ProtocolStateStorage* state, uint64_t clock) {
  if (state == nullptr) return;
  const auto bytes = le64(clock);
  if (auto r = records_.store(*state, category::kLamportClock, kCurrent, bytes); !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist Lamport clock"},
                {"error", r.error().message()});
    return;
  }
  persisted_lamport_ = clock;
}

void ProtocolPersistence::restore_lamport_clock(ProtocolStateStorage& state, uint64_t& clock) {
  auto loaded = records_.load(state, category::kLamportClock, kCurrent, nullptr);
  // A clock that cannot be read leaves both the caller's value and the mark untouched.
  if (!loaded.ok() || !loaded.value().found()) return;
  const Bytes& v = loaded.value().value;
  // read_le64 takes eight bytes unchecked, so a shorter value has to be turned away here.
  if (v.size() != 8) {
    BRENVIK_LOG(
        LogLevel::Warn, kTarget,
        {"message", "Corrupted Lamport clock in storage (expected 8 bytes), starting fresh"},
        {"len", uint64_t(v.size())});
    return;
  }
  // The stored value is held to the ceiling first, and the clock then never moves backwards. With
  // a clock of 7 and 40 in storage it becomes 40; with 70 already reached it stays at 70.
  clock = std::max(clock, std::min(read_le64(v), kLamportCeiling));
  persisted_lamport_ = clock;
  BRENVIK_LOG(LogLevel::Debug, kTarget, {"message", "Restored Lamport clock from storage"},
              {"clock", clock});
}

// -------------------------------------------------------------- seen set

void ProtocolPersistence::persist_seen_set(ProtocolStateStorage* state, const Deduplicator& dedup,
                                           MonoTime now, uint32_t& changes,
                                           const std::vector<SeenId>& extra) {
  if (state == nullptr) return;
  DedupSeenRecord rec;
  // Takes at most kSeenSetEntries from the deduplicator. `extra` brings in ids that a caller hands
  // over before the deduplicator may have them.
  rec.entries = dedup.export_seen(kSeenSetEntries);
  if (!extra.empty()) {
    std::unordered_set<std::string_view> held;
    for (const SeenId& e : rec.entries) held.insert(e.id);
    for (const SeenId& e : extra)
      if (!held.contains(e.id)) rec.entries.push_back(e);
  }
  const std::string value = seen_set_record_to_json(rec);
  // On failure the counters below stay as they were, so the set still counts as changed and a
  // later call writes it again.
  if (auto r = records_.store(*state, category::kDedupSeenIds, kCurrent, as_bytes(value));
      !r.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist deduplicator seen set"},
                {"error", r.error().message()});
    return;
  }
  ++given_id_writes_;
  ++whole_set_writes_;
  // Clears the caller's counter through the reference. restore_received_ids uses such a zero as
  // the sign that the set was stored.
  changes = 0;
  seen_persisted_at_ = now;
  // The ring's ids are now covered by the set, so its records may be overwritten again.
  // write_given_ids also reads this zero as success.
  received_since_write_ = 0;
}

// Outside a pass the id is written at once in a record of its own. Inside one it is collected, so
// that many ids share a record and a single store.
void ProtocolPersistence::give_id(ProtocolStateStorage* state, const Deduplicator& dedup,
                                  std::string id, int64_t seen_at_ms, MonoTime now) {
  if (state == nullptr) return;
  if (pass_depth_ > 0) {
    given_in_pass_.push_back(SeenId{std::move(id), seen_at_ms});
    return;
  }
  write_given_ids(state, dedup, {SeenId{std::move(id), seen_at_ms}}, now);
}

void ProtocolPersistence::close_pass(ProtocolStateStorage* state, const Deduplicator& dedup,
                                     MonoTime now) {
  // Passes nest, and only the outermost close writes: from depth 2 the first close returns at 1,
  // and the second reaches 0 and goes on. The test for zero comes first, so an unmatched close
  // cannot push the depth below it.
  if (pass_depth_ == 0 || --pass_depth_ > 0) return;
  std::vector<SeenId> ids = std::move(given_in_pass_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly before the next
  // pass adds to it.
  given_in_pass_.clear();
  if (state != nullptr && !ids.empty()) write_given_ids(state, dedup, ids, now);
}

// Writes what has been collected so far without ending the pass; the depth stays and later ids are
// collected anew. Without storage the ids are kept, whereas close_pass discards them.
void ProtocolPersistence::write_pass_ids(ProtocolStateStorage* state, const Deduplicator& dedup,
                                         MonoTime now) {
  if (given_in_pass_.empty() || state == nullptr) return;
  std::vector<SeenId> ids = std::move(given_in_pass_);
  given_in_pass_.clear();
  write_given_ids(state, dedup, ids, now);
}

void ProtocolPersistence::write_given_ids(ProtocolStateStorage* state, const Deduplicator& dedup,
                                          const std::vector<SeenId>& ids, MonoTime now) {
  // A launch drops a record of more than kSeenSetEntries ids as unreadable,
  // so a larger pass (a long queue released at once) goes into as many
  // records as it takes, each within that cap; a pass within it is one
  // record, as always.
  for (size_t at = 0; at < ids.size(); at += kSeenSetEntries) {
    DedupSeenRecord rec;
    const auto first = ids.begin() + std::ptrdiff_t(at);
    // The last record takes what is left: twice the cap plus 5 ids make two full records and one
    // of 5.
    rec.entries.assign(first, first + std::ptrdiff_t(std::min(kSeenSetEntries, ids.size() - at)));
    // Every record but the one rewritten next may hold ids the set lacks.
    // The set written here carries the new ids itself: a road may give an
    // id before it marks it seen.
    if (received_since_write_ + 1 >= kReceivedIdRecords) {
      persist_seen_set(state, dedup, now, seen_set_changes_, rec.entries);
      // Zero means the set was stored and this batch needs no record of its own. If that write
      // failed, the counter is unchanged and the batch goes into the ring after all.
      if (received_since_write_ == 0) continue;  // the set holds these ids too
    }
    const std::string value = seen_set_record_to_json(rec);
    const std::string key = std::string(kReceivedIdPrefix) + std::to_string(next_received_record_);
    if (auto r = records_.store(*state, category::kDedupSeenIds, key, as_bytes(value)); !r.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Failed to persist a received message id"},
                  {"message_id", rec.entries.front().id}, {"count", uint64_t(rec.entries.size())},
                  {"error", r.error().message()});
      return;
    }
    ++given_id_writes_;
    // After the last slot the numbering returns to 0. It advances only after a successful store,
    // so a slot whose write failed is used again.
    next_received_record_ = (next_received_record_ + 1) % kReceivedIdRecords;
    ++received_since_write_;
  }
}

void ProtocolPersistence::persist_seen_set_if_dirty(ProtocolStateStorage* state,
                                                    const Deduplicator& dedup, MonoTime now,
                                                    uint32_t& changes) {
  if (changes == 0) return;
  // Enough changes are written at once, while fewer wait until the interval since the last write
  // is over. A `now` earlier than that write counts as not yet over.
  if (changes < kSeenSetChangeThreshold &&
      (now < seen_persisted_at_ ||
       now - seen_persisted_at_ < std::chrono::seconds(kSeenSetIntervalSecs)))
    return;
  persist_seen_set(state, dedup, now, changes);
}

// Merges the ring's records into the deduplicator and returns how many ids it took in. The order
// of the records does not matter, since each is merged by itself.
size_t ProtocolPersistence::restore_received_ids(ProtocolStateStorage& state, Deduplicator& dedup,
                                                 DeleteShare& share, int64_t now_unix_ns,
                                                 MonoTime now) {
  auto keys = state.list_keys(category::kDedupSeenIds);
  if (!keys.ok()) return 0;
  size_t imported = 0, read = 0;
  // Records past this build's ring (an earlier build kept 1,000): read,
  // then let go once the set holds their ids.
  std::vector<std::string> beyond;
  for (const std::string& key : keys.value()) {
    // The whole set lies in the same category under its own key and is restored by the caller.
    if (!key.starts_with(kReceivedIdPrefix)) continue;
    // Counts records by their key, readable or not, which bounds the work on an overlong listing.
    if (++read > kReceivedIdRecordsRead) break;
    const std::string_view index = std::string_view(key).substr(kReceivedIdPrefix.size());
    size_t n = 0;
    // Only a short, purely decimal index can belong to the ring. "12" gives 1 * 10 + 2 = 12 and is
    // then compared with the ring size, while "1a" or an empty index counts as outside. The sum
    // for a bad index is computed but not used.
    bool in_ring = !index.empty() && index.size() <= 6;
    for (char ch : index) {
      if (ch < '0' || ch > '9') in_ring = false;
      n = n * 10 + size_t(ch - '0');
    }
    in_ring = in_ring && n < kReceivedIdRecords;
    auto loaded = records_.load(state, category::kDedupSeenIds, key, &share);
    if (!loaded.ok() || !loaded.value().found()) continue;
    auto rec = seen_set_record_from_json(loaded.value().value);
    // An empty or overfull record, or one of another version, is rejected whole; none of its ids
    // are taken in.
    if (!rec.ok() || rec.value().version != DedupSeenRecord::kVersion ||
        rec.value().entries.empty() || rec.value().entries.size() > kSeenSetEntries) {
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping unreadable received message id"},
                  {"key", key});
      if (consume_delete_budget(&share)) (void)state.delete_(category::kDedupSeenIds, key);
      continue;
    }
    imported += dedup.restore_seen(rec.value().entries, now_unix_ns);
    // Noted only after its ids were merged, so a record that could not be read is not among those
    // let go below.
    if (!in_ring) beyond.push_back(key);
  }
  if (read > 0) {
    // This launch rewrites the records from the first on: the set takes
    // their ids in before any of them is rewritten (and on the next tick).
    received_since_write_ = kReceivedIdRecords;
    note_seen_set_change();
  }
  if (!beyond.empty()) {
    persist_seen_set(&state, dedup, now);
    // The counter was raised above and drops to zero only when the set was stored. Otherwise the
    // records beyond the ring are still the only place for their ids on disk, and they stay.
    if (seen_set_changes_ == 0)
      for (const std::string& key : beyond)
        if (consume_delete_budget(&share)) (void)state.delete_(category::kDedupSeenIds, key);
  }
  return imported;
}

void ProtocolPersistence::restore_seen_set(ProtocolStateStorage& state, Deduplicator& dedup,
                                           LaunchDeleteBudget& b, int64_t now_unix_ns,
                                           MonoTime now) {
  // A single share covers the set and the received records, so deletions for both count against
  // the same budget.
  DeleteShare share = DeleteShare::whole(b, /*strict=*/true);
  auto loaded = records_.load(state, category::kDedupSeenIds, kCurrent, &share);
  // A missing or unreadable set does not make the ring useless: its records stand alone and are
  // merged all the same.
  if (!loaded.ok() || !loaded.value().found()) {
    (void)restore_received_ids(state, dedup, share, now_unix_ns, now);
    return;
  }
  auto rec = seen_set_record_from_json(loaded.value().value);
  if (!rec.ok() || rec.value().version != DedupSeenRecord::kVersion) {
    if (!rec.ok())
      BRENVIK_LOG(LogLevel::Warn, kTarget, {"message", "Dropping corrupted deduplicator seen set"},
                  {"error", rec.error().to_string()});
    else
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "Dropping deduplicator seen set with an unknown record version"},
                  {"version", uint64_t(rec.value().version)});
    // Must come before the received records are restored. That step may store a new set under this
    // same key, which a later deletion would remove.
    if (consume_delete_budget(&share)) (void)state.delete_(category::kDedupSeenIds, kCurrent);
    (void)restore_received_ids(state, dedup, share, now_unix_ns, now);
    return;
  }
  // The count covers both sources and serves only the log line.
  size_t imported = dedup.restore_seen(rec.value().entries, now_unix_ns);
  imported += restore_received_ids(state, dedup, share, now_unix_ns, now);
  if (imported > 0)
    BRENVIK_LOG(LogLevel::Debug, kTarget,
                {"message", "Restored deduplicator seen set from storage"},
                {"imported", uint64_t(imported)}, {"listed", uint64_t(rec.value().entries.size())});
  // The write interval starts from this launch, so a few early changes wait their turn and do not
  // trigger a write straight away.
  seen_persisted_at_ = now;
}

}  // namespace brenvik::persist
