/*
 * Writes and reads the deduplicator's seen set as one JSON object, with a single field table
 * serving both directions. The order of entries is neither sorted nor checked here, so the caller
 * has to supply them newest first.
 */
#include "protocol/persist/seen_set_record.h"

#include "protocol/records/small_records.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

template <>
struct JsonRecord<persist::DedupSeenRecord> {
  using R = persist::DedupSeenRecord;
  static constexpr std::string_view kName = "struct DedupSeenRecord";
  static constexpr auto fields() {
    return std::tuple{
        json_field("version", &R::version, JsonCodec<uint8_t>{}, FieldRule::Defaulted),
        json_field("entries", &R::entries,
                   json_array(json_codec(write_seen_id_json, read_seen_id_json)))};
  }
};

namespace persist {

std::string seen_set_record_to_json(const DedupSeenRecord& r) {
  // Sizes the writer from the number of entries: 100 of them give 32 + 100 * 64 = 6,432.
  JsonWriter w(32 + r.entries.size() * 64);
  write_json_record(w, r);
  return w.take();
}

Result<DedupSeenRecord, JsonError> seen_set_record_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(DedupSeenRecord rec, read_json_record<DedupSeenRecord>(r));
  // Input that continues after the object is an error, not ignored.
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

}  // namespace persist
}  // namespace brenvik
