// The shared container registry: registration, parents and depths, lookups,
// and restoring a checkpoint.
#include <gtest/gtest.h>

#include "kesu/shared_arena/shared_arena.h"

namespace kesu {
namespace shared_arena_test {

const ContainerID kRootMap = ContainerID::root("root", ContainerType::Kind::Map);

TEST(SharedArena, RegistrationIsIdempotentAndIndicesCarryTheType) {
  SharedArena a;
  ContainerIdx m = a.register_container(kRootMap);
  ContainerIdx t = a.register_container(ContainerID::normal(3, 4, ContainerType::Kind::Text));
  EXPECT_EQ(a.register_container(kRootMap), m);
  EXPECT_EQ(a.container_count(), 2u);
  EXPECT_EQ(t.slot(), 1u);
  EXPECT_EQ(t.type(), ContainerType(ContainerType::Kind::Text));
  EXPECT_EQ(a.idx_to_id(ContainerIdx::make(1, ContainerType::Kind::Counter)),
            std::optional<ContainerID>(ContainerID::normal(3, 4, ContainerType::Kind::Text)));
  EXPECT_EQ(a.idx_to_id(ContainerIdx::make(2, ContainerType::Kind::Map)), std::nullopt);
  EXPECT_EQ(a.get_depth(m), 1);
  EXPECT_EQ(a.get_depth(t), 0);  // no parent known
  ContainerIdx unknown = ContainerIdx::make(5, ContainerType::unknown(9));
  EXPECT_EQ(unknown.raw() >> 31, 1u);
  EXPECT_EQ(unknown.type(), ContainerType::unknown(9));
}

TEST(SharedArena, AMergeableChildRegistersItsParentAfterItself) {
  SharedArena a;
  ContainerID child = ContainerID::new_mergeable_child_id(kRootMap, "k", ContainerType::Kind::List);
  ContainerIdx c = a.register_container(child);
  auto p = a.id_to_idx(kRootMap);
  ASSERT_TRUE(p);
  EXPECT_EQ(c.slot(), 0u);
  EXPECT_EQ(p->slot(), 1u);
  EXPECT_EQ(a.get_depth(*p), 1);
  EXPECT_EQ(a.get_depth(c), 2);
  EXPECT_EQ(a.root_containers(), std::vector<ContainerIdx>{*p});
}

TEST(SharedArena, DepthFollowsTheResolverUpToARoot) {
  SharedArena a;
  ContainerID n1 = ContainerID::normal(1, 1, ContainerType::Kind::Map);
  ContainerID n2 = ContainerID::normal(1, 2, ContainerType::Kind::List);
  ContainerIdx i2 = a.register_container(n2);
  a.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
    if (id == n2) return n1;
    if (id == n1) return kRootMap;
    return std::nullopt;
  });
  EXPECT_EQ(a.get_depth(i2), 3);
  EXPECT_EQ(a.get_depth(*a.id_to_idx(n1)), 2);
}

// get_parent of a normal container: the recorded parent when there is
// one; else the resolver's answer, which is then registered and recorded
// (a parent the registry has not seen yet included); else an error naming
// the container, since only outside data (a peer's op on a container no
// change created, a stored entry naming no parent) leaves it unplaced.
struct ParentCase {
  const char* name;
  bool recorded;           // set_parent(child, root map) beforehand
  bool resolver;           // a resolver is installed
  bool resolver_knows;     // ... and answers the child with its parent map
  bool parent_registered;  // the parent map is registered before the call
  bool expect_parent;      // get_parent answers the parent map, else fails
};

class SharedArenaGetParent : public ::testing::TestWithParam<ParentCase> {};

