/*
 * Cuts outgoing files into chunks and rebuilds incoming ones in memory within limits on size,
 * chunk count, number of transfers and buffered bytes. An accepted chunk goes into the assembly
 * kept under its file id in transfers_; once is_complete holds, finalize_file joins the slices,
 * checks size and checksum and hands out the bytes. Transfers that break down, go stale or are
 * abandoned leave a mark in failed_, which makes later chunks of that id bounce until the mark
 * expires or is pushed out. The caller drives it all: it must ask for completion, finalize, and
 * call prune_stale from time to time.
 */
#include "protocol/media/file_transfer_manager.h"

#include <algorithm>

#include "crypto/random.h"
#include "crypto/sha256.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

uint64_t sat_mul(uint64_t a, uint64_t b) {
  // Dividing the maximum by a finds the overflow before it happens; the test for zero keeps that
  // division valid.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Builds two 64-bit keys from 16 bytes, low byte first: the first eight give k0, the rest k1. They
// key the hash under which failed_ files its ids.
std::pair<uint64_t, uint64_t> random_keys() {
  uint8_t b[16] = {};
  (void)crypto::random_fill(b);
  uint64_t k0 = 0, k1 = 0;
  for (int i = 0; i < 8; ++i) {
    k0 |= uint64_t(b[i]) << (8 * i);
    k1 |= uint64_t(b[8 + i]) << (8 * i);
  }
  return {k0, k1};
}

std::string sha256_hex(ByteView data) {
  auto d = crypto::sha256(data);
  return hex_encode(ByteView(d.data(), d.size()));
}

}  // namespace

std::string_view chunk_rejection_code(ChunkRejection r) {
  switch (r) {
    case ChunkRejection::InvalidChunk:
      return "invalid_chunk";
    case ChunkRejection::MetadataMismatch:
      return "metadata_mismatch";
    case ChunkRejection::SenderMismatch:
      return "sender_mismatch";
    case ChunkRejection::TooManyTransfers:
      return "too_many_transfers";
    case ChunkRejection::SenderQuotaExceeded:
      return "sender_quota_exceeded";
    case ChunkRejection::BufferBudgetExhausted:
      return "buffer_budget_exhausted";
    case ChunkRejection::PreviouslyFailed:
      return "previously_failed";
  }
  return "invalid_chunk";
}

uint8_t chunk_percentage(uint32_t done, uint32_t total) {
  // Avoids a division by zero. Otherwise 1 of 4 chunks gives 0.25 * 100 = 25.
  if (total == 0) return 0;
  return saturate_float<uint8_t>(float(done) / float(total) * 100.0f);
}

// ------------------------------------------------------------- SeenIdSet

uint64_t SeenIdSet::key(std::string_view file_id) const {
  // The set keeps this 64-bit hash in place of the id, so its memory does not grow with the length
  // of ids, and two ids with the same hash count as one.
  return siphash13(as_bytes(file_id), k0_, k1_);
}

// Remembers an id, or refreshes its time if it is already held. touched_ holds the times and
// order_ the order of first insertion; each key must stand once in both.
void SeenIdSet::insert(std::string_view file_id) {
  uint64_t k = key(file_id);
  MonoTime now = clock_.monotonic();
  auto [it, added] = touched_.insert_or_assign(k, now);
  (void)it;
  // A known key already has its place in order_. Pushing it again would leave a second entry that
  // could later evict the key too early.
  if (!added) return;
  order_.push_back(k);
  // Over capacity the key inserted first leaves, even if it was touched a moment ago, since
  // touching does not move it in order_.
  while (touched_.size() > kCapacity && !order_.empty()) {
    touched_.erase(order_.front());
    order_.pop_front();
  }
}

// A hit restarts the mark's age, so an id that keeps being asked about does not expire in prune,
// though capacity can still push it out.
bool SeenIdSet::contains_and_touch(std::string_view file_id) {
  auto it = touched_.find(key(file_id));
  if (it == touched_.end()) return false;
  it->second = clock_.monotonic();
  return true;
}

