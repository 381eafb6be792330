#include "protocol/records/sync_frame_reader.h"

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace brenvik {

namespace {

using Kind = SyncFrameError::Kind;

// A blob body ("delta" or "snap"), the frame that comes with every remote
// edit, in the form every sender writes: "v", "k", "doc" and "blob" once
// each, "v" the integer 1, the rest strings. Read straight into the body, it
// is what the generic road makes of it; any other text answers none and
// takes that road, which gives it its value or its exact refusal.
std::optional<SyncBody> read_plain_blob_frame(ByteView json) {
  JsonReader r(json);
  if (!r.begin_object().ok()) return std::nullopt;
  bool v = false;
  std::optional<std::string> k, doc, blob;
  static constexpr std::string_view kOrder[] = {"v", "k", "doc", "blob"};
  for (size_t n = 0;; ++n) {
    std::string_view key;
    auto more = n < std::size(kOrder) ? r.next_key(key, kOrder[n]) : r.next_key(key);
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    std::optional<std::string>* text = nullptr;
    if (key == "v") {
      if (std::exchange(v, true)) return std::nullopt;
      auto version = r.read_u64();
      if (!version.ok() || *version != 1) return std::nullopt;
      continue;
    }
    if (key == "k")
      text = &k;
    else if (key == "doc")
      text = &doc;
    else if (key == "blob")
      text = &blob;
    else
      return std::nullopt;
    if (text->has_value()) return std::nullopt;
    auto value = r.read_string();
    if (!value.ok()) return std::nullopt;
    *text = std::move(value).value();
  }
  if (!r.finish().ok() || !v || !k || !doc || !blob) return std::nullopt;
  if (*k == "delta") return SyncBody{SyncBody::Delta{std::move(*doc), std::move(*blob)}};
  if (*k == "snap") return SyncBody{SyncBody::Snapshot{std::move(*doc), std::move(*blob)}};
  return std::nullopt;
}

}  // namespace

Result<SyncBody, SyncFrameError> read_sync_frame(ByteView json) {
  if (auto plain = read_plain_blob_frame(json)) return std::move(*plain);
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
