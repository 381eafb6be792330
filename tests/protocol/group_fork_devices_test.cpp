// Group state running behind, between in-process devices over the real MLS
// layer: a copy that arrives before its commit waits and is acknowledged
// once delivered; and an epoch fork: the network splits in two halves, an
// admin in each half commits on the same epoch, the halves meet again, and
// every member ends on the branch of the same commit, also when a member of
// each half is killed at any write while they settle.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

#include "core_test_support.h"
#include "dying_stores.h"
#include "mls/kept_epochs.h"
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

// Two halves of a group, apart, each commit on the same epoch (and, in the
// second row, go on committing well past the last few epochs every member
// keeps whatever happens) and talk among themselves. Once they meet, every
// member takes the same one of the two commits (those that applied the
// other go back to the state they left the epoch from and apply it in its
// place, then the rest of its branch), and the group talks as one again:
// what was sealed on the branch given up is sealed again by its sender and
// read by everyone.
class SplitHalves : public ::testing::TestWithParam<int> {};

TEST_P(SplitHalves, EndOnOneBranchOnceTheyMeet) {
  const int commits_apart = GetParam();
  ManualClock clock;
  GroupDevices devs(6, clock, config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  // dev(0) and dev(3) are the halves' admins.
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
  auto tag_of = [&](size_t k) {
    auto at = dev(k).manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };

  devs.split = [&](size_t from, size_t to) { return in_a(from) != in_a(to); };
  for (int c = 0; c < commits_apart; ++c) {
    commit_key_update(devs, rank[0], gid);
    commit_key_update(devs, rank[3], gid);
    devs.pump();
  }
  const uint64_t end = start + uint64_t(commits_apart);
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(epoch_of(dev(k), gid), end) << k;
  EXPECT_NE(tag_of(0), tag_of(3));
  for (auto [k, text] : {std::pair<size_t, const char*>{2, "from a"}, {5, "from b"}})
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*dev(k).core)
                    .send_group_message(gid, text, std::nullopt, std::nullopt)
                    .ok());
  devs.pump();
  EXPECT_EQ(received(dev(0), "from a"), 1u);
  EXPECT_EQ(received(dev(3), "from a"), 0u);

  devs.heal();
  for (int step = 0; step < 120; ++step) {
    clock.advance(std::chrono::seconds(5));
    for (size_t i = 0; i < 6; ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
    devs.pump();
  }
  size_t switched = 0;
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(epoch_of(dev(k), gid), end);
    EXPECT_EQ(tag_of(k), tag_of(0)) << "on another branch";
    EXPECT_EQ(received(dev(k), "from a"), k == 2 ? 0u : 1u);
    EXPECT_EQ(received(dev(k), "from b"), k == 5 ? 0u : 1u);
    switched += dev(k).events_of<event::GroupEpochForkResolved>().size();
  }
  // One half switched, and each of its members told its host so.
  EXPECT_EQ(switched, 3u);
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*dev(4).core)
                  .send_group_message(gid, "healed", std::nullopt, std::nullopt)
                  .ok());
  devs.pump();
  for (size_t k = 0; k < 6; ++k)
    if (k != 4) EXPECT_EQ(received(dev(k), "healed"), 1u) << k;
}

INSTANTIATE_TEST_SUITE_P(GroupForkDevices, SplitHalves,
                         ::testing::Values(1, int(mls::kKeptEpochs) + 2),
                         [](const auto& info) {
                           return std::to_string(info.param) + "CommitsApart";
                         });

