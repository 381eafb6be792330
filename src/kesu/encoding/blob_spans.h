// The identity of the changes an updates blob carries, read from each
// block's leading integers without decoding any operation: the same changes
// give the same spans however a sender framed, merged or re-encoded them.
// A receiver that must refuse a change for good (one that stopped a run
// while it was applied) keys the refusal on these spans, not on the bytes.
#pragma once

#include <vector>

#include "kesu/common/error.h"
#include "kesu/common/id.h"
#include "util/bytes.h"

namespace kesu {

// The id spans of an updates blob's blocks, in blob order (the checksum is
// checked). A snapshot blob gives an empty list: its history is a store
// whose reading is the import itself. Header errors as parse_export_header;
// a framing or block header that does not read: DecodeError.
KesuResult<std::vector<IdSpan>> updates_blob_spans(brenvik::ByteView blob);

}  // namespace kesu
