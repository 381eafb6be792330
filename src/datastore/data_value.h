// DataValue: the data store's single value as the host sees it, seven
// variants in declared order. The data layer converts it to and from the
// document engine's values; its JSON form lives with the protocol's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "util/bytes.h"

namespace brenvik {

struct DataValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  struct Int {
    int64_t value = 0;
    bool operator==(const Int&) const = default;
  };
  struct Float {
    double value = 0;
    bool operator==(const Float&) const = default;  // NaN never equals itself
  };
  struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
  };
  struct Bytes {
    brenvik::Bytes value;
    bool operator==(const Bytes&) const = default;
  };
  // A content-addressed blob held elsewhere; the contents are not checked
  // here (the data store does that after reading).
  struct Attachment {
    std::string hash;
    uint64_t size = 0;
    std::optional<std::string> name;  // absent differs from ""
    std::optional<std::string> mime;
    bool operator==(const Attachment&) const = default;
  };

  std::variant<Null, Bool, Int, Float, Text, Bytes, Attachment> v;

  bool operator==(const DataValue&) const = default;
};

}  // namespace brenvik
