// ProtocolEvent: the one value type in which the protocol reports what
// happened. 75 kinds, each a plain struct that owns all its data; copying an
// event copies everything deeply.
//
// The kinds are declared once, in the interface description
// (interface/brenvik_protocol.idl, `event` lines), from which the build
// generates protocol/events/event_kinds.h: every kind lists its fields in
// order, in `each_field`, together with marks that drive the three consumers
// of an event:
// - the host event JSON (serialize_event_json): key names and order, and
//   whether an absent optional is left out or written as null;
// - the diagnostic text form (diagnostic_text): which fields are masked,
//   summarised, counted or left out, so that logs never show message
//   content or peer identifiers;
// - redaction (for_each_identifier): the identifier fields a scrubbing step
//   rewrites.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/events/event_kinds.h"

namespace brenvik {

class ProtocolEvent {
 public:
  using Variant = EventVariant;
  static constexpr size_t kKindCount = std::variant_size_v<Variant>;

  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, ProtocolEvent>>>
  ProtocolEvent(T&& kind) : v_(std::forward<T>(kind)) {}  // NOLINT: implicit by design

  // Position of the kind in declaration order, 0..74.
  size_t kind() const { return v_.index(); }
  // "MessageReceived", ...
  std::string_view kind_name() const;
  // Host JSON tag: "message_received", ...
  std::string_view tag() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // The diagnostic text form for logs: "NeighborLost { peer_id: \"[REDACTED]\" }".
  // Masking is unconditional.
  std::string diagnostic_text() const;
  void diagnostic_text(std::string& out) const;

  // Calls `fn` on every identifier field in declaration order: a present
  // optional one, every element of an identifier list, and the identifier
  // sub-fields of marked nested records. The caller may rewrite the text.
  void for_each_identifier(const std::function<void(std::string&)>& fn);

  // Clears encryption_key and iv of the media descriptor of the three kinds
  // that carry one (the copy meant for a host or telemetry sink).
  void clear_media_key_material();

  bool operator==(const ProtocolEvent&) const = default;

 private:
  Variant v_;
};

}  // namespace brenvik
