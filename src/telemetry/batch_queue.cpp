/*
 * Keeps a bounded queue of telemetry batches in memory and, while it holds a claim on a storage,
 * mirrors them there as sealed records. A claim is a random token, written to the owner record and
 * entered in a process-wide registry; each batch or index write and delete re-reads the owner
 * record under the registry mutex and goes ahead only if the token still matches. Claiming loads
 * the batches the index lists, then queues those already in memory behind them. Pushes and pops
 * only mark the index as changed, and write_index stores it. Losing the claim turns the queue back
 * into a memory-only one.
 */
#include "telemetry/batch_queue.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "store/sealed_record.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/utf8.h"

namespace brenvik::telemetry {
namespace {

using store::StateStorageError;

// The tokens held by live pipes of this process.
struct ClaimRegistry {
  std::mutex mu;
  std::set<std::array<uint8_t, 16>> tokens;
};
ClaimRegistry& registry() {
  // Allocated once and not destroyed, so a BatchStore that is destroyed during program exit can
  // still lock the mutex and remove its token.
  static ClaimRegistry* r = new ClaimRegistry();
  return *r;
}

// A missing or corrupted owner record names no owner, so a claim may write over it. Other errors
// leave the ownership unknown.
bool benign_absence(const StateStorageError& e) {
  return e.kind == StateStorageError::Kind::NotFound ||
         e.kind == StateStorageError::Kind::Corrupted;
}

// What a load of the owner record gave.
struct OwnerRead {
  bool failed = false;                           // storage trouble other than absence
  bool present = false;                          // a record exists
  std::optional<std::array<uint8_t, 16>> token;  // it opened and held 16 bytes
};

// Sorts the owner record into failed, absent, present but not readable with this key, and
// readable. The third case matters to claim, which then tries the key it already holds.
OwnerRead read_owner(store::StateStorageProvider& storage, ByteView key) {
  OwnerRead out;
  auto loaded = storage.load(kOwnerCategory, kOwnerKey);
  if (!loaded.ok()) {
    out.failed = !benign_absence(loaded.error());
    return out;
  }
  if (!loaded.value()) return out;
  out.present = true;
  auto opened = store::open_state_record(key, kOwnerCategory, kOwnerKey, *loaded.value());
  if (opened && opened->size() == 16) {
    std::array<uint8_t, 16> t{};
    std::memcpy(t.data(), opened->data(), 16);
    out.token = t;
  }
  return out;
}

struct Index {
  uint64_t next_seq = 0;
  std::vector<uint64_t> order;
  std::optional<std::string> app_id;
};

// All or nothing: a parse error anywhere, or a failing finish, gives nullopt, so a half-read order
// list is not used.
std::optional<Index> parse_index(std::string_view text) {
  JsonReader r(text);
  static constexpr JsonField kFields[] = {{"next_seq", FieldRule::Required},
                                          {"order", FieldRule::Required},
                                          {"app_id", FieldRule::Optional}};
  Index idx;
  auto st = read_record(r, "struct Index", kFields, [&](size_t i) -> JsonStatus {
    switch (i) {
      case 0: {
        BRENVIK_TRY(idx.next_seq, r.read_u64());
        return {};
      }
      case 1: {
        BRENVIK_TRY_VOID(r.begin_array());
        for (;;) {
          BRENVIK_TRY(bool more, r.next_element());
          if (!more) break;
          BRENVIK_TRY(uint64_t s, r.read_u64());
          idx.order.push_back(s);
        }
        return {};
      }
      default: {
        BRENVIK_TRY(idx.app_id, r.read_optional_string());
        return {};
      }
    }
  });
  if (st.ok()) st = r.finish();
  if (!st.ok()) return std::nullopt;
  return idx;
}

// Accepts one leading plus sign and needs the rest to be digits that fit 64 bits. "000000000007"
// and "+7" both give 7; "12a" and the empty string give nullopt.
std::optional<uint64_t> parse_seq_key(std::string_view key) {
  if (!key.empty() && key[0] == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || p != key.data() + key.size()) return std::nullopt;
  return v;
}

void wipe(std::array<uint8_t, 32>& key) {
  // OPENSSL_cleanse is used because a plain memset of a buffer about to go away may be optimised
  // out.
  OPENSSL_cleanse(key.data(), key.size());
}

}  // namespace

// Writes over whatever owner record is there without checking it. The caller must hold the
// registry mutex and have settled that the queue may be taken, as claim does.
Result<void, std::string> write_telemetry_batch_owner(store::StateStorageProvider& storage,
                                                      ByteView record_key,
                                                      const std::array<uint8_t, 16>& owner) {
  auto sealed = store::seal_state_record(record_key, kOwnerCategory, kOwnerKey,
                                         ByteView(owner.data(), owner.size()));
  if (!sealed.ok()) return Err(std::string("the owner record could not be sealed"));
  auto r = storage.store(kOwnerCategory, kOwnerKey, sealed.value());
  if (!r.ok()) return Err(r.error().message());
  return {};
}

std::string batch_record_key(uint64_t seq) {
  std::string digits = std::to_string(seq);
  // Padding to 12 digits makes the byte order of the keys match the numeric order: 7 becomes
  // "000000000007". Longer numbers are written in full.
  if (digits.size() < 12) digits.insert(0, 12 - digits.size(), '0');
  return digits;
}

BatchStore::BatchStore(std::optional<std::string> app_id, RandomSource& random)
    : app_id_(std::move(app_id)), random_(random) {}

// Gives the token back so that another pipe in this process can claim the queue. The index is not
// written here, so pending changes need write_index or release beforehand.
BatchStore::~BatchStore() {
  if (claimed_) {
    std::lock_guard lock(registry().mu);
    registry().tokens.erase(claim_token_);
  }
  wipe(record_key_);
}

// The batches stay queued but are marked as not persisted, so popping them later attempts no
// delete. The sequence counter starts again at 0 and is set anew by load_persisted on the next
// claim.
void BatchStore::drop_storage() {
  storage_.reset();
  wipe(record_key_);
  for (Entry& e : entries_) e.persisted = false;
  next_seq_ = 0;
}

// The caller holds the registry mutex. Stored records are left alone, since they may now belong to
// another owner.
void BatchStore::lose_ownership_locked() {
  registry().tokens.erase(claim_token_);
  claimed_ = false;
  drop_storage();
  index_dirty_ = false;
  BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
              {"message",
               "the telemetry batch queue is owned by another pipe or was cleared; this pipe's "
               "batches stay in memory"});
}

