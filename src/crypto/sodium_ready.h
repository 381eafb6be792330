// libsodium's one-time start-up, shared by the few primitives taken from it.
#pragma once

namespace brenvik::crypto {

// Calls sodium_init() once per process; aborts if libsodium cannot start,
// which only a broken installation causes (it never depends on input).
void ensure_sodium();

}  // namespace brenvik::crypto
