/*
 * Parses the bodies of presence, typing and read-receipt signals. Each function opens the whole
 * body, then has the record reader match keys or array places against a field table and call back
 * with the field's index. The callback reads that one value into the payload, and the first
 * failure ends the parse with its error. Only the JSON shape and types are checked here; how old a
 * timestamp may be or how many ids are allowed is left to the caller.
 */
#include "protocol/records/signal_payloads.h"

#include "protocol/records/receive_enums.h"

namespace brenvik {

namespace {
// The callbacks below test for these positions, so reordering a table without its callback would
// read values with the wrong type. With this one, ["away",7] gives index 0 the status and index 1
// the time.
constexpr JsonField kPresenceFields[] = {{"status", FieldRule::Required},
                                         {"timestamp_ms", FieldRule::Required}};
constexpr JsonField kTypingFields[] = {{"conversation_id", FieldRule::Required},
                                       {"is_typing", FieldRule::Required},
                                       {"timestamp_ms", FieldRule::Required}};
constexpr JsonField kReceiptFields[] = {{"message_ids", FieldRule::Required},
                                        {"timestamp_ms", FieldRule::Required}};
}  // namespace

Result<PresencePayload, JsonError> parse_presence_payload(std::string_view body) {
  return read_whole_record<PresencePayload>(body, [](JsonReader& r, PresencePayload& p) {
    // The return type is spelled out because the callback ends in an empty braced return, from
    // which a lambda's type cannot be deduced.
    return read_record(r, "struct PresencePayload", kPresenceFields, [&](size_t i) -> JsonStatus {
      if (i == 0) {
        BRENVIK_TRY(p.status, read_presence_status(r));
      } else {
        BRENVIK_TRY(p.timestamp_ms, r.read_i64());
      }
      return {};
    });
  });
}

Result<TypingIndicatorPayload, JsonError> parse_typing_payload(std::string_view body) {
  return read_whole_record<TypingIndicatorPayload>(
      body, [](JsonReader& r, TypingIndicatorPayload& p) {
        return read_record(r, "struct TypingIndicatorPayload", kTypingFields,
                           [&](size_t i) -> JsonStatus {
                             switch (i) {
                               case 0: {
                                 BRENVIK_TRY(p.conversation_id, r.read_string());
                                 return {};
                               }
                               case 1: {
                                 BRENVIK_TRY(p.is_typing, r.read_bool());
                                 return {};
                               }
                               // Index 2, the last field of the table.
                               default: {
                                 BRENVIK_TRY(p.timestamp_ms, r.read_i64());
                                 return {};
                               }
                             }
                           });
      });
}

Result<ReadReceiptPayload, JsonError> parse_read_receipt_payload(std::string_view body) {
  return read_whole_record<ReadReceiptPayload>(body, [](JsonReader& r, ReadReceiptPayload& p) {
    return read_record(r, "struct ReadReceiptPayload", kReceiptFields, [&](size_t i) -> JsonStatus {
      if (i == 0) {
        // An empty array is accepted and leaves message_ids empty. Ids are appended in the order
        // sent, duplicates included, and the append relies on the field being read once, as a
        // repeated key is refused.
        BRENVIK_TRY_VOID(r.begin_array());
        for (;;) {
          BRENVIK_TRY(bool more, r.next_element());
          if (!more) break;
          // Ids are kept as text; whether one is a well-formed message id is not checked here.
          BRENVIK_TRY(std::string id, r.read_string());
          p.message_ids.push_back(std::move(id));
        }
      } else {
        BRENVIK_TRY(p.timestamp_ms, r.read_i64());
      }
      return {};
    });
  });
}

}  // namespace brenvik
