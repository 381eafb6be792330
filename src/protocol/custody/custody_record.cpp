/*
 * Converts custody records and receipts to and from their JSON text. Records go through one field
 * table that serves both writing and reading, while receipts are parsed into a JSON tree so that
 * each kind of failure can be told apart.
 */
#include "protocol/custody/custody_record.h"

#include <nlohmann/json.hpp>

#include "protocol/persist/record_codecs.h"
#include "transport/message_json.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

template <>
struct JsonRecord<CustodyRecord> {
  using R = CustodyRecord;
  static constexpr std::string_view kName = "struct CustodyRecord";
  static constexpr auto fields() {
    // The order here is the key order written to storage.
    return std::tuple{
        json_field("version", &R::version, JsonCodec<uint8_t>{}),
        json_field("depositor", &R::depositor),
        json_field("message", &R::message,
                   json_codec(persist::write_stored_message, read_message_json_value)),
        json_field("accepted_at_ms", &R::accepted_at_ms), json_field("class", &R::custody_class)};
  }
};

std::string custody_record_to_json(const CustodyRecord& r) {
  JsonWriter w(512 + r.message.content.size());
  write_json_record(w, r);
  return w.take();
}

Result<CustodyRecord, JsonError> custody_record_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(CustodyRecord rec, read_json_record<CustodyRecord>(r));
  // Without this call, text after the object would go unnoticed.
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

std::string custody_receipt_content(const MessageId& held, uint64_t hold_ms) {
  JsonWriter w(64);
  CustodyReceipt{1, display_message_id(held), hold_ms}.to_json(w);
  std::string out(kCustodyReceiptMarker);
  out += w.text();
  return out;
}

Result<CustodyReceipt, CustodyReceiptFailure> read_custody_receipt(std::string_view json) {
  nlohmann::json v = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return Err(CustodyReceiptFailure::Malformed);
  auto ver = v.find("v");
  // A negative version is malformed, not unknown: -1 ends here, while 2 passes on to the next
  // check.
  if (ver == v.end() || !ver->is_number_integer() ||
      (ver->is_number_integer() && !ver->is_number_unsigned() && ver->get<int64_t>() < 0))
    return Err(CustodyReceiptFailure::Malformed);
  // Tested before the other fields are read, so a receipt of another version with a different
  // layout is still reported as UnknownVersion.
  if (!ver->is_number_unsigned() || ver->get<uint64_t>() != 1)
    return Err(CustodyReceiptFailure::UnknownVersion);
  auto rec = CustodyReceipt::from_json(v);
  if (!rec.ok()) return Err(CustodyReceiptFailure::Malformed);
  if (rec.value().id.empty()) return Err(CustodyReceiptFailure::EmptyId);
  return std::move(rec).value();
}

}  // namespace brenvik
