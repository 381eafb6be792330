// The service frames as text: what the writers produce byte for byte, and
// which payloads the strict readers accept, default or refuse.
#include <gtest/gtest.h>

#include "services/service_frames.h"

namespace brenvik::services {
namespace {

// A frame is a marker followed directly by JSON without spaces. The texts are compared whole, so
// field order matters here even though the object readers do not depend on it.
TEST(ServiceFrames, WritersAreCompactInFieldOrderWithRawUtf8) {
  // Without a service id the field is left out altogether, not written as null.
  DiscoveryQueryPayload every{"q1", "alice", std::nullopt, 10};
  EXPECT_EQ(*write_discovery_query_frame(every),
            R"(__SVC_DISC_Q__{"query_id":"q1","originator":"alice","remaining_hops":10})");
  DiscoveryQueryPayload one{"q1", "alice", "printer", 3};
  EXPECT_EQ(
      *write_discovery_query_frame(one),
      R"(__SVC_DISC_Q__{"query_id":"q1","originator":"alice","service_id":"printer","remaining_hops":3})");

  DiscoveryResponsePayload r{"q1", "printer", "2.0", "bob", {{"color", "yes"}, {"dpi", "600"}},
                             2,    "alice"};
  EXPECT_EQ(*write_discovery_response_frame(r),
            R"(__SVC_DISC_R__{"query_id":"q1","service_id":"printer","version":"2.0",)"
            R"("provider_peer_id":"bob","capabilities":{"color":"yes","dpi":"600"},)"
            R"("hop_count":2,"originator":"alice"})");

  // The two-byte UTF-8 character goes out unchanged, while the quotes and the newline are escaped.
  EXPECT_EQ(*write_request_frame(RequestPayload{"r1", "printer", "print", "caf\xC3\xA9 \"x\"\n"}),
            "__SVC_REQ__{\"request_id\":\"r1\",\"service_id\":\"printer\",\"method\":\"print\","
            "\"body\":\"caf\xC3\xA9 \\\"x\\\"\\n\"}");
  EXPECT_EQ(
      *write_response_frame(ResponsePayload{"r1", "printer", "not_found", ""}),
      R"(__SVC_RESP__{"request_id":"r1","service_id":"printer","status":"not_found","body":""})");
}

TEST(ServiceFrames, FramesNoPeerCouldReadAreNotWritten) {
  // The byte FF can occur nowhere in UTF-8, so the writer refuses the body and names the field
  // instead of replacing the byte.
  auto r = write_request_frame(RequestPayload{"r1", "printer", "print", "ok \xFF"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ServiceError::Kind::Serialization);
  EXPECT_TRUE(
      r.error().message().starts_with("serialization error: field `body` is not valid UTF-8"))
      << r.error().message();
  // A lead byte without its continuation. The check also covers capability values, not just the
  // top-level fields.
  DiscoveryResponsePayload d{"q", "s", "1", "p", {{"k", "\xC3"}}, 0, ""};
  EXPECT_FALSE(write_discovery_response_frame(d).ok());
  // A body within its limit whose escapes take the JSON past the receipt
  // bound would be dropped unread by every receiver.
  auto escaped = write_response_frame(ResponsePayload{"r", "s", "ok", std::string(65536, '"')});
  // Each of the 65536 quotes takes two bytes once escaped, giving 131072. The other 59 bytes of
  // JSON bring it to 131131, so the marker is not part of the measured size.
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().message(),
            "payload too large: frame payload size 131131 exceeds maximum 131072");
}

TEST(ServiceFrames, EveryFrameReadsBackWhatWasWritten) {
  DiscoveryQueryPayload q{"q1", "alice", "printer", 7};
  DiscoveryResponsePayload d{"q1", "printer", "2.0", "bob", {{"a", "1"}}, 3, "alice"};
  RequestPayload req{"r1", "printer", "print", "body \xE2\x82\xAC"};
  ResponsePayload resp{"r1", "printer", "error", "jammed"};
  // The readers take the JSON without its marker, so this cuts by the marker's length without
  // comparing the text. The returned view points into the frame, which is a temporary in the calls
  // below; reading has to finish within the same expression.
  auto after = [](const std::string& frame, std::string_view marker) {
    return std::string_view(frame).substr(marker.size());
  };
  EXPECT_EQ(*read_discovery_query(after(*write_discovery_query_frame(q), kDiscoveryQueryMarker)),
            q);
  EXPECT_EQ(
      *read_discovery_response(after(*write_discovery_response_frame(d), kDiscoveryResponseMarker)),
      d);
  EXPECT_EQ(*read_request(after(*write_request_frame(req), kRequestMarker)), req);
  EXPECT_EQ(*read_response(after(*write_response_frame(resp), kResponseMarker)), resp);
}

// Optional fields fall back to defaults, but a field that is present must have the right type and
// range.
TEST(ServiceFrames, QueryReaderDefaultsAndRefusals) {
  struct Case {
    const char* json;
    bool readable;
    // This and hops are compared for readable rows only; refused rows carry fillers.
    std::optional<std::string> service_id;
    uint8_t hops;
  };
  // Hops must be a whole number from 0 to 255: 256, -1, 1.5 and the text "3" are refused, not
  // clamped or converted. A missing value becomes 10. Unknown fields are skipped, nested ones
  // included, but a repeated query_id is refused, as is anything except whitespace after the
  // closing brace. In the array form position decides the field; the hop count may be left off the
  // end.
  const Case cases[] = {
      {R"({"query_id":"q","originator":"o"})", true, std::nullopt, 10},
      {R"({"query_id":"q","originator":"o","service_id":null,"remaining_hops":0})", true,
       std::nullopt, 0},
      {R"({"remaining_hops":255,"originator":"o","x":[1,{"y":2}],"query_id":"q"})", true,
       std::nullopt, 255},
      {" \t\r\n{\"query_id\":\"q\",\"originator\":\"o\"} \n\r\t", true, std::nullopt, 10},
      {R"(["q","o","printer",4])", true, "printer", 4},
      {R"(["q","o",null])", true, std::nullopt, 10},
      {R"(["q","o"])", false, {}, 0},  // the array form must carry service_id
      {R"({"query_id":"q","originator":"o","remaining_hops":256})", false, {}, 0},
      {R"({"query_id":"q","originator":"o","remaining_hops":-1})", false, {}, 0},
      {R"({"query_id":"q","originator":"o","remaining_hops":1.5})", false, {}, 0},
      {R"({"query_id":"q","originator":"o","remaining_hops":"3"})", false, {}, 0},
      {R"({"query_id":"q","query_id":"q","originator":"o"})", false, {}, 0},
      {R"({"query_id":"q","originator":"o"}x)", false, {}, 0},
      {R"({"query_id":"q","originator":"o"}{})", false, {}, 0},
      {R"({"originator":"o"})", false, {}, 0},
      {R"({"query_id":"q","originator":"o","service_id":5})", false, {}, 0},
      {"", false, {}, 0},
      {"\"q\"", false, {}, 0},
  };
  for (const Case& c : cases) {
    auto r = read_discovery_query(c.json);
    // Has to stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(r.ok(), c.readable) << c.json;
    if (!r.ok()) continue;
    EXPECT_EQ(r->service_id, c.service_id) << c.json;
    EXPECT_EQ(r->remaining_hops, c.hops) << c.json;
  }
}

TEST(ServiceFrames, ResponseRequestAndDiscoveryResponseReaders) {
  // A discovery response may leave out its originator, in both forms.
  auto d = read_discovery_response(
      R"({"query_id":"q","service_id":"s","version":"1","provider_peer_id":"p","capabilities":{"a":"1","a":"2"},"hop_count":0})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->originator, "");
  // Inside capabilities a repeated key is allowed and the last value wins, unlike the repeated
  // query_id that the query reader refuses.
  EXPECT_EQ(d->capabilities, (Capabilities{{"a", "2"}}));
  EXPECT_TRUE(read_discovery_response(R"(["q","s","1","p",{},3])").ok());
  // Refused in turn: a capability value that is a number, a hop count above 255, and capabilities
  // left out. Only the originator is optional here.
  for (
      const char* bad : {
          R"({"query_id":"q","service_id":"s","version":"1","provider_peer_id":"p","capabilities":{"a":1},"hop_count":0})",
          R"({"query_id":"q","service_id":"s","version":"1","provider_peer_id":"p","capabilities":{},"hop_count":300})",
          R"({"query_id":"q","service_id":"s","version":"1","provider_peer_id":"p","hop_count":0})",
      })
    EXPECT_FALSE(read_discovery_response(bad).ok()) << bad;

  // A request in array form has exactly four elements; a fifth is refused, although the object
  // form of a query tolerates unknown fields.
  EXPECT_TRUE(read_request(R"(["r","s","m","b"])").ok());
  EXPECT_FALSE(read_request(R"({"request_id":"r","service_id":"s","method":"m"})").ok());
  EXPECT_FALSE(read_request(R"(["r","s","m","b","extra"])").ok());
  // A null body does not stand for an empty one: the field has to be a string.
  EXPECT_FALSE(
      read_response(R"({"request_id":"r","service_id":"s","status":"ok","body":null})").ok());
}

TEST(ServiceFrames, StatusTextsAreExact) {
  for (const char* s : {"ok", "not_found", "error"}) EXPECT_TRUE(is_service_status(s)) << s;
  // The match is exact, with no case folding and no trimming: even "ok " with one trailing space
  // is refused.
  for (const char* s : {"Ok", "OK", "NOT_FOUND", "Error", "", "ok ", "done"})
    EXPECT_FALSE(is_service_status(s)) << s;
}

TEST(ServiceFrames, IdsAreRandomVersion4Text) {
  std::string a = new_service_uuid(), b = new_service_uuid();
  // Stops the test on a wrong length, since the checks below index up to position 19.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // In the 8-4-4-4-12 text form, index 14 is the version digit and index 19 the variant digit,
  // which is 8, 9, a or b for this kind of id.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

}  // namespace
}  // namespace brenvik::services
