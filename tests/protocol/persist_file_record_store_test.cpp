// The record store over the library's own file state store: the 4 MiB
// value limit holds end to end, sealed and in the clear, and a value over
// it never reaches the disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "protocol/persist/record_store.h"
#include "protocol/persist/state_category.h"
#include "scratch_dir.h"
#include "store/store_pair.h"

namespace brenvik {
namespace persist_file_record_store_test {
namespace {

class RecordStoreOverFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    auto p = store::open_file_store_pair(store::real_fs(), root_ + "/mls", root_ + "/state", "app",
                                         "alice", Bytes(32, 0x5a));
    ASSERT_TRUE(p.ok()) << p.error().message();
    pair_ = std::move(p).value();
    records_.install_record_key(Bytes(32, 0x42));
  }
  void TearDown() override {
    if (pair_.state) store::close_file_store_pair(pair_);
  }
  // Regular files below the state root other than the pairing and lock
  // files: the records on disk.
  size_t record_files() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ + "/state")) {
      const std::string name = e.path().filename().string();
      n += e.is_regular_file() && name != store::kStatePairFile && name != store::kStateLockFile;
    }
    return n;
  }

  brenvik::testing::ScratchDir dir_{"brenvik-rs"};
  std::string root_;
  store::FileStorePair pair_;
  persist::StateRecordStore records_;
};

TEST_F(RecordStoreOverFiles, FourMebibytesGoThroughAndOneByteMoreStopsBeforeTheStore) {
  // (category, sealed)
  const std::pair<const char*, bool> categories[] = {{"outbox", true}, {"session_states", false}};
  size_t stored = 0;
  for (const auto& [category, sealed] : categories) {
    SCOPED_TRACE(category);
    ASSERT_EQ(persist::category_sealed(category), sealed);
    Bytes value(persist::kMaxRecordBytes);
    for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 131 + 7);
    auto r = records_.store(*pair_.state, category, "big", value);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ++stored;
    auto loaded = records_.load(*pair_.state, category, "big", nullptr);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_TRUE(loaded.value().found());
    EXPECT_TRUE(loaded.value().value == value);

    value.push_back(0);
    auto over = records_.store(*pair_.state, category, "over", value);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(),
              "Failed to store protocol state: record is 4194305 bytes, over the 4194304 byte "
              "limit");
    EXPECT_EQ(record_files(), stored) << "nothing of the refused value reached the disk";
    EXPECT_EQ(pair_.state->load(category, "over").value(), std::nullopt);
  }
}

}  // namespace
}  // namespace persist_file_record_store_test
}  // namespace brenvik
