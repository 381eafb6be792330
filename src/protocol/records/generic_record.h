// Reading a record that declares its fields once (JsonRecord, see
// util/json_record.h) from an already parsed generic JSON value: frames and
// receipts whose text was parsed before the record is known. The writer is
// derived from the same field list, so the two directions cannot drift.
// Errors carry no position: the text is gone by then.
//
// Each codec a field list uses here has a generic reading below
// (read_generic): text, booleans, unsigned integers, lists, text-keyed maps
// and optional values, whose null reads as absent.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/records/generic_json.h"
#include "util/json_record.h"
#include "util/result.h"

namespace brenvik {

using GenericStatus = Result<void, std::string>;

inline GenericStatus read_generic(const JsonCodec<std::string>&, const nlohmann::json& v,
                                  std::string& out) {
  BRENVIK_TRY(out, generic_string(v));
  return {};
}

inline GenericStatus read_generic(const JsonCodec<bool>&, const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return Err("invalid type: " + describe_generic(v) + ", expected a boolean");
  out = v.get<bool>();
  return {};
}

template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) GenericStatus
    read_generic(const JsonCodec<T>&, const nlohmann::json& v, T& out) {
  constexpr std::string_view kName = sizeof(T) == 1   ? "u8"
                                     : sizeof(T) == 2 ? "u16"
                                     : sizeof(T) == 4 ? "u32"
                                                      : "u64";
  BRENVIK_TRY(uint64_t n, generic_unsigned(v, std::numeric_limits<T>::max(), kName));
  out = T(n);
  return {};
}

template <typename Inner, typename T>
GenericStatus read_generic(const JsonArrayCodec<Inner>& c, const nlohmann::json& v,
                           std::vector<T>& out) {
  if (!v.is_array()) return Err("invalid type: " + describe_generic(v) + ", expected a sequence");
  out.clear();
  out.reserve(v.size());
  for (const nlohmann::json& e : v) {
    T x{};
    BRENVIK_TRY_VOID(read_generic(c.inner, e, x));
    out.push_back(std::move(x));
  }
  return {};
}

template <typename Inner, typename T>
GenericStatus read_generic(const JsonMapCodec<Inner>& c, const nlohmann::json& v,
                           std::map<std::string, T>& out) {
  if (!v.is_object()) return Err("invalid type: " + describe_generic(v) + ", expected a map");
  out.clear();
  for (const auto& [k, e] : v.items()) {
    T x{};
    BRENVIK_TRY_VOID(read_generic(c.inner, e, x));
    out.emplace(k, std::move(x));
  }
  return {};
}

template <typename Inner, typename T>
GenericStatus read_generic(const OptionalJsonCodec<Inner>& c, const nlohmann::json& v,
                           std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T x{};
  BRENVIK_TRY_VOID(read_generic(c.inner, v, x));
  out = std::move(x);
  return {};
}

// Reads the fields of `rec` from the members of a generic object, in
// declared order: the first field that is missing (and Required) or
// unreadable decides the refusal ("missing field `k`" or the codec's text).
// Members the record does not name are ignored; a field left out keeps the
// value `rec` had.
template <typename Rec>
GenericStatus read_generic_fields(const nlohmann::json& object, Rec& rec) {
  static constexpr auto fields = JsonRecord<Rec>::fields();
  GenericStatus st;
  auto one = [&](const auto& f) -> GenericStatus {
    auto it = object.find(std::string(f.key));
    if (it == object.end()) {
      if (f.rule == FieldRule::Required) return Err("missing field `" + std::string(f.key) + "`");
      return {};
    }
    return read_generic(f.codec, *it, rec.*(f.member));
  };
  std::apply([&](const auto&... f) { (void)((st = one(f)).ok() && ...); }, fields);
  return st;
}

// Reads a whole record from a generic value, object or array:
// - an object names every Required field ("missing field `k`", checked for
//   all fields before any value is read), then the values are read in
//   declared order;
// - an array holds exactly one value per field, in declared order ("invalid
//   length N, expected <kName> with M elements" when shorter, "invalid
//   length N, expected fewer elements in array" when longer);
// - anything else: "invalid type: <found>, expected <kName>".
template <typename Rec>
GenericStatus read_generic_record(const nlohmann::json& value, Rec& rec) {
  static constexpr auto keys = json_record_keys<Rec>();
  const std::string_view name = JsonRecord<Rec>::kName;
  if (value.is_object()) {
    for (const JsonField& f : keys)
      if (f.rule == FieldRule::Required && !value.contains(std::string(f.key)))
        return Err("missing field `" + std::string(f.key) + "`");
    return read_generic_fields(value, rec);
  }
  if (!value.is_array())
    return Err("invalid type: " + describe_generic(value) + ", expected " + std::string(name));
  if (value.size() > keys.size())
    return Err("invalid length " + std::to_string(value.size()) +
               ", expected fewer elements in array");
  if (value.size() < keys.size())
    return Err("invalid length " + std::to_string(value.size()) + ", expected " +
               std::string(name) + " with " + std::to_string(keys.size()) + " elements");
  static constexpr auto fields = JsonRecord<Rec>::fields();
  GenericStatus st;
  size_t i = 0;
  auto one = [&](const auto& f) -> GenericStatus {
    return read_generic(f.codec, value[i++], rec.*(f.member));
  };
  std::apply([&](const auto&... f) { (void)((st = one(f)).ok() && ...); }, fields);
  return st;
}

}  // namespace brenvik
