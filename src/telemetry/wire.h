// The wire form of telemetry: one event object per queued record, records
// grouped into batches (one session per batch, a byte budget per batch), and
// the batch document that is both the upload body and the persisted payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/random_source.h"
#include "telemetry/record.h"
#include "util/result.h"

namespace brenvik::telemetry {

inline constexpr std::string_view kSdkVersion = "0.28.0";
inline constexpr uint8_t kWireVersion = 1;
// Allowance for the batch document's own members when sizing a batch.
inline constexpr uint64_t kBatchOverheadBytes = 256;

// "ios", "android", "linux", "macos", "windows", "other" for 0..5.
std::string_view os_name(uint8_t os);

// One encoded batch as the queue keeps it.
struct QueuedBatch {
  std::string document;
  std::array<uint8_t, 16> batch_id{};
  int64_t cut_ms = 0;
  uint32_t events = 0;  // saturates
};

// The members every batch of a pipe shares.
struct BatchHeader {
  std::string app_version;
  uint8_t os = 0;  // TelemetryOs value less 1
  uint16_t os_major = 0;
  std::optional<std::string> device_id;  // written only when present
  bool debug_logging = false;            // one DEBUG line per event when cut
};

// The event object {"type","ts_ms","data"} in compact JSON. The data
// members are sorted by key, null members are left out, floats are narrowed
// to f32 and written in the shortest form that reads back to the widened
// value, integers saturate at their wire width.
std::string encode_event(const QueuedRecord& record);

// Result of cutting records into batches. A batch whose id could not be
// drawn is not cut: its records come back in `unbatched`, in order, to be
// queued again for the next flush.
struct CutResult {
  std::vector<QueuedBatch> batches;
  std::vector<QueuedRecord> unbatched;
};

// Walks the records once in order: a batch is cut when the session changes
// or when 256 + its events' lengths + the next event's length would exceed
// `max_batch_bytes`; an event larger than the budget goes alone.
CutResult cut_batches(std::vector<QueuedRecord> records, const BatchHeader& header,
                      uint64_t max_batch_bytes, int64_t cut_ms, RandomSource& random);

// What the queue needs of a persisted batch document: it must read as a
// complete batch (object or nine-element array form).
struct BatchInfo {
  std::array<uint8_t, 16> batch_id{};
  uint64_t events = 0;
};
Result<BatchInfo, std::string> read_batch(std::string_view document);

}  // namespace brenvik::telemetry