// The caller holds the registry mutex, which keeps the owner check and the write together against
// other pipes of this process. Failed keeps the claim, while NotOwned means the storage is not
// this queue's to change.
BatchStore::WriteResult BatchStore::write_owned_locked(const Op& op, std::string* error) {
  if (!storage_ || !claimed_) return WriteResult::NotOwned;
  OwnerRead owner = read_owner(*storage_, record_key_);
  if (owner.failed) {
    *error = "the queue's owner record could not be read";
    return WriteResult::Failed;
  }
  // An owner record that is gone or does not open counts as a lost claim, just like one with a
  // different token.
  if (!owner.token || *owner.token != claim_token_) {
    lose_ownership_locked();
    return WriteResult::NotOwned;
  }
  if (op.store) {
    auto sealed = store::seal_state_record(record_key_, op.category, op.key, op.value);
    if (!sealed.ok()) {
      *error = "the record could not be sealed";
      return WriteResult::Failed;
    }
    auto r = storage_->store(op.category, op.key, sealed.value());
    if (!r.ok()) {
      *error = r.error().message();
      return WriteResult::Failed;
    }
  } else {
    auto r = storage_->delete_(op.category, op.key);
    if (!r.ok()) {
      *error = r.error().message();
      return WriteResult::Failed;
    }
  }
  return WriteResult::Done;
}

BatchStore::WriteResult BatchStore::write_owned(const Op& op, std::string* error) {
  // The mutex is not recursive, so code that already holds it must call write_owned_locked or
  // unlock first.
  std::lock_guard lock(registry().mu);
  return write_owned_locked(op, error);
}

