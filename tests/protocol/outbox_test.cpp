// The outbox tables alone: eviction picks the least recently sent entry of
// the full table only, a sent record follows its message into the entry,
// parks saturate, an unrouted acknowledgement replaces its twin, and the
// send-time orders follow every change of the tables.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocol/outbox/outbox.h"
#include "util/uuid.h"

namespace brenvik {
namespace {

Message acked(ContentType type = ContentType::Text, std::string recipient = "bob") {
  Message m;
  m.id = MessageId{Uuid::random_v4().bytes};
  m.recipient = std::move(recipient);
  m.requires_ack = true;
  m.content_type = type;
  return m;
}

TEST(OutboxTest, EvictionNamesTheLeastRecentlySentOfTheFullTableOnly) {
  Outbox outbox;
  Message oldest = acked(ContentType::FileChunk);
  outbox.insert(oldest, 1);
  for (size_t i = 1; i < Outbox::kChunkCapacity; ++i)
    outbox.insert(acked(ContentType::FileChunk), int64_t(10 + i));
  EXPECT_FALSE(outbox.eviction_victim(acked())) << "the user table has room";
  EXPECT_FALSE(outbox.eviction_victim(oldest)) << "already present";
  std::optional<MessageId> victim = outbox.eviction_victim(acked(ContentType::FileChunk));
  ASSERT_TRUE(victim);
  EXPECT_EQ(*victim, oldest.id);
  ASSERT_TRUE(outbox.remove(oldest.id));
  EXPECT_FALSE(outbox.remove(oldest.id));
  EXPECT_EQ(outbox.chunks().size(), Outbox::kChunkCapacity - 1);
}

TEST(OutboxTest, ASentRecordFollowsItsMessageAndASendIsCounted) {
  Outbox outbox;
  Message m = acked();
  outbox.record_sent(m.id, SentRecord{.content = "plain"});
  outbox.record_send(m, TransportType::Ble, 1, 100);
  const OutboxEntry* e = outbox.find(m.id);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->sent_record);
  EXPECT_EQ(e->sent_record->content, "plain");
  m.metadata["__ctrl_sig"] = "re-signed";
  outbox.record_send(m, TransportType::Internet, 2, 200);
  EXPECT_EQ(e->message.metadata.at("__ctrl_sig"), "re-signed") << "a re-send replaces the copy";
  EXPECT_EQ(e->attempt_count, 2u);
  EXPECT_EQ(e->first_sent_at_ns, 100);
  EXPECT_EQ(e->last_sent_at_ns, 200);
  EXPECT_EQ(e->last_transport, TransportType::Internet);
}

// The proofs of what peers opened are bounded, but never by dropping one
// that an entry's copy still needs: with more ratchets than the bound, the
// proof of a ratchet an entry was sealed in stays (without it the copy would
// be kept for a peer that can no longer open it), and those no entry needs
// make room.
TEST(OutboxTest, AcknowledgedSealsAnEntryNeedsOutliveTheBound) {
  Outbox outbox;
  const mls::SealPosition proven{{1, 1, 1, 1, 1, 1, 1, 1}, 100};
  std::vector<Message> held;
  for (size_t i = 0; i < 40; ++i) {
    Message m = acked(ContentType::Text, "peer" + std::to_string(i));
    outbox.record_sent(m.id,
                       SentRecord{.content = "t", .seal = mls::SealPosition{proven.epoch_tag, 10}});
    outbox.insert(m, int64_t(i));
    outbox.note_acknowledged_seal(m.recipient, proven);
    held.push_back(m);
  }
  for (size_t i = 0; i < 3 * Outbox::kAcknowledgedSealPeers; ++i)
    outbox.note_acknowledged_seal("passer" + std::to_string(i), proven);
  for (const Message& m : held) {
    auto seal = outbox.acknowledged_seal(m.recipient);
    ASSERT_TRUE(seal) << m.recipient << "'s proof was dropped while its copy waits";
    EXPECT_EQ(*seal, proven);
  }
  EXPECT_TRUE(
      outbox.acknowledged_seal("passer" + std::to_string(3 * Outbox::kAcknowledgedSealPeers - 1)));
}

TEST(OutboxTest, ParksConnectionRequestsAndUnroutedAcks) {
  Outbox outbox;
  outbox.set_park("bob", UINT32_MAX - 1);
  EXPECT_EQ(outbox.add_park("bob"), UINT32_MAX);
  EXPECT_EQ(outbox.add_park("bob"), UINT32_MAX) << "saturates";
  EXPECT_EQ(outbox.take_park("bob"), UINT32_MAX);
  EXPECT_FALSE(outbox.has_park("bob"));

  Message req = acked();
  outbox.record_connection_request(req.id, "carol", MonoTime{});
  EXPECT_TRUE(outbox.has_connection_request(req.id));
  EXPECT_FALSE(outbox.take_connection_request(
      req.id, MonoTime{} + std::chrono::seconds(Outbox::kConnectionRequestLifetimeSecs + 1)))
      << "too old to report, and gone";
  EXPECT_FALSE(outbox.has_connection_request(req.id));

  Message ack = acked();
  ack.metadata["ack_for"] = "x";
  EXPECT_FALSE(outbox.hold_unrouted_ack(UnroutedAck{ack, TransportType::Ble, MonoTime{}}));
  EXPECT_FALSE(outbox.hold_unrouted_ack(UnroutedAck{ack, TransportType::Internet, MonoTime{}}));
  std::deque<UnroutedAck> held = outbox.take_unrouted_acks();
  ASSERT_EQ(held.size(), 1u) << "the same recipient and message keep one entry";
  EXPECT_EQ(held[0].transport, TransportType::Internet);
  EXPECT_TRUE(outbox.take_unrouted_acks().empty());
}

// The lifetime checks trust the send-time orders instead of the tables, so
// after any run of changes each order must hold exactly the (time, id) pairs
// its table holds.
TEST(OutboxTest, SendTimeOrdersMatchTheTablesAfterEveryChange) {
  Outbox outbox;
  std::vector<Message> pool;
  for (int i = 0; i < 24; ++i)
    pool.push_back(acked(i % 4 == 0 ? ContentType::FileChunk : ContentType::Text));
  std::mt19937 rng(11);
  auto derived = [&](const Outbox::Table& table, auto time, bool only_relay_pushed) {
    Outbox::TimeOrder order;
    for (const auto& [id, e] : table)
      if (!only_relay_pushed || e.relay_pushed) order.emplace(time(e), id);
    return order;
  };
  auto last = [](const OutboxEntry& e) { return e.last_sent_at_ns; };
  auto first = [](const OutboxEntry& e) { return e.first_sent_at_ns; };
  for (int step = 0; step < 3'000; ++step) {
    const Message& m = pool[rng() % pool.size()];
    const auto at = int64_t(rng() % 1'000);
    switch (rng() % 5) {
      case 0:
        outbox.insert(m, at);
        break;
      case 1:
        outbox.record_send(m, std::nullopt, uint32_t(rng() % 3), at);
        break;
      case 2:
        (void)outbox.remove(m.id);
        break;
      case 3:
        outbox.mark_relay_pushed(m.id);
        break;
      case 4:
        if (m.content_type != ContentType::FileChunk) {
          OutboxEntry e{m, std::nullopt,   at,          at + int64_t(rng() % 50),
                        1, rng() % 2 == 0, std::nullopt};
          outbox.restore_entry(std::move(e));
        }
        break;
    }
    ASSERT_EQ(outbox.entries_by_last_send(), derived(outbox.entries(), last, false)) << step;
    ASSERT_EQ(outbox.entries_by_first_send(), derived(outbox.entries(), first, false)) << step;
    ASSERT_EQ(outbox.relay_pushed_by_first_send(), derived(outbox.entries(), first, true)) << step;
    ASSERT_EQ(outbox.chunks_by_last_send(), derived(outbox.chunks(), last, false)) << step;
  }
}

}  // namespace
}  // namespace brenvik
