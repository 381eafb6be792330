// The batch queue: cut batches wait here, oldest first, until the uploader
// has delivered or given them up. It always lives in memory; once claimed on
// a protocol-state storage it is mirrored there (one sealed record per batch,
// an index record and an owner record naming the claiming pipe), so that
// batches survive a restart. Only one live pipe of a process owns the
// persisted queue of a storage; every write first checks the owner record.
// Not thread-safe: the pipe keeps it under its store mutex (the process-wide
// claim registry has its own mutex, always taken inside that one).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/state_storage_provider.h"
#include "telemetry/random_source.h"
#include "telemetry/wire.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::telemetry {

inline constexpr std::string_view kOwnerCategory = "telemetry_batch_owner";
inline constexpr std::string_view kOwnerKey = "owner";
inline constexpr std::string_view kIndexCategory = "telemetry_batch_index";
inline constexpr std::string_view kIndexKey = "index";
inline constexpr std::string_view kBatchCategory = "telemetry_batch";

// A protocol-state storage with the 32-byte key that seals its records.
// Without a storage the attachment means "detach".
struct StorageAttachment {
  std::shared_ptr<store::StateStorageProvider> storage;
  std::array<uint8_t, 32> record_key{};
};

enum class ClaimOutcome { Accepted, OwnedElsewhere, RetryLater };

// Seals the 16-byte owner token for ("telemetry_batch_owner", "owner") and
// stores it. Errors: "the owner record could not be sealed" or the storage
// error's message.
Result<void, std::string> write_telemetry_batch_owner(store::StateStorageProvider& storage,
                                                      ByteView record_key,
                                                      const std::array<uint8_t, 16>& owner);

// "000000000042" for 42: twelve digits at least.
std::string batch_record_key(uint64_t seq);

class BatchStore {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr uint64_t kMaxBytes = 4194304;

  // `random` must outlive the store.
  BatchStore(std::optional<std::string> app_id, RandomSource& random);
  ~BatchStore();
  BatchStore(const BatchStore&) = delete;
  BatchStore& operator=(const BatchStore&) = delete;

  // Attaches the queue to the attachment's storage (or detaches it when it
  // has none). See ClaimOutcome.
  ClaimOutcome claim(const StorageAttachment& attachment);
  // Writes a dirty index, gives up the claim and the storage; the entries
  // stay in memory.
  void release();
  // Appends a freshly cut batch, persists it and applies the bounds.
  void push(QueuedBatch batch);
  // Removes the oldest entry and deletes its record.
  std::optional<QueuedBatch> pop_oldest();
  // Rewrites the index record when it is dirty.
  void write_index();

  // The oldest entry; valid until the next change of the queue.
  const QueuedBatch* front() const { return entries_.empty() ? nullptr : &entries_.front().batch; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  uint64_t queued_bytes() const { return queued_bytes_; }
  uint64_t dropped_events() const { return dropped_events_; }
  bool claimed() const { return claimed_; }

  uint64_t TEST_next_seq() const { return next_seq_; }
  bool TEST_index_dirty() const { return index_dirty_; }

 private:
  struct Entry {
    QueuedBatch batch;
    bool persisted = false;
    uint64_t seq = 0;
  };
  struct Op {
    bool store;
    std::string_view category;
    std::string key;
    Bytes value;
  };
  enum class WriteResult { Done, NotOwned, Failed };
  // REQUIRES: the registry mutex is held.
  WriteResult write_owned_locked(const Op& op, std::string* error);
  WriteResult write_owned(const Op& op, std::string* error);
  void lose_ownership_locked();
  void drop_storage();
  void push_entry(QueuedBatch batch);
  void apply_bounds();
  void load_persisted();

  std::deque<Entry> entries_;
  std::optional<std::string> app_id_;
  RandomSource& random_;
  std::shared_ptr<store::StateStorageProvider> storage_;
  std::array<uint8_t, 32> record_key_{};
  uint64_t next_seq_ = 0;
  uint64_t queued_bytes_ = 0;
  uint64_t dropped_events_ = 0;
  bool claimed_ = false;
  std::array<uint8_t, 16> claim_token_{};
  bool index_dirty_ = false;
};

}  // namespace brenvik::telemetry
