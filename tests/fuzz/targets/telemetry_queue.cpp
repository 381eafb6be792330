// The persisted telemetry batch queue as a restarted pipe finds it: an index
// record and batch records (sealed under the record key, or raw bytes that do
// not open) in a storage, claimed by a fresh queue, which loads what it can,
// deletes what it cannot, and must stay within its bounds; then the batch
// document reader on its own.
//
// Input: u8 flags (bit 0: an index record exists), chunk index JSON,
// u8 record count (at most 16), per record u8 mode (bit 0: sealed), chunk key,
// chunk value; the rest is a batch document for the reader.
#include <map>
#include <memory>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "store/memory_state_store.h"
#include "store/sealed_record.h"
#include "telemetry/batch_queue.h"

namespace telemetry_queue_fuzz {

using namespace brenvik;

namespace telemetry_queue_fuzz {

class CountingRandom final : public telemetry::RandomSource {
 public:
  Result<void, std::string> fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = uint8_t(next_++ * 29 + 7);
    return {};
  }

 private:
  uint64_t next_ = 1;
};

std::string text(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace telemetry_queue_fuzz

BRENVIK_FUZZ_TARGET(telemetry_queue) {
  using namespace telemetry_queue_fuzz;
  fuzz::InputReader in(input);
  auto storage = std::make_shared<store::MemoryStateStore>();
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i + 1);

  const uint8_t flags = in.u8();
  const ByteView index = in.chunk();
  if (flags & 1) {
    auto sealed =
        store::seal_state_record(key, telemetry::kIndexCategory, telemetry::kIndexKey, index);
    if (sealed.ok()) (void)storage->store(telemetry::kIndexCategory, "index", *sealed);
  }
  const uint8_t records = in.u8() % 17;
  for (uint8_t i = 0; i < records; ++i) {
    const bool sealed_mode = in.u8() & 1;
    const std::string k = text(in.chunk());
    const ByteView v = in.chunk();
    Bytes stored(v.begin(), v.end());
    if (sealed_mode) {
      auto s = store::seal_state_record(key, telemetry::kBatchCategory, k, v);
      if (!s.ok()) continue;
      stored = *s;
    }
    (void)storage->store(telemetry::kBatchCategory, k, stored);
  }

  CountingRandom random;
  {
    telemetry::BatchStore queue(std::string("fuzz.app"), random);
    telemetry::StorageAttachment a;
    a.storage = storage;
    a.record_key = key;
    fuzz::fuzz_check(queue.claim(a) == telemetry::ClaimOutcome::Accepted,
                     "a fresh storage is claimed");
    fuzz::fuzz_check(queue.size() <= telemetry::BatchStore::kMaxEntries,
                     "the loaded queue keeps its entry bound");
    fuzz::fuzz_check(queue.queued_bytes() <= telemetry::BatchStore::kMaxBytes,
                     "the loaded queue keeps its byte bound");
    size_t popped = 0;
    while (auto b = queue.pop_oldest()) {
      fuzz::fuzz_check(telemetry::read_batch(b->document).ok(), "a loaded batch reads back");
      ++popped;
    }
    queue.write_index();
    queue.release();
    fuzz::fuzz_check(popped <= telemetry::BatchStore::kMaxEntries, "popped within the bound");
    // Records under a key the queue would write itself are all gone; a key
    // such as "+5" or "5" that names a listed number is left alone.
    for (const auto& [ck, v] : storage->records()) {
      if (ck.first != telemetry::kBatchCategory) continue;
      const std::string& k = ck.second;
      const bool canonical = k.size() >= 12 &&
                             k.find_first_not_of("0123456789") == std::string::npos &&
                             (k.size() == 12 || k[0] != '0');
      fuzz::fuzz_check(!canonical, "popping every batch deletes every batch record");
    }
  }

  const std::string document = text(in.rest());
  auto info = telemetry::read_batch(document);
  (void)info;
}

}  // namespace telemetry_queue_fuzz
