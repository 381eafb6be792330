// Membership between in-process devices over the real MLS layer: invites
// through key packages and Welcomes, a promotion, a removal that shuts the
// removed member out, a leave settled by the elected member, and commits
// arriving out of order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "core_test_support.h"
#include "group_devices.h"
#include "mls/kept_epochs.h"
#include "persist_test_support.h"
#include "protocol/groups/group_mesh.h"
#include "protocol_core_test_access.h"

namespace brenvik::testing {
namespace {

namespace membership_devices_test {

ProtocolConfig config() {
  ProtocolConfig c = plaintext_config();
  c.switches.rich_payloads_enabled = true;
  return c;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// Device `i` hands its key package to device 0, which invites it.
void invite(GroupDevices& devs, const std::string& gid, size_t i) {
  ASSERT_TRUE(
      ProtocolCoreTestAccess::secure(*devs[i].core).send_key_package(devs[0].id(), false).ok());
  devs.pump();
  auto r = ProtocolCoreTestAccess::groups(*devs[0].core).invite_to_group(gid, devs[i].id());
  ASSERT_TRUE(r.ok()) << r.error().message();
  devs.pump();
}

Result<void, ProtocolError> drop_value(const Result<MessageId, ProtocolError>& r) {
  if (!r.ok()) return Err(r.error());
  return {};
}

size_t received_from(const GroupDevice& d, const std::string& content) {
  size_t n = 0;
  for (const auto& e : d.events_of<event::GroupMessageReceived>())
    if (e.content == content) ++n;
  return n;
}

}  // namespace membership_devices_test

using namespace membership_devices_test;

// Group calls whose change could never stand are refused at the call and
// change nothing: an address in upper case (no device answers to it), a
// group this device is not in, a name too long for a member's copy to fit
// the smallest carrier, and a connection request whose key package is not
// one. Taken, each returned 0: the role change and removal answered "not a
// member", the leave of no group succeeded, the rename moved only the
// caller, and the request carried three bytes its peer could only drop.
TEST(GroupMembershipDevices, CallsThatCouldNeverStandAreRefusedAndChangeNothing) {
  ManualClock clock;
  GroupDevices devs(2, clock, config());
  auto created = ProtocolCoreTestAccess::groups(*devs[0].core).create_group("Team");
  ASSERT_TRUE(created.ok());
  const std::string gid = created->group_id;
  invite(devs, gid, 1);
  std::string upper = devs[1].id();
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  ProtocolCore& core = *devs[0].core;
  struct Case {
    const char* name;
    std::function<Result<void, ProtocolError>()> call;
    ProtocolError::Kind kind;
    const char* says;
  };
  const std::vector<Case> cases{
      {"set_member_role, upper case",
       [&] { return core.set_member_role(gid, upper, mls::GroupRole::Admin); },
       ProtocolError::Kind::InvalidInput, "not lowercase"},
      {"remove_from_group, upper case", [&] { return core.remove_from_group(gid, upper); },
       ProtocolError::Kind::InvalidInput, "not lowercase"},
      {"leave_group of no group", [&] { return core.leave_group(std::string(32, 'a')); },
       ProtocolError::Kind::GroupNotFound, ""},
      {"rename_group, 1,025 bytes",
       [&] { return core.rename_group(gid, std::string(GroupMesh::kMaxGroupNameBytes + 1, 'n')); },
       ProtocolError::Kind::InvalidInput, "Group name too long"},
      {"create_group, 1,025 bytes",
       [&] {
         auto r = core.create_group(std::string(GroupMesh::kMaxGroupNameBytes + 1, 'n'));
         if (!r.ok()) return Result<void, ProtocolError>(Err(r.error()));
         return Result<void, ProtocolError>();
       },
       ProtocolError::Kind::InvalidInput, "Group name too long"},
      {"send_connection_request, 3-byte key package",
       [&] {
         return drop_value(
             core.send_connection_request(devs[1].id(), "Ann", Bytes{1, 2, 3}, std::nullopt));
       },
       ProtocolError::Kind::InvalidInput, "Invalid key_package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void, ProtocolError> r = c.call();
    ASSERT_FALSE(r.ok()) << "taken";
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
  devs.pump();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(
        ProtocolCoreTestAccess::groups(*devs[i].core).get_member_role(gid, devs[1].id()).value(),
        mls::GroupRole::Member);
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid).size(), 2u);
    EXPECT_TRUE(devs[i].events_of<event::GroupRenamed>().empty());
  }
  // At the bound, a name is taken and reaches the other member.
  ASSERT_TRUE(core.rename_group(gid, std::string(GroupMesh::kMaxGroupNameBytes, 'n')).ok());
  devs.pump();
  EXPECT_EQ(devs[1].events_of<event::GroupRenamed>().size(), 1u);
}

TEST(GroupMembershipDevices, InvitePromoteRemoveAndLeave) {
  ManualClock clock;
  GroupDevices devs(5, clock, config());
  auto created = ProtocolCoreTestAccess::groups(*devs[0].core).create_group("Team");
  ASSERT_TRUE(created.ok());
  const std::string gid = created->group_id;
  for (size_t i = 1; i < 5; ++i) invite(devs, gid, i);

  std::vector<std::string> everyone;
  for (size_t i = 0; i < 5; ++i) everyone.push_back(devs[i].id());
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().contains(gid));
    EXPECT_EQ(sorted(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid)),
              sorted(everyone));
    EXPECT_EQ(
        ProtocolCoreTestAccess::groups(*devs[i].core).get_member_role(gid, devs[0].id()).value(),
        mls::GroupRole::Admin);
  }
  // Device 1 saw devices 2, 3 and 4 added by the admin.
  EXPECT_EQ(devs[1].events_of<event::GroupMemberAdded>().size(), 4u);  // itself + three

  // A promotion reaches every member.
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                  .set_member_role(gid, devs[1].id(), mls::GroupRole::Admin)
                  .ok());
  devs.pump();
  for (size_t i = 1; i < 5; ++i)
    EXPECT_EQ(
        ProtocolCoreTestAccess::groups(*devs[i].core).get_member_role(gid, devs[1].id()).value(),
        mls::GroupRole::Admin);

  // Removal: device 4 learns it was removed and is out of every roster.
  ASSERT_TRUE(
      ProtocolCoreTestAccess::groups(*devs[0].core).remove_from_group(gid, devs[4].id()).ok());
  devs.pump();
  auto removed = devs[4].events_of<event::GroupMemberRemoved>();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].user_id, devs[4].id());
  EXPECT_FALSE(
      ProtocolCoreTestAccess::groups(*devs[4].core).get_group_info(gid).value().has_value());
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(
        std::ranges::count(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid),
                           devs[4].id()),
        0)
        << i;

  for (size_t i = 0; i < 4; ++i) {
    auto sent = ProtocolCoreTestAccess::groups(*devs[i].core)
                    .send_group_message(gid, "after " + devs[i].id(), std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    devs.pump();
  }
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j)
      if (i != j) {
        EXPECT_EQ(received_from(devs[j], "after " + devs[i].id()), 1u) << i << "->" << j;
      }
  EXPECT_TRUE(devs[4].events_of<event::GroupMessageReceived>().empty());

  // Device 3 leaves; the smallest remaining id is elected (every remaining
  // member is made admin, so whichever it is may remove) and its
  // remove-commit takes device 3 out of every roster.
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[0].core)
                  .set_member_role(gid, devs[2].id(), mls::GroupRole::Admin)
                  .ok());
  devs.pump();
  ASSERT_TRUE(ProtocolCoreTestAccess::groups(*devs[3].core).leave_group(gid).ok());
  devs.pump();
  EXPECT_FALSE(
      ProtocolCoreTestAccess::groups(*devs[3].core).get_group_info(gid).value().has_value());
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(sorted(ProtocolCoreTestAccess::groups(*devs[i].core).TEST_rosters().at(gid)),
              sorted({devs[0].id(), devs[1].id(), devs[2].id()}))
        << i;
}

