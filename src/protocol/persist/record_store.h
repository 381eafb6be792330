// StateRecordStore: the only road by which the protocol writes and reads its
// category records. A value is at most 4 MiB; a category whose sensitivity
// was not decided cannot be written; a sealed category is never written in
// the clear; and a record that cannot be used is dropped (deleted when the
// caller's delete share allows) instead of failing the caller.
//
// The store holds the protocol-state record key (installed by the restore)
// and nothing else; the provider is handed in per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "crypto/secret.h"
#include "protocol/mls_state/state_storage.h"
#include "protocol/persist/delete_budget.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::persist {

inline constexpr size_t kMaxRecordBytes = 4'194'304;
// A sealed value adds magic, nonce and tag.
inline constexpr size_t kMaxSealedRecordBytes = kMaxRecordBytes + 32;

// The result of a load that did not fail.
struct StateRecordLoad {
  enum class Kind : uint8_t { Found, Absent, Dropped, LeftInPlace };
  Kind kind = Kind::Absent;
  Bytes value;  // Found: the plaintext of a sealed category, the stored bytes otherwise

  bool found() const { return kind == Kind::Found; }
};

class StateRecordStore {
 public:
  static constexpr std::string_view kLogTarget = "brenvik_protocol::protocol::storage";

  StateRecordStore() = default;
  StateRecordStore(const StateRecordStore&) = delete;
  StateRecordStore& operator=(const StateRecordStore&) = delete;

  bool has_record_key() const { return key_.has_value(); }
  // REQUIRES: key is 32 bytes.
  void install_record_key(ByteView key) {
    key_.emplace(key);
    ++key_generation_;
  }
  void clear_record_key() {
    key_.reset();
    ++key_generation_;
  }
  // Changes with every install or clear of the key: sealed records stored
  // before may read otherwise after it.
  uint64_t key_generation() const { return key_generation_; }
  // The installed key (for the telemetry pipe); none when not installed.
  const std::optional<crypto::SecretArray<32>>& record_key() const { return key_; }

  // Size, then category, then sealing; the provider sees the value whole or
  // not at all. An empty value is a value.
  Result<void, StateStorageError> store(ProtocolStateStorage& provider, std::string_view category,
                                        std::string_view key, ByteView value) const;
  // The provider's NotFound is Absent, its Corrupted a drop; its other
  // errors are returned. Size check before key check for sealed categories.
  Result<StateRecordLoad, StateStorageError> load(ProtocolStateStorage& provider,
                                                  std::string_view category, std::string_view key,
                                                  DeleteShare* share) const;

 private:
  std::optional<crypto::SecretArray<32>> key_;
  uint64_t key_generation_ = 0;
};

}  // namespace brenvik::persist
