// A contact that already has a 1:1 session can be invited into a group:
// with key packages offered on discovery, each side's automatic session
// uses up the package the other sent, and the invite needs one more.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "group_devices.h"
#include "mls/mls_storage.h"
#include "protocol/groups/group_mesh.h"
#include "protocol_core_test_access.h"
#include "store/memory_state_store.h"

namespace brenvik::testing {
namespace group_invite_session_contact_test {

struct Contact {
  std::unique_ptr<ProtocolCore> core;
  std::shared_ptr<HubTransport> link = std::make_shared<HubTransport>();
  const std::string& id() const { return core->local_user_id(); }
};

class InviteSessionContact : public ::testing::Test {
 protected:
  void boot(Contact& d, const std::string& user) {
    ProtocolConfig c = plaintext_config();
    c.local_user_id = user;
    c.encryption.enabled = true;
    c.encryption.auto_key_exchange = true;
    c.encryption.auto_establish_sessions = true;
    d.core = ProtocolCore::create(std::move(c), clock).value();
    ASSERT_TRUE(d.core
                    ->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(),
                                             std::make_shared<store::MemoryStateStore>())
                    .ok());
    d.core->register_transport(TransportType::Internet, d.link);
    ASSERT_TRUE(d.core->start().ok());
  }
  Contact* by_id(const std::string& id) {
    for (Contact* d : {&a, &b, &c})
      if (d->core && d->id() == id) return d;
    return nullptr;
  }
  void pump() {
    for (int round = 0; round < 32; ++round) {
      size_t moved = 0;
      for (Contact* from : {&a, &b, &c}) {
        if (!from->core) continue;
        std::vector<Message> out;
        out.swap(from->link->outbound);
        for (Message& m : out)
          if (Contact* to = by_id(m.recipient)) {
            to->link->inbound.push_back(std::move(m));
            ++moved;
          }
      }
      for (Contact* d : {&a, &b, &c})
        if (d->core) d->core->drain_received();
      if (moved == 0) return;
    }
  }
  void settle() {
    pump();
    for (int i = 0; i < 4; ++i) {
      clock.advance(std::chrono::seconds(1));
      for (Contact* d : {&a, &b, &c}) {
        if (d->core) {
          ASSERT_TRUE(d->core->process_tick().ok());
        }
      }
      pump();
    }
  }
  void meet(Contact& x, Contact& y) {
    x.core->on_neighbor_discovered(y.id(), TransportType::Internet);
    y.core->on_neighbor_discovered(x.id(), TransportType::Internet);
    settle();
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*x.core).is_confirmed(y.id()));
    ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*y.core).is_confirmed(x.id()));
  }

  ManualClock clock;
  Contact a, b, c;
};

// Both devices meet at once: each pushes its key package, each makes a
// session from the other's, and the tie-break keeps one of the two. Each
// side then invites the other into a group of its own.
TEST_F(InviteSessionContact, EitherSideOfASimultaneousSessionCanInviteTheOther) {
  boot(a, "alice");
  boot(b, "bob");
  meet(a, b);
  for (auto [inviter, invitee] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(inviter == &a ? "a invites b" : "b invites a");
    auto created = ProtocolCoreTestAccess::groups(*inviter->core).create_group("Team");
    ASSERT_TRUE(created.ok()) << created.error().message();
    const std::string gid = created->group_id;
    auto r = ProtocolCoreTestAccess::groups(*inviter->core).invite_to_group(gid, invitee->id());
    ASSERT_TRUE(r.ok()) << r.error().message();
    settle();
    ASSERT_TRUE(ProtocolCoreTestAccess::groups(*invitee->core).TEST_rosters().contains(gid));
    EXPECT_EQ(ProtocolCoreTestAccess::groups(*invitee->core).TEST_rosters().at(gid).size(), 2u);
    // The 1:1 session still carries messages both ways.
    EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*inviter->core).is_confirmed(invitee->id()));
    EXPECT_TRUE(ProtocolCoreTestAccess::sessions(*invitee->core).is_confirmed(inviter->id()));
  }
}

// One device discovers the other a round earlier: the other answers the
// key package it did not ask for, and the packages and Welcomes cross in
// another order.
TEST_F(InviteSessionContact, EitherSideOfAStaggeredMeetingCanInviteTheOther) {
  boot(a, "alice");
  boot(b, "bob");
  a.core->on_neighbor_discovered(b.id(), TransportType::Internet);
  pump();
  b.core->on_neighbor_discovered(a.id(), TransportType::Internet);
  settle();
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*a.core).is_confirmed(b.id()));
  ASSERT_TRUE(ProtocolCoreTestAccess::sessions(*b.core).is_confirmed(a.id()));
  for (auto [inviter, invitee] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(inviter == &a ? "a invites b" : "b invites a");
    auto created = ProtocolCoreTestAccess::groups(*inviter->core).create_group("Team");
    ASSERT_TRUE(created.ok()) << created.error().message();
    auto r = ProtocolCoreTestAccess::groups(*inviter->core)
                 .invite_to_group(created->group_id, invitee->id());
    ASSERT_TRUE(r.ok()) << r.error().message();
    settle();
    EXPECT_TRUE(
        ProtocolCoreTestAccess::groups(*invitee->core).TEST_rosters().contains(created->group_id));
  }
}

}  // namespace group_invite_session_contact_test
}  // namespace brenvik::testing
