// DataOpError: what a data-layer operation returns when it fails. Besides
// the document layer's own DataStoreError it carries the failures the
// protocol reports with errors of its own (layer off or without storage, a
// document over its cap, a removed document, a general failure with its
// text, a refused request, an undecodable stored version); the protocol maps
// each kind onto its error once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datastore/data_store_error.h"

namespace brenvik::datastore {

struct DataOpError {
  enum class Kind : uint8_t {
    Data,            // `data` holds the DataStoreError
    Disabled,        // "Data layer is disabled"
    NoStorage,       // "Data layer has no storage; initialize_mls must run first"
    DocTooLarge,     // compacted size `size` over the cap `cap`
    Removed,         // the open of a removed document (text)
    General,         // the general failure: the text alone
    InvalidRequest,  // a refused request: the text alone
    Serialization,   // an undecodable stored version (text)
  };
  Kind kind = Kind::General;
  std::optional<DataStoreError> data;
  std::string text;
  uint64_t size = 0;
  uint64_t cap = 0;

  static DataOpError of(DataStoreError e) {
    DataOpError o;
    o.kind = Kind::Data;
    o.data = std::move(e);
    return o;
  }
  static DataOpError with_text(Kind k, std::string t) {
    DataOpError o;
    o.kind = k;
    o.text = std::move(t);
    return o;
  }
  static DataOpError general(std::string t) { return with_text(Kind::General, std::move(t)); }
  static DataOpError too_large(uint64_t size, uint64_t cap) {
    DataOpError o;
    o.kind = Kind::DocTooLarge;
    o.size = size;
    o.cap = cap;
    return o;
  }
  // The text the data layer's log lines carry in their "error" field.
  std::string message() const;
};

}  // namespace brenvik::datastore
