// The encoded entry of one container: a header (kind, depth, parent), the
// value section, then the state section. The same bytes are a container's
// entry in the state store and in the state part of a snapshot.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kesu/state/container_state.h"

namespace kesu {

struct EntryHeader {
  ContainerType kind;
  uint64_t depth = 0;
  std::optional<ContainerID> parent;
  size_t value_offset = 0;  // where the value section starts
};

// The decoded value section.
struct LazyValue {
  enum class Form : uint8_t { Plain, Text, MapEntries };
  Form form = Form::Plain;
  KesuValue value;  // Plain, Text (the string); MapEntries: the map once built
  bool map_built = false;
  size_t unicode_len = 0, utf16_len = 0;                      // Text
  std::vector<std::pair<InternalString, KesuValue>> entries;  // MapEntries, key order

  // The whole value (a map is built from its entries when not yet built).
  KesuValue whole() const;
  const KesuValue* map_get(std::string_view key) const;
};

void encode_entry_header(Bytes& out, ContainerType kind, uint64_t depth,
                         const std::optional<ContainerID>& parent);
// DecodeError "Decode container state failed" on a malformed header.
KesuResult<EntryHeader> parse_entry_header(ByteView entry);

// Value and state sections of a decoded state.
void encode_state_sections(Bytes& out, const ContainerState& s);
// Decodes the value section at the start of `rest`; sets `consumed` to its
// length. A tree has no value section: use decode_tree_state.
KesuResult<LazyValue> decode_value_section(ContainerType kind, ByteView rest, size_t& consumed);
// Decodes the state section given the decoded value.
KesuResult<ContainerState> decode_state_section(ContainerIdx idx, const LazyValue& value,
                                                ByteView state);
KesuResult<TreeState> decode_tree_state(ContainerIdx idx, ByteView state);

// A whole entry of a decoded state.
Bytes encode_entry(const ContainerState& s, uint64_t depth,
                   const std::optional<ContainerID>& parent);

}  // namespace kesu
