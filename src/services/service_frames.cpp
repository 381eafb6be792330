/*
 * Converts the four service payloads to and from marker-plus-JSON text. Each JsonRecord table
 * names a payload's fields once, and both write_json_record and read_json_record work from it, so
 * the two directions share names and order. A write checks the text fields for UTF-8, builds the
 * JSON, checks its size and only then puts the marker in front. A read expects the marker to be
 * gone already and returns either a whole payload or the reader's error text. No state is kept
 * between calls.
 */
#include "services/service_frames.h"

#include <array>

#include "util/json_record.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace brenvik {

namespace {

// Capabilities: an object of string values in the map's order; on reading, a
// key given twice keeps its later value.
struct CapabilitiesCodec {
  void write(JsonWriter& w, const services::Capabilities& caps) const {
    w.begin_object();
    for (const auto& [k, v] : caps) w.key(k).str(v);
    w.end_object();
  }
  // Clearing out first keeps entries it held before the call from mixing with those read. A
  // failing read returns early and can leave out partly filled; read_payload then discards the
  // whole payload.
  JsonStatus read(JsonReader& r, services::Capabilities& out) const {
    BRENVIK_TRY_VOID(r.begin_object());
    out.clear();
    std::string_view key_view;
    for (;;) {
      BRENVIK_TRY(bool more, r.next_key(key_view));
      if (!more) return {};
      std::string key(key_view);  // the view dies with the next read
      BRENVIK_TRY(std::string value, r.read_string());
      out.insert_or_assign(std::move(key), std::move(value));
    }
  }
};

}  // namespace

template <>
struct JsonRecord<services::DiscoveryQueryPayload> {
  using P = services::DiscoveryQueryPayload;
  static constexpr std::string_view kName = "struct ServiceDiscoveryQueryPayload";
  static constexpr auto fields() {
    // service_id: left out when absent, null reads as absent, and in the
    // array form it must be given (as a string or null).
    return std::tuple{json_field("query_id", &P::query_id),
                      json_field("originator", &P::originator),
                      json_field("service_id", &P::service_id,
                                 JsonCodec<std::optional<std::string>>{}, FieldRule::Optional),
                      json_field("remaining_hops", &P::remaining_hops, JsonCodec<uint8_t>{},
                                 FieldRule::Defaulted)};
  }
};

template <>
struct JsonRecord<services::DiscoveryResponsePayload> {
  using P = services::DiscoveryResponsePayload;
  static constexpr std::string_view kName = "struct ServiceDiscoveryResponsePayload";
  static constexpr auto fields() {
    // The order of the entries is part of the format: it is the order written, and the order in
    // which the array form is read, so moving an entry breaks peers that send arrays. capabilities
    // needs its own codec because its value is a nested object.
    return std::tuple{
        json_field("query_id", &P::query_id),
        json_field("service_id", &P::service_id),
        json_field("version", &P::version),
        json_field("provider_peer_id", &P::provider_peer_id),
        json_field("capabilities", &P::capabilities, CapabilitiesCodec{}),
        json_field("hop_count", &P::hop_count),
        json_field("originator", &P::originator, JsonCodec<std::string>{}, FieldRule::Defaulted)};
  }
};

template <>
struct JsonRecord<services::RequestPayload> {
  using P = services::RequestPayload;
  static constexpr std::string_view kName = "struct ServiceRequestPayload";
  static constexpr auto fields() {
    return std::tuple{json_field("request_id", &P::request_id),
                      json_field("service_id", &P::service_id), json_field("method", &P::method),
                      json_field("body", &P::body)};
  }
};

template <>
struct JsonRecord<services::ResponsePayload> {
  using P = services::ResponsePayload;
  static constexpr std::string_view kName = "struct ServiceResponsePayload";
  static constexpr auto fields() {
    return std::tuple{json_field("request_id", &P::request_id),
                      json_field("service_id", &P::service_id), json_field("status", &P::status),
                      json_field("body", &P::body)};
  }
};