void BatchStore::push_entry(QueuedBatch batch) {
  Entry e{std::move(batch), false, 0};
  if (storage_) {
    Bytes value(8);
    const uint64_t cut = uint64_t(e.batch.cut_ms);
    // The record is the cut time as 8 bytes, lowest byte first, followed by the document; a cut
    // time of 258 starts with 2, 1, 0. load_persisted reads the same layout.
    for (size_t i = 0; i < 8; ++i) value[i] = uint8_t(cut >> (8 * i));
    value.insert(value.end(), e.batch.document.begin(), e.batch.document.end());
    std::string error;
    switch (write_owned(Op{true, kBatchCategory, batch_record_key(next_seq_), std::move(value)},
                        &error)) {
      case WriteResult::Done:
        break;
      case WriteResult::NotOwned:
        // The claim is gone and the counter with it, so the entry must take no sequence number and
        // is queued in memory only.
        goto append;
      case WriteResult::Failed:
        BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                    {"message",
                     "telemetry batch could not be persisted; it stays in memory for "
                     "this run"},
                    {"error", error});
        break;
    }
    e.persisted = true;
    e.seq = next_seq_++;
    index_dirty_ = true;
  }
append:
  queued_bytes_ += e.batch.document.size();
  entries_.push_back(std::move(e));
}

// Drops from the oldest end until both limits hold and counts the lost events. A single batch
// larger than the byte limit is dropped too, leaving the queue empty.
void BatchStore::apply_bounds() {
  while (entries_.size() > kMaxEntries || queued_bytes_ > kMaxBytes) {
    auto b = pop_oldest();
    if (!b) break;
    dropped_events_ += b->events;
  }
}

void BatchStore::push(QueuedBatch batch) {
  push_entry(std::move(batch));
  apply_bounds();
}

std::optional<QueuedBatch> BatchStore::pop_oldest() {
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  // The subtraction is clamped so that the unsigned total cannot wrap around to a huge value.
  queued_bytes_ -= std::min<uint64_t>(queued_bytes_, e.batch.document.size());
  if (e.persisted) {
    std::string error;
    switch (write_owned(Op{false, kBatchCategory, batch_record_key(e.seq), {}}, &error)) {
      case WriteResult::Done:
        index_dirty_ = true;
        break;
      case WriteResult::NotOwned:
        break;
      case WriteResult::Failed:
        BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget,
                    {"message", "telemetry batch record could not be deleted"}, {"error", error});
        // The batch has left the queue even though its record remains. The next index no longer
        // lists it, and load_persisted deletes records the index does not list.
        index_dirty_ = true;
        break;
    }
  }
  return std::move(e.batch);
}

// Lists the persisted entries in queue order, so a later load restores that order. With entries 7
// and 8 and a next number of 9 the text begins {"next_seq":9,"order":[7,8].
void BatchStore::write_index() {
  if (!index_dirty_) return;
  if (!storage_) {
    index_dirty_ = false;
    return;
  }
  std::string json = "{\"next_seq\":";
  json_append_u64(json, next_seq_);
  json += ",\"order\":[";
  bool first = true;
  for (const Entry& e : entries_) {
    if (!e.persisted) continue;
    if (!first) json.push_back(',');
    first = false;
    json_append_u64(json, e.seq);
  }
  json.push_back(']');
  if (app_id_) {
    json += ",\"app_id\":";
    json_append_string(json, *app_id_);
  }
  json.push_back('}');
  std::string error;
  Bytes value(json.begin(), json.end());
  switch (write_owned(Op{true, kIndexCategory, std::string(kIndexKey), std::move(value)}, &error)) {
    case WriteResult::Done:
    case WriteResult::NotOwned:
      index_dirty_ = false;
      break;
    // The index stays marked as changed, so the next call tries again.
    case WriteResult::Failed:
      BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                  {"message", "telemetry batch index could not be persisted"}, {"error", error});
      break;
  }
}

