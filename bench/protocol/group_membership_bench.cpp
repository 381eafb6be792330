// Group membership: an invite into a group of 16 (add commit, Welcome, 15
// commit copies), applying an incoming add or remove commit at 16 and 128
// members (leaf identity check included), a removal, and joining a group of
// 16 from its Welcome. The MLS layer's own add commit is the reference.
#include <benchmark/benchmark.h>

#include "../../tests/protocol/group_devices.h"
#include "core_bench_support.h"
#include "protocol/records/group_payloads.h"
#include "protocol_core_test_access.h"
#include "util/base64.h"

namespace brenvik::bench {
namespace {

using testing::GroupDevices;

// A formed group of `n` devices plus one spare device that is invited and
// removed again and again.
struct Membership {
  explicit Membership(size_t n) : devs(n + 1, clock, bench_config(), /*record_events=*/false) {
    // Form the group of the first n devices only: the last is the spare.
    GroupMesh& mesh = ProtocolCoreTestAccess::groups(*devs[0].core);
    auto created = mesh.create_group("Bench");
    if (!created.ok()) return;
    gid = created->group_id;
    auto creator = devs[0].manager();
    for (size_t i = 1; i < n; ++i) {
      auto kp = devs[i].manager()->generate_key_package(false);
      auto added = creator->add_member(gid, devs[i].id(), kp->key_package_data);
      if (!added.ok()) {
        fail();
        return;
      }
      for (size_t j = 1; j < i; ++j)
        if (!devs[j].manager()->process_group_message(added->commit, devs[0].id()).ok()) {
          fail();
          return;
        }
      if (!devs[i].manager()->join_group(added->welcome).ok()) {
        fail();
        return;
      }
    }
    for (size_t i = 0; i < n; ++i)
      (void)ProtocolCoreTestAccess::groups(*devs[i].core).check_group_leaf_identities(gid);
  }
  void fail() { gid.clear(); }
  testing::GroupDevice& spare() { return devs[devs.size() - 1]; }
  // The spare's key package, held by device 0 as received.
  void hand_key_package() {
    (void)ProtocolCoreTestAccess::secure(*spare().core).send_key_package(devs[0].id(), false);
    devs.pump();
  }
  void drop_outbound() {
    for (size_t i = 0; i < devs.size(); ++i) devs[i].link->outbound.clear();
  }

  ManualClock clock;
  GroupDevices devs;
  std::string gid;
};

void BM_InviteInto16(benchmark::State& state) {
  Membership m(16);
  if (m.gid.empty()) return state.SkipWithError("group not formed");
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*m.devs[0].core);
  for (auto _ : state) {
    state.PauseTiming();
    m.hand_key_package();
    state.ResumeTiming();
    auto r = mesh.invite_to_group(m.gid, m.spare().id());
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    m.drop_outbound();
    (void)m.devs[0].manager()->remove_member(m.gid, m.spare().id());
    (void)mesh.check_group_leaf_identities(m.gid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InviteInto16)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_RemoveFrom16(benchmark::State& state) {
  Membership m(16);
  if (m.gid.empty()) return state.SkipWithError("group not formed");
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*m.devs[0].core);
  for (auto _ : state) {
    state.PauseTiming();
    auto kp = m.spare().manager()->generate_key_package(false);
    (void)m.devs[0].manager()->add_member(m.gid, m.spare().id(), kp->key_package_data);
    (void)mesh.check_group_leaf_identities(m.gid);
    state.ResumeTiming();
    auto r = mesh.remove_from_group(m.gid, m.spare().id());
    if (!r.ok()) return state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    m.drop_outbound();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RemoveFrom16)->Unit(benchmark::kMillisecond)->Iterations(40);

// Device 1 applies device 0's commits: an add of the spare, then its
// removal, alternately.
void BM_ApplyCommit(benchmark::State& state) {
  Membership m(size_t(state.range(0)));
  if (m.gid.empty()) return state.SkipWithError("group not formed");
  auto creator = m.devs[0].manager();
  GroupMesh& member = ProtocolCoreTestAccess::groups(*m.devs[1].core);
  bool add = true;
  for (auto _ : state) {
    state.PauseTiming();
    GroupMlsCommitPayload p;
    p.group_id = m.gid;
    p.affected_member = m.spare().id();
    if (add) {
      auto kp = m.spare().manager()->generate_key_package(false);
      auto out = creator->add_member(m.gid, m.spare().id(), kp->key_package_data);
      if (!out.ok()) return state.SkipWithError(out.error().message().c_str());
      p.commit_type = CommitType::Add;
      p.ciphertext = base64_encode(out->commit.ciphertext);
      p.epoch = out->commit.epoch;
    } else {
      auto out = creator->remove_member(m.gid, m.spare().id());
      if (!out.ok()) return state.SkipWithError(out.error().message().c_str());
      p.commit_type = CommitType::Remove;
      p.ciphertext = base64_encode(out->ciphertext);
      p.epoch = out->epoch;
    }
    const std::string body = p.to_json();
    add = !add;
    state.ResumeTiming();
    CommitOutcome r = member.apply_group_commit(m.devs[0].id(), body);
    if (r.kind != CommitOutcome::Kind::Applied) return state.SkipWithError("commit not applied");
  }
}
BENCHMARK(BM_ApplyCommit)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(40);

// The reference: the MLS layer's own add commit at the same size.
void BM_MlsAddCommit(benchmark::State& state) {
  Membership m(size_t(state.range(0)));
  if (m.gid.empty()) return state.SkipWithError("group not formed");
  auto creator = m.devs[0].manager();
  for (auto _ : state) {
    state.PauseTiming();
    auto kp = m.spare().manager()->generate_key_package(false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(creator->add_member(m.gid, m.spare().id(), kp->key_package_data));
    state.PauseTiming();
    (void)creator->remove_member(m.gid, m.spare().id());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MlsAddCommit)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->Iterations(40);

// The spare joins a group of 16 from the Welcome device 0's invite sent.
void BM_JoinFromWelcome16(benchmark::State& state) {
  Membership m(16);
  if (m.gid.empty()) return state.SkipWithError("group not formed");
  GroupMesh& mesh = ProtocolCoreTestAccess::groups(*m.devs[0].core);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    m.hand_key_package();
    if (auto r = mesh.invite_to_group(m.gid, m.spare().id()); !r.ok())
      return state.SkipWithError(r.error().message().c_str());
    std::optional<Message> welcome;
    for (Message& msg : m.devs[0].link->outbound)
      if (msg.recipient == m.spare().id() && msg.content.starts_with("__GRP_MLS_WELCOME__"))
        welcome = msg;
    m.drop_outbound();
    if (!welcome) return state.SkipWithError("no Welcome");
    const std::string body = welcome->content.substr(19);
    const std::string id = "bench-" + std::to_string(++round);
    state.ResumeTiming();
    ProtocolCoreTestAccess::groups(*m.spare().core).handle_group_welcome(id, m.devs[0].id(), body);
    state.PauseTiming();
    if (!ProtocolCoreTestAccess::groups(*m.spare().core).TEST_rosters().contains(m.gid))
      return state.SkipWithError("Welcome not joined");
    // Out again, on both sides, for the next round.
    (void)ProtocolCoreTestAccess::groups(*m.spare().core).leave_group(m.gid);
    m.drop_outbound();
    (void)m.devs[0].manager()->remove_member(m.gid, m.spare().id());
    (void)mesh.check_group_leaf_identities(m.gid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JoinFromWelcome16)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace brenvik::bench
