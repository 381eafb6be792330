/*
 * Supplies the shared field codecs by handing messages to the transport layer's JSON writer and
 * mapping transports to and from their names.
 */
#include "protocol/persist/record_codecs.h"

#include "transport/message_json.h"

namespace brenvik::persist {

void write_stored_message(JsonWriter& w, const Message& m) {
  write_message_json_reusing(w, m);
}

void write_transport_name(JsonWriter& w, const TransportType& t) {
  w.str(transport_type_name(t));
}

Result<TransportType, JsonError> read_transport_name(JsonReader& r) {
  BRENVIK_TRY(size_t i, read_unit_enum(r, "enum TransportType", kTransportTypeNames));
  // The position in kTransportTypeNames becomes the enum value, so that table must keep the order
  // of TransportType.
  return TransportType(i);
}

}  // namespace brenvik::persist