// The halves' admins each invite a new member while apart. Whichever
// commit wins, the member added on the branch given up holds a group no
// one else is in; its inviter adds it again on the winning branch, its
// Welcome replaces what it held, and it reads and is read by everyone.
TEST(GroupForkDevices, AMemberAddedOnTheBranchGivenUpIsAddedAgain) {
  ManualClock clock;
  GroupDevices devs(8, clock, config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error, 0, 6);
  ASSERT_FALSE(gid.empty()) << error;
  std::vector<size_t> rank(6);
  std::iota(rank.begin(), rank.end(), size_t(0));
  std::ranges::sort(rank, [&](size_t a, size_t b) { return devs[a].id() < devs[b].id(); });
  std::vector<size_t> position(devs.size());
  for (size_t k = 0; k < rank.size(); ++k) position[rank[k]] = k;
  const size_t x = 6, y = 7;  // invited in half a and half b
  position[x] = 0;
  position[y] = 5;
  auto dev = [&](size_t k) -> GroupDevice& { return devs[rank[k]]; };
  // Every member knows both halves' admins (the devices joined through the
  // MLS layer, without the roles a Welcome frame carries).
  for (size_t i = 0; i < 6; ++i)
    for (size_t k : {size_t(0), size_t(3)})
      ASSERT_TRUE(devs[i].manager()->set_member_role(gid, dev(k).id(), mls::GroupRole::Admin).ok());
  for (auto [from, to] : {std::pair{x, rank[0]}, {y, rank[3]}})
    ASSERT_TRUE(ProtocolCoreTestAccess::secure(*devs[from].core)
                    .send_key_package(devs[to].id(), false)
                    .ok());
  devs.pump();
  auto in_a = [&](size_t device) { return position[device] < 3; };
  auto tag_of = [&](size_t i) {
    auto at = devs[i].manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };

  devs.split = [&](size_t from, size_t to) { return in_a(from) != in_a(to); };
  for (auto [k, m] : {std::pair{size_t(0), x}, {size_t(3), y}}) {
    auto invited = ProtocolCoreTestAccess::groups(*dev(k).core).invite_to_group(gid, devs[m].id());
    ASSERT_TRUE(invited.ok()) << invited.error().message();
  }
  devs.pump();
  const std::array<uint8_t, 8> none{};
  ASSERT_NE(tag_of(x), none) << "x joined";
  ASSERT_NE(tag_of(y), none) << "y joined";
  EXPECT_NE(tag_of(x), tag_of(y));
  for (auto [i, text] : {std::pair<size_t, const char*>{x, "from x"}, {y, "from y"}})
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[i].core)
                    .send_group_message(gid, text, std::nullopt, std::nullopt)
                    .ok());
  devs.pump();

  devs.heal();
  auto run = [&](int steps) {
    for (int step = 0; step < steps; ++step) {
      clock.advance(std::chrono::seconds(5));
      for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
      devs.pump();
    }
  };
  run(120);
  for (size_t i = 0; i < devs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tag_of(i), tag_of(rank[0])) << "on another branch";
    const std::vector<std::string> members = ProtocolCoreTestAccess::groups(*devs[i].core)
                                                 .member_list(gid);
    for (size_t m : {x, y})
      EXPECT_NE(std::ranges::find(members, devs[m].id()), members.end()) << m;
    // Written while each was a member of its half's branch only: the
    // other newcomer was not in the group it was written to.
    EXPECT_EQ(received(devs[i], "from x"), i == x || i == y ? 0u : 1u);
    EXPECT_EQ(received(devs[i], "from y"), i == x || i == y ? 0u : 1u);
  }
  for (size_t i : {x, y})
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[i].core)
                    .send_group_message(gid, "together", std::nullopt, std::nullopt)
                    .ok());
  run(6);
  for (size_t i = 0; i < devs.size(); ++i)
    EXPECT_EQ(received(devs[i], "together"), i == x || i == y ? 1u : 2u) << i;
}

// A membership change a crossing commit undid is stored with the commit
// that undid it; a kill before it was made again leaves the record, and
// the next launch makes it.
TEST(GroupForkDevices, AnUndoneChangeAKillLeftIsMadeAtTheNextLaunch) {
  using Change = mls::KeptEpoch::OwnChange;
  for (Change change : {Change::Added, Change::Removed}) {
    SCOPED_TRACE(change == Change::Added ? "added" : "removed");
    ManualClock clock;
    GroupDevices devs(3, clock, config(), true, /*state_stores=*/true);
    std::string error;
    // The member changed is in the group when it was removed (and is
    // removed again), out of it when it was added (and is added again).
    const std::string gid =
        devs.form_group("Team", &error, 0, change == Change::Removed ? 3 : 2);
    ASSERT_FALSE(gid.empty()) << error;
    ASSERT_TRUE(ProtocolCoreTestAccess::secure(*devs[2].core)
                    .send_key_package(devs[0].id(), false)
                    .ok());
    devs.pump();
    ASSERT_TRUE(devs[0]
                    .mls_store
                    ->store(mls::kUndoneChangesType, gid,
                            mls::encode_undone_changes({{change, devs[2].id()}}))
                    .ok());
    devs.kill(0);
    for (int step = 0; step < 6; ++step) {
      clock.advance(std::chrono::seconds(5));
      for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
      devs.pump();
    }
    for (size_t i : {size_t(0), size_t(1)}) {
      auto info = devs[i].manager()->group_info(gid);
      ASSERT_TRUE(info.ok() && info.value());
      const std::vector<std::string>& members = info.value()->members;
      const bool in = std::ranges::find(members, devs[2].id()) != members.end();
      EXPECT_EQ(in, change == Change::Added) << "at " << i;
    }
    if (change == Change::Added) {
      auto info = devs[2].manager()->group_info(gid);
      ASSERT_TRUE(info.ok());
      EXPECT_TRUE(info.value().has_value()) << "the member added holds the group";
    }
    auto left = devs[0].manager()->undone_changes(gid);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left.value().empty());
  }
}

