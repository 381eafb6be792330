#include "protocol/persist/owed_reports_record.h"

#include <limits>

#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik {

template <>
struct JsonRecord<persist::OwedReport> {
  using R = persist::OwedReport;
  static constexpr std::string_view kName = "struct OwedReport";
  static constexpr auto fields() {
    return std::tuple{
        json_field("message_id", &R::message_id),   json_field("delivered", &R::delivered),
        json_field("latency_ms", &R::latency_ms),   json_field("hop_count", &R::hop_count),
        json_field("transport", &R::transport),     json_field("reason", &R::reason),
        json_field("retry_count", &R::retry_count),
    };
  }
};

template <>
struct JsonRecord<persist::OwedReportsRecord> {
  using R = persist::OwedReportsRecord;
  static constexpr std::string_view kName = "struct OwedReports";
  static constexpr auto fields() {
    return std::tuple{
        json_field("reports", &R::reports, json_array(JsonRecordCodec<persist::OwedReport>{})),
    };
  }
};

namespace persist {

std::optional<OwedReport> OwedReport::of(const ProtocolEvent& e) {
  if (const auto* d = e.get_if<event::MessageDelivered>())
    return OwedReport{d->message_id, true, d->latency_ms, d->hop_count, d->transport, {}, 0};
  if (const auto* f = e.get_if<event::MessageFailed>())
    return OwedReport{f->message_id, false, 0, 0, {}, f->reason, f->retry_count};
  return std::nullopt;
}

ProtocolEvent OwedReport::to_event() const {
  if (delivered) {
    const uint8_t hops =
        uint8_t(std::min<uint32_t>(hop_count, std::numeric_limits<uint8_t>::max()));
    return ProtocolEvent(event::MessageDelivered{message_id, latency_ms, hops, transport});
  }
  return ProtocolEvent(event::MessageFailed{message_id, reason, retry_count});
}

std::string owed_reports_to_json(const OwedReportsRecord& r) {
  JsonWriter w(64 + 160 * r.reports.size());
  write_json_record(w, r);
  return w.take();
}

Result<OwedReportsRecord, JsonError> owed_reports_from_json(ByteView bytes) {
  JsonReader r(bytes);
  BRENVIK_TRY(OwedReportsRecord rec, read_json_record<OwedReportsRecord>(r));
  BRENVIK_TRY_VOID(r.finish());
  return rec;
}

}  // namespace persist
}  // namespace brenvik
