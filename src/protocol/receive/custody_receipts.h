// A custodian's receipt for one of this device's messages, kept beside the
// message it names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik {

class CustodyReceipts {
 public:
  virtual ~CustodyReceipts() = default;

  // `json` is the content after the marker, stamped `timestamp_ms` by the
  // custodian.
  virtual void handle_custody_receipt(const std::string& custodian, std::string_view json,
                                      int64_t timestamp_ms) = 0;
};

}  // namespace brenvik
