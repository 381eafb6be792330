// Group state running behind, between in-process devices over the real MLS
// layer: a copy that arrives before its commit waits and is acknowledged
// once delivered; and an epoch fork: the network splits in two halves of
// three, an admin in each half commits on the same epoch, the halves meet
// again, and the members detect the fork and heal what RFC 9420 lets them
// heal.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core_test_support.h"
#include "group_devices.h"
#include "protocol/records/group_payloads.h"
#include "protocol_core_test_access.h"
#include "util/base64.h"

namespace brenvik::testing {
namespace {

namespace fork_devices_test {

ProtocolConfig config() {
  return plaintext_config();
}

// Device `i` updates its own leaf and sends the key-update commit to every
// other member, as any member may.
void commit_key_update(GroupDevices& devs, size_t i, const std::string& gid) {
  auto update = devs[i].manager()->self_update(gid);
  ASSERT_TRUE(update.ok()) << update.error().message();
  GroupMlsCommitPayload p;
  p.group_id = gid;
  p.commit_type = CommitType::KeyUpdate;
  p.ciphertext = base64_encode(update->ciphertext);
  p.epoch = update->epoch;
  for (size_t j = 0; j < devs.size(); ++j) {
    if (j == i) continue;
    ASSERT_TRUE(ProtocolCoreTestAccess::carriage(*devs[i].core)
                    .carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                         .recipient = devs[j].id(),
                                         .content = "__GRP_MLS_COMMIT__" + p.to_json(),
                                         .priority = MessagePriority::High})
                    .ok());
  }
}

uint64_t epoch_of(GroupDevice& d, const std::string& gid) {
  return d.manager()->group_info(gid).value()->epoch;
}

size_t received(const GroupDevice& d, const std::string& content) {
  size_t n = 0;
  for (const auto& e : d.events_of<event::GroupMessageReceived>())
    if (e.content == content) ++n;
  return n;
}

TEST(GroupPendingDevices, EarlyCopyIsDeliveredAndAcknowledgedOnceItsCommitArrives) {
  ManualClock clock;
  GroupDevices devs(3, clock, config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto take_to = [&](size_t from, size_t to, std::string_view marker) {
    auto& out = devs[from].link->outbound;
    auto it = std::ranges::find_if(out, [&](const Message& m) {
      return m.recipient == devs[to].id() && m.content.starts_with(marker);
    });
    if (it == out.end()) {
      ADD_FAILURE() << "no " << marker << " from " << from << " to " << to;
      return Message{};
    }
    Message m = *it;
    out.erase(it);
    return m;
  };
  commit_key_update(devs, 1, gid);
  Message late_commit = take_to(1, 2, "__GRP_MLS_COMMIT__");
  devs.pump();
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[1].core)
                  .send_group_message(gid, "early", std::nullopt, std::nullopt)
                  .ok());
  const Message early = take_to(1, 2, "__GRP_MLS_MSG__");
  devs[2].link->inbound.push_back(early);
  devs.pump();
  EXPECT_EQ(received(devs[0], "early"), 1u);
  EXPECT_EQ(received(devs[2], "early"), 0u);
  EXPECT_EQ(ProtocolCoreTestAccess::groups(*devs[2].core).TEST_pending_count(gid), 1u);
  auto ack_of = [&](const Message& m) {
    return std::ranges::find_if(devs[2].link->outbound, [&](const Message& a) {
      auto it = a.metadata.find("ack_for");
      return it != a.metadata.end() && it->second == display_message_id(m.id);
    });
  };
  EXPECT_EQ(ack_of(early), devs[2].link->outbound.end()) << "no acknowledgement while it waits";

  devs[2].link->inbound.push_back(late_commit);
  devs[2].core->drain_received();
  EXPECT_EQ(received(devs[2], "early"), 1u);
  EXPECT_EQ(ProtocolCoreTestAccess::groups(*devs[2].core).TEST_pending_count(gid), 0u);
  auto ack = ack_of(early);
  ASSERT_NE(ack, devs[2].link->outbound.end());
  EXPECT_EQ(ack->recipient, devs[1].id());
  EXPECT_EQ(ack->metadata.at("ack_hop_count"), "0");
  EXPECT_EQ(ack->metadata.at("ack_transport"), "internet");
}

