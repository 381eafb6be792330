// Container state records as a snapshot carries them: the frame (kind,
// depth, parent), the counter's value part, and the map state's pairs, each
// refused with its own text when broken.
#include <gtest/gtest.h>

#include "kesu/state/container_wrapper.h"

namespace kesu {
namespace state_record_test {

std::string decode_error(const Bytes& record, ContainerType kind) {
  const ContainerIdx idx = ContainerIdx::make(0, kind);
  auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(record));
  if (!w.ok()) return w.error().text();
  auto v = w->peek_value(idx);
  if (!v.ok()) return v.error().text();
  auto s = w->decode_state(idx);
  return s.ok() ? std::string("ok") : s.error().text();
}

Bytes peer_le(uint64_t p) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(p >> (8 * i)));
  return b;
}

// A map record whose only key "a" holds the I64 7, then `pairs` after an
// empty list of keys without value and a one-peer table.
Bytes map_record(const Bytes& pairs) {
  Bytes r{0x00, 0x01, 0x00, 0x01, 0x01, 'a', 0x03, 0x0E, 0x00, 0x01};
  Bytes p = peer_le(0x1122334455667788);
  r.insert(r.end(), p.begin(), p.end());
  r.insert(r.end(), pairs.begin(), pairs.end());
  return r;
}

TEST(KesuStateRecord, FramesAndMapPairsAreChecked) {
  const ContainerType map(ContainerType::Kind::Map), counter(ContainerType::Kind::Counter);
  struct Case {
    const char* name;
    Bytes record;
    ContainerType kind;
    std::string result;
  } cases[] = {
      {"counter without depth", {0x05}, counter, "Decode container state failed"},
      {"counter, no value", {0x05, 0x01, 0x00}, counter, "ok"},
      {"counter, 4 bytes", {0x05, 0x01, 0x00, 0, 0, 0, 0}, counter, "Decode counter value failed"},
      {"parent tag 2", {0x05, 0x01, 0x02}, counter, "Decode container state failed"},
      {"map", map_record({0x00, 0x05}), map, "ok"},
      {"lamport 2^32", map_record({0x00, 0x80, 0x80, 0x80, 0x80, 0x10}), map,
       "Decode map state failed: lamport overflow"},
      {"peer index = table length", map_record({0x01, 0x05}), map,
       "Decode map state failed: peer index out of range"},
      {"byte after the last pair", map_record({0x00, 0x05, 0x00}), map, "Decode map state failed"},
      {"ends inside the pairs", map_record({0x00}), map,
       "Decode map state failed: invalid integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.record, c.kind), c.result) << c.name;
  // The counter's eight bytes are its value, little-endian.
  auto w = ContainerWrapper::from_bytes(
      SharedBytes::copy_of(Bytes{0x05, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  ASSERT_TRUE(w.ok());
  auto v = w->peek_value(ContainerIdx::make(0, counter));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, KesuValue(1.0));
}

}  // namespace state_record_test
}  // namespace kesu
