// The binding of a sealed frame's outer fields: what a sender writes into
// the MLS message's authenticated data, and what a receiver makes of it
// against the message it arrived in.
#include "protocol/secure/seal_binding.h"

#include <gtest/gtest.h>

#include <functional>

#include "message_model/message_id.h"

namespace brenvik {
namespace {

Message outer() {
  Message m;
  m.id = new_message_id();
  m.content_type = ContentType::FileChunk;
  m.app_id = "demo.chat";
  m.timestamp = 1'700'000'000'123;
  return m;
}

TEST(SealBinding, OuterFieldsMatchOnlyAsSealed) {
  const Message m = outer();
  struct Row {
    const char* name;
    bool with_timestamp;
    std::function<void(Message&)> alter;  // null: unaltered
    SealBindingCheck expect;
  };
  const Row rows[] = {
      {"as sealed", true, nullptr, SealBindingCheck::Matches},
      {"as sealed, no timestamp", false, nullptr, SealBindingCheck::Matches},
      {"id", true, [](Message& x) { x.id = new_message_id(); }, SealBindingCheck::Mismatch},
      {"content type", true, [](Message& x) { x.content_type = ContentType::Text; },
       SealBindingCheck::Mismatch},
      {"app id", true, [](Message& x) { x.app_id = "demo.chat2"; }, SealBindingCheck::Mismatch},
      {"empty app id", true, [](Message& x) { x.app_id.clear(); }, SealBindingCheck::Mismatch},
      {"timestamp", true, [](Message& x) { x.timestamp += 1; }, SealBindingCheck::Mismatch},
      {"timestamp, unbound", false, [](Message& x) { x.timestamp += 1; },
       SealBindingCheck::Matches},
      {"hop count and metadata travel unbound", true,
       [](Message& x) {
         x.hop_count = 3;
         x.metadata["__custody"] = "data";
       },
       SealBindingCheck::Matches},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes aad = SealBinding::of(m, row.with_timestamp).encode();
    Message arrived = m;
    if (row.alter) row.alter(arrived);
    EXPECT_EQ(check_seal_binding(aad, arrived), row.expect);
  }
}

TEST(SealBinding, OtherAuthenticatedDataIsUnboundAndACutBindingIsRefused) {
  const Message m = outer();
  const Bytes aad = SealBinding::of(m, true).encode();
  EXPECT_EQ(check_seal_binding({}, m), SealBindingCheck::Unbound);
  for (Bytes other : {Bytes{'S'}, Bytes{'S', 'B'}, Bytes{'S', 'B', 2, 0}, Bytes{'x', 'B', 1}}) {
    SCOPED_TRACE(other.size());
    EXPECT_EQ(check_seal_binding(other, m), SealBindingCheck::Unbound);
  }
  // Every shorter or longer copy of a binding this reader knows is refused.
  for (size_t n = 3; n < aad.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(check_seal_binding(ByteView(aad).first(n), m), SealBindingCheck::Mismatch);
  }
  Bytes longer = aad;
  longer.push_back(0);
  EXPECT_EQ(check_seal_binding(longer, m), SealBindingCheck::Mismatch);
  Bytes flags = aad;
  flags[3 + 16 + 1] |= 0x02;  // a flag no version-1 binding sets
  EXPECT_EQ(check_seal_binding(flags, m), SealBindingCheck::Mismatch);
}

}  // namespace
}  // namespace brenvik
