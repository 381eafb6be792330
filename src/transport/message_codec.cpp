/*
 * Turns messages into frames and frames back into messages, choosing between the compact frame and
 * JSON: by the message's flag on the way out, by the first byte on the way in. Received bytes pass
 * the size check, are decoded and then pushed on the transport's inbound queue; the variant with a
 * peer id sets that id on the message just before the push. An undecodable frame adds to the
 * queue's malformed count and still reports success.
 */
#include "transport/message_codec.h"

#include "message_model/wire_v1.h"
#include "transport/message_json.h"
#include "util/log.h"

namespace brenvik {

Result<Bytes, TransportError> encode_message_for_transport(const Message& m) {
  if (!m.compact_wire) return encode_message_json(m);
  Result<Bytes, CoreError> frame = [&] {
    // Works on a copy because the caller's message must keep its key; a message without key
    // material is encoded directly and spared the copy.
    if (m.media_metadata && m.media_metadata->has_key_material()) {
      Message copy = m;
      copy.media_metadata = m.media_metadata->without_key_material();
      return encode_wire_v1(copy);
    }
    return encode_wire_v1(m);
  }();
  if (!frame.ok()) return Err(TransportError(std::move(frame).error()));
  return std::move(frame).value();
}

Result<Message, TransportError> decode_message(ByteView data) {
  // The emptiness test must come first, as it guards data[0]. A compact frame that fails to decode
  // is not tried again as JSON.
  if (!data.empty() && data[0] == kWireV1LeadingByte) {
    auto r = decode_wire_v1(data);
    if (!r.ok()) return Err(TransportError(std::move(r).error()));
    return std::move(r).value();
  }
  return decode_message_json(data);
}

Result<void, CoreError> validate_transport_peer_id(Message& m, std::string peer_id) {
  if (peer_id.empty()) {
    return Err(CoreError::invalid_message("transport_peer_id must not be empty"));
  }
  m.transport_peer_id = std::move(peer_id);
  return {};
}

namespace {

void log_dropped_frame(const TransportError& e) {
  BRENVIK_LOG(LogLevel::Warn, "brenvik_protocol_transport::common",
              {"message", "Error deserializing message, dropping bad data"},
              {"error", e.message()});
}

// Frames beyond the limit are refused before any decoding.
Result<void, TransportError> check_frame_size(const Bytes& data) {
  if (data.size() > kMaxReceivedFrameBytes) {
    return Err(TransportError::message_too_large(data.size(), kMaxReceivedFrameBytes));
  }
  return {};
}

// A frame that does not decode is dropped, logged and counted, not refused.
Result<void, TransportError> drop_undecodable(InboundQueue& queue, const TransportError& e) {
  log_dropped_frame(e);
  queue.count_malformed();
  return {};
}

}  // namespace

Result<void, TransportError> enqueue_received_bytes(InboundQueue& queue, Bytes data) {
  BRENVIK_TRY_VOID(check_frame_size(data));
  Result<Message, TransportError> m = decode_message(data);
  if (!m.ok()) return drop_undecodable(queue, m.error());
  queue.push(std::move(m).value());
  return {};
}

Result<void, TransportError> enqueue_received_bytes_from_peer(InboundQueue& queue, Bytes data,
                                                              std::string peer_id) {
  BRENVIK_TRY_VOID(check_frame_size(data));
  Result<Message, TransportError> m = decode_message(data);
  if (!m.ok()) return drop_undecodable(queue, m.error());
  // The message is still local here, so an empty peer id loses it before it reaches the queue, and
  // the malformed count stays as it was.
  if (auto v = validate_transport_peer_id(m.value(), std::move(peer_id)); !v.ok()) {
    return Err(TransportError(std::move(v).error()));
  }
  queue.push(std::move(m).value());
  return {};
}

}  // namespace brenvik
