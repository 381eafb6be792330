#include "protocol/records/sync_frame_reader.h"

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace brenvik {

namespace {

using Kind = SyncFrameError::Kind;

// The kind's field keys (none for an unknown kind; "k" is checked beside
// them).
std::span<const JsonField> fields_of(std::string_view kind) {
  for (const TaggedVariant& v : sync_body_kinds())
    if (v.tag == kind) return v.fields;
  return {};
}

// The first key of the kind's fields that the top-level object repeats.
Result<std::optional<std::string>, JsonError> repeated_field(ByteView json, std::string_view kind) {
  JsonReader r(json);
  if (auto s = r.begin_object(); !s.ok()) return Err(std::move(s).error());
  // One bit per field of the kind, and the top bit for "k": set when the
  // key is seen.
  uint32_t seen = 0;
  constexpr uint32_t kTagBit = 1u << 31;
  const auto fields = fields_of(kind);
  while (true) {
    std::string_view key;
    BRENVIK_TRY(bool more, r.next_key(key));
    if (!more) break;
    if (key == "k") {
      if (seen & kTagBit) return std::optional<std::string>(key);
      seen |= kTagBit;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen & (1u << i)) return std::optional<std::string>(key);
      seen |= 1u << i;
    }
    if (auto s = r.skip_value(); !s.ok()) return Err(std::move(s).error());
  }
  return std::optional<std::string>();
}

}  // namespace

Result<SyncBody, SyncFrameError> read_sync_frame(ByteView json) {
  JsonReader r(json);
  auto value = r.read_value();
  JsonStatus end = value.ok() ? r.finish() : JsonStatus(Err(value.error()));
  if (!end.ok()) return Err(SyncFrameError{Kind::Malformed, end.error().to_string(), {}});

  const nlohmann::json& frame = *value;
  const nlohmann::json* v = nullptr;
  if (frame.is_object())
    if (auto it = frame.find("v"); it != frame.end()) v = &*it;
  if (!v || !(v->is_number_unsigned() || v->is_number_integer()) || v->is_number_float() ||
      *v != 1) {
    std::optional<uint64_t> version;
    if (v && v->is_number_unsigned()) version = v->get<uint64_t>();
    return Err(SyncFrameError{Kind::UnsupportedVersion, {}, version});
  }

  std::string kind;
  if (auto it = frame.find("k"); it != frame.end() && it->is_string())
    kind = it->get<std::string>();
  auto repeated = repeated_field(json, kind);
  if (!repeated.ok()) return Err(SyncFrameError{Kind::Malformed, repeated.error().to_string(), {}});
  if (*repeated)
    return Err(SyncFrameError{Kind::UnreadableBody, "duplicate field `" + **repeated + "`", {}});

  auto body = read_sync_body(frame);
  if (!body.ok()) return Err(SyncFrameError{Kind::UnreadableBody, body.error(), {}});
  return std::move(body).value();
}

}  // namespace brenvik