// An undone addition is made again from a key package of the member's.
// When the admin holds none, the change waits in its record, through a
// restart too, and is made on the tick after one arrives. A member that
// is gone meanwhile (its leave notice reached the admin, or another admin
// added and then removed it) is not added again, whatever it sends later.
TEST(GroupForkDevices, AnUndoneAdditionWaitsForAKeyPackageOfTheMember) {
  enum class Meanwhile { Nothing, MemberLeaves, OtherAdminRemovesIt };
  for (const Meanwhile meanwhile :
       {Meanwhile::Nothing, Meanwhile::MemberLeaves, Meanwhile::OtherAdminRemovesIt}) {
    SCOPED_TRACE(meanwhile == Meanwhile::Nothing        ? "a key package arrives"
                 : meanwhile == Meanwhile::MemberLeaves ? "the member leaves"
                                                        : "another admin adds and removes it");
    const bool added = meanwhile == Meanwhile::Nothing;
    ManualClock clock;
    GroupDevices devs(3, clock, config(), true, /*state_stores=*/true);
    std::string error;
    const std::string gid = devs.form_group("Team", &error, 0, 2);
    ASSERT_FALSE(gid.empty()) << error;
    for (size_t i : {size_t(0), size_t(1)})
      for (size_t admin : {size_t(0), size_t(1)})
        ASSERT_TRUE(
            devs[i].manager()->set_member_role(gid, devs[admin].id(), mls::GroupRole::Admin).ok());
    ASSERT_TRUE(
        devs[0]
            .mls_store
            ->store(mls::kUndoneChangesType, gid,
                    mls::encode_undone_changes({{mls::KeptEpoch::OwnChange::Added, devs[2].id()}}))
            .ok());
    auto run = [&](int steps) {
      for (int step = 0; step < steps; ++step) {
        clock.advance(std::chrono::seconds(5));
        for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
        devs.pump();
      }
    };
    auto waits = [&] {
      auto left = devs[0].manager()->undone_changes(gid);
      return left.ok() && left.value() == std::vector<mls::CrossingCommit::Undone>{
                                              {mls::KeptEpoch::OwnChange::Added, devs[2].id()}};
    };
    auto in_at = [&](size_t i) {
      auto info = devs[i].manager()->group_info(gid);
      return info.ok() && info.value() &&
             std::ranges::find(info.value()->members, devs[2].id()) != info.value()->members.end();
    };
    devs.kill(0);
    run(6);
    EXPECT_TRUE(waits()) << "dropped for want of a key package";
    EXPECT_FALSE(in_at(0));
    devs.restart(0, /*clean=*/true);
    run(2);
    EXPECT_TRUE(waits()) << "lost at a restart";

    switch (meanwhile) {
      case Meanwhile::Nothing:
        break;
      case Meanwhile::MemberLeaves:
        ASSERT_TRUE(
            ProtocolCoreTestAccess::carriage(*devs[2].core)
                .carry(OutgoingFrame{.kind = OutgoingFrame::Kind::Control,
                                     .recipient = devs[0].id(),
                                     .content = "__GRP_MLS_LEAVE__" +
                                                GroupMlsLeavePayload{gid, devs[2].id()}.to_json(),
                                     .priority = MessagePriority::Medium})
                .ok());
        devs.pump();
        break;
      case Meanwhile::OtherAdminRemovesIt: {
        ASSERT_TRUE(ProtocolCoreTestAccess::secure(*devs[2].core)
                        .send_key_package(devs[1].id(), false)
                        .ok());
        devs.pump();
        GroupMesh& other = ProtocolCoreTestAccess::groups(*devs[1].core);
        auto invited = other.invite_to_group(gid, devs[2].id());
        ASSERT_TRUE(invited.ok()) << invited.error().message();
        devs.pump();
        ASSERT_TRUE(in_at(0));
        auto removed = other.remove_from_group(gid, devs[2].id());
        ASSERT_TRUE(removed.ok()) << removed.error().message();
        devs.pump();
        ASSERT_FALSE(in_at(0));
        break;
      }
    }
    if (!added) {
      auto left = devs[0].manager()->undone_changes(gid);
      ASSERT_TRUE(left.ok());
      EXPECT_TRUE(left.value().empty()) << "kept for a member gone";
    }
    ASSERT_TRUE(
        ProtocolCoreTestAccess::secure(*devs[2].core).send_key_package(devs[0].id(), false).ok());
    devs.pump();
    run(6);
    for (size_t i : {size_t(0), size_t(1)}) EXPECT_EQ(in_at(i), added) << "at " << i;
    if (added) {
      auto held = devs[2].manager()->group_info(gid);
      ASSERT_TRUE(held.ok());
      EXPECT_TRUE(held.value().has_value()) << "the member added holds the group";
    }
    auto left = devs[0].manager()->undone_changes(gid);
    ASSERT_TRUE(left.ok());
    EXPECT_TRUE(left.value().empty());
  }
}

// A group whose members are all together keeps no more than the last few
// epoch states: once every other member acknowledged a copy of the current
// epoch, the older ones go (they are kept longer only while a member may be
// on another branch).
TEST(GroupForkDevices, MembersTogetherKeepOnlyTheLastFewEpochStates) {
  ManualClock clock;
  GroupDevices devs(3, clock, config());
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  const int rounds = int(mls::kKeptEpochs) * 2;
  for (int r = 0; r < rounds; ++r) {
    commit_key_update(devs, size_t(r) % devs.size(), gid);
    devs.pump();
    // Two texts each: the second is sealed once the first was acknowledged.
    for (int t = 0; t < 2; ++t)
      for (size_t i = 0; i < devs.size(); ++i) {
        ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[i].core)
                        .send_group_message(gid, "text", std::nullopt, std::nullopt)
                        .ok());
        devs.pump();
      }
  }
  for (size_t i = 0; i < devs.size(); ++i) {
    auto kept = mls::kept_epoch_numbers(*devs[i].mls_store, gid);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value().size(), size_t(mls::kKeptEpochs)) << i;
  }
}

