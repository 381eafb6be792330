/*
 * Maps each kind of sync body to its JSON keys and uses that one mapping for both directions.
 * Every JsonRecord specialization gives a kind its tag and field list, and TaggedJsonRecord
 * gathers them into a table ordered like the variant's alternatives. Reading looks up "k" in the
 * table, makes a blank body of that kind and fills its fields from the generic value; writing
 * takes the tag from the table by the variant's index. The specializations have to come before
 * Bodies, which is built from them.
 */
#include "protocol/records/sync_body.h"

#include "protocol/records/generic_record.h"
#include "protocol/records/tagged_record.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace brenvik {

// Absence is handled per field: reply, partial and gone are defaulted, so a frame without them
// keeps false, false and an empty map. An empty gone map is also left out when writing, which the
// defaulted rule makes readable again.
template <>
struct JsonRecord<SyncBody::Versions> {
  static constexpr std::string_view kTag = "vv";
  static constexpr std::string_view kName = "Versions";
  static constexpr auto fields() {
    using T = SyncBody::Versions;
    constexpr auto text_map = json_map(JsonCodec<std::string>{});
    return std::tuple{json_defaulted("reply", &T::reply), json_defaulted("partial", &T::partial),
                      json_field("docs", &T::docs, text_map),
                      json_field("gone", &T::gone, json_omit_empty(text_map), FieldRule::Defaulted),
                      json_field("want", &T::want)};
  }
};

template <>
struct JsonRecord<SyncBody::Delta> {
  static constexpr std::string_view kTag = "delta";
  static constexpr std::string_view kName = "Delta";
  static constexpr auto fields() {
    return std::tuple{json_field("doc", &SyncBody::Delta::doc),
                      json_field("blob", &SyncBody::Delta::blob)};
  }
};

template <>
struct JsonRecord<SyncBody::Snapshot> {
  static constexpr std::string_view kTag = "snap";
  static constexpr std::string_view kName = "Snapshot";
  static constexpr auto fields() {
    return std::tuple{json_field("doc", &SyncBody::Snapshot::doc),
                      json_field("blob", &SyncBody::Snapshot::blob)};
  }
};

template <>
struct JsonRecord<SyncBody::NeedSnapshot> {
  static constexpr std::string_view kTag = "need_snap";
  static constexpr std::string_view kName = "NeedSnapshot";
  static constexpr auto fields() {
    return std::tuple{json_field("doc", &SyncBody::NeedSnapshot::doc)};
  }
};

template <>
struct JsonRecord<SyncBody::NeedBlob> {
  static constexpr std::string_view kTag = "need_blob";
  static constexpr std::string_view kName = "NeedBlob";
  static constexpr auto fields() {
    return std::tuple{json_field("hash", &SyncBody::NeedBlob::hash),
                      json_field("to", &SyncBody::NeedBlob::to)};
  }
};

template <>
struct JsonRecord<SyncBody::BlobGone> {
  static constexpr std::string_view kTag = "blob_gone";
  static constexpr std::string_view kName = "BlobGone";
  static constexpr auto fields() {
    return std::tuple{json_field("hash", &SyncBody::BlobGone::hash)};
  }
};

template <>
struct JsonRecord<SyncBody::Chunk> {
  static constexpr std::string_view kTag = "chunk";
  static constexpr std::string_view kName = "Chunk";
  static constexpr auto fields() {
    using T = SyncBody::Chunk;
    return std::tuple{json_field("hash", &T::hash), json_field("i", &T::i), json_field("n", &T::n),
                      json_field("blob", &T::blob)};
  }
};

namespace {

using Bodies = TaggedJsonRecord<decltype(SyncBody::v)>;

// A blank body of the kind, whose fields are then read in.
template <size_t... I>
SyncBody blank_body(size_t kind, std::index_sequence<I...>) {
  // One captureless function per alternative, in variant order, turns the runtime index into a
  // type: kind 3 calls the function that makes a NeedSnapshot. The index is not checked here, so
  // the caller must pass one below the number of alternatives.
  static constexpr SyncBody (*kMake[])() = {
      +[]() { return SyncBody{std::variant_alternative_t<I, decltype(SyncBody::v)>{}}; }...};
  return kMake[kind]();
}

}  // namespace

std::span<const TaggedVariant> sync_body_kinds() {
  return Bodies::kVariants;
}

Result<SyncBody, std::string> read_sync_body(const nlohmann::json& frame) {
  if (!frame.is_object())
    return Err("invalid type: " + describe_generic(frame) +
               ", expected internally tagged enum SyncBody");
  auto k = frame.find("k");
  if (k == frame.end()) return Err(std::string("missing field `k`"));
  if (!k->is_string())
    return Err("invalid type: " + describe_generic(*k) + ", expected a variant tag string");
  // Refers to the string inside the frame, which outlives this call, so nothing is copied.
  const auto& tag = k->get_ref<const std::string&>();
  // The table size stands for "not found", since no valid index can equal it. With seven kinds, a
  // value still at 7 after the loop means an unknown tag.
  size_t kind = Bodies::kVariants.size();
  for (size_t i = 0; i < Bodies::kVariants.size(); ++i)
    if (Bodies::kVariants[i].tag == tag) kind = i;
  if (kind == Bodies::kVariants.size()) return Err(unknown_tag_message(tag, Bodies::kVariants));
  SyncBody body =
      blank_body(kind, std::make_index_sequence<std::variant_size_v<decltype(SyncBody::v)>>{});
  // The visit dispatches on the alternative already held, so the blank body of the right kind must
  // exist first. On failure the partly filled body is dropped and only the error text is returned.
  BRENVIK_TRY_VOID(std::visit([&](auto& b) { return read_generic_fields(frame, b); }, body.v));
  return body;
}

std::string write_sync_frame_json(const SyncBody& body) {
  JsonWriter w(128);
  w.begin_object();
  // The version and tag go out before the fields, inside the same object. A NeedSnapshot for
  // document "a" becomes {"v":1,"k":"need_snap","doc":"a"}.
  w.field_u64("v", 1);
  w.field_str("k", Bodies::kVariants[body.v.index()].tag);
  std::visit([&](const auto& b) { write_json_fields(w, b); }, body.v);
  w.end_object();
  return w.take();
}

}  // namespace brenvik
