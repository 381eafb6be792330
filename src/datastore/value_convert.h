// The data store's values inside Kesu documents: DataValue to the engine's
// value and back (an attachment is held as a plain map record with "kind",
// "hash", "size" and the optional "name" and "mime"), the limits a value
// must meet before it is written, and the JSON rendering of a document's
// deep value for doc_json.
#pragma once

#include <optional>
#include <string>

#include "datastore/data_store_error.h"
#include "datastore/data_value.h"
#include "kesu/common/value.h"
#include "util/result.h"

namespace brenvik::datastore {

inline constexpr size_t kMaxValueBytes = 1'048'576;

// Text and bytes at most 1 MiB; attachments by the descriptor rules.
Result<void, DataStoreError> check_value_limits(const DataValue& value);
// Moves the payload of texts and bytes into the engine value.
kesu::KesuValue to_kesu_value(DataValue value);
// None for lists, containers and maps that are no valid attachment record.
std::optional<DataValue> from_kesu_value(const kesu::KesuValue& value);
// Compact JSON, root containers by name; doubles shortest with ".0" for whole ones, non-finite as
// null; bytes as arrays of numbers; an unexpanded container as "kesu:" and
// its id text.
// Root container that marks a document created again under a removal floor;
// no host name can take it ('~' breaks the name rule) and doc_json leaves it
// out.
inline constexpr std::string_view kRecreatedRoot = "~recreated";
std::string render_doc_json(const kesu::KesuValue& deep_value);

}  // namespace brenvik::datastore
