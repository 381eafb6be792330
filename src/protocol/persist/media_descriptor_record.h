// The stored form of one outbound media transfer (category
// "media_descriptors", key = file_id, sealed): {"file_id","recipient",
// "file_name","file_size","file_checksum","content_type","queued_at"
// (RFC 3339 UTC, nanoseconds),["data_purpose"],["app_id"],["announced"]};
// data_purpose and app_id are left out when absent and read null as absent;
// announced (true) is left out when false and reads missing as false.
#pragma once

#include <string>

#include "protocol/media/media_transfer.h"
#include "util/bytes.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik::persist {

std::string media_descriptor_to_json(const MediaTransferDescriptor& d);
Result<MediaTransferDescriptor, JsonError> media_descriptor_from_json(ByteView bytes);

// The stored form of one inbound transfer (category "inbound_media", key =
// file_id, sealed): {"file_id","sender","file_name","file_size",
// "file_checksum","content_type","recorded_at" (RFC 3339 UTC, nanoseconds),
// ["data_purpose"],["app_id"],"state" ("receiving", "lost" or "completed"),
// "opened_at_ms",["refused_messages"] (message id texts; left out when
// empty)}.
std::string inbound_transfer_to_json(const InboundTransferRecord& r);
Result<InboundTransferRecord, JsonError> inbound_transfer_from_json(ByteView bytes);

}  // namespace brenvik::persist