void SeenIdSet::prune(Nanos timeout) {
  MonoTime now = clock_.monotonic();
  // A mark exactly as old as the timeout stays. The map is thinned first because the next step
  // drops from order_ whatever the map no longer holds.
  std::erase_if(touched_, [&](const auto& kv) { return now - kv.second > timeout; });
  std::erase_if(order_, [&](uint64_t k) { return !touched_.contains(k); });
}

void SeenIdSet::erase(std::string_view file_id) {
  const uint64_t k = key(file_id);
  // The queue is searched from end to end, so that cost is paid only when the key was really held.
  if (touched_.erase(k) > 0) std::erase(order_, k);
}

// ---------------------------------------------------- FileTransferManager

FileTransferManager::FileTransferManager(FileTransferConfig config, const Clock& clock)
    : config_(config),
      clock_(clock),
      max_total_chunks_(config.max_file_size < 1048576 ? 1024 : config.max_file_size / 1024 + 1),
      failed_(clock, random_keys()) {
  // One transfer of the largest allowed file must fit in the budget, or
  // that file could never be received.
  uint64_t one = saturating_add<uint64_t>(
      config_.max_file_size,
      sat_mul(std::min(config_.max_file_size, max_total_chunks_), kChunkOverhead));
  // The floor is the largest file plus the overhead of the most chunks it may come in. For a 1 MiB
  // maximum the chunk cap is 1048576 / 1024 + 1 = 1025, so the budget is at least 1048576 + 1025 *
  // kChunkOverhead. The smaller of file size and chunk cap is taken because process_file_chunk
  // accepts no more chunks than the file has bytes.
  if (config_.max_total_buffered_bytes < one) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "max_total_buffered_bytes below what one max_file_size transfer charges; "
                 "clamping"},
                {"configured", config_.max_total_buffered_bytes}, {"clamped_to", one});
    config_.max_total_buffered_bytes = one;
  }
}

// Checks everything before it copies anything, then returns the chunks in index order. Each one
// repeats the file's size, chunk count and whole-file checksum, because the receiver may open its
// assembly from whichever chunk arrives first. No state of the manager changes.
Result<std::vector<FileChunk>, ProtocolError> FileTransferManager::split_file(
    const std::string& file_id, const std::string& file_name, ByteView data,
    std::optional<uint64_t> chunk_size_in) const {
  const uint64_t len = data.size();
  if (len > config_.max_file_size)
    return Err(ProtocolError::invalid_input("File size " + std::to_string(len) +
                                            " exceeds maximum " +
                                            std::to_string(config_.max_file_size)));
  if (len == 0) return Err(ProtocolError::invalid_input("File is empty"));
  const uint64_t chunk_size = chunk_size_in.value_or(config_.chunk_size);
  // This also covers a zero from the configuration, and must come before the division below.
  if (chunk_size == 0)
    return Err(ProtocolError::invalid_input("Chunk size must be greater than zero"));
  // Rounds up without a sum that could overflow: 2500 bytes in chunks of 1000 give 2 + 1 = 3.
  const uint64_t total = len / chunk_size + (len % chunk_size != 0);
  if (total > max_total_chunks_)
    return Err(ProtocolError::invalid_input(
        "Chunk size " + std::to_string(chunk_size) + " splits " + std::to_string(len) +
        " bytes into " + std::to_string(total) + " chunks, exceeding the receive-side cap of " +
        std::to_string(max_total_chunks_) + "; use a larger chunk size"));
  const std::string checksum = sha256_hex(data);
  std::vector<FileChunk> chunks;
  chunks.reserve(size_t(total));
  for (uint64_t i = 0; i < total; ++i) {
    uint64_t begin = i * chunk_size;
    // The last chunk takes what is left: for 2500 bytes in chunks of 1000, chunk 2 covers 2000 to
    // 2500.
    uint64_t end = std::min(begin + chunk_size, len);
    chunks.push_back(FileChunk{file_id, file_name, len, uint32_t(total), uint32_t(i),
                               Bytes(data.begin() + begin, data.begin() + end), checksum});
  }
  return chunks;
}