// What the admin's host did offline before a removal it also made offline.
enum class Before { Typing, ReadReceipts, ConnectionRequests, RoleChanges };

struct OfflineRemovalCase {
  const char* name;
  size_t members;
  Before before;
  size_t count;
};

// Runs the admin's host's `count` calls of `before` (one second apart) with
// the admin's link down; every call is taken.
void run_before(GroupDevices& devs, ManualClock& clock, const std::string& gid,
                const OfflineRemovalCase& c) {
  for (size_t i = 0; i < c.count; ++i) {
    clock.advance(std::chrono::seconds(1));
    Result<void, ProtocolError> r;
    switch (c.before) {
      case Before::Typing:
        r = drop_value(devs[0].core->send_typing_indicator(devs[1].id(), "team chat", i % 2 == 0));
        break;
      case Before::ReadReceipts:
        r = drop_value(devs[0].core->send_read_receipt(devs[1].id(),
                                                       {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"}));
        break;
      case Before::ConnectionRequests:
        r = drop_value(devs[0].core->send_connection_request("stranger" + std::to_string(i), "Ann",
                                                             std::nullopt, std::nullopt));
        break;
      case Before::RoleChanges:
        r = ProtocolCoreTestAccess::groups(*devs[0].core)
                .set_member_role(gid, devs[1].id(),
                                 i % 2 == 0 ? mls::GroupRole::Admin : mls::GroupRole::Member);
        break;
    }
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().message();
  }
}

// Runs every device for up to `seconds`, one second a step, until `done`.
void run_line(GroupDevices& devs, ManualClock& clock, int seconds,
              const std::function<bool()>& done) {
  for (int i = 0; i < seconds && !done(); ++i) {
    clock.advance(std::chrono::seconds(1));
    for (size_t d = 0; d < devs.size(); ++d) (void)devs[d].core->process_tick();
    devs.pump();
  }
}

// A removal the admin makes offline, after its host sent typing
// indicators, read receipts or connection requests, or after other changes
// to the group, reaches every member who stays once the link is back, and
// each of them reads the group's next message. With the reserve for the
// library's own frames full of the host's signals, or of earlier commits,
// the commit to a member was refused and lost: the member was cut off from
// the group in silence and the admin's later messages to it ran out of
// retries.
TEST(GroupMembershipDevices, ARemovalMadeOfflineReachesEveryMemberWhoStays) {
  const OfflineRemovalCase cases[] = {
      {"64 typing indicators", 3, Before::Typing, Outbox::kSignalCapacity},
      {"200 typing indicators", 3, Before::Typing, 200},
      {"64 read receipts", 3, Before::ReadReceipts, Outbox::kSignalCapacity},
      {"64 connection requests to strangers", 3, Before::ConnectionRequests,
       Outbox::kSignalCapacity},
      {"40 role changes", 3, Before::RoleChanges, 40},
      {"7 role changes in a group of ten", 10, Before::RoleChanges, 7},
  };
  for (const OfflineRemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    GroupDevices devs(c.members, clock, config());
    std::string error;
    const std::string gid = devs.form_group("Team", &error);
    ASSERT_FALSE(gid.empty()) << error;
    const size_t removed = c.members - 1;

    devs[0].link->status_override = TransportStatus::Unavailable;
    run_before(devs, clock, gid, c);
    if (::testing::Test::HasFatalFailure()) return;
    auto r =
        ProtocolCoreTestAccess::groups(*devs[0].core).remove_from_group(gid, devs[removed].id());
    ASSERT_TRUE(r.ok()) << r.error().message();

    devs[0].link->status_override = TransportStatus::Available;
    auto applied = [&](size_t d) {
      return std::ranges::count(
                 ProtocolCoreTestAccess::groups(*devs[d].core).TEST_rosters().at(gid),
                 devs[removed].id()) == 0;
    };
    run_line(devs, clock, 600, [&] {
      for (size_t d = 1; d < removed; ++d)
        if (!applied(d)) return false;
      return true;
    });
    for (size_t d = 1; d < removed; ++d)
      EXPECT_TRUE(applied(d)) << "member " << d << " never applied the removal";
    auto sent = ProtocolCoreTestAccess::groups(*devs[0].core)
                    .send_group_message(gid, "after the removal", std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    run_line(devs, clock, 60, [&] {
      for (size_t d = 1; d < removed; ++d)
        if (received_from(devs[d], "after the removal") == 0) return false;
      return true;
    });
    for (size_t d = 1; d < removed; ++d)
      EXPECT_EQ(received_from(devs[d], "after the removal"), 1u) << "member " << d;
    EXPECT_EQ(received_from(devs[removed], "after the removal"), 0u);
  }
}

// A removal the admin makes offline, then role changes until the room of
// the library's frames refuses one, then 64 read receipts, then a restart,
// clean or killed, with the link still down: once the link is back, the
// members who stay apply the removal and read the group's next message,
// and the admin's host hears of no failure. The restore cut the whole
// outbox to 500: commits were dropped, 63 of them reported failed under
// ids no call had returned, and the members who stay never applied the
// removal nor read on.
TEST(GroupMembershipDevices, OfflineChangesAndReceiptsSurviveARestart) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean restart" : "killed");
    ManualClock clock;
    GroupDevices devs(4, clock, config(), /*record_events=*/true, /*state_stores=*/true);
    std::string error;
    const std::string gid = devs.form_group("Team", &error);
    ASSERT_FALSE(gid.empty()) << error;
    auto admin = [&]() -> GroupMesh& { return ProtocolCoreTestAccess::groups(*devs[0].core); };
    devs[0].link->status_override = TransportStatus::Unavailable;
    ASSERT_TRUE(admin().remove_from_group(gid, devs[3].id()).ok());
    for (size_t i = 0;; ++i) {
      const mls::GroupRole role = i % 2 == 0 ? mls::GroupRole::Admin : mls::GroupRole::Member;
      if (!admin().set_member_role(gid, devs[1].id(), role).ok()) break;
      ASSERT_LE(i, Outbox::kLibraryFrameCapacity) << "no bound refused a change";
    }
    for (size_t i = 0; i < Outbox::kSignalCapacity; ++i)
      ASSERT_TRUE(
          devs[0]
              .core->send_read_receipt(devs[1].id(), {"5f0c3a8e-4f34-4f3b-9a57-0b0d6a2e7c11"})
              .ok());
    devs.restart(0, clean, /*link_up=*/false);
    devs[0].link->status_override = TransportStatus::Available;
    auto applied = [&](size_t d) {
      return std::ranges::count(
                 ProtocolCoreTestAccess::groups(*devs[d].core).TEST_rosters().at(gid),
                 devs[3].id()) == 0;
    };
    run_line(devs, clock, 900, [&] { return applied(1) && applied(2); });
    for (size_t d = 1; d < 3; ++d) EXPECT_TRUE(applied(d)) << "member " << d;
    auto sent = admin().send_group_message(gid, "after the restart", std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    run_line(devs, clock, 60, [&] {
      return received_from(devs[1], "after the restart") +
                 received_from(devs[2], "after the restart") ==
             2;
    });
    for (size_t d = 1; d < 3; ++d)
      EXPECT_EQ(received_from(devs[d], "after the restart"), 1u) << "member " << d;
    EXPECT_TRUE(devs[0].events_of<event::MessageFailed>().empty());
  }
}

// The library keeps as many of its own frames as the host's messages, and
// no more: once the admin's offline changes would need more, the change is
// refused before anything moves (the role stays as it was, the member
// stays in the group), also after a restart, which brings the frames back
// in the same room; the changes already made all arrive once the link is
// back. The refusal leaves the group usable: the same removal made then
// reaches the member who stays.
TEST(GroupMembershipDevices, AChangeTheOutboxCouldNotKeepIsRefusedAndChangesNothing) {
  ManualClock clock;
  GroupDevices devs(3, clock, config(), /*record_events=*/true, /*state_stores=*/true);
  std::string error;
  const std::string gid = devs.form_group("Team", &error);
  ASSERT_FALSE(gid.empty()) << error;
  auto admin = [&]() -> GroupMesh& { return ProtocolCoreTestAccess::groups(*devs[0].core); };
  devs[0].link->status_override = TransportStatus::Unavailable;

  // Each role change sends one frame to each of the two other members.
  size_t changes = 0;
  for (;; ++changes) {
    const mls::GroupRole role = changes % 2 == 0 ? mls::GroupRole::Admin : mls::GroupRole::Member;
    auto r = admin().set_member_role(gid, devs[1].id(), role);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InvalidState) << r.error().message();
      EXPECT_NE(r.error().message().find("Nothing was changed"), std::string::npos)
          << r.error().message();
      break;
    }
    ASSERT_LE(changes, Outbox::kLibraryFrameCapacity) << "no bound refused a change";
  }
  EXPECT_EQ(changes, Outbox::kLibraryFrameCapacity / 2);
  const mls::GroupRole last = changes % 2 == 1 ? mls::GroupRole::Admin : mls::GroupRole::Member;
  EXPECT_EQ(admin().get_member_role(gid, devs[1].id()).value(), last)
      << "the refusal moved the role";

  auto refused = admin().remove_from_group(gid, devs[2].id());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidState);
  EXPECT_EQ(std::ranges::count(admin().member_list(gid), devs[2].id()), 1)
      << "the refused removal took the member out";

  devs.restart(0, /*clean=*/true, /*link_up=*/false);
  EXPECT_EQ(ProtocolCoreTestAccess::outbox(*devs[0].core).count_of(Outbox::Room::kLibrary),
            Outbox::kLibraryFrameCapacity);
  const mls::GroupRole other =
      last == mls::GroupRole::Admin ? mls::GroupRole::Member : mls::GroupRole::Admin;
  auto after_restart = admin().set_member_role(gid, devs[1].id(), other);
  ASSERT_FALSE(after_restart.ok()) << "a restart lent the room back";
  EXPECT_EQ(after_restart.error().kind(), ProtocolError::Kind::InvalidState);
  EXPECT_EQ(admin().get_member_role(gid, devs[1].id()).value(), last);

  devs[0].link->status_override = TransportStatus::Available;
  run_line(devs, clock, 600, [&] {
    return ProtocolCoreTestAccess::outbox(*devs[0].core).count_of(Outbox::Room::kLibrary) == 0;
  });
  for (size_t d = 1; d < 3; ++d)
    EXPECT_EQ(
        ProtocolCoreTestAccess::groups(*devs[d].core).get_member_role(gid, devs[1].id()).value(),
        last)
        << "member " << d;

  auto removed = admin().remove_from_group(gid, devs[2].id());
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  auto sent = admin().send_group_message(gid, "after the removal", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  run_line(devs, clock, 60, [&] { return received_from(devs[1], "after the removal") > 0; });
  EXPECT_EQ(received_from(devs[1], "after the removal"), 1u);
  EXPECT_EQ(received_from(devs[2], "after the removal"), 0u);
}

// An addition or a removal keeps a copy of its frames until the outbox's
// records hold every one of them. While the protocol-state store refuses
// the outbox's writes, the copy stays past the next tick, so an admin
// killed then sends the frames again at its next launch: the member joins,
// or is out, on every device. With a store that writes, the copy goes at
// the next tick.
TEST(GroupMembershipDevices, AChangeWhoseFramesTheOutboxCouldNotWriteIsSentAfterAKill) {
  struct Row {
    const char* name;
    bool add;
    bool outbox_fails;
  };
  for (const Row& row : {Row{"add, outbox fails", true, true}, Row{"add", true, false},
                         Row{"remove, outbox fails", false, true}}) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    GroupDevices devs(3, clock, config(), /*record_events=*/true, /*state_stores=*/true);
    std::string error;
    const std::string gid = devs.form_group("Team", &error, 0, row.add ? 2 : 3);
    ASSERT_FALSE(gid.empty()) << error;
    if (row.add) {
      ASSERT_TRUE(
          ProtocolCoreTestAccess::secure(*devs[2].core).send_key_package(devs[0].id(), false).ok());
      devs.pump();
    }
    auto store = std::make_shared<FaultyStateStore>();
    devs.restart_over(0, devs[0].mls_store, store);
    if (row.outbox_fails)
      store->store_error["outbox"] = storage_error(StateStorageError::Kind::Store, "disk full");
    GroupMesh& admin = ProtocolCoreTestAccess::groups(*devs[0].core);
    auto changed = row.add ? admin.invite_to_group(gid, devs[2].id())
                           : admin.remove_from_group(gid, devs[2].id());
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    (void)devs[0].core->process_tick();
    auto kept = devs[0].manager()->sent_changes(gid);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value().size(), row.outbox_fails ? 1u : 0u);

    // Killed before any frame left.
    devs.kill(0);
    auto in_at = [&](size_t i) {
      auto info = devs[i].manager()->group_info(gid);
      return info.ok() && info.value() &&
             std::ranges::find(info.value()->members, devs[2].id()) != info.value()->members.end();
    };
    run_line(devs, clock, 60, [&] { return in_at(1) == row.add; });
    EXPECT_EQ(in_at(0), row.add);
    EXPECT_EQ(in_at(1), row.add) << "the other member never had the commit";
    if (row.add) {
      auto held = devs[2].manager()->group_info(gid);
      ASSERT_TRUE(held.ok());
      EXPECT_TRUE(held.value().has_value()) << "the member added never had its Welcome";
    }
    (void)devs[0].core->process_tick();
    auto after = devs[0].manager()->sent_changes(gid);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.value().empty()) << "kept once the frames were written";
  }
}

