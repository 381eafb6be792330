// Reading the plaintext of a sealed media chunk (the form build_media_envelope
// writes): the flags byte, the present sections in their fixed order, then
// the binary chunk. Every length is checked before it is used; each fault
// has its own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "message_model/message.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/media_rich_extras.h"
#include "util/bytes.h"
#include "util/result.h"

namespace brenvik {

struct MediaChunkPlaintext {
  std::optional<MediaMetadata> media_metadata;
  std::optional<ContentType> content_type;
  std::optional<MediaRichExtras> extras;
  std::optional<DataPurpose> data_purpose;
  // The encoded FileChunk: the bytes after the sections.
  Bytes chunk;
};

Result<MediaChunkPlaintext, std::string> parse_media_chunk_plaintext(ByteView plaintext);

}  // namespace brenvik