ChunkProgress FileTransferManager::progress_of(const std::string& file_id,
                                               const InboundAssembly& a) const {
  // Counts distinct indexes, so a chunk sent twice does not advance the progress.
  uint32_t received = uint32_t(a.chunks.size());
  return ChunkProgress{file_id,  a.file_name,    a.file_size,
                       received, a.total_chunks, chunk_percentage(received, a.total_chunks)};
}

// Walks the transfers on each call instead of keeping a running total, so no path that erases an
// assembly has a counter to correct.
uint64_t FileTransferManager::total_buffered_bytes() const {
  uint64_t sum = 0;
  for (const auto& [_, a] : transfers_) sum = saturating_add<uint64_t>(sum, charge_of(a));
  return sum;
}

// Takes one chunk through checks in a fixed order: the claims it makes about itself, the failed
// marks, then its fit with the existing assembly or the limits for opening one, and last the byte
// budget. Storing comes after all of them, so a refused chunk adds no data; a refusal over the
// budget does end a transfer already under way. Success returns the progress and nothing more: the
// caller has to test is_complete and call finalize_file.
Result<ChunkProgress, ChunkRejection> FileTransferManager::process_file_chunk(
    const std::string& sender, FileChunk chunk) {
  // A reference into the chunk, not into the map, so it outlives the erase below. Only chunk_data
  // is moved out later, which leaves id valid to the end; the length is taken now because that
  // move empties its source.
  const std::string& id = chunk.file_id;
  const uint64_t chunk_len = chunk.chunk_data.size();
  if (chunk.total_chunks == 0 || chunk.chunk_index >= chunk.total_chunks)
    return Err(ChunkRejection::InvalidChunk);
  if (chunk.file_size == 0 || chunk.file_size > config_.max_file_size) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Rejecting file chunk: claimed file_size out of bounds"},
                {"file_id", id}, {"file_size", chunk.file_size},
                {"max_file_size", config_.max_file_size});
    return Err(ChunkRejection::InvalidChunk);
  }
  // Every chunk must carry at least one byte, so a 10-byte file cannot come in 11 chunks. The
  // second limit is the one split_file respects when sending.
  if (chunk.total_chunks > chunk.file_size || chunk.total_chunks > max_total_chunks_) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Rejecting file chunk: claimed total_chunks out of bounds"},
                {"file_id", id}, {"total_chunks", chunk.total_chunks},
                {"file_size", chunk.file_size}, {"max_total_chunks", max_total_chunks_});
    return Err(ChunkRejection::InvalidChunk);
  }
  if (chunk_len == 0 || chunk_len > chunk.file_size) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Rejecting file chunk: chunk data length inconsistent with claimed "
                 "file_size"},
                {"file_id", id}, {"chunk_len", chunk_len}, {"file_size", chunk.file_size});
    return Err(ChunkRejection::InvalidChunk);
  }
  // Asking also refreshes the mark, so a sender that keeps trying keeps the id refused. Chunks
  // with impossible claims were turned away above and do not refresh it.
  if (has_failed(id)) {
    BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                {"message", "Dropping chunk of a previously failed transfer"}, {"file_id", id});
    return Err(ChunkRejection::PreviouslyFailed);
  }

  // A refusal for room of a chunk that would open a transfer leaves no mark:
  // room frees as other transfers end, and the same chunk sent again may
  // open it then.
  uint64_t charge = 0;
  // This iterator is used again after the budget check; nothing in between may change transfers_,
  // or it could become invalid.
  auto it = transfers_.find(id);
  if (it != transfers_.end()) {
    const InboundAssembly& a = it->second;
    // Whoever sent the first chunk owns the transfer. Another sender's chunk is refused and the
    // assembly stays as it was.
    if (sender != a.sender) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Rejecting file chunk: sender does not match the assembly's sender"},
                  {"file_id", id}, {"sender", sender});
      return Err(ChunkRejection::SenderMismatch);
    }
    // The file name is not compared; the one from the first chunk stays.
    if (chunk.total_chunks != a.total_chunks || chunk.file_size != a.file_size ||
        chunk.file_checksum != a.file_checksum) {
      BRENVIK_LOG(
          LogLevel::Warn, kLogTarget,
          {"message", "Rejecting file chunk: metadata does not match the existing assembly"},
          {"file_id", id});
      return Err(ChunkRejection::MetadataMismatch);
    }
    auto held_it = a.chunks.find(chunk.chunk_index);
    uint64_t held = held_it == a.chunks.end() ? 0 : held_it->second.size();
    // A resent chunk replaces the held copy, so that copy's size is taken off first. With 900
    // bytes received, 100 of them held for this index, and a new copy of 150, the total becomes
    // 950 and fits a 1000-byte file. The held size is part of received_bytes, so the subtraction
    // cannot wrap.
    if (a.received_bytes - held + chunk_len > a.file_size) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Rejecting file chunk: received bytes exceed claimed file_size"},
                  {"file_id", id}, {"received_bytes", a.received_bytes}, {"chunk_len", chunk_len},
                  {"file_size", a.file_size});
      return Err(ChunkRejection::InvalidChunk);
    }
    // A replaced copy is charged only for its growth; a shrink costs nothing.
    charge = held_it != a.chunks.end() ? (chunk_len > held ? chunk_len - held : 0)
                                       : chunk_len + kChunkOverhead;
  } else {
    // The transfer limits apply only to a chunk that would open an assembly; chunks of one already
    // open pass even when the limits are reached.
    if (transfers_.size() >= config_.max_concurrent_transfers) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Rejecting file chunk: too many concurrent inbound transfers"},
                  {"file_id", id}, {"active", uint64_t(transfers_.size())},
                  {"max", config_.max_concurrent_transfers});
      return Err(ChunkRejection::TooManyTransfers);
    }
    uint64_t from_sender =
        uint64_t(std::count_if(transfers_.begin(), transfers_.end(),
                               [&](const auto& kv) { return kv.second.sender == sender; }));
    if (from_sender >= config_.max_transfers_per_sender) {
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Rejecting file chunk: sender's concurrent-transfer quota reached"},
                  {"file_id", id}, {"sender", sender}, {"sender_active", from_sender},
                  {"max", config_.max_transfers_per_sender});
      return Err(ChunkRejection::SenderQuotaExceeded);
    }
    charge = chunk_len + kChunkOverhead;
  }
  // The budget is shared by all transfers of all senders, so one transfer can be refused because
  // of what others hold.
  uint64_t buffered = total_buffered_bytes();
  if (saturating_add<uint64_t>(buffered, charge) > config_.max_total_buffered_bytes) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message",
                 "Rejecting file chunk: buffered-bytes budget exhausted, dropping "
                 "transfer"},
                {"file_id", id}, {"buffered", buffered}, {"chunk_len", chunk_len},
                {"budget", config_.max_total_buffered_bytes});
    // A transfer under way cannot take its chunk later without the bytes it
    // was acknowledged for: it ends here, for good.
    if (it != transfers_.end()) {
      transfers_.erase(it);
      failed_.insert(id);
    }
    return Err(ChunkRejection::BufferBudgetExhausted);
  }

  // The assembly is created only now, so a refused first chunk leaves no empty entry to count
  // against the limits.
  if (it == transfers_.end()) {
    InboundAssembly a;
    a.sender = sender;
    a.file_name = chunk.file_name;
    a.file_checksum = chunk.file_checksum;
    a.file_size = chunk.file_size;
    a.total_chunks = chunk.total_chunks;
    it = transfers_.emplace(id, std::move(a)).first;
  }
  InboundAssembly& a = it->second;
  auto [slot, added] = a.chunks.try_emplace(chunk.chunk_index);
  // Keeps received_bytes equal to the sum of the held slices: the old copy's size goes out before
  // it is overwritten, and the new length comes in after.
  if (!added) a.received_bytes -= slot->second.size();
  slot->second = std::move(chunk.chunk_data);
  a.received_bytes += chunk_len;
  // Only an accepted chunk restarts the clock that prune_stale reads; refused ones do not keep a
  // transfer alive.
  a.last_activity = clock_.monotonic();
  return progress_of(id, a);
}