TEST_P(SharedArenaGetParent, AsksTheResolverForAParentNotRecorded) {
  const ParentCase c = GetParam();
  const ContainerID child = ContainerID::normal(1, 2, ContainerType::Kind::Text);
  const ContainerID parent = ContainerID::normal(1, 1, ContainerType::Kind::Map);
  SharedArena a;
  const ContainerIdx ci = a.register_container(child);
  if (c.parent_registered || c.recorded)
    a.set_parent(a.register_container(parent), a.register_container(kRootMap));
  if (c.recorded) a.set_parent(ci, a.id_to_idx(parent));
  int asked = 0;
  if (c.resolver)
    a.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
      ++asked;
      // The resolver may read the arena while it is asked.
      EXPECT_TRUE(a.id_to_idx(id).has_value());
      if (c.resolver_knows && id == child) return parent;
      return std::nullopt;
    });
  auto p = a.get_parent(ci);
  if (!c.expect_parent) {
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), KesuErrorKind::NotFoundError);
    EXPECT_EQ(p.error().text(), "Parent is not registered: " + child.to_string());
    EXPECT_EQ(a.recorded_parent(ci), std::nullopt);
    return;
  }
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ(a.idx_to_id(**p), parent);
  // Recorded: the next call asks nobody.
  EXPECT_EQ(a.recorded_parent(ci), std::optional<std::optional<ContainerIdx>>(*p));
  const int asked_once = asked;
  EXPECT_EQ(a.get_parent(ci).ok(), true);
  EXPECT_EQ(asked, asked_once);
  EXPECT_EQ(asked_once, c.recorded ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedArenaGetParent,
    ::testing::Values(ParentCase{"Recorded", true, true, false, true, true},
                      ParentCase{"ResolvedToARegisteredParent", false, true, true, true, true},
                      ParentCase{"ResolvedToAnUnseenParent", false, true, true, false, true},
                      ParentCase{"ResolverKnowsNothing", false, true, false, true, false},
                      ParentCase{"NoResolver", false, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SharedArena, GetParentOfARootIsNoneWhateverIsRecorded) {
  SharedArena a;
  const ContainerIdx root = a.register_container(kRootMap);
  a.set_parent_resolver([](const ContainerID&) -> std::optional<ContainerID> {
    ADD_FAILURE() << "a root's parent is never asked";
    return std::nullopt;
  });
  auto p = a.get_parent(root);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, std::nullopt);
  // A mergeable child is no plain root: its parent is the map it names.
  const ContainerIdx child = a.register_container(
      ContainerID::new_mergeable_child_id(kRootMap, "k", ContainerType::Kind::List));
  auto q = a.get_parent(child);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(*q, std::optional<ContainerIdx>(root));
}

// The depth walk records the parents it learns from the resolver.
TEST(SharedArena, TheDepthWalkRecordsTheParentsItResolves) {
  SharedArena a;
  ContainerID n1 = ContainerID::normal(1, 1, ContainerType::Kind::Map);
  ContainerID n2 = ContainerID::normal(1, 2, ContainerType::Kind::List);
  ContainerIdx i2 = a.register_container(n2);
  a.set_parent_resolver([&](const ContainerID& id) -> std::optional<ContainerID> {
    if (id == n2) return n1;
    if (id == n1) return kRootMap;
    return std::nullopt;
  });
  EXPECT_EQ(a.get_depth(i2), 3);
  a.set_parent_resolver(nullptr);
  auto p = a.get_parent(i2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, a.id_to_idx(n1));
}

TEST(SharedArena, RestoringACheckpointRemovesLaterEntriesAndKeepsOldText) {
  SharedArena a;
  a.register_container(kRootMap);
  auto kept = a.alloc_str("keep");
  a.alloc_values({KesuValue(true)});
  ArenaCheckpoint cp = a.checkpoint();
  ContainerIdx later = a.register_container(ContainerID::normal(9, 9, ContainerType::Kind::Text));
  a.set_parent(later, a.id_to_idx(kRootMap));
  auto dropped = a.alloc_str("gone");
  a.alloc_values({KesuValue(false)});
  a.restore_checkpoint(cp);
  EXPECT_EQ(a.container_count(), 1u);
  EXPECT_EQ(a.id_to_idx(ContainerID::normal(9, 9, ContainerType::Kind::Text)), std::nullopt);
  EXPECT_EQ(a.get_value(1), std::nullopt);
  auto again = a.alloc_str("new!");
  EXPECT_EQ(brenvik::as_chars(dropped.bytes.bytes()), "gone");
  EXPECT_EQ(brenvik::as_chars(kept.bytes.bytes()), "keep");
  EXPECT_EQ(again.unicode_start, 4u);
  EXPECT_EQ(brenvik::as_chars(again.bytes.bytes()), "new!");
  a.restore_checkpoint(SharedArena().checkpoint());
  EXPECT_EQ(a.container_count(), 0u);
  EXPECT_EQ(a.alloc_str("x").unicode_start, 0u);
}

}  // namespace shared_arena_test
}  // namespace kesu
