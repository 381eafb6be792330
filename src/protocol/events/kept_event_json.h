// The events a device keeps in storage until its host has them: what it
// took in (a 1:1 text, a group message, a whole file, a read receipt) and
// the final reports of its files. They are kept in their host JSON form
// (serialize_event_json) and read back here, so that a launch after a kill
// gives the host the very event it would have had.
#pragma once

#include "protocol/events/protocol_event.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace brenvik {

// Whether `event` carries something taken in from a peer that its host
// must be given at least once: MessageReceived, GroupMessageReceived,
// FileReceived, ReadReceiptReceived.
bool is_taken_in(const ProtocolEvent& event);
// Whether `event` ends an outgoing file: MediaSent, MediaSendFailed.
bool is_file_report(const ProtocolEvent& event);
// Either of the two: what the "given" records keep.
inline bool is_kept_given(const ProtocolEvent& event) {
  return is_taken_in(event) || is_file_report(event);
}

// Reads one event object written by serialize_event_json, of a kind that
// is_taken_in or is_file_report accepts. Another kind, a missing field, a
// field twice or a field of the wrong type is an error.
Result<ProtocolEvent, JsonError> read_kept_event_json(JsonReader& r);

}  // namespace brenvik
