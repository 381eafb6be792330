/*
 * Decides whether the plaintext behind a sealed frame earns a custody class. The text must pass
 * the marker, the JSON parse, the version and the sync body reader in turn, and HeldKind then
 * sorts the body by kind. A failed step yields no class, and parse errors do not throw.
 */
#include "protocol/custody/custody_class.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "protocol/custody/custody_record.h"
#include "protocol/records/sync_body.h"
#include "protocol/reserved_markers.h"

namespace brenvik {

namespace {

// std::visit needs an overload for each alternative, so a new body kind has to be classed here.
struct HeldKind {
  bool operator()(const SyncBody::Versions&) const { return true; }
  bool operator()(const SyncBody::Delta&) const { return true; }
  bool operator()(const SyncBody::Snapshot&) const { return true; }
  bool operator()(const SyncBody::BlobGone&) const { return true; }
  bool operator()(const SyncBody::NeedSnapshot&) const { return false; }
  bool operator()(const SyncBody::NeedBlob&) const { return false; }
  bool operator()(const SyncBody::Chunk&) const { return false; }
};

}  // namespace

std::optional<std::string_view> custody_class_of_plaintext(std::string_view plaintext) {
  if (plaintext.size() <= kDataMarker.size() || !plaintext.starts_with(kDataMarker))
    return std::nullopt;
  const std::string_view text = plaintext.substr(kDataMarker.size());
  nlohmann::json frame = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return std::nullopt;
  auto v = frame.find("v");
  if (v == frame.end() || !v->is_number_integer()) return std::nullopt;
  // The parser stores 1 as unsigned and -1 as signed, so each is compared in its own type.
  if (v->is_number_unsigned() ? v->get<uint64_t>() != 1 : v->get<int64_t>() != 1)
    return std::nullopt;
  auto body = read_sync_body(frame);
  if (!body.ok() || !std::visit(HeldKind{}, body.value().v)) return std::nullopt;
  return kCustodyClassData;
}

}  // namespace brenvik
