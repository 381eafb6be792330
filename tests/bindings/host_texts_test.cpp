// What a host reads back through the C interface: the text of a refused
// username lookup, and a transport's signal strength in dBm, negative as
// radios report it.
#include <gtest/gtest.h>

#include "../protocol/core_test_support.h"
#include "bindings/codec.h"
#include "bindings/ffi_types.h"
#include "facade_fixture.h"
#include "ffi_test_util.h"

namespace brenvik::ffi {
namespace host_texts_test {

using testing::Device;
using testing::fresh_status;
using testing::host_buffer;
using testing::take;

// One reference of the device's object, for one call that consumes it.
uint64_t call_ref(Device& d) {
  return d.p.clone().into_handle();
}

// What a failed call left in its status: the code and the text (for code 1
// the display text after the variant number).
std::pair<int8_t, std::string> failure(BrenvikFfiCallStatus& st) {
  Bytes b = take(st.error_buf);
  if (st.code != 1) return {st.code, to_string(b)};
  Reader r(b);
  auto number = Codec<int32_t>::read(r);
  auto text = Codec<std::string>::read(r);
  if (!number.ok() || !text.ok()) return {st.code, "<unreadable error>"};
  return {st.code, *text};
}

// A name that does not normalise is refused with the rule it broke, the
// normaliser's own words (the host knows the name it passed).
TEST(HostTexts, AnUnresolvableUsernameIsRefusedWithTheRuleItBroke) {
  ManualClock clock;
  Device d("alice", clock);
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb", "username contains a control or format character"},
      {"", "username is empty or whitespace after normalization"},
      {std::string(65, 'x'), "username is 65 bytes after normalization, maximum is 64"},
  };
  for (const auto& [name, rule] : cases) {
    SCOPED_TRACE(name);
    BrenvikFfiCallStatus st = fresh_status();
    brenvik_ffi_fn_method_brenvikprotocol_resolve_username(call_ref(d), host_buffer(name), &st);
    EXPECT_EQ(failure(st),
              std::make_pair(int8_t(1), "Invalid argument: Not a resolvable username: " + rule));
  }
}

TEST(HostTexts, ANegativeSignalStrengthSurvivesTheRoundTrip) {
  ManualClock clock;
  Device d("alice", clock);
  auto radio = std::make_shared<brenvik::testing::FakeTransport>(brenvik::TransportType::Reticulum);
  radio->metrics_.rssi_dbm = -70;
  {
    auto g = d.p->lock_inner_or_recover();
    (*g)->register_transport(brenvik::TransportType::Reticulum, radio);
  }
  BrenvikFfiCallStatus st = fresh_status();
  Bytes out = take(brenvik_ffi_fn_method_brenvikprotocol_get_transport_metrics(
      call_ref(d), host_buffer(write_value(TransportType::Reticulum)), &st));
  ASSERT_EQ(st.code, 0);
  // The present tag, four zero words, the failure rate and the count, then
  // field 7 present with -70 as two's complement.
  ASSERT_GT(out.size(), 28u);
  EXPECT_EQ(Bytes(out.begin() + 25, out.begin() + 28), (Bytes{1, 0xFF, 0xBA}));
  auto m = read_exact<std::optional<TransportMetrics>>(out);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_TRUE(*m && (*m)->rssi_dbm);
  EXPECT_EQ(*(*m)->rssi_dbm, -70);

  // What a host writes back is read as it was meant.
  TransportMetrics sent;
  sent.rssi_dbm = -128;
  auto back = read_exact<TransportMetrics>(write_value(sent));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->rssi_dbm, std::optional<int16_t>(-128));
}

}  // namespace host_texts_test
}  // namespace brenvik::ffi
