/*
 * Starts libsodium on first use; concurrent first callers wait until that attempt has finished.
 */
#include "crypto/sodium_ready.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace brenvik::crypto {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace brenvik::crypto
