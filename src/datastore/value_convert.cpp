/*
 * Carries values between DataValue and the engine's KesuValue and renders whole documents as JSON.
 * check_value_limits is a separate step that to_kesu_value does not run, so a writer must call it
 * first. On the way back from_kesu_value takes scalars directly and passes maps to
 * read_attachment, which applies the same descriptor check as the limits do. Rendering shares none
 * of this: render walks the engine value recursively, and an attachment comes out as a plain
 * object.
 */
#include "datastore/value_convert.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "datastore/names.h"
#include "util/json_writer.h"

namespace brenvik::datastore {

namespace {

constexpr std::string_view kAttachmentKind = "attachment";

// Inherits from several lambdas and joins their call operators into one overload set, so that
// std::visit picks the lambda matching the alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Deeper values than this are written as null: peers decide how deeply
// containers nest, and the writer must not recurse without bound.
constexpr int kMaxRenderDepth = 256;

void render(JsonWriter& w, const kesu::KesuValue& v, int depth) {
  using kesu::ValueType;
  // The top value has depth 0 and each nesting level adds one, so a value at depth 256 is still
  // written and one at 257 becomes null. The enclosing arrays and objects are closed normally,
  // which keeps the output valid JSON.
  if (depth > kMaxRenderDepth) {
    w.null();
    return;
  }
  switch (v.type()) {
    case ValueType::Null:
      w.null();
      return;
    case ValueType::Bool:
      w.boolean(v.as_bool());
      return;
    case ValueType::Double:
      // JSON has no form for infinity or NaN.
      if (std::isfinite(v.as_double()))
        w.f64(v.as_double());
      else
        w.null();
      return;
    case ValueType::I64:
      w.i64(v.as_i64());
      return;
    case ValueType::String:
      w.str(v.as_string());
      return;
    case ValueType::Binary:
      w.byte_array(v.as_binary());
      return;
    case ValueType::List:
      w.begin_array();
      for (const auto& e : v.as_list()) render(w, e, depth + 1);
      w.end_array();
      return;
    case ValueType::Map:
      w.begin_object();
      for (const auto& [k, e] : v.as_map()) {
        w.key(k);
        render(w, e, depth + 1);
      }
      w.end_object();
      return;
    case ValueType::Container:
      w.str("kesu:" + v.as_container().to_string());
      return;
  }
}

}  // namespace

// The last lambda accepts whatever has no rule of its own. A new DataValue alternative would
// therefore pass unchecked until it gets a lambda here.
Result<void, DataStoreError> check_value_limits(const DataValue& value) {
  return std::visit(
      Overload{
          [](const DataValue::Text& t) -> Result<void, DataStoreError> {
            // The size is counted in bytes, not characters, and exactly kMaxValueBytes still
            // passes.
            if (t.value.size() > kMaxValueBytes)
              return Err(DataStoreError::value_too_large(t.value.size(), kMaxValueBytes));
            return {};
          },
          [](const DataValue::Bytes& b) -> Result<void, DataStoreError> {
            if (b.value.size() > kMaxValueBytes)
              return Err(DataStoreError::value_too_large(b.value.size(), kMaxValueBytes));
            return {};
          },
          [](const DataValue::Attachment& a) -> Result<void, DataStoreError> {
            return validate_attachment_descriptor(a.hash, a.size, a.name, a.mime);
          },
          [](const auto&) -> Result<void, DataStoreError> { return {}; },
      },
      value.v);
}

kesu::KesuValue to_kesu_value(DataValue value) {
  using kesu::KesuValue;
  // There is no catch-all here, so a new DataValue alternative fails to compile until its
  // conversion is written.
  return std::visit(Overload{
                        [](DataValue::Null&) { return KesuValue(); },
                        [](DataValue::Bool& b) { return KesuValue(b.value); },
                        [](DataValue::Int& i) { return KesuValue(i.value); },
                        [](DataValue::Float& f) { return KesuValue(f.value); },
                        [](DataValue::Text& t) { return KesuValue::string(t.value); },
                        [](DataValue::Bytes& b) { return KesuValue::binary_of(b.value); },
                        [](DataValue::Attachment& a) {
                          std::vector<std::pair<std::string, KesuValue>> pairs;
                          pairs.reserve(5);
                          pairs.emplace_back("kind", KesuValue::string(kAttachmentKind));
                          pairs.emplace_back("hash", KesuValue::string(a.hash));
                          // The limits keep the size at or below 2^63 - 1.
                          pairs.emplace_back("size", KesuValue(static_cast<int64_t>(a.size)));
                          // An absent name or mime is left out instead of written as null, because
                          // read_attachment refuses a record where either is present but not text.
                          if (a.name) pairs.emplace_back("name", KesuValue::string(*a.name));
                          if (a.mime) pairs.emplace_back("mime", KesuValue::string(*a.mime));
                          return KesuValue::map_from_pairs(std::move(pairs));
                        },
                    },
                    value.v);
}

namespace {

// The attachment record test; any failure is none, never an error.
std::optional<DataValue> read_attachment(const kesu::KesuMap& m) {
  using kesu::ValueType;
  // Gives none both for a missing key and for a value that is not a string. Where the two must be
  // told apart, as for the optional fields below, contains has to be asked first.
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!m.contains(key)) return std::nullopt;
    const auto& v = m.at(key);
    if (v.type() != ValueType::String) return std::nullopt;
    return std::string(v.as_string());
  };
  auto kind = text_of("kind");
  if (!kind || *kind != kAttachmentKind) return std::nullopt;
  auto hash = text_of("hash");
  if (!hash) return std::nullopt;
  if (!m.contains("size")) return std::nullopt;
  const auto& size = m.at("size");
  // The sign is tested before the cast to unsigned, where -1 would turn into 18446744073709551615.
  if (size.type() != ValueType::I64 || size.as_i64() < 0) return std::nullopt;
  DataValue::Attachment a{*hash, static_cast<uint64_t>(size.as_i64()), {}, {}};
  // The slots point into a, so they are filled before a is moved into the result.
  for (auto [key, slot] : {std::pair{"name", &a.name}, std::pair{"mime", &a.mime}}) {
    if (!m.contains(key)) continue;
    auto t = text_of(key);
    if (!t) return std::nullopt;  // present but not text (null included)
    *slot = std::move(*t);
  }
  // A record from a peer never went through check_value_limits on this device, so the descriptor
  // rules are applied again on reading.
  if (!validate_attachment_descriptor(a.hash, a.size, a.name, a.mime).ok()) return std::nullopt;
  return DataValue{std::move(a)};
}

}  // namespace

