// Field codecs the persisted records share: a message kept with its key
// material (the record is sealed, and a resend needs it), and a transport by
// its record name.
#pragma once

#include "message_model/message.h"
#include "message_model/types.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace brenvik::persist {

void write_stored_message(JsonWriter& w, const Message& m);
void write_transport_name(JsonWriter& w, const TransportType& t);
Result<TransportType, JsonError> read_transport_name(JsonReader& r);

}  // namespace brenvik::persist