void BatchStore::release() {
  // The index goes first, because write_owned refuses to write once the claim or the storage is
  // gone.
  write_index();
  if (claimed_) {
    claimed_ = false;
    std::lock_guard lock(registry().mu);
    registry().tokens.erase(claim_token_);
  }
  if (storage_) drop_storage();
}

// Attaches the queue to a storage, or detaches it when none is given. RetryLater and
// OwnedElsewhere return before the queue's storage, key or entries are changed.
ClaimOutcome BatchStore::claim(const StorageAttachment& a) {
  if (!a.storage) {
    release();
    return ClaimOutcome::Accepted;
  }
  const ByteView new_key(a.record_key.data(), a.record_key.size());
  // Held from reading the owner record until the new token is registered, so two pipes of this
  // process cannot both find the queue free.
  std::unique_lock lock(registry().mu);
  OwnerRead owner = read_owner(*a.storage, new_key);
  if (owner.failed) return ClaimOutcome::RetryLater;

  if (claimed_ && storage_) {
    // The claim still stands, so only the storage and key are replaced; the entries in memory are
    // already the right ones and nothing is reloaded.
    if (owner.token && *owner.token == claim_token_) {
      storage_ = a.storage;
      wipe(record_key_);
      record_key_ = a.record_key;
      return ClaimOutcome::Accepted;
    }
    if (owner.present && !owner.token) {
      // The record may still be sealed under the key this queue holds: the
      // storage's record key changed under a live claim.
      OwnerRead old = read_owner(*a.storage, record_key_);
      if (old.token && *old.token == claim_token_) {
        // The same token is sealed again under the new key. Until that write succeeds the old key
        // is kept, so the owner check goes on working with the record as it is.
        auto w = write_telemetry_batch_owner(*a.storage, new_key, claim_token_);
        if (!w.ok()) {
          BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                      {"message",
                       "telemetry batch queue could not take the new record key; it "
                       "keeps the old one until it can"},
                      {"error", w.error()});
          return ClaimOutcome::RetryLater;
        }
        storage_ = a.storage;
        wipe(record_key_);
        record_key_ = a.record_key;
        return ClaimOutcome::Accepted;
      }
    }
  }
  // A readable token that no live pipe of this process holds does not block the claim; its owner
  // record is replaced below.
  if (owner.token && registry().tokens.count(*owner.token)) return ClaimOutcome::OwnedElsewhere;

  auto token = draw_uuid_v4(random_);
  if (!token.ok()) return ClaimOutcome::RetryLater;
  if (auto w = write_telemetry_batch_owner(*a.storage, new_key, token.value()); !w.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                {"message",
                 "telemetry batch queue could not be claimed; batches stay in memory "
                 "until it can"},
                {"error", w.error()});
    return ClaimOutcome::RetryLater;
  }
  // An earlier token is retired only after the new owner record is written, so a failed attempt
  // leaves the earlier claim in place.
  if (claimed_) registry().tokens.erase(claim_token_);
  claimed_ = true;
  claim_token_ = token.value();
  registry().tokens.insert(claim_token_);
  // load_persisted and push below go through write_owned, which locks this mutex again; holding it
  // here would deadlock.
  lock.unlock();
  storage_ = a.storage;
  wipe(record_key_);
  record_key_ = a.record_key;

  // The batches in memory are set aside so that the persisted ones are loaded in front of them.
  // Each is then pushed as new, with a fresh sequence number, unless a loaded batch has the same
  // id.
  std::deque<Entry> aside = std::move(entries_);
  entries_.clear();
  queued_bytes_ = 0;
  load_persisted();
  for (Entry& e : aside) {
    const bool loaded = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& l) {
      return l.batch.batch_id == e.batch.batch_id;
    });
    if (!loaded) push(std::move(e.batch));
  }
  write_index();
  return ClaimOutcome::Accepted;
}

