// The storage the data layer keeps its records in: store, load, list and
// delete by category and key, under the library's one storage contract (an
// absent record loads as Absent, deleting one succeeds, listings are
// sorted). The protocol implements it over its sealed
// protocol-state records; tests use a map. Errors are the storage's display
// text, which the data layer puts after its own lead-ins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace brenvik::datastore {

// What a load that did not fail found.
struct DataLoad {
  enum class Kind : uint8_t {
    Found,        // the record's plaintext is in `bytes`
    Absent,       // no such record
    Unreadable,   // corrupt, too large or failed to open; the store deleted it
    Unavailable,  // cannot be opened this session (no record key); left in place
  };
  Kind kind = Kind::Absent;
  Bytes bytes;
};

class DataStorage {
 public:
  virtual ~DataStorage() = default;
  // A value over 4,194,304 bytes is refused by the store.
  virtual Result<void, std::string> store(std::string_view category, std::string_view key,
                                          ByteView value) = 0;
  virtual Result<DataLoad, std::string> load(std::string_view category, std::string_view key) = 0;
  // Every key of the category, each once, in ascending byte order; the data
  // layer filters by prefix itself.
  virtual Result<std::vector<std::string>, std::string> list_keys(std::string_view category) = 0;
  // Deleting an absent record succeeds.
  virtual Result<void, std::string> remove(std::string_view category, std::string_view key) = 0;
  // Changes whenever a record stored earlier may no longer load as the
  // bytes it was stored with, though nobody wrote it since (a sealing key
  // replaced). While it stands, a record that only its writer writes loads
  // as that writer last stored it, so the writer may remember it instead.
  virtual uint64_t generation() const { return 0; }
};

}  // namespace brenvik::datastore
