// The two custody formats that leave this device.
//
// CustodyRecord: one per hold, category "custody_entries" (sealed), key =
// the message id's 36-character text; compact JSON in the key order
//   {"version":1,"depositor":"…","message":{Message},"accepted_at_ms":N,
//    "class":"data"}
// Reading: every key required, any order, unknown keys ignored, a repeated
// key or anything but whitespace after the object refused.
//
// CustodyReceipt: the content "__CUSTODY_RECEIPT__" followed directly by
// {"v":1,"id":"…","hold_ms":N}, sent by a custodian to the depositor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "message_model/message.h"
#include "protocol/common/log_names.h"
#include "protocol/records/small_records.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik {

inline constexpr std::string_view kCustodyReceiptMarker = "__CUSTODY_RECEIPT__";
// The one custody class this device takes.
inline constexpr std::string_view kCustodyClassData = "data";
// The metadata key by which a sender asks a neighbour for custody.
inline constexpr std::string_view kCustodyRequestKey = "__custody";

struct CustodyRecord {
  static constexpr uint8_t kVersion = 1;
  uint8_t version = kVersion;
  std::string depositor;
  Message message;
  int64_t accepted_at_ms = 0;
  std::string custody_class;
  bool operator==(const CustodyRecord&) const = default;
};

std::string custody_record_to_json(const CustodyRecord& r);
Result<CustodyRecord, JsonError> custody_record_from_json(ByteView bytes);

// The receipt's whole content, marker included.
std::string custody_receipt_content(const MessageId& held, uint64_t hold_ms);
// Reads the JSON after the marker: Malformed (not an object, no
// non-negative integer "v", or not a CustodyReceipt), UnknownVersion (v is
// not 1), EmptyId.
Result<CustodyReceipt, CustodyReceiptFailure> read_custody_receipt(std::string_view json);

}  // namespace brenvik
