// ContainerWrapper: one entry of the container store, either a decoded state
// or the bytes of its encoded entry with only as much decoded as has been
// asked for: the header on creation, the value section on the first value
// query, the state section when the state itself is needed.
//
// The bytes an entry was loaded from are kept until the state is changed, so
// that an untouched entry is exported again byte for byte, even after its
// state was decoded for reading.
#pragma once

#include <optional>
#include <string_view>

#include "kesu/kv_store/shared_bytes.h"
#include "kesu/state/container_codec.h"

namespace kesu {

enum class TextLenUnit : uint8_t { Utf8, Unicode, Utf16 };

class ContainerWrapper {
 public:
  // A freshly created state: not flushed.
  ContainerWrapper(ContainerState s, uint64_t depth, std::optional<ContainerID> parent);
  // Parses the header and keeps the bytes (flushed). DecodeError "Decode
  // container state failed" on a malformed header.
  static KesuResult<ContainerWrapper> from_bytes(SharedBytes bytes);

  ContainerType kind() const { return kind_; }
  uint64_t depth() const { return depth_; }
  const std::optional<ContainerID>& parent() const { return parent_; }
  bool flushed() const { return flushed_; }
  void set_flushed(bool f) { flushed_ = f; }
  bool is_decoded() const { return state_.has_value(); }
  // The value section as decoded so far (none before the first value query).
  const std::optional<LazyValue>& lazy_value() const { return value_; }

  KesuResult<void> ensure_value_decoded(ContainerIdx idx);
  // Afterwards the state is decoded; a failure leaves the wrapper as it was.
  KesuResult<void> decode_state(ContainerIdx idx);
  KesuResult<KesuValue> get_value(ContainerIdx idx);
  // The value without keeping anything decoded.
  KesuResult<KesuValue> peek_value(ContainerIdx idx) const;
  KesuResult<std::optional<KesuValue>> map_get(ContainerIdx idx, std::string_view key);
  KesuResult<uint64_t> list_len(ContainerIdx idx);
  KesuResult<std::optional<uint64_t>> text_len(ContainerIdx idx, TextLenUnit unit);

  // REQUIRES: is_decoded().
  ContainerState& state() {
    if (!state_) state_missing();
    return *state_;
  }
  const ContainerState& state() const {
    if (!state_) state_missing();
    return *state_;
  }
  // Marks a mutable access: the kept bytes no longer describe the state.
  void touch() {
    flushed_ = false;
    bytes_.reset();
  }
  // The entry's bytes: the kept ones while untouched, else a new encoding.
  SharedBytes encode() const;

 private:
  ContainerWrapper() = default;
  [[noreturn]] static void state_missing();

  ContainerType kind_;
  uint64_t depth_ = 0;
  std::optional<ContainerID> parent_;
  bool flushed_ = false;
  std::optional<ContainerState> state_;
  std::optional<SharedBytes> bytes_;
  size_t value_offset_ = 0;
  std::optional<size_t> state_offset_;
  std::optional<LazyValue> value_;
};

}  // namespace kesu
