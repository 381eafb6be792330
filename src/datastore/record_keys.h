// Keys of the data layer's records. Names never hold '/', so '/' separates
// the parts: space "/" document for a snapshot or removal record, space "/"
// document "/" 16 lowercase hex digits for a delta record, the space alone
// for a space record. The trailing '/' of a prefix keeps a document whose
// name extends another's (a, ab) out of the other's prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/state_categories.h"

namespace brenvik::datastore {

// Category names of the protocol-state store that hold the data layer, as
// the one category table names them.
namespace data_category {
inline constexpr std::string_view kDocs = store::state_category::kDataDocs;
inline constexpr std::string_view kDeltaLog = store::state_category::kDataDeltaLog;
inline constexpr std::string_view kSpaces = store::state_category::kDataSpaces;
inline constexpr std::string_view kSync = store::state_category::kDataSync;
inline constexpr std::string_view kDocMeta = store::state_category::kDataDocMeta;
}  // namespace data_category

// space "/" doc: the snapshot and removal-record key.
std::string doc_key(std::string_view space, std::string_view doc);
// space "/" doc "/" seq as exactly 16 lowercase hex digits.
std::string delta_key(std::string_view space, std::string_view doc, uint64_t seq);
// space "/" doc "/".
std::string delta_prefix(std::string_view space, std::string_view doc);
// space "/".
std::string space_prefix(std::string_view space);

// The sequence number of a delta key's remainder after the prefix: base 16,
// an optional leading '+', digits of either case. None when empty, over 64
// bits or holding any other character.
std::optional<uint64_t> parse_delta_seq(std::string_view suffix);
// The text before the first '/' (the whole key without one).
std::string_view space_of_key(std::string_view key);
// Under `prefix` (space "/"): the text after it up to the next '/'; none when
// the key is outside the prefix or that text is empty.
std::optional<std::string_view> doc_of_key(std::string_view key, std::string_view prefix);

}  // namespace brenvik::datastore
