// The two JSON bodies the data layer stores: a space's document list
// (SpaceRecord, category data_spaces) and a document's removal record
// (DocMeta, category data_doc_meta). Both are written compactly; readers
// take the object form or the array form of the fields, skip unknown keys
// and refuse a repeated key, a missing required key and trailing text. Stored
// bytes are hostile: a reader never fails any other way than by its error.
#pragma once

#include <set>
#include <string>

#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::datastore {

struct SpaceRecord {
  // Ordered by bytes, no repeats.
  std::set<std::string> docs;
  bool operator==(const SpaceRecord&) const = default;
};

struct DocMeta {
  std::string gone;  // base64 of the compact removal floor
  bool alive = false;
  bool operator==(const DocMeta&) const = default;
};

// {"docs":["a","b"]}
std::string write_space_record(const SpaceRecord& rec);
// "docs" required. A listed name that breaks the document-name rule cannot
// name a document of this layer and is left out; a name listed twice is kept
// once.
Result<SpaceRecord, JsonError> read_space_record(ByteView body);

// {"gone":"...","alive":false}
std::string write_doc_meta(const DocMeta& meta);
// "gone" required, a missing "alive" reads as false.
Result<DocMeta, JsonError> read_doc_meta(ByteView body);

}  // namespace brenvik::datastore
