// Sessions, groups and the key-package pool of the MLS layer over in-memory
// storage (marker writes included), each beside the engine operation it
// stands on, measured in the same run over the engine's own in-memory
// provider: session encrypt and decrypt at 1 KiB, add_member in a 2-member
// group, self_update at 128 members (over a tree with blank parents and
// over a filled one), create_session plus the peer's join, and
// key_package_for_push with 64 live entries.
#include <benchmark/benchmark.h>

#include <ctime>

#include "mls/identity.h"
#include "mls/mls_manager.h"
#include "rfc9420/key_package_ops.h"
#include "rfc9420/stored_group.h"
#include "rfc9420/tls_codec.h"
#include "util/uuid.h"

namespace brenvik::mls {
namespace {

template <typename T, typename E>
T must(Result<T, E> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}
inline void must_void(const Result<void, MlsError>& r) {
  if (!r.ok()) std::abort();
}

struct Dev {
  std::shared_ptr<MemoryMlsStorage> storage = std::make_shared<MemoryMlsStorage>();
  std::shared_ptr<MlsManager> m = must(MlsManager::start_up(storage, true));
  const std::string& id() const { return m->user_id(); }
  Bytes kp() { return must(m->generate_key_package(false)).key_package_data; }
};

// A with a session to B, both joined.
struct Pair {
  Dev a, b;
  Pair() {
    must_void(a.m->import_key_package(b.id(), b.kp()));
    WelcomeMessage w = must(a.m->create_session(b.id()));
    must(b.m->process_welcome(w));
  }
};

const Bytes kKiB(1024, 0x5a);

// ---- engine references

struct EngineMember {
  rfc9420::MemoryStorageProvider storage;
  crypto::Ed25519PrivateKey signer = *crypto::Ed25519PrivateKey::generate();
  rfc9420::CredentialWithKey cred;
  explicit EngineMember(std::string name)
      : cred(rfc9420::basic_credential(as_bytes(name), signer)) {}
};
constexpr uint64_t kNow = 1'700'000'000;

// Alice's group with `n` members; Bob (the second) joined.
struct EngineGroup {
  EngineMember alice{"alice"}, bob{"bob"};
  Bytes gid = to_bytes("group:bench");
  explicit EngineGroup(size_t n) {
    auto g = *rfc9420::StoredGroup::create(alice.storage, gid, alice.cred, alice.signer, kNow);
    auto bob_kp = *rfc9420::generate_stored_key_package(bob.storage, bob.cred, bob.signer, kNow);
    std::vector<rfc9420::KeyPackage> kps{bob_kp.key_package};
    for (size_t i = 2; i < n; ++i) {
      EngineMember other("m" + std::to_string(i));
      kps.push_back((*rfc9420::build_key_package(other.cred, other.signer, kNow)).key_package);
    }
    auto out = *g.add_members(kps, alice.signer, kNow);
    auto welcome = *out.welcome->get<rfc9420::Welcome>();
    rfc9420::WelcomeOptions opts;
    opts.now = kNow;
    auto staged = *rfc9420::stage_stored_welcome(bob.storage, welcome, opts);
    *rfc9420::StoredGroup::join(bob.storage, std::move(staged.staged), staged.key_package_ref);
  }
};

void BM_EngineStoredEncrypt1KiB(benchmark::State& state) {
  EngineGroup eg(2);
  for (auto _ : state) {
    auto g = **rfc9420::StoredGroup::open(eg.alice.storage, eg.gid);
    benchmark::DoNotOptimize(*g.create_application_message(kKiB, eg.alice.signer));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineStoredEncrypt1KiB);

void BM_SessionEncrypt1KiB(benchmark::State& state) {
  Pair p;
  for (auto _ : state) benchmark::DoNotOptimize(must(p.a.m->session_encrypt(p.b.id(), kKiB)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionEncrypt1KiB);

constexpr int kDecryptBatch = 900;  // inside the forward distance of the ratchet

void BM_EngineStoredDecrypt1KiB(benchmark::State& state) {
  EngineGroup eg(2);
  std::vector<rfc9420::MlsMessage> msgs;
  {
    auto g = **rfc9420::StoredGroup::open(eg.alice.storage, eg.gid);
    for (int i = 0; i < kDecryptBatch; ++i)
      msgs.push_back(*g.create_application_message(kKiB, eg.alice.signer));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto g = **rfc9420::StoredGroup::open(eg.bob.storage, eg.gid);
    benchmark::DoNotOptimize(*g.process_message(msgs[i++], kNow));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineStoredDecrypt1KiB)->Iterations(kDecryptBatch);

void BM_SessionDecrypt1KiB(benchmark::State& state) {
  Pair p;
  std::vector<EncryptedMessage> msgs;
  for (int i = 0; i < kDecryptBatch; ++i)
    msgs.push_back(must(p.a.m->session_encrypt(p.b.id(), kKiB)));
  size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(must(p.b.m->decrypt_from_user(msgs[i++], p.a.id())));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionDecrypt1KiB)->Iterations(kDecryptBatch);

void BM_EngineAddMembersTo2(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    EngineGroup eg(2);
    EngineMember carol("carol");
    auto kp = (*rfc9420::build_key_package(carol.cred, carol.signer, kNow)).key_package;
    auto g = **rfc9420::StoredGroup::open(eg.alice.storage, eg.gid);
    state.ResumeTiming();
    benchmark::DoNotOptimize(*g.add_members(std::span(&kp, 1), eg.alice.signer, kNow));
  }
}
BENCHMARK(BM_EngineAddMembersTo2)->Unit(benchmark::kMillisecond);

void BM_AddMemberTo2(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dev a, b, c;
    const std::string gid = must(a.m->create_group("g")).group_id;
    must(a.m->add_member(gid, b.id(), b.kp()));
    const Bytes kp = c.kp();
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(a.m->add_member(gid, c.id(), kp)));
  }
}
BENCHMARK(BM_AddMemberTo2)->Unit(benchmark::kMillisecond);

// In these 128-member groups one member added all the others and nobody
// else ever committed, so every parent node off the committer's own path is
// blank: the copath's resolution is the 127 other leaves, and a commit with
// a path makes 127 HPKE encryptions (RFC 9420 §7.5, §7.6), two X25519
// multiplications each. That is the whole cost; a tree whose parents are
// filled needs seven.
void BM_EngineSelfUpdate128(benchmark::State& state) {
  EngineGroup eg(128);
  for (auto _ : state) {
    auto g = **rfc9420::StoredGroup::open(eg.alice.storage, eg.gid);
    benchmark::DoNotOptimize(*g.self_update(eg.alice.signer));
  }
}
BENCHMARK(BM_EngineSelfUpdate128)->Unit(benchmark::kMillisecond);

void BM_SelfUpdate128(benchmark::State& state) {
  Dev a;
  const std::string gid = must(a.m->create_group("g")).group_id;
  for (int i = 1; i < 128; ++i) {
    Dev other;
    must(a.m->add_member(gid, other.id(), other.kp()));
  }
  for (auto _ : state) benchmark::DoNotOptimize(must(a.m->self_update(gid)));
}
BENCHMARK(BM_SelfUpdate128)->Unit(benchmark::kMillisecond);

// ---- self_update over a filled tree
//
// A group in which every parent node holds a key, as once each member has
// committed: a commit then encrypts its path secret once per copath node
// (seven at 128 members). Device `a` is the only MLS layer device; the
// other 127 members are engine groups in memory, each with a credential
// that proves its address. The creator (leaf 0) adds everyone in one commit
// (`a` at leaf 1), then the members at even leaves, whose direct paths
// together cover every parent node, each commit an update; every member
// still to commit applies it, and so does `a` through the layer.
struct EngineInMemoryMember {
  crypto::Ed25519PrivateKey signer = *crypto::Ed25519PrivateKey::generate();
  std::string id = derive_user_id_from_public_key(signer.public_key());
  rfc9420::CredentialWithKey cred = rfc9420::basic_credential(as_bytes(id), signer);
  std::optional<rfc9420::KeyPackageWithKeys> kp;
  std::optional<rfc9420::Group> group;
};

struct FilledGroup {
  Dev a;
  std::string gid = "group:" + Uuid::random_v4().to_string();
  bool ok = false;

  explicit FilledGroup(size_t n) {
    const uint64_t now_s = uint64_t(std::time(nullptr));
    std::vector<EngineInMemoryMember> others(n - 1);  // [0] creates, [i >= 1] sits at leaf i + 1
    EngineInMemoryMember& creator = others[0];
    auto created = rfc9420::Group::create(as_bytes(gid), creator.cred, creator.signer, now_s);
    if (!created.ok()) return;
    creator.group.emplace(std::move(*created));
    std::vector<rfc9420::KeyPackage> kps;
    auto a_kp = rfc9420::decode_and_validate_key_package(a.kp(), now_s);
    if (!a_kp.ok()) return;
    kps.push_back(std::move(*a_kp));
    for (size_t i = 1; i < others.size(); ++i) {
      auto kp = rfc9420::build_key_package(others[i].cred, others[i].signer, now_s);
      if (!kp.ok()) return;
      kps.push_back(kp->key_package);
      others[i].kp.emplace(std::move(*kp));
    }
    auto added = creator.group->add_members(kps, creator.signer, now_s);
    if (!added.ok() || !added->welcome) return;
    auto gid_value = GroupId::create(gid);
    if (!gid_value.ok()) return;
    const WelcomeMessage w{*gid_value, rfc9420::encode_mls_message(*added->welcome), creator.id,
                           std::string("Filled"), now_s * 1000};
    if (!a.m->join_group(w).ok()) return;
    const rfc9420::Welcome* welcome = added->welcome->get<rfc9420::Welcome>();
    if (welcome == nullptr) return;
    // The committers: the creator and the members at even leaves.
    std::vector<EngineInMemoryMember*> committers{&creator};
    for (size_t i = 1; i < others.size(); ++i) {
      if ((i + 1) % 2 != 0) continue;
      rfc9420::WelcomeOptions opts;
      opts.now = now_s;
      auto staged = rfc9420::stage_welcome(*welcome, *others[i].kp, opts);
      if (!staged.ok()) return;
      auto joined = std::move(*staged).into_group();
      if (!joined.ok()) return;
      others[i].group.emplace(std::move(*joined));
      committers.push_back(&others[i]);
    }
    for (size_t c = 0; c < committers.size(); ++c) {
      auto update = committers[c]->group->self_update(committers[c]->signer);
      if (!update.ok()) return;
      for (size_t later = c + 1; later < committers.size(); ++later) {
        auto p = committers[later]->group->process_message(update->commit, now_s);
        if (!p.ok()) return;
        auto* staged = std::get_if<rfc9420::StagedCommit>(&p->content);
        if (staged == nullptr ||
            !committers[later]->group->merge_staged_commit(std::move(*staged)).ok())
          return;
      }
      const EncryptedMessage commit{*gid_value,
                                    MlsMessageType::Commit,
                                    committers[c]->group->epoch(),
                                    rfc9420::encode_mls_message(update->commit),
                                    committers[c]->id,
                                    now_s * 1000};
      if (!a.m->process_group_message(commit, committers[c]->id).ok()) return;
    }
    ok = true;
  }
};

FilledGroup& filled_group_128() {
  static FilledGroup g(128);
  return g;
}

// The engine's part of the layer's self_update below: open the stored group
// and commit, over the same device's storage.
void BM_EngineSelfUpdate128Filled(benchmark::State& state) {
  FilledGroup& fg = filled_group_128();
  if (!fg.ok) return state.SkipWithError("filled group not formed");
  const crypto::Ed25519PrivateKey signer = must(fg.a.m->signing_key());
  for (auto _ : state) {
    auto g = **rfc9420::StoredGroup::open(fg.a.m->groups().engine(), as_bytes(fg.gid));
    benchmark::DoNotOptimize(*g.self_update(signer));
  }
}
BENCHMARK(BM_EngineSelfUpdate128Filled)->Unit(benchmark::kMillisecond);

void BM_SelfUpdate128Filled(benchmark::State& state) {
  FilledGroup& fg = filled_group_128();
  if (!fg.ok) return state.SkipWithError("filled group not formed");
  for (auto _ : state) benchmark::DoNotOptimize(must(fg.a.m->self_update(fg.gid)));
}
BENCHMARK(BM_SelfUpdate128Filled)->Unit(benchmark::kMillisecond);

void BM_CreateSessionAndJoin(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dev a, b;
    must_void(a.m->import_key_package(b.id(), b.kp()));
    state.ResumeTiming();
    WelcomeMessage w = must(a.m->create_session(b.id()));
    benchmark::DoNotOptimize(must(b.m->process_welcome(w)));
  }
}
BENCHMARK(BM_CreateSessionAndJoin)->Unit(benchmark::kMillisecond);

void BM_KeyPackageForPush64Live(benchmark::State& state) {
  Dev a;
  for (int i = 0; i < 64; ++i) must(a.m->key_package_for_push("peer-" + std::to_string(i)));
  for (auto _ : state) benchmark::DoNotOptimize(must(a.m->key_package_for_push("peer-7")));
}
BENCHMARK(BM_KeyPackageForPush64Live)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik::mls