// The split halves, swept: the member of each half that wrote on its
// branch is killed, both at once, at each write either of them makes from
// the moment the halves meet (MLS store or protocol state), and starts
// again over what landed. Whatever the kill point, every member ends on one
// branch and reads every text: those written apart, and one each killed
// member writes once back.
int64_t run_split_killed(ManualClock& clock, int64_t die_at) {
  using dying_stores::Death;
  using dying_stores::DyingMlsStorage;
  using dying_stores::DyingStateStore;
  ProtocolConfig cfg = config();
  cfg.retry.max_delay_ms = 10'000;
  GroupDevices devs(4, clock, cfg, true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Team, swept", &error);
  if (gid.empty()) {
    ADD_FAILURE() << error;
    return -1;
  }
  std::vector<size_t> rank(devs.size());
  std::iota(rank.begin(), rank.end(), size_t(0));
  std::ranges::sort(rank, [&](size_t a, size_t b) { return devs[a].id() < devs[b].id(); });
  std::vector<size_t> position(devs.size());
  for (size_t k = 0; k < rank.size(); ++k) position[rank[k]] = k;
  for (size_t k : {size_t(0), size_t(2)})
    if (!ProtocolCoreTestAccess::groups(*devs[0].core)
             .set_member_role(gid, devs[rank[k]].id(), mls::GroupRole::Admin)
             .ok())
      ADD_FAILURE() << "no admin role for " << k;
  devs.pump();
  const size_t a = rank[1], b = rank[3];  // they write, and die
  auto death = std::make_shared<Death>();
  for (size_t i : {a, b})
    devs.restart_over(i, std::make_shared<DyingMlsStorage>(devs[i].mls_store, death),
                      std::make_shared<DyingStateStore>(death));
  bool killed = false;
  devs.cut = [&](size_t from, size_t) { return death->dead && (from == a || from == b); };
  auto step = [&] {
    clock.advance(std::chrono::seconds(5));
    for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
    devs.pump();
    if (death->dead && !killed) {
      killed = true;
      death->dead = false;
      death->die_at = -1;
      devs.kill(a);
      devs.kill(b);
    }
  };
  auto write = [&](size_t from, const std::string& text) {
    if (!ProtocolCoreTestAccess::groups(*devs[from].core)
             .send_group_message(gid, text, std::nullopt, std::nullopt)
             .ok())
      ADD_FAILURE() << text << " refused";
  };
  devs.split = [&](size_t from, size_t to) { return (position[from] < 2) != (position[to] < 2); };
  commit_key_update(devs, rank[0], gid);
  commit_key_update(devs, rank[2], gid);
  devs.pump();
  write(a, "from a");
  write(b, "from b");
  devs.pump();

  devs.heal();
  death->writes = 0;
  death->die_at = die_at;
  for (int k = 0; k < 60; ++k) step();
  const int64_t armed_writes = death->writes;
  write(a, "a once back");
  write(b, "b once back");
  for (int k = 0; k < 60; ++k) step();

  auto tag_of = [&](size_t i) {
    auto at = devs[i].manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };
  for (size_t i = 1; i < devs.size(); ++i)
    EXPECT_EQ(tag_of(i), tag_of(0)) << "device " << i << " is on another branch";
  const std::pair<size_t, const char*> texts[] = {
      {a, "from a"}, {b, "from b"}, {a, "a once back"}, {b, "b once back"}};
  for (const auto& [from, text] : texts)
    for (size_t i = 0; i < devs.size(); ++i) {
      if (i == from) continue;
      const size_t n = received(devs[i], text);
      // A killed member may be given again what its host was given just
      // before the kill.
      const size_t most = killed && (i == a || i == b) ? 2 : 1;
      EXPECT_TRUE(n >= 1 && n <= most) << "\"" << text << "\" reached " << i << " " << n << " times";
    }
  if (die_at < 0) return armed_writes;
  return killed ? armed_writes : -1;
}

TEST(GroupForkDevicesSweep, SplitHalvesSettleWhenAMemberOfEachIsKilledAtAnyWrite) {
  ManualClock clock;
  dying_stores::sweep_every_kill_point(
      "split halves", [&](int64_t die_at) { return run_split_killed(clock, die_at); });
}

// The halves' admins each invite a member while apart, and are killed,
// both at once, at each write either makes from the moment the halves meet
// (the member added on the branch given up must be added again, also when
// its inviter dies between taking the winning commit and adding it again).
// Whatever the kill point, every device ends on one branch with both new
// members in, and they read each other.
int64_t run_invites_killed(ManualClock& clock, int64_t die_at) {
  using dying_stores::Death;
  using dying_stores::DyingMlsStorage;
  using dying_stores::DyingStateStore;
  ProtocolConfig cfg = config();
  cfg.retry.max_delay_ms = 10'000;
  GroupDevices devs(6, clock, cfg, true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Team, invites swept", &error, 0, 4);
  if (gid.empty()) {
    ADD_FAILURE() << error;
    return -1;
  }
  std::vector<size_t> rank(4);
  std::iota(rank.begin(), rank.end(), size_t(0));
  std::ranges::sort(rank, [&](size_t a, size_t b) { return devs[a].id() < devs[b].id(); });
  const size_t x = 4, y = 5;
  std::vector<bool> in_a(devs.size());
  for (size_t k = 0; k < rank.size(); ++k) in_a[rank[k]] = k < 2;
  in_a[x] = true;
  const size_t a = rank[0], b = rank[2];  // the admins: they invite, and die
  for (size_t i = 0; i < 4; ++i)
    for (size_t admin : {a, b})
      if (!devs[i].manager()->set_member_role(gid, devs[admin].id(), mls::GroupRole::Admin).ok())
        ADD_FAILURE() << "no admin role";
  for (auto [from, to] : {std::pair{x, a}, {y, b}})
    if (!ProtocolCoreTestAccess::secure(*devs[from].core)
             .send_key_package(devs[to].id(), false)
             .ok())
      ADD_FAILURE() << "no key package";
  devs.pump();
  auto death = std::make_shared<Death>();
  for (size_t i : {a, b})
    devs.restart_over(i, std::make_shared<DyingMlsStorage>(devs[i].mls_store, death),
                      std::make_shared<DyingStateStore>(death));
  bool killed = false;
  devs.cut = [&](size_t from, size_t) { return death->dead && (from == a || from == b); };
  auto step = [&] {
    clock.advance(std::chrono::seconds(5));
    for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
    devs.pump();
    if (death->dead && !killed) {
      killed = true;
      death->dead = false;
      death->die_at = -1;
      devs.kill(a);
      devs.kill(b);
    }
  };
  devs.split = [&](size_t from, size_t to) { return in_a[from] != in_a[to]; };
  for (auto [admin, m] : {std::pair{a, x}, {b, y}})
    if (auto invited =
            ProtocolCoreTestAccess::groups(*devs[admin].core).invite_to_group(gid, devs[m].id());
        !invited.ok())
      ADD_FAILURE() << invited.error().message();
  devs.pump();

  devs.heal();
  death->writes = 0;
  death->die_at = die_at;
  for (int k = 0; k < 60; ++k) step();
  const int64_t armed_writes = death->writes;
  for (size_t m : {x, y})
    if (!ProtocolCoreTestAccess::groups(*devs[m].core)
             .send_group_message(gid, "together", std::nullopt, std::nullopt)
             .ok())
      ADD_FAILURE() << m << " cannot write";
  for (int k = 0; k < 30; ++k) step();

  auto tag_of = [&](size_t i) {
    auto at = devs[i].manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };
  for (size_t i = 0; i < devs.size(); ++i) {
    EXPECT_EQ(tag_of(i), tag_of(rank[1])) << "device " << i << " is on another branch";
    const std::vector<std::string> members =
        ProtocolCoreTestAccess::groups(*devs[i].core).member_list(gid);
    for (size_t m : {x, y})
      EXPECT_NE(std::ranges::find(members, devs[m].id()), members.end())
          << m << " is not a member at " << i;
    const size_t n = received(devs[i], "together");
    const size_t want = i == x || i == y ? 1 : 2;
    const size_t most = killed && (i == a || i == b) ? 2 * want : want;
    EXPECT_TRUE(n >= want && n <= most) << "\"together\" reached " << i << " " << n << " times";
  }
  if (die_at < 0) return armed_writes;
  return killed ? armed_writes : -1;
}

// An admin removes a member and is killed at each write from its call on.
// Its host, once it is back, removes the member again if the removal is
// not in the group it holds (the call never returned). Whatever the kill
// point, the members who stay end on one branch without the member
// removed, and read what each of them writes.
int64_t run_removal_killed(ManualClock& clock, int64_t die_at) {
  using dying_stores::Death;
  using dying_stores::DyingMlsStorage;
  using dying_stores::DyingStateStore;
  ProtocolConfig cfg = config();
  cfg.retry.max_delay_ms = 10'000;
  GroupDevices devs(4, clock, cfg, true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Team, removal swept", &error);
  if (gid.empty()) {
    ADD_FAILURE() << error;
    return -1;
  }
  const size_t admin = 0, gone = 3;
  for (size_t i = 0; i < devs.size(); ++i)
    if (!devs[i].manager()->set_member_role(gid, devs[admin].id(), mls::GroupRole::Admin).ok())
      ADD_FAILURE() << "no admin role";
  auto death = std::make_shared<Death>();
  devs.restart_over(admin, std::make_shared<DyingMlsStorage>(devs[admin].mls_store, death),
                    std::make_shared<DyingStateStore>(death));
  bool killed = false;
  devs.cut = [&](size_t from, size_t) { return death->dead && from == admin; };
  auto step = [&] {
    clock.advance(std::chrono::seconds(5));
    for (size_t i = 0; i < devs.size(); ++i) (void)devs[i].core->process_tick();
    devs.pump();
    if (death->dead && !killed) {
      killed = true;
      death->dead = false;
      death->die_at = -1;
      devs.kill(admin);
    }
  };
  auto members_at = [&](size_t i) {
    auto info = devs[i].manager()->group_info(gid);
    return info.ok() && info.value() ? info.value()->members : std::vector<std::string>{};
  };
  auto holds_gone = [&](size_t i) {
    const std::vector<std::string> m = members_at(i);
    return std::ranges::find(m, devs[gone].id()) != m.end();
  };
  death->writes = 0;
  death->die_at = die_at;
  (void)ProtocolCoreTestAccess::groups(*devs[admin].core).remove_from_group(gid, devs[gone].id());
  for (int k = 0; k < 30; ++k) step();
  const int64_t armed_writes = death->writes;
  if (holds_gone(admin)) {
    auto again = ProtocolCoreTestAccess::groups(*devs[admin].core)
                     .remove_from_group(gid, devs[gone].id());
    if (!again.ok()) ADD_FAILURE() << "removed again: " << again.error().message();
  }
  for (int k = 0; k < 30; ++k) step();
  for (size_t i : {size_t(0), size_t(1), size_t(2)})
    if (!ProtocolCoreTestAccess::groups(*devs[i].core)
             .send_group_message(gid, "after " + std::to_string(i), std::nullopt, std::nullopt)
             .ok())
      ADD_FAILURE() << i << " cannot write";
  for (int k = 0; k < 30; ++k) step();

  auto tag_of = [&](size_t i) {
    auto at = devs[i].manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };
  for (size_t i : {size_t(0), size_t(1), size_t(2)}) {
    EXPECT_EQ(tag_of(i), tag_of(1)) << "device " << i << " is on another branch";
    EXPECT_FALSE(holds_gone(i)) << "the member removed is still in the group at " << i;
    for (size_t from : {size_t(0), size_t(1), size_t(2)}) {
      if (from == i) continue;
      const size_t n = received(devs[i], "after " + std::to_string(from));
      const size_t most = killed && i == admin ? 2 : 1;
      EXPECT_TRUE(n >= 1 && n <= most) << from << "'s text reached " << i << " " << n << " times";
    }
  }
  if (die_at < 0) return armed_writes;
  return killed ? armed_writes : -1;
}

TEST(GroupForkDevicesSweep, RemovalLeavesTheOthersOnOneBranchWhenItsAdminIsKilledAtAnyWrite) {
  ManualClock clock;
  dying_stores::sweep_every_kill_point(
      "removal", [&](int64_t die_at) { return run_removal_killed(clock, die_at); });
}

TEST(GroupForkDevicesSweep, MembersAddedApartJoinWhenTheirInvitersAreKilledAtAnyWrite) {
  ManualClock clock;
  dying_stores::sweep_every_kill_point(
      "invites apart", [&](int64_t die_at) { return run_invites_killed(clock, die_at); });
}

// Two halves apart for longer than every member keeps the state it left an
// epoch from (kKeptEpochLifetimeMs), each committing on its own branch all
// the while: once they meet, no commit of one branch can be settled against
// the other. The group's first admin (the smallest id among its admins)
// adds every member whose frames it cannot open again, on its own branch;
// each member's Welcome replaces the group it held, the texts it wrote
// apart are sealed again and read, and the group talks as one. Rows: the
// first admin in the larger half or in the smaller one, killed right after
// its first re-add (the removal's frames go again at its launch, and must
// not tell the member, in the group again, that it was removed), and
// killed between a re-add's removal and its addition (the launch makes the
// addition, and tells the member nothing of the removal either).
struct FarApartRow {
  const char* name;
  size_t first_admin_half;  // members in the first admin's half, itself included
  bool kill_after_first_readd = false;
  // Killed at the first write after its first re-add's removal landed:
  // before the removal's frames, or the addition, are written.
  bool kill_between_removal_and_addition = false;
};

// The first admin's MLS store, which kills its process at the first write
// after the one that keeps a removal's frames (group_changes_unconfirmed
// naming a removal).
class DiesAfterARemoval final : public mls::MlsStorage {
 public:
  DiesAfterARemoval(std::shared_ptr<mls::MlsStorage> inner,
                    std::shared_ptr<dying_stores::Death> death)
      : inner_(std::make_shared<dying_stores::DyingMlsStorage>(std::move(inner), death)),
        death_(std::move(death)) {}
  Result<void, mls::MlsStorageError> store(std::string_view t, std::string_view k,
                                           ByteView v) override {
    auto r = inner_->store(t, k, v);
    if (!armed_ && t == mls::kSentChangesType) {
      auto changes = mls::decode_sent_changes(v);
      auto removal =
          changes ? std::ranges::find_if(*changes,
                                         [](const mls::SentChange& c) {
                                           return c.change == mls::KeptEpoch::OwnChange::Removed;
                                         })
                  : std::vector<mls::SentChange>::iterator();
      if (changes && removal != changes->end()) {
        armed_ = true;
        removed_ = removal->member;
        death_->die_at = death_->writes;
      }
    }
    return r;
  }
  Result<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view t,
                                                          std::string_view k) override {
    return inner_->load(t, k);
  }
  Result<void, mls::MlsStorageError> delete_(std::string_view t, std::string_view k) override {
    return inner_->delete_(t, k);
  }
  Result<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view t) override {
    return inner_->list_keys(t);
  }
  // The member whose removal the kill followed.
  const std::string& removed() const { return removed_; }

 private:
  std::shared_ptr<mls::MlsStorage> inner_;
  std::shared_ptr<dying_stores::Death> death_;
  bool armed_ = false;
  std::string removed_;
};
void PrintTo(const FarApartRow& row, std::ostream* os) {
  *os << row.name;
}

class HalvesApartPastTheKeptLifetime : public ::testing::TestWithParam<FarApartRow> {};

TEST_P(HalvesApartPastTheKeptLifetime, EndOnTheFirstAdminsBranchAndReadEachOther) {
  const FarApartRow row = GetParam();
  ManualClock clock;
  const bool kills = row.kill_after_first_readd || row.kill_between_removal_and_addition;
  GroupDevices devs(6, clock, config(), true, /*state_stores=*/kills);
  std::string error;
  const std::string gid = devs.form_group("Team, far apart", &error);
  ASSERT_FALSE(gid.empty()) << error;
  std::vector<size_t> rank(devs.size());
  std::iota(rank.begin(), rank.end(), size_t(0));
  std::ranges::sort(rank, [&](size_t a, size_t b) { return devs[a].id() < devs[b].id(); });
  std::vector<size_t> position(devs.size());
  for (size_t k = 0; k < rank.size(); ++k) position[rank[k]] = k;
  auto dev = [&](size_t k) -> GroupDevice& { return devs[rank[k]]; };
  auto death = std::make_shared<dying_stores::Death>();
  std::shared_ptr<DiesAfterARemoval> dies;
  if (row.kill_between_removal_and_addition) {
    dies = std::make_shared<DiesAfterARemoval>(dev(0).mls_store, death);
    devs.restart_over(rank[0], dies, std::make_shared<dying_stores::DyingStateStore>(death));
  }
  // dev(0) is the first admin; the other half's admin is the first member
  // past it. Every member knows both (the devices joined through the MLS
  // layer, without the roles a Welcome frame carries).
  const size_t other_admin = row.first_admin_half;
  for (size_t i = 0; i < devs.size(); ++i)
    for (size_t k : {size_t(0), other_admin})
      ASSERT_TRUE(devs[i].manager()->set_member_role(gid, dev(k).id(), mls::GroupRole::Admin).ok());
  auto in_first = [&](size_t device) { return position[device] < row.first_admin_half; };
  auto tag_of = [&](size_t k) {
    auto at = dev(k).manager()->group_seal_position(gid);
    return at.ok() && at.value() ? at.value()->epoch_tag : std::array<uint8_t, 8>{};
  };
  auto tick_all = [&] {
    for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
  };

  devs.split = [&](size_t from, size_t to) { return in_first(from) != in_first(to); };
  auto commit_both = [&] {
    commit_key_update(devs, rank[0], gid);
    commit_key_update(devs, rank[other_admin], gid);
    devs.pump();
  };
  commit_both();
  clock.advance(std::chrono::milliseconds(mls::kKeptEpochLifetimeMs) + std::chrono::hours(24));
  tick_all();
  devs.pump();
  for (uint64_t c = 0; c <= mls::kKeptEpochs; ++c) commit_both();
  EXPECT_NE(tag_of(0), tag_of(other_admin));
  for (size_t k = 0; k < 6; ++k)
    ASSERT_TRUE(
        ProtocolCoreTestAccess::groups(*dev(k).core)
            .send_group_message(gid, "apart " + std::to_string(k), std::nullopt, std::nullopt)
            .ok());
  devs.pump();
  // Once the halves meet, the members' key packages reach the first admin
  // (each announces itself to the peers it sees again).
  devs.heal();
  for (size_t k = 1; k < 6; ++k)
    ASSERT_TRUE(
        ProtocolCoreTestAccess::secure(*dev(k).core).send_key_package(dev(0).id(), false).ok());
  bool killed = false;
  auto run = [&](int steps) {
    for (int step = 0; step < steps; ++step) {
      clock.advance(std::chrono::seconds(5));
      tick_all();
      if (row.kill_after_first_readd && !killed &&
          !dev(0).events_of<event::GroupMemberAdded>().empty()) {
        killed = true;
        devs.kill(rank[0]);
      }
      if (death->dead && !killed) {
        killed = true;
        death->dead = false;
        death->die_at = -1;
        devs.kill(rank[0]);
      }
      devs.pump();
    }
  };
  run(180);
  EXPECT_EQ(killed, kills);
  // Each member of the other half was added again once (a storm of re-adds
  // would also show here), and no member of the first admin's half was. A
  // kill forgets which frames a re-add answered: a member whose frames of
  // its old branch its outbox still resends may be added once more.
  std::map<std::string, size_t> removed;
  for (const auto& e : dev(0).events_of<event::GroupMemberRemoved>())
    if (e.removed_by == dev(0).id()) ++removed[e.user_id];
  for (size_t k = 1; k < 6; ++k) {
    if (k < row.first_admin_half)
      EXPECT_EQ(removed[dev(k).id()], 0u) << k;
    else if (!killed)
      EXPECT_EQ(removed[dev(k).id()], 1u) << k;
    else
      EXPECT_TRUE(removed[dev(k).id()] >= 1 && removed[dev(k).id()] <= 2) << k;
  }
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(tag_of(k), tag_of(0)) << "on another branch";
    const std::vector<std::string> members =
        ProtocolCoreTestAccess::groups(*dev(k).core).member_list(gid);
    EXPECT_EQ(members.size(), 6u);
    for (size_t from = 0; from < 6; ++from) {
      if (from == k) continue;
      const size_t n = received(dev(k), "apart " + std::to_string(from));
      // A kill in the middle of the first re-add leaves the others to be
      // added again once their frames age out anew, after the copies of
      // what they and the first admin's half wrote apart may have run out
      // (each then ends in a true report): the member whose re-add the
      // kill cut must still read, and be read by, everyone.
      const std::string& cut = dies ? dies->removed() : std::string();
      if (dies && dev(k).id() != cut && dev(from).id() != cut)
        EXPECT_LE(n, 1u) << "from " << from;
      else
        EXPECT_EQ(n, 1u) << "from " << from;
    }
  }
  for (size_t k = 0; k < 6; ++k)
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*dev(k).core)
                    .send_group_message(gid, "met " + std::to_string(k), std::nullopt, std::nullopt)
                    .ok());
  run(12);
  for (size_t k = 0; k < 6; ++k)
    for (size_t from = 0; from < 6; ++from)
      if (from != k)
        EXPECT_EQ(received(dev(k), "met " + std::to_string(from)), 1u)
            << from << "'s text at " << k;
}

