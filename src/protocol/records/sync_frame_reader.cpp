#include "protocol/records/sync_frame_reader.h"

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace brenvik {

namespace {

using Kind = SyncFrameError::Kind;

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

  auto body = read_sync_body(frame);
  if (!body.ok()) return Err(SyncFrameError{Kind::UnreadableBody, body.error(), {}});
  return std::move(body).value();
}

}  // namespace brenvik