bool FileTransferManager::is_complete(const std::string& file_id) const {
  auto it = transfers_.find(file_id);
  if (it == transfers_.end()) return false;
  const InboundAssembly& a = it->second;
  // Comparing the counts settles the usual unfinished case without the walk over every index
  // below.
  if (a.total_chunks == 0 || a.chunks.size() != a.total_chunks) return false;
  for (uint32_t i = 0; i < a.total_chunks; ++i)
    if (!a.chunks.contains(i)) return false;
  return true;
}

// Gives nothing in two cases: the transfer is unknown or still lacks chunks, and then it is left
// alone, or its bytes fail a check, and then it is dropped and marked failed. has_failed tells the
// two apart. Success removes the transfer without a mark, so the same id can open a new one.
std::optional<Bytes> FileTransferManager::finalize_file(const std::string& file_id) {
  if (!is_complete(file_id)) return std::nullopt;
  auto it = transfers_.find(file_id);
  InboundAssembly& a = it->second;
  Bytes out;
  out.reserve(size_t(a.received_bytes));
  // Joins by index, not by arrival. is_complete has confirmed every index, so the lookup adds no
  // empty entry.
  for (uint32_t i = 0; i < a.total_chunks; ++i) {
    const Bytes& c = a.chunks[i];
    out.insert(out.end(), c.begin(), c.end());
  }
  // Chunks that would exceed the claimed size were refused on arrival, so what shows up here is a
  // shortfall: all indexes present but too few bytes.
  if (out.size() != a.file_size) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "File size mismatch \xE2\x80\x94 corrupted or tampered transfer"},
                {"file_id", file_id}, {"claimed", a.file_size}, {"actual", uint64_t(out.size())});
    transfers_.erase(it);
    failed_.insert(file_id);
    return std::nullopt;
  }
  std::string actual = sha256_hex(out);
  // The texts are compared exactly, so the sender's checksum must use the same hex form that
  // sha256_hex writes. The erase has to follow the log line, since a refers into the entry being
  // erased.
  if (actual != a.file_checksum) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "File checksum mismatch \xE2\x80\x94 corrupted or tampered transfer"},
                {"file_id", file_id}, {"expected", a.file_checksum}, {"actual", actual});
    transfers_.erase(it);
    failed_.insert(file_id);
    return std::nullopt;
  }
  transfers_.erase(it);
  return out;
}