// Rebuilds the queue from storage in the order the index gives. It needs the claim, storage and
// key in place and an empty queue. Deletions are collected first and carried out after reading.
void BatchStore::load_persisted() {
  std::vector<uint64_t> listed;
  uint64_t base = 0;
  uint64_t foreign = 0;
  std::vector<std::string> to_delete;
  auto add_delete = [&](std::string key) {
    if (std::find(to_delete.begin(), to_delete.end(), key) == to_delete.end())
      to_delete.push_back(std::move(key));
  };

  std::optional<Index> index;
  if (auto loaded = storage_->load(kIndexCategory, kIndexKey); loaded.ok() && loaded.value()) {
    if (auto opened =
            store::open_state_record(record_key_, kIndexCategory, kIndexKey, *loaded.value())) {
      index = parse_index(as_chars(opened->view()));
    }
  }
  if (index) {
    base = index->next_seq;
    // An index without an app id is accepted. One with a different app id has its batches
    // discarded, but its next sequence number is still used.
    if (!index->app_id || index->app_id == app_id_) {
      listed = index->order;
    } else {
      for (uint64_t s : index->order) add_delete(batch_record_key(s));
      foreign = index->order.size();
    }
  }

  uint64_t unreadable = 0;
  size_t loaded_count = 0;
  for (uint64_t seq : listed) {
    const std::string key = batch_record_key(seq);
    auto rec = storage_->load(kBatchCategory, key);
    // A listed record that no longer exists is skipped without a warning; the count below then
    // causes a new index to be written.
    if (!rec.ok() && rec.error().kind == StateStorageError::Kind::NotFound) continue;
    if (rec.ok() && !rec.value()) continue;
    std::optional<crypto::SecretBytes> opened;
    if (rec.ok()) opened = store::open_state_record(record_key_, kBatchCategory, key, *rec.value());
    std::optional<BatchInfo> info;
    std::string doc;
    int64_t cut = 0;
    if (opened && opened->size() >= 8) {
      ByteView v = opened->view();
      uint64_t c = 0;
      for (size_t i = 0; i < 8; ++i) c |= uint64_t(v[i]) << (8 * i);
      cut = int64_t(c);
      doc.assign(as_chars(v.subspan(8)));
      if (is_valid_utf8(doc)) {
        if (auto parsed = read_batch(doc); parsed.ok()) info = parsed.value();
      }
    }
    if (!info) {
      ++unreadable;
      add_delete(key);
      continue;
    }
    QueuedBatch b;
    b.batch_id = info->batch_id;
    // Event counts too large for 32 bits are held at the maximum instead of wrapping to a small
    // number.
    b.events = uint32_t(std::min<uint64_t>(info->events, UINT32_MAX));
    b.cut_ms = cut;
    b.document = std::move(doc);
    queued_bytes_ += b.document.size();
    entries_.push_back(Entry{std::move(b), true, seq});
    ++loaded_count;
  }

  if (auto keys = storage_->list_keys(kBatchCategory); keys.ok()) {
    for (const std::string& k : keys.value()) {
      auto n = parse_seq_key(k);
      // A key that is not a number, or whose number the index does not list, is not part of the
      // queue and is removed.
      if (!n || std::find(listed.begin(), listed.end(), *n) == listed.end()) add_delete(k);
    }
  }

  // The next number lies above every listed one, even if the index's own counter lags: a base of 5
  // with 3 and 9 listed gives 10.
  next_seq_ =
      listed.empty() ? base : std::max(base, *std::max_element(listed.begin(), listed.end()) + 1);
  if (unreadable)
    BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                {"message",
                 "queued telemetry batches could not be opened on load and were "
                 "discarded"},
                {"records", unreadable});
  if (foreign)
    BRENVIK_LOG(LogLevel::Warn, kPipeLogTarget,
                {"message",
                 "queued telemetry batches were cut under a different app id and were "
                 "discarded"},
                {"records", foreign});
  if (unreadable || foreign || loaded_count < listed.size()) index_dirty_ = true;
  for (const std::string& k : to_delete) {
    std::string error;
    // Once ownership is lost the remaining records are not ours to delete. A delete that merely
    // fails does not stop the others.
    if (write_owned(Op{false, kBatchCategory, k, {}}, &error) == WriteResult::NotOwned) break;
  }
  // Comes last because it pops through the normal path, which deletes the records of dropped
  // batches and marks the index as changed.
  apply_bounds();
}

}  // namespace brenvik::telemetry