TEST(GroupForkDevices, SplitHalvesDetectTheForkAndTheLeaderHealsItsBranch) {
  ManualClock clock;
  GroupDevices devs(6, clock, config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  // Roles by rank of id: dev(0) has the smallest id of the roster, so it
  // leads the resolution. dev(0) and dev(3) are the halves' admins.
  std::vector<size_t> rank(devs.size());
  std::iota(rank.begin(), rank.end(), size_t(0));
  std::ranges::sort(rank, [&](size_t a, size_t b) { return devs[a].id() < devs[b].id(); });
  std::vector<size_t> position(devs.size());
  for (size_t k = 0; k < rank.size(); ++k) position[rank[k]] = k;
  auto dev = [&](size_t k) -> GroupDevice& { return devs[rank[k]]; };
  for (size_t k : {size_t(0), size_t(3)})
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                    .set_member_role(gid, dev(k).id(), mls::GroupRole::Admin)
                    .ok());
  devs.pump();
  const uint64_t start = epoch_of(dev(0), gid);
  auto in_a = [&](size_t device) { return position[device] < 3; };

  // Split; the admins of the two halves commit on the same epoch.
  devs.split = [&](size_t from, size_t to) { return in_a(from) != in_a(to); };
  commit_key_update(devs, rank[0], gid);
  commit_key_update(devs, rank[3], gid);
  devs.pump();
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(epoch_of(dev(i), gid), start + 1) << i;

  // The halves meet: each device buffers the other branch's commit. One
  // more member of each half commits; its own half applies it, which
  // retries the other branch's buffered commits, in vain.
  devs.heal();
  devs.pump();
  commit_key_update(devs, rank[1], gid);
  devs.pump();
  commit_key_update(devs, rank[4], gid);
  devs.pump();
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(epoch_of(dev(i), gid), start + 2);
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*dev(i).core)
                  .TEST_membership()
                  .pending_commits.at(gid)
                  .size(),
              2u);
  }
  // A message across the fork waits unread on the other half.
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*dev(2).core)
                  .send_group_message(gid, "from a", std::nullopt, std::nullopt)
                  .ok());
  devs.pump();
  for (size_t i : {0, 1}) EXPECT_EQ(received(dev(i), "from a"), 1u) << i;
  for (size_t i : {3, 4, 5}) {
    EXPECT_EQ(received(dev(i), "from a"), 0u) << i;
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*dev(i).core).TEST_pending_count(gid), 1u) << i;
  }

  // The buffered commits expire. A device that retried one raises one
  // suspicion with its epoch; the two that committed last never applied a
  // commit after theirs, so their copies were never retried.
  clock.advance(std::chrono::seconds(300));
  for (size_t i = 0; i < 6; ++i) ProtocolCoreTestAccess::impl(*dev(i).core).run_maintenance();
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto detected = dev(i).events_of<event::GroupEpochForkDetected>();
    EXPECT_TRUE(
        ProtocolCoreTestAccess::groups(*dev(i).core).TEST_membership().pending_commits.empty());
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*dev(i).core).TEST_pending_count(gid), 0u);
    if (i == 1 || i == 4) {
      EXPECT_TRUE(detected.empty());
      continue;
    }
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0], (event::GroupEpochForkDetected{gid, start + 2}));
  }

  // After 30 s the smallest id of the roster, device 0, issues the key
  // update to everyone; the others only mark their suspicion considered.
  clock.advance(std::chrono::seconds(31));
  for (size_t i = 0; i < 6; ++i) ProtocolCoreTestAccess::impl(*dev(i).core).run_maintenance();
  auto resolved = dev(0).events_of<event::GroupEpochForkResolved>();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].resolved_epoch, start + 3);
  // The hub took every copy: the other half is not unreachable, it just
  // cannot read the commit.
  EXPECT_TRUE(resolved[0].failed_members.empty());
  for (size_t i = 1; i < 6; ++i)
    EXPECT_TRUE(dev(i).events_of<event::GroupEpochForkResolved>().empty()) << i;
  devs.pump();

  // The leader's half is on one new epoch, its records cleared by the
  // applied key update, and it talks again.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(epoch_of(dev(i), gid), start + 3);
    EXPECT_FALSE(
        ProtocolCoreTestAccess::groups(*dev(i).core).TEST_fork_suspects().has_suspect(gid));
  }
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*dev(1).core)
                  .send_group_message(gid, "healed", std::nullopt, std::nullopt)
                  .ok());
  devs.pump();
  EXPECT_EQ(received(dev(0), "healed"), 1u);
  EXPECT_EQ(received(dev(2), "healed"), 1u);

  // The other half stays on its branch: it cannot read the key update
  // (buffered, never applied), keeps its considered suspicions until they
  // age out, and still talks among itself, unread by the leader's half.
  for (size_t i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(epoch_of(dev(i), gid), start + 2);
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*dev(i).core)
                  .TEST_membership()
                  .pending_commits.at(gid)
                  .size(),
              1u);
    EXPECT_EQ(received(dev(i), "healed"), 0u);
  }
  EXPECT_TRUE(ProtocolCoreTestAccess::groups(*dev(3).core).TEST_fork_suspects().has_suspect(gid));
  EXPECT_TRUE(ProtocolCoreTestAccess::groups(*dev(5).core).TEST_fork_suspects().has_suspect(gid));
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*dev(5).core)
                  .send_group_message(gid, "from b", std::nullopt, std::nullopt)
                  .ok());
  devs.pump();
  EXPECT_EQ(received(dev(3), "from b"), 1u);
  EXPECT_EQ(received(dev(4), "from b"), 1u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(received(dev(i), "from b"), 0u) << i;

  // 300 s after detection every record is gone, considered or not; the
  // leader's key update then expires on the other half unretried, and the
  // other half's message on the leader's: no new suspicion anywhere.
  clock.advance(std::chrono::seconds(300));
  for (size_t i = 0; i < 6; ++i) ProtocolCoreTestAccess::impl(*dev(i).core).run_maintenance();
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*dev(i).core).TEST_fork_suspects().size(), 0u);
    EXPECT_TRUE(
        ProtocolCoreTestAccess::groups(*dev(i).core).TEST_membership().pending_commits.empty());
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*dev(i).core).TEST_pending_count(gid), 0u);
    EXPECT_EQ(dev(i).events_of<event::GroupEpochForkDetected>().size(), i == 1 || i == 4 ? 0u : 1u);
  }
}

}  // namespace fork_devices_test
}  // namespace
}  // namespace brenvik::testing