// A member that merely runs behind or ahead of the first admin on the same
// branch is not added again: a commit to one of them is held back (for less
// or for longer than its text waits unopened at the first admin), the
// member writes meanwhile, and once the commit arrives the text is read and
// the group's epoch is the one the commit made.
struct SameBranchRow {
  const char* name;
  bool admin_behind;  // else the member is
  int held_secs;
};
void PrintTo(const SameBranchRow& row, std::ostream* os) {
  *os << row.name;
}

class SameBranchApart : public ::testing::TestWithParam<SameBranchRow> {};

TEST_P(SameBranchApart, IsNotAddedAgain) {
  const SameBranchRow row = GetParam();
  ManualClock clock;
  GroupDevices devs(3, clock, config());
  std::string error;
  const std::string gid = devs.form_group("Team, one branch", &error);
  ASSERT_FALSE(gid.empty()) << error;
  std::vector<size_t> rank(devs.size());
  std::iota(rank.begin(), rank.end(), size_t(0));
  std::ranges::sort(rank, [&](size_t a, size_t b) { return devs[a].id() < devs[b].id(); });
  const size_t admin = rank[0], committer = rank[1], member = rank[2];
  for (size_t i = 0; i < devs.size(); ++i)
    ASSERT_TRUE(
        devs[i].manager()->set_member_role(gid, devs[admin].id(), mls::GroupRole::Admin).ok());
  // The admin holds key packages of the others: nothing but the rule keeps
  // it from adding them again.
  for (size_t i : {committer, member})
    ASSERT_TRUE(ProtocolCoreTestAccess::secure(*devs[i].core)
                    .send_key_package(devs[admin].id(), false)
                    .ok());
  devs.pump();
  const size_t behind = row.admin_behind ? admin : member;
  devs.split = [&](size_t from, size_t to) { return from == committer && to == behind; };
  commit_key_update(devs, committer, gid);
  devs.pump();
  const uint64_t after = epoch_of(devs[committer], gid);
  ASSERT_EQ(epoch_of(devs[behind], gid) + 1, after);
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[member].core)
                  .send_group_message(gid, "meanwhile", std::nullopt, std::nullopt)
                  .ok());
  auto run = [&](int secs) {
    for (int t = 0; t < secs; t += 5) {
      clock.advance(std::chrono::seconds(5));
      for (size_t i = 0; i < devs.size(); ++i) ASSERT_TRUE(devs[i].core->process_tick().ok());
      devs.pump();
    }
  };
  run(row.held_secs);
  EXPECT_EQ(received(devs[admin], "meanwhile"), 0u) << "read before its commit arrived";
  devs.heal();
  run(900);
  for (size_t i = 0; i < devs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(epoch_of(devs[i], gid), after);
    EXPECT_TRUE(devs[i].events_of<event::GroupMemberRemoved>().empty());
    if (i != member) EXPECT_EQ(received(devs[i], "meanwhile"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(GroupForkDevices, SameBranchApart,
                         ::testing::Values(SameBranchRow{"MemberBehind", false, 60},
                                           SameBranchRow{"MemberBehindPastTheBufferLifetime", false,
                                                         int(GroupMesh::kBufferLifetimeSecs) + 100},
                                           SameBranchRow{
                                               "FirstAdminBehindPastTheBufferLifetime", true,
                                               int(GroupMesh::kBufferLifetimeSecs) + 100}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(GroupForkDevices, HalvesApartPastTheKeptLifetime,
                         ::testing::Values(FarApartRow{"FirstAdminInTheLargerHalf", 4},
                                           FarApartRow{"FirstAdminInTheSmallerHalf", 2},
                                           FarApartRow{"FirstAdminKilledAfterItsFirstReadd", 2,
                                                       true},
                                           FarApartRow{"FirstAdminKilledBetweenARemovalAndItsAddition",
                                                       2, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace fork_devices_test
}  // namespace
}  // namespace brenvik::testing
