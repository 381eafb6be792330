/*
 * Fills buffers from the platform's secure random source and shapes 16 such bytes into a UUID,
 * handing a failure back as text.
 */
#include "telemetry/random_source.h"

#include "crypto/random.h"
#include "util/uuid.h"

namespace brenvik::telemetry {

Result<void, std::string> OsRandomSource::fill(std::span<uint8_t> out) {
  auto r = crypto::random_fill(out);
  if (r.ok()) return {};
  std::string reason = crypto::last_random_failure_reason();
  return Err(reason.empty() ? std::string("the secure random source failed") : reason);
}

Result<std::array<uint8_t, 16>, std::string> draw_uuid_v4(RandomSource& random) {
  std::array<uint8_t, 16> b{};
  if (auto r = random.fill(b); !r.ok()) return Err(r.error());
  // Sets the version nibble to 4 and the variant bits to binary 10: a byte of 0xFF becomes 0x4F
  // here and 0xBF below.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  return b;
}

std::string uuid_text(const std::array<uint8_t, 16>& bytes) {
  return Uuid::from_bytes(ByteView(bytes.data(), bytes.size())).to_string();
}

}  // namespace brenvik::telemetry
