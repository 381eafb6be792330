// The record of a kept epoch state: what reads back, what is refused, and
// which of two crossing commits wins.
#include "mls/kept_epochs.h"

#include <gtest/gtest.h>

#include "crypto/sha256.h"

namespace brenvik::mls {
namespace {

KeptEpoch sample() {
  KeptEpoch k;
  k.epoch = 7;
  k.own_leaf = 3;
  k.left_by = crypto::sha256(as_bytes(std::string_view("commit")));
  k.records = {{"tree", Bytes{1, 2, 3}}, {"own_leaf_nodes", std::nullopt}, {"message_secrets", Bytes{}}};
  k.key_pairs = Bytes{9, 9};
  return k;
}

TEST(KeptEpochRecord, ReadsBackAsWritten) {
  const KeptEpoch k = sample();
  EXPECT_EQ(decode_kept_epoch(encode_kept_epoch(k)), k);
  KeptEpoch none = k;
  none.key_pairs.reset();
  none.records.clear();
  EXPECT_EQ(decode_kept_epoch(encode_kept_epoch(none)), none);
}

TEST(KeptEpochRecord, RefusesWhatIsNotOneWholeRecord) {
  const Bytes good = encode_kept_epoch(sample());
  struct Row {
    const char* what;
    Bytes bytes;
  };
  std::vector<Row> rows = {{"empty", {}}, {"magic only", Bytes(good.begin(), good.begin() + 4)}};
  for (size_t cut : {size_t(10), size_t(50), good.size() - 1})
    rows.push_back({"cut short", Bytes(good.begin(), good.begin() + long(cut))});
  Bytes longer = good;
  longer.push_back(0);
  rows.push_back({"a byte past the end", longer});
  Bytes magic = good;
  magic[0] ^= 1;
  rows.push_back({"another magic", magic});
  KeptEpoch unknown = sample();
  unknown.records[0].first = "not_a_label";
  rows.push_back({"an unknown label", encode_kept_epoch(unknown)});
  KeptEpoch twice = sample();
  twice.records[1].first = "tree";
  rows.push_back({"a label twice", encode_kept_epoch(twice)});
  Bytes flag = good;
  flag[4 + 8 + 4 + 32 + 1 + 1 + 4] = 2;  // the first record's presence flag
  rows.push_back({"a presence flag of 2", flag});
  for (const Row& r : rows) EXPECT_FALSE(decode_kept_epoch(r.bytes)) << r.what;
}

TEST(KeptEpochRecord, TheSmallerDigestWinsWhicheverAsks) {
  std::array<uint8_t, 32> low{}, high{};
  high[31] = 1;
  EXPECT_TRUE(commit_wins(low, high));
  EXPECT_FALSE(commit_wins(high, low));
  EXPECT_FALSE(commit_wins(low, low));
}

}  // namespace
}  // namespace brenvik::mls
