// The fuzz fixture's fixed random source: every input starts from its seed,
// whatever the inputs before it drew. A device target builds messages from
// it, so an identifier that repeats within one input, or one that depends on
// the input before, would show a correct library doing wrong (a duplicate
// dropped, a report for the wrong message) or a finding that does not
// replay alone.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "fuzz_support.h"
#include "message_model/message_id.h"

namespace brenvik::fuzz {
namespace {

std::vector<MessageId> draw(size_t n) {
  std::vector<MessageId> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(new_message_id());
  return ids;
}

// An input that used a few identifiers, then one that uses many: the second
// sees the same identifiers as a fresh run from its seed, none twice, more
// than a reserve block's worth (64 identifiers) included.
TEST(FuzzRandomSource, EachInputsIdentifiersDependOnItsSeedAloneAndNeverRepeat) {
  use_deterministic_random(4);
  const std::vector<MessageId> first = draw(10);
  use_deterministic_random(4);
  const std::vector<MessageId> second = draw(200);
  ASSERT_EQ(std::vector<MessageId>(second.begin(), second.begin() + 10), first)
      << "an input replays with the identifiers it ran with";
  std::set<std::vector<uint8_t>> seen;
  for (const MessageId& id : second)
    EXPECT_TRUE(seen.insert({id.bytes.begin(), id.bytes.end()}).second)
        << display_message_id(id) << " handed out twice in one input";

  // Another seed gives other identifiers from its first one on.
  use_deterministic_random(5);
  EXPECT_NE(draw(1)[0], first[0]);
}

}  // namespace
}  // namespace brenvik::fuzz
