// The answer of a storage load made by a caller that already holds the
// answer it expects (a group it decoded before): whether storage answered
// exactly that, and otherwise what it answered instead.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "crypto/secret.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::rfc9420 {

struct ComparedLoad {
  bool same = false;
  // When not `same`: the stored bytes, or nothing when the key holds no value.
  std::optional<Bytes> value;
  // The provider's stamp of the value it holds (see
  // StorageProvider::load_stamped); 0 when it keeps none or holds nothing.
  uint64_t stamp = 0;
};

// A load's answer set against `expected`. A loaded copy equal to it is
// wiped when `secret` (it holds key material nobody keeps).
template <typename E>
Result<ComparedLoad, E> compare_loaded(Result<std::optional<Bytes>, E> loaded,
                                       const std::optional<Bytes>& expected, bool secret) {
  if (!loaded.ok()) return Err(std::move(loaded).error());
  std::optional<Bytes>& got = *loaded;
  if (got != expected) return ComparedLoad{false, std::move(got)};
  if (got && secret) crypto::secure_wipe(got->data(), got->size());
  return ComparedLoad{true, std::nullopt};
}

}  // namespace brenvik::rfc9420
