// The media-transfer component alone, on a manual clock: the bookkeeping the
// core's media roads rely on (pump windows, chunk bindings, acknowledgements,
// aborts, descriptors, inbound hints and the idle limits).
#include "protocol/media/media_transfers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "message_model/message_id.h"

namespace brenvik {
namespace {

constexpr Nanos kLimit = std::chrono::seconds(300);

class MediaTransfersTest : public ::testing::Test {
 protected:
  // Registers a transfer of `chunks` chunks to `recipient` and starts its
  // pump; gives the first batch.
  std::vector<FileChunk> start(const std::string& file_id, const std::string& recipient,
                               uint32_t chunks, uint64_t window,
                               std::optional<DataPurpose> purpose = std::nullopt) {
    auto split = media.files().split_file(file_id, "a.bin", Bytes(chunks * 100, 7), 100);
    EXPECT_TRUE(split.ok());
    OutboundMediaTransfer t;
    t.recipient = recipient;
    t.total_chunks = chunks;
    t.transport = TransportType::Ble;
    t.data_purpose = std::move(purpose);
    t.last_activity = clock.monotonic();
    media.add_outbound(file_id, std::move(t));
    return media.start_pump(file_id, std::move(split).value(), window);
  }
  // Binds a fresh chunk message to chunk `index` of `file_id`.
  MessageId bind(const std::string& file_id, uint32_t index) {
    MessageId id = new_message_id();
    media.bind_chunk(id, file_id, index);
    return id;
  }

  ManualClock clock;
  MediaTransfers media{clock};
};

TEST_F(MediaTransfersTest, AcknowledgementsFreeThePumpWindowUntilTheTransferIsDone) {
  std::vector<FileChunk> first = start("f", "bob", 3, 2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(media.next_batch("f").empty()) << "the window is full";
  MessageId c0 = bind("f", 0);
  MessageId c1 = bind("f", 1);
  EXPECT_EQ(media.chunk_transport(c1), TransportType::Ble);

  clock.advance(std::chrono::seconds(10));
  std::string file_id;
  const OutboundMediaTransfer* t = media.settle_chunk_ack(c0, clock.monotonic(), file_id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(file_id, "f");
  EXPECT_EQ(t->acked_chunks, (std::set<uint32_t>{0}));
  EXPECT_EQ(t->last_activity, clock.monotonic());
  EXPECT_EQ(media.bound_file(c0), std::nullopt) << "a settled binding is forgotten";
  EXPECT_EQ(media.settle_chunk_ack(c0, clock.monotonic(), file_id), nullptr)
      << "a second acknowledgement of the same message counts nothing";

  std::vector<FileChunk> next = media.next_batch("f");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].chunk_index, 2u);
  EXPECT_TRUE(media.next_batch("f").empty()) << "a chunk is never taken twice";

  ASSERT_NE(media.settle_chunk_ack(c1, clock.monotonic(), file_id), nullptr);
  media.finish_outbound("f");
  EXPECT_FALSE(media.has_outbound("f"));
  EXPECT_TRUE(media.pump_states().empty());
  EXPECT_EQ(media.chunk_transport(c1), std::nullopt);
}

TEST_F(MediaTransfersTest, AbortTakesTheRecordWithEveryBindingAndThePump) {
  start("f", "bob", 4, 4);
  start("g", "bob", 1, 1);
  std::vector<MessageId> of_f{bind("f", 0), bind("f", 1)};
  std::sort(of_f.begin(), of_f.end());
  MessageId other = bind("g", 0);

  std::optional<MediaTransfers::TakenTransfer> taken = media.take_outbound("f");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->transfer.recipient, "bob");
  EXPECT_EQ(taken->chunk_messages, of_f) << "the caller ends their delivery";
  EXPECT_EQ(media.binding_count(), 1u) << "the other transfer's binding stays";
  EXPECT_EQ(media.bound_file(other), "g");
  EXPECT_FALSE(media.pump_states().contains("f"));
  EXPECT_TRUE(media.next_batch("f").empty());
  EXPECT_FALSE(media.take_outbound("f")) << "unknown ids give nothing";