// A member leaves while the admin's room for the library's frames is full
// (its link was down through many role changes), and the admin, elected to
// remove it, owes the removal until there is room; the leaver is gone from
// then on. The admin restarts, cleanly or killed. Once its link is back and
// its frames leave, the removal is made and reaches the member who stays,
// and the leaver is out of every roster. Kept in memory only, the owed removal died with the
// restart, the other member could not remove (it is no admin), and the
// leaver stayed in the group for good, every later message sealed to it.
struct OwedRemovalRestart {
  const char* name;
  bool killed;
};

class AnOwedRemoval : public ::testing::TestWithParam<OwedRemovalRestart> {};

TEST_P(AnOwedRemoval, OutlivesARestartOfTheAdmin) {
  ManualClock clock;
  GroupDevices devs(3, clock, config(), /*record_events=*/true, /*state_stores=*/true);
  // The election names the smallest id of the members who stay: the admin
  // (the group's creator) is the device of the smallest id, the leaver the
  // one of the largest, and the member who stays cannot remove anyone.
  std::vector<size_t> by_id = {0, 1, 2};
  std::ranges::sort(by_id, {}, [&](size_t i) { return devs[i].id(); });
  const size_t admin = by_id[0], stays = by_id[1], leaver = by_id[2];
  std::string error;
  const std::string gid = devs.form_group("Team", &error, admin);
  ASSERT_FALSE(gid.empty()) << error;
  auto groups = [&](size_t d) -> GroupMesh& {
    return ProtocolCoreTestAccess::groups(*devs[d].core);
  };

  devs[admin].link->status_override = TransportStatus::Unavailable;
  for (size_t i = 0;; ++i) {
    const mls::GroupRole role = i % 2 == 0 ? mls::GroupRole::Admin : mls::GroupRole::Member;
    if (!groups(admin).set_member_role(gid, devs[leaver].id(), role).ok()) break;
    ASSERT_LE(i, Outbox::kLibraryFrameCapacity) << "no bound refused a change";
  }
  ASSERT_TRUE(groups(leaver).leave_group(gid).ok());
  devs.pump();
  ASSERT_EQ(groups(admin).TEST_membership().pending_leave_elections.size(), 1u)
      << "the admin does not owe the removal";
  // The leaver goes away: its notice is not heard again.
  devs.cut = [&](size_t from, size_t) { return from == leaver; };

  if (GetParam().killed)
    devs.kill(admin);
  else
    devs.restart(admin, /*clean=*/true);
  devs[admin].link->status_override = TransportStatus::Available;
  auto out_of = [&](size_t d) {
    return std::ranges::count(groups(d).member_list(gid), devs[leaver].id()) == 0;
  };
  run_line(devs, clock, 900, [&] { return out_of(admin) && out_of(stays); });
  EXPECT_TRUE(out_of(admin)) << "the admin never made the removal it owed";
  EXPECT_TRUE(out_of(stays)) << "the member who stays never applied the removal";

  auto sent = groups(admin).send_group_message(gid, "after the leave", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  run_line(devs, clock, 60, [&] { return received_from(devs[stays], "after the leave") > 0; });
  EXPECT_EQ(received_from(devs[stays], "after the leave"), 1u);
  EXPECT_TRUE(groups(admin).TEST_membership().pending_leave_elections.empty());
}

INSTANTIATE_TEST_SUITE_P(Restarts, AnOwedRemoval,
                         ::testing::Values(OwedRemovalRestart{"clean", false},
                                           OwedRemovalRestart{"killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Commits of epochs n+1 and n+2 reach a member before n: both wait, and n
// releases them in order.
TEST(GroupMembershipDevices, CommitsDeliveredOutOfOrderApplyInOrder) {
  ManualClock clock;
  GroupDevices devs(5, clock, config());
  auto created = ProtocolCoreTestAccess::groups(*devs[0].core).create_group("Team");
  ASSERT_TRUE(created.ok());
  const std::string gid = created->group_id;
  invite(devs, gid, 1);

  // Three invites whose commits device 1 receives last-first.
  for (size_t i = 2; i < 5; ++i) {
    ASSERT_TRUE(
        ProtocolCoreTestAccess::secure(*devs[i].core).send_key_package(devs[0].id(), false).ok());
    devs.pump();
  }
  std::vector<Message> to_member;
  for (size_t i = 2; i < 5; ++i) {
    ASSERT_TRUE(
        ProtocolCoreTestAccess::groups(*devs[0].core).invite_to_group(gid, devs[i].id()).ok());
    auto& out = devs[0].link->outbound;
    for (auto it = out.begin(); it != out.end();) {
      if (it->recipient == devs[1].id() && it->content.starts_with("__GRP_MLS_COMMIT__")) {
        to_member.push_back(*it);
        it = out.erase(it);
      } else {
        ++it;
      }
    }
  }
  ASSERT_EQ(to_member.size(), 3u);
  devs.pump();
  for (size_t k = 3; k-- > 0;) devs[1].link->inbound.push_back(to_member[k]);
  devs[1].core->drain_received();
  EXPECT_EQ(sorted(ProtocolCoreTestAccess::groups(*devs[1].core).TEST_rosters().at(gid)),
            sorted({devs[0].id(), devs[1].id(), devs[2].id(), devs[3].id(), devs[4].id()}));
  EXPECT_TRUE(
      ProtocolCoreTestAccess::groups(*devs[1].core).TEST_membership().pending_commits.empty());
}

}  // namespace
}  // namespace brenvik::testing
