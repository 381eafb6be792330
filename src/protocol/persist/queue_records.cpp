/*
 * Turns the records of the encrypted-message queues into JSON text and back. Each record type has
 * one table of fields, and both writing and reading run from it, so a field changed there changes
 * both directions. A reader takes one whole document: after the value it requires the end of the
 * input, and the first error is returned in place of a partial record. The legacy per-recipient
 * queue has no table; its array is walked by hand.
 */
#include "protocol/persist/queue_records.h"

#include "protocol/persist/record_codecs.h"
#include "transport/message_json.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {
namespace {

// Gives the member function to_json the free-function shape that json_codec takes next to
// PendingMessage::from_json.
void write_pending(JsonWriter& w, const PendingMessage& m) {
  m.to_json(w);
}

}  // namespace

template <>
struct JsonRecord<persist::PendingMessageRecord> {
  using R = persist::PendingMessageRecord;
  static constexpr std::string_view kName = "struct PendingMessageRecord";
  static constexpr auto fields() {
    return std::tuple{
        json_field("recipient", &R::recipient),
        json_field("message", &R::message, json_codec(write_pending, PendingMessage::from_json))};
  }
};

template <>
struct JsonRecord<persist::PendingDecryptRecord> {
  using R = persist::PendingDecryptRecord;
  static constexpr std::string_view kName = "struct PendingDecryptRecord";
  static constexpr auto fields() {
    // The quoted names are the stored format, so renaming one makes records already on disk
    // unreadable. received_via may be null as well as left out, since the optional may hold no
    // transport.
    return std::tuple{
        json_field("version", &R::version, JsonCodec<uint8_t>{}, FieldRule::Defaulted),
        json_field("peer_id", &R::peer_id),
        json_field("message", &R::message,
                   json_codec(persist::write_stored_message, read_message_json_value)),
        json_field("first_received_at_ms", &R::first_received_at_ms),
        json_field(
            "received_via", &R::received_via,
            json_nullable(json_codec(persist::write_transport_name, persist::read_transport_name)),
            FieldRule::Defaulted)};
  }
};

namespace persist {
namespace {
template <typename Rec>
Result<Rec, JsonError> read_whole(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(Rec rec, read_json_record<Rec>(r));
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}
template <typename Rec>
std::string write_whole(const Rec& rec) {
  JsonWriter w(512);
  write_json_record(w, rec);
  return w.take();
}
}  // namespace

std::string pending_message_record_to_json(const PendingMessageRecord& r) {
  return write_whole(r);
}
Result<PendingMessageRecord, JsonError> pending_message_record_from_json(ByteView bytes) {
  return read_whole<PendingMessageRecord>(bytes);
}

Result<std::vector<PendingMessage>, JsonError> legacy_pending_queue_from_json(ByteView bytes) {
  JsonReader r(bytes);
  std::vector<PendingMessage> out;
  BRENVIK_TRY_VOID(r.begin_array("a sequence of PendingMessage"));
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) break;
    // One element that fails to parse fails the whole queue; the messages already collected in out
    // are discarded with it. An empty array is valid and gives an empty vector.
    BRENVIK_TRY(PendingMessage m, PendingMessage::from_json(r));
    out.push_back(std::move(m));
  }
  BRENVIK_TRY_VOID(r.finish());
  return out;
}

std::string pending_decrypt_record_to_json(const PendingDecryptRecord& r) {
  return write_whole(r);
}
Result<PendingDecryptRecord, JsonError> pending_decrypt_record_from_json(ByteView bytes) {
  return read_whole<PendingDecryptRecord>(bytes);
}

}  // namespace persist
}  // namespace brenvik