std::optional<ChunkProgress> FileTransferManager::progress(const std::string& file_id) const {
  auto it = transfers_.find(file_id);
  if (it == transfers_.end()) return std::nullopt;
  return progress_of(file_id, it->second);
}

// Leaves no failed mark, so a later chunk may open the transfer again from the start;
// abandon_transfer is the call that prevents this. False means no such transfer was held.
bool FileTransferManager::cancel_transfer(const std::string& file_id) {
  return transfers_.erase(file_id) > 0;
}

// The mark is set even when no transfer is held, so an id can be refused before its first chunk
// arrives.
void FileTransferManager::abandon_transfer(const std::string& file_id) {
  transfers_.erase(file_id);
  failed_.insert(file_id);
}

// Not a pure query: a hit restarts the age of the mark.
bool FileTransferManager::has_failed(const std::string& file_id) {
  return failed_.contains_and_touch(file_id);
}

std::optional<std::string> FileTransferManager::transfer_sender(const std::string& file_id) const {
  auto it = transfers_.find(file_id);
  if (it == transfers_.end()) return std::nullopt;
  return it->second.sender;
}

// One timeout serves both the failed marks and the idle transfers. Each transfer dropped is marked
// failed and returned with its name and sender, since the manager can no longer be asked about it
// afterwards.
std::vector<StaleTransfer> FileTransferManager::prune_stale(Nanos timeout) {
  MonoTime now = clock_.monotonic();
  failed_.prune(timeout);
  std::vector<StaleTransfer> stale;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (now - it->second.last_activity > timeout) {
      // The key and fields are copied before the erase destroys them; erase then gives the next
      // entry, so the loop advances itself only when nothing was removed.
      stale.push_back(StaleTransfer{it->first, it->second.file_name, it->second.sender});
      failed_.insert(it->first);
      it = transfers_.erase(it);
    } else {
      ++it;
    }
  }
  return stale;
}

}  // namespace brenvik