std::optional<DataValue> from_kesu_value(const kesu::KesuValue& v) {
  using kesu::ValueType;
  switch (v.type()) {
    case ValueType::Null:
      return DataValue{DataValue::Null{}};
    case ValueType::Bool:
      return DataValue{DataValue::Bool{v.as_bool()}};
    case ValueType::Double:
      return DataValue{DataValue::Float{v.as_double()}};
    case ValueType::I64:
      return DataValue{DataValue::Int{v.as_i64()}};
    case ValueType::String:
      return DataValue{DataValue::Text{std::string(v.as_string())}};
    case ValueType::Binary: {
      auto b = v.as_binary();
      return DataValue{DataValue::Bytes{Bytes(b.begin(), b.end())}};
    }
    case ValueType::Map:
      return read_attachment(v.as_map());
    case ValueType::List:
    case ValueType::Container:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string render_doc_json(const kesu::KesuValue& deep_value) {
  JsonWriter w(128);
  // A value that is not a map has no roots to sort or filter and is rendered as it stands.
  if (deep_value.type() != kesu::ValueType::Map) {
    render(w, deep_value, 0);
    return w.take();
  }
  // The engine lists root containers in the order it registered them, which
  // differs between a document built by edits and the same document loaded
  // from a snapshot; by name, one document always reads the same.
  std::vector<const std::pair<std::string, kesu::KesuValue>*> roots;
  // Only the top level is filtered: a key of this name inside a nested map is still written.
  // Pointers are collected so that sorting doesn't copy the values.
  for (const auto& entry : deep_value.as_map())
    if (entry.first != kRecreatedRoot) roots.push_back(&entry);
  // Names compare by bytes, so "B" comes before "a".
  std::sort(roots.begin(), roots.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.begin_object();
  for (const auto* entry : roots) {
    w.key(entry->first);
    // Roots start at depth 1 because the object around them counts as level 0.
    render(w, entry->second, 1);
  }
  w.end_object();
  return w.take();
}

}  // namespace brenvik::datastore