  // A binding whose transfer ended settles nothing.
  MessageId orphan = bind("f", 2);
  std::string file_id;
  EXPECT_EQ(media.settle_chunk_ack(orphan, clock.monotonic(), file_id), nullptr);
  EXPECT_EQ(media.unbind_chunk(other), "g");
  EXPECT_EQ(media.unbind_chunk(other), std::nullopt);
}

TEST_F(MediaTransfersTest, CountsPerRecipientAreByteExactAndKeepDataTransfersApart) {
  DataPurpose purpose{DataPurpose::Attachment{"x"}};
  start("a", "bob", 1, 1);
  start("b", "bob", 1, 1, purpose);
  start("c", "Bob", 1, 1);
  EXPECT_EQ(media.count_to("bob"), 2u);
  EXPECT_EQ(media.count_data_to("bob"), 1u);
  EXPECT_EQ(media.count_to("Bob"), 1u);
  EXPECT_EQ(media.count_data_to("Bob"), 0u);
  EXPECT_TRUE(media.data_transfer_in_flight("bob", purpose));
  EXPECT_FALSE(media.data_transfer_in_flight("Bob", purpose));
  DataPurpose other{DataPurpose::Attachment{"y"}};
  EXPECT_FALSE(media.data_transfer_in_flight("bob", other));
}

TEST_F(MediaTransfersTest, InterruptedDescriptorsAreThoseWithoutARunningTransferInIdOrder) {
  for (const char* id : {"z", "m", "a"}) {
    MediaTransferDescriptor d;
    d.file_id = id;
    d.recipient = "bob";
    media.remember_descriptor(d, clock.monotonic());
  }
  start("m", "bob", 1, 1);
  EXPECT_EQ(media.interrupted(), (std::vector<std::string>{"a", "z"}));
  media.forget_descriptor("a");
  EXPECT_EQ(media.descriptor("a"), nullptr);
  ASSERT_NE(media.descriptor("z"), nullptr);
  EXPECT_EQ(media.descriptor("z")->recipient, "bob");
}

TEST_F(MediaTransfersTest, IdleLimitsEndRecordsOnlyPastTheLimit) {
  start("out", "bob", 2, 1);
  MediaTransferDescriptor d;
  d.file_id = "out";
  media.remember_descriptor(d, clock.monotonic());
  // A restored descriptor recorded as started a minute earlier.
  d.file_id = "restored";
  media.remember_descriptor(d, clock.monotonic() - Nanos(std::chrono::seconds(60)));
  InboundTransferContext in;
  in.sender = "carol";
  in.last_activity = clock.monotonic();
  media.start_inbound("in", in);
  in.sender = "dave";
  media.start_inbound("in2", in);
  EXPECT_EQ(media.inbound_from("carol"), (std::vector<std::string>{"in"}));

  clock.advance(kLimit);
  MonoTime at_limit = clock.monotonic();
  EXPECT_EQ(media.old_descriptors(at_limit, kLimit), (std::vector<std::string>{"restored"}))
      << "exactly the limit stays";
  media.forget_idle_inbound(at_limit, kLimit);
  EXPECT_TRUE(media.has_inbound("in"));

  // Activity on one inbound record keeps it; the other one ends.
  media.inbound("in")->last_activity = at_limit;
  MonoTime past = at_limit + Nanos(1);
  // Age counts from the start, whatever progress the transfer made since.
  EXPECT_EQ(media.old_descriptors(past, kLimit), (std::vector<std::string>{"out", "restored"}));
  media.forget_idle_inbound(past, kLimit);
  EXPECT_TRUE(media.has_inbound("in"));
  EXPECT_FALSE(media.has_inbound("in2"));
  ASSERT_TRUE(media.take_inbound("in"));
  EXPECT_EQ(media.inbound("in"), nullptr);
}

// The chunk messages refused for sends reported lost: the newest 1,024 are
// remembered, the oldest refusal going first; refusing an id again makes it
// the newest; a trace let go takes its ids along without disturbing the
// order of the others.
TEST_F(MediaTransfersTest, RefusedChunkMessagesKeepTheNewestOldestFirst) {
  const size_t cap = MediaTransfers::kRefusedChunksKept;
  for (const char* f : {"lost-a", "lost-b"}) {
    InboundTransferRecord r;
    r.file_id = f;
    r.state = InboundTransferRecord::State::Lost;
    media.put_trace(r);
  }
  std::vector<MessageId> ids;
  for (size_t i = 0; i < cap + 6; ++i) {
    ids.push_back(new_message_id());
    media.refuse_chunk_message(ids.back(), i % 2 ? "lost-b" : "lost-a");
  }
  auto remembered = [&](size_t i) { return media.refused_chunk_message(ids[i]).has_value(); };
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(remembered(i)) << i;
  for (size_t i = 6; i < cap + 6; ++i) EXPECT_TRUE(remembered(i)) << i;
  EXPECT_EQ(*media.refused_chunk_message(ids[7]), "lost-b");

  // Refused again, the oldest remembered one is now the newest.
  media.refuse_chunk_message(ids[6], "lost-a");
  media.refuse_chunk_message(new_message_id(), "lost-a");
  EXPECT_TRUE(remembered(6));
  EXPECT_FALSE(remembered(7));

  // Letting lost-b go forgets its ids; lost-a's stay until newer refusals
  // push them out, oldest first.
  media.drop_trace("lost-b");
  size_t a_left = 0;
  for (size_t i = 8; i < cap + 6; ++i) {
    EXPECT_EQ(remembered(i), i % 2 == 0) << i;
    a_left += remembered(i);
  }
  for (size_t i = 0; i < 3 * cap; ++i) media.refuse_chunk_message(new_message_id(), "lost-c");
  for (size_t i = 8; i < cap + 6; ++i) EXPECT_FALSE(remembered(i)) << i;
  EXPECT_GT(a_left, 0u);
}

}  // namespace
}  // namespace brenvik
