// Where the pipe draws its random bytes (session, batch and claim ids,
// backoff jitter). A failing source is an answer the pipe handles, never a
// reason to stop the host process.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace brenvik::telemetry {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out`; on failure returns the cause and `out` is unspecified.
  virtual Result<void, std::string> fill(std::span<uint8_t> out) = 0;
};

// The operating system's secure random source.
class OsRandomSource final : public RandomSource {
 public:
  Result<void, std::string> fill(std::span<uint8_t> out) override;
};

// A version-4 UUID's 16 bytes drawn from `random`.
Result<std::array<uint8_t, 16>, std::string> draw_uuid_v4(RandomSource& random);
// Lowercase hyphenated text of 16 bytes.
std::string uuid_text(const std::array<uint8_t, 16>& bytes);

}  // namespace brenvik::telemetry