namespace services {

namespace {

struct NamedText {
  std::string_view name;
  std::string_view text;
};

// The writer copies text bytes as they are, so a field that is not UTF-8
// would make a frame every reader refuses.
template <size_t N>
Result<void, ServiceError> check_utf8(const std::array<NamedText, N>& fields) {
  for (const NamedText& f : fields) {
    if (auto v = validate_utf8(f.text); !v.ok())
      return Err(ServiceError::serialization("field `" + std::string(f.name) +
                                             "` is not valid UTF-8: " + v.error().message()));
  }
  return {};
}

// Escapes can make the JSON of an accepted body twice its size or more; a
// frame over the receipt bound would be dropped unread by every peer, so it
// is refused here instead.
template <typename P>
Result<std::string, ServiceError> frame(std::string_view marker, const P& payload, size_t reserve) {
  // reserve is only a starting size for the writer; the limit is tested on the finished JSON,
  // without the marker, just as bounded_payload does on receipt. A body of 65536 quote characters
  // passes the body limit, yet its escapes alone take 131072 bytes, so the keys around it push the
  // frame over and it is refused.
  JsonWriter w(reserve);
  write_json_record(w, payload);
  if (w.text().size() > kMaxFramePayloadBytes)
    return Err(ServiceError::frame_too_large(w.text().size(), kMaxFramePayloadBytes));
  std::string out;
  out.reserve(marker.size() + w.text().size());
  out.append(marker).append(w.text());
  return out;
}

template <typename P>
Result<P, std::string> read_payload(std::string_view json) {
  JsonReader r(json);
  P p{};
  JsonStatus st = read_json_record(r, p);
  // finish() refuses anything but whitespace after the value. It runs only once the record itself
  // was read, so the first error is the one reported.
  if (st.ok()) st = r.finish();
  if (!st.ok()) return Err(st.error().to_string());
  return p;
}

}  // namespace

// The match is exact and case-sensitive, so "OK" is refused. Outgoing responses and arriving ones
// are both tested here, which keeps the two directions to the same set.
bool is_service_status(std::string_view status) {
  return status == "ok" || status == "not_found" || status == "error";
}

Result<std::string, ServiceError> write_discovery_query_frame(const DiscoveryQueryPayload& p) {
  BRENVIK_TRY_VOID(check_utf8(
      std::array{NamedText{"query_id", p.query_id}, NamedText{"originator", p.originator},
                 NamedText{"service_id", p.service_id ? std::string_view(*p.service_id) : ""}}));
  return frame(kDiscoveryQueryMarker, p, 128);
}

Result<std::string, ServiceError> write_discovery_response_frame(
    const DiscoveryResponsePayload& p) {
  BRENVIK_TRY_VOID(check_utf8(
      std::array{NamedText{"query_id", p.query_id}, NamedText{"service_id", p.service_id},
                 NamedText{"version", p.version}, NamedText{"provider_peer_id", p.provider_peer_id},
                 NamedText{"originator", p.originator}}));
  // Keys and values are both checked, and a failure in either is reported under the name
  // "capabilities". The fixed fields come first, so their errors win when several texts are bad.
  for (const auto& [k, v] : p.capabilities)
    BRENVIK_TRY_VOID(
        check_utf8(std::array{NamedText{"capabilities", k}, NamedText{"capabilities", v}}));
  return frame(kDiscoveryResponseMarker, p, 256);
}

Result<std::string, ServiceError> write_request_frame(const RequestPayload& p) {
  BRENVIK_TRY_VOID(check_utf8(
      std::array{NamedText{"request_id", p.request_id}, NamedText{"service_id", p.service_id},
                 NamedText{"method", p.method}, NamedText{"body", p.body}}));
  return frame(kRequestMarker, p, 96 + p.body.size());
}

Result<std::string, ServiceError> write_response_frame(const ResponsePayload& p) {
  // Only the encoding of status is checked here; respond_to_service_request tests it against the
  // allowed texts and bounds the body before calling.
  BRENVIK_TRY_VOID(check_utf8(
      std::array{NamedText{"request_id", p.request_id}, NamedText{"service_id", p.service_id},
                 NamedText{"status", p.status}, NamedText{"body", p.body}}));
  return frame(kResponseMarker, p, 96 + p.body.size());
}

Result<DiscoveryQueryPayload, std::string> read_discovery_query(std::string_view json) {
  return read_payload<DiscoveryQueryPayload>(json);
}
Result<DiscoveryResponsePayload, std::string> read_discovery_response(std::string_view json) {
  return read_payload<DiscoveryResponsePayload>(json);
}
Result<RequestPayload, std::string> read_request(std::string_view json) {
  return read_payload<RequestPayload>(json);
}
Result<ResponsePayload, std::string> read_response(std::string_view json) {
  return read_payload<ResponsePayload>(json);
}

std::string new_service_uuid() {
  return Uuid::random_v4().to_string();
}

}  // namespace services
}  // namespace brenvik
