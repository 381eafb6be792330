#include "rfc9420/stored_group.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <unordered_map>

#include "rfc9420/cipher_suite.h"

namespace brenvik::rfc9420 {
namespace {

Error state_error(std::string why) {
  return Error(ErrorCode::InvalidState, std::move(why));
}

Bytes to_bytes(ByteView v) {
  return Bytes(v.begin(), v.end());
}

EpochSecrets epoch_secrets_of(const EpochKeys& k) {
  EpochSecrets s;
  s.sender_data_secret = k.sender_data_secret;
  s.exporter_secret = k.exporter_secret;
  s.external_secret = k.external_secret;
  s.confirmation_key = k.confirmation_key;
  s.membership_key = k.membership_key;
  s.resumption_psk = k.resumption_psk;
  s.epoch_authenticator = k.epoch_authenticator;
  s.init_secret = k.init_secret;
  return s;
}

EpochKeys epoch_keys_of(const EpochSecrets& s) {
  EpochKeys k;
  k.sender_data_secret = s.sender_data_secret;
  k.exporter_secret = s.exporter_secret;
  k.external_secret = s.external_secret;
  k.confirmation_key = s.confirmation_key;
  k.membership_key = s.membership_key;
  k.resumption_psk = s.resumption_psk;
  k.epoch_authenticator = s.epoch_authenticator;
  k.init_secret = s.init_secret;
  return k;
}

// Public key of a non-blank node.
ByteView node_key(const PublicTree& tree, NodeIndex x) {
  if (tree_math::is_leaf(x)) return tree.leaf(tree_math::node_to_leaf(x))->encryption_key;
  return tree.parent_node(x)->encryption_key;
}

// The ring of resumption PSKs as stored: oldest first, the cursor on the
// slot the next epoch overwrites (the oldest once the ring is full).
ResumptionPskStore resumption_store_of(const GroupMemberState& s) {
  ResumptionPskStore r;
  r.max_number_of_secrets = s.config.number_of_resumption_psks;
  for (const EpochResumptionPsk& e : s.resumption_psks)
    r.resumption_psk.push_back({e.epoch, e.secret});
  r.cursor = r.max_number_of_secrets == 0
                 ? 0
                 : uint32_t(r.resumption_psk.size() % r.max_number_of_secrets);
  return r;
}

Result<std::vector<EpochResumptionPsk>, Error> resumption_ring_of(const ResumptionPskStore& r,
                                                                  const JoinConfig& jc) {
  const auto& v = r.resumption_psk;
  const bool full = !v.empty() && v.size() == r.max_number_of_secrets;
  if (r.max_number_of_secrets != jc.number_of_resumption_psks ||
      v.size() > r.max_number_of_secrets || (full ? r.cursor >= v.size() : r.cursor != v.size()))
    return Err(state_error("stored resumption PSKs do not match the group's configuration"));
  std::vector<EpochResumptionPsk> out;
  // A full ring starts at the cursor; a partial one is in order.
  const size_t start = full ? r.cursor : 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const StoredResumptionPsk& e = v[(start + i) % v.size()];
    out.push_back({e.epoch, e.secret});
  }
  return out;
}

// A group in one storage, the key of the lock table and of the decoded
// groups. Both are hashed rather than ordered: a device that talks with
// hundreds of peers opens one of their sessions per message, and an ordered
// look-up compares group ids along a path of nodes that are cold by then.
// A look-up goes by a view and builds no key.
struct GroupKey {
  const void* storage;
  Bytes id;
};
struct GroupKeyView {
  const void* storage;
  ByteView id;
};
struct GroupKeyHash {
  using is_transparent = void;
  size_t operator()(const GroupKeyView& k) const {
    const size_t h = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.id.data()), k.id.size()));
    return h ^ (std::hash<const void*>{}(k.storage) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  size_t operator()(const GroupKey& k) const { return (*this)(GroupKeyView{k.storage, k.id}); }
};
struct GroupKeyEq {
  using is_transparent = void;
  static GroupKeyView view(const GroupKey& k) { return {k.storage, k.id}; }
  static GroupKeyView view(const GroupKeyView& k) { return k; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    const GroupKeyView x = view(a), y = view(b);
    return x.storage == y.storage && x.id.size() == y.id.size() &&
           (x.id.empty() || std::memcmp(x.id.data(), y.id.data(), x.id.size()) == 0);
  }
};
template <typename V>
using GroupKeyMap = std::unordered_map<GroupKey, V, GroupKeyHash, GroupKeyEq>;

struct LockTable {
  AnnotatedMutex mu;
  GroupKeyMap<std::weak_ptr<std::mutex>> locks GUARDED_BY(mu);
  // The size at which the next new lock first sweeps out the locks nobody
  // holds: twice what the last sweep left, so that the table follows the
  // live groups while a new lock costs no walk over all of them.
  size_t sweep_at GUARDED_BY(mu) = 64;
};

// ---------------------------------------------------------------------------
// Decoded groups kept between operations.
//
// Decoding a group is most of the cost of a message: the JSON of a dozen
// labels, and a scalar multiplication for every stored key pair to check
// its halves. So the last decoded state of a group is kept together with
// the exact bytes it was decoded from. An open still makes every load call
// of a group load, in the same order; only when each answer is byte for
// byte the one remembered is the remembered state used. Anything written
// behind our back (another device on a shared store, a restored backup, a
// damaged value) makes some answer differ, and the group is decoded from
// what storage holds, with the errors a plain load gives.
//
// Comparing is itself a read of every stored byte (the tree of a large
// group is most of them). A provider that stamps its writes (the in-memory
// stores) answers each load with the stamp of the value it holds; the
// stamp is kept with the bytes it came with, and while storage answers
// with the same stamp the value is those bytes, so the load is made and
// the comparison skipped. Bytes this process writes are remembered without
// a stamp (the store call gives none) and compared at the next open, which
// learns it. A provider without stamps is compared every time.
//
// An open borrows the remembered state rather than copying it. When the
// StoredGroup ends, the state goes back only if it is still what the
// remembered bytes decode to: nothing changed it, an operation failed
// (Group operations change nothing when they fail), or the message secrets
// it changed were stored and remembered. A failed write, a rewrite of the
// whole group or a new queue of proposals forgets the entry instead.

}  // namespace

// Whether values under a label carry secrets (and are wiped when let go).
// The tree, the context, the transcript values, the join configuration,
// the own leaf and the public proposals and leaf nodes do not; any other
// label, one added later included, is taken to.
static bool carries_secrets(std::string_view type) {
  return !(type == store_label::tree || type == store_label::confirmation_tag ||
           type == store_label::group_context || type == store_label::interim_transcript_hash ||
           type == store_label::own_leaf_index || type == store_label::join_config ||
           type == store_label::own_leaf_nodes || type == store_label::queued_proposals);
}

// One load call and what storage answered.
struct SeenLoad {
  std::string type;
  std::string key;
  bool secret = false;  // carries_secrets(type)
  std::optional<StorageFailure> failure;
  std::optional<Bytes> value;
  uint64_t stamp = 0;  // the provider's stamp of `value`; 0: none known

  SeenLoad(std::string_view t, std::string k)
      : type(t), key(std::move(k)), secret(carries_secrets(t)) {}
  SeenLoad(const SeenLoad&) = default;
  SeenLoad(SeenLoad&&) noexcept = default;
  SeenLoad& operator=(const SeenLoad&) = default;
  SeenLoad& operator=(SeenLoad&&) noexcept = default;
  ~SeenLoad() {
    if (value && secret) crypto::secure_wipe(value->data(), value->size());
  }

  Result<std::optional<Bytes>, StorageFailure> answer() const {
    if (failure) return Err(*failure);
    return value;
  }
};

namespace {

SeenLoad load_once(StorageProvider& s, std::string_view type, const std::string& key) {
  SeenLoad l(type, key);
  auto r = s.load(type, key);
  if (!r.ok())
    l.failure = std::move(r).error();
  else
    l.value = std::move(*r);
  return l;
}

// Answers loads from a list of loads already made, as long as they are
// asked for in the same order; every other call goes to the storage. Keeps
// every load it answered, so that a decode can be remembered with its bytes.
class ReplayingStorage final : public StorageProvider {
 public:
  ReplayingStorage(StorageProvider& real, std::vector<SeenLoad> made)
      : real_(real), made_(std::move(made)) {}

  Result<void, StorageFailure> store(std::string_view type, std::string_view key,
                                     ByteView value) override {
    return real_.store(type, key, value);
  }
  Result<std::optional<Bytes>, StorageFailure> load(std::string_view type,
                                                    std::string_view key) override {
    if (next_ < made_.size() && made_[next_].type == type && made_[next_].key == key) {
      seen_.push_back(made_[next_++]);
      return seen_.back().answer();
    }
    next_ = made_.size();
    seen_.push_back(load_once(real_, type, std::string(key)));
    return seen_.back().answer();
  }
  Result<void, StorageFailure> delete_(std::string_view type, std::string_view key) override {
    return real_.delete_(type, key);
  }

  std::vector<SeenLoad> take_seen() { return std::move(seen_); }

 private:
  StorageProvider& real_;
  std::vector<SeenLoad> made_;
  size_t next_ = 0;
  std::vector<SeenLoad> seen_;
};

// Passes every call on and keeps the bytes of the last store.
class StoreRecorder final : public StorageProvider {
 public:
  explicit StoreRecorder(StorageProvider& real) : real_(real) {}
  ~StoreRecorder() override { crypto::secure_wipe(stored_.data(), stored_.size()); }

  Result<void, StorageFailure> store(std::string_view type, std::string_view key,
                                     ByteView value) override {
    crypto::secure_wipe(stored_.data(), stored_.size());
    stored_.assign(value.begin(), value.end());
    return real_.store(type, key, value);
  }
  Result<std::optional<Bytes>, StorageFailure> load(std::string_view type,
                                                    std::string_view key) override {
    return real_.load(type, key);
  }
  Result<void, StorageFailure> delete_(std::string_view type, std::string_view key) override {
    return real_.delete_(type, key);
  }
  // Hands over the bytes of the last store (the recorder no longer holds them).
  Bytes take_stored() { return std::move(stored_); }

 private:
  StorageProvider& real_;
  Bytes stored_;
};

// Passes every call on and keeps the bytes of every store that succeeded
// (a delete forgets the key), so that what a group store wrote can be
// remembered with the state it encodes.
class StoreLog final : public StorageProvider {
 public:
  explicit StoreLog(StorageProvider& real) : real_(real) {}
  ~StoreLog() override {
    for (auto& [k, v] : stored_) crypto::secure_wipe(v.data(), v.size());
  }

  Result<void, StorageFailure> store(std::string_view type, std::string_view key,
                                     ByteView value) override {
    auto r = real_.store(type, key, value);
    if (r.ok()) stored_[{std::string(type), std::string(key)}] = to_bytes(value);
    return r;
  }
  Result<std::optional<Bytes>, StorageFailure> load(std::string_view type,
                                                    std::string_view key) override {
    return real_.load(type, key);
  }
  Result<void, StorageFailure> delete_(std::string_view type, std::string_view key) override {
    stored_.erase({std::string(type), std::string(key)});
    return real_.delete_(type, key);
  }
  // The bytes stored under (type, key) through this log; none otherwise.
  std::optional<Bytes> stored(std::string_view type, const std::string& key) const {
    auto it = stored_.find({std::string(type), key});
    if (it == stored_.end()) return std::nullopt;
    return it->second;
  }

 private:
  StorageProvider& real_;
  std::map<std::pair<std::string, std::string>, Bytes> stored_;
};

}  // namespace

struct DecodedGroup {
  std::vector<SeenLoad> loads;  // the group load's, then the key pairs' when read
  // What those answers decode to; empty while an open StoredGroup borrows it.
  std::optional<GroupMemberState> state;
  // The group's lock, kept alive with the entry so that an open finds it.
  std::shared_ptr<std::mutex> mu;
};

namespace {

// One entry per (storage, group id), the least recently used dropped first.
// An entry is read and changed only by the holder of that group's lock; the
// table itself has its own mutex.
//
// The table is sized for a device's working set, not for a handful of
// groups: a device that talks with hundreds of peers in turn opens each
// session once per message, and a table smaller than its sessions would
// decode every one of them afresh (the cost per message would then grow
// with the number of sessions). It is bounded by the bytes it remembers,
// which an entry's state roughly doubles, and by a count of entries.
class DecodedGroups {
 public:
  std::shared_ptr<DecodedGroup> find(const StorageProvider& s, ByteView id) {
    MutexLock guard(mu_);
    auto it = index_.find(GroupKeyView{&s, id});
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->group;
  }
  void put(const StorageProvider& s, ByteView id, std::shared_ptr<DecodedGroup> g) {
    size_t bytes = 0;
    for (const SeenLoad& l : g->loads) bytes += l.value ? l.value->size() : 0;
    MutexLock guard(mu_);
    if (auto it = index_.find(GroupKeyView{&s, id}); it != index_.end()) drop(it);
    lru_.push_front(Slot{GroupKey{&s, to_bytes(id)}, std::move(g), bytes});
    index_.emplace(lru_.front().key, lru_.begin());
    bytes_ += bytes;
    // The entry just put stays even when it alone exceeds the budget.
    while (lru_.size() > 1 && (lru_.size() > kMaxGroups || bytes_ > kMaxBytes))
      drop(index_.find(GroupKeyView{lru_.back().key.storage, lru_.back().key.id}));
  }
  void erase(const StorageProvider& s, ByteView id) {
    MutexLock guard(mu_);
    if (auto it = index_.find(GroupKeyView{&s, id}); it != index_.end()) drop(it);
  }
  bool contains(const StorageProvider& s, ByteView id) {
    MutexLock guard(mu_);
    return index_.contains(GroupKeyView{&s, id});
  }
  // Erases the entry of (s, id) only when it is `g`.
  void erase_if(const StorageProvider& s, ByteView id, const std::shared_ptr<DecodedGroup>& g) {
    MutexLock guard(mu_);
    auto it = index_.find(GroupKeyView{&s, id});
    if (it != index_.end() && it->second->group == g) drop(it);
  }

 private:
  static constexpr size_t kMaxGroups = 4096;
  static constexpr size_t kMaxBytes = size_t(32) << 20;
  struct Slot {
    GroupKey key;
    std::shared_ptr<DecodedGroup> group;
    size_t bytes = 0;  // the remembered answers' sizes
  };
  using Index = GroupKeyMap<std::list<Slot>::iterator>;

  void drop(Index::iterator it) REQUIRES(mu_) {
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    index_.erase(it);
  }

  AnnotatedMutex mu_;
  std::list<Slot> lru_ GUARDED_BY(mu_);  // most recently used first
  Index index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

DecodedGroups& decoded_groups() {
  static DecodedGroups* table = new DecodedGroups;  // never destroyed: used until exit
  return *table;
}

// After a whole group was stored: remembers its state with the bytes
// written, so that the next open need not decode them.
void remember_stored(StorageProvider& storage, const GroupMemberState& state, const StoreLog& log,
                     std::shared_ptr<std::mutex> mu) {
  // Only the plain shape is remembered: an active group that keeps no
  // proposals and no resumption PSKs, whose decode is exactly the state
  // below. Any other group is decoded from storage at its next open.
  if (!state.active || state.reinitialised || state.config.keep_proposals ||
      state.config.number_of_resumption_psks != 0 || !state.resumption_psks.empty())
    return;
  ByteView id = state.context.group_id;
  const std::string key = group_key_digest(id);
  auto decoded = std::make_shared<DecodedGroup>();
  // The loads of an open, in its order, answered with what was just stored
  // (a label not written here, such as the queue, is expected absent: if
  // storage holds one after all, the open sees a different answer and
  // decodes).
  for (std::string_view label : kGroupLoadLabels) {
    decoded->loads.emplace_back(label, key);
    decoded->loads.back().value = log.stored(label, key);
  }
  const std::string pairs_key = epoch_key_digest(id, state.context.epoch, state.keys.own_leaf());
  decoded->loads.emplace_back(store_label::encryption_epoch_key_pairs, pairs_key);
  decoded->loads.back().value = log.stored(store_label::encryption_epoch_key_pairs, pairs_key);
  // What from_persisted keeps of the private keys: those of the own leaf
  // and its direct path whose public keys are in the tree.
  GroupMemberState s = state;
  s.proposals.clear();
  s.keys = TreePrivateKeys(state.keys.own_leaf());
  const NodeIndex leaf = tree_math::leaf_to_node(state.keys.own_leaf());
  std::vector<NodeIndex> candidates{leaf};
  for (NodeIndex x : tree_math::direct_path(leaf, s.tree.leaf_count())) candidates.push_back(x);
  for (NodeIndex x : candidates) {
    const crypto::X25519PrivateKey* k = state.keys.find(x);
    if (!k || s.tree.blank(x)) continue;
    ByteView pub = node_key(s.tree, x);
    if (std::ranges::equal(pub, k->public_key())) s.keys.set(x, *k);
  }
  if (!s.keys.find(leaf)) return;
  decoded->state = std::move(s);
  decoded->mu = std::move(mu);
  decoded_groups().put(storage, id, std::move(decoded));
}

}  // namespace

bool TEST_is_remembered(const StorageProvider& storage, ByteView group_id) {
  return decoded_groups().contains(storage, group_id);
}

Error storage_error(const StorageAdapterError& e) {
  return Error(
      e.kind() == StorageAdapterError::Kind::Storage ? ErrorCode::Storage : ErrorCode::InvalidState,
      e.message());
}

PersistedGroup to_persisted(const GroupMemberState& s) {
  PersistedGroup p;
  p.tree = s.tree;
  p.confirmation_tag = s.confirmation_tag;
  p.group_context = s.context;
  p.interim_transcript_hash = s.interim_transcript_hash;
  p.epoch_secrets = epoch_secrets_of(s.secrets);
  p.own_leaf_index = s.keys.own_leaf();
  p.message_secrets.max_epochs = 0;
  p.message_secrets.message_secrets.epoch = s.context.epoch;
  p.message_secrets.message_secrets.sender_data_secret = s.secrets.sender_data_secret;
  p.message_secrets.message_secrets.secret_tree = s.secret_tree;
  p.resumption_psk_store = resumption_store_of(s);
  p.join_config.wire_format_policy.incoming = s.config.incoming;
  p.join_config.number_of_resumption_psks = s.config.number_of_resumption_psks;
  p.join_config.padding_size = s.config.padding_size;
  p.join_config.use_ratchet_tree_extension = s.config.use_ratchet_tree_extension;
  p.join_config.sender_ratchet_configuration = s.config.sender_ratchet;
  if (s.active)
    p.state = GroupOperational{};
  else
    p.state = GroupInactive{};
  return p;
}

std::vector<HpkeKeyPair> epoch_key_pairs(const GroupMemberState& s) {
  std::vector<HpkeKeyPair> out;
  for (const auto& [x, key] : s.keys.all())
    out.push_back({to_bytes(key.public_key()), crypto::SecretBytes(key.private_bytes().view())});
  return out;
}

Result<GroupMemberState, Error> from_persisted(const PersistedGroup& p,
                                               const std::vector<HpkeKeyPair>& key_pairs) {
  GroupMemberState s;
  const JoinConfig& jc = p.join_config;
  if (jc.wire_format_policy.outgoing != OutgoingWireFormatPolicy::AlwaysCiphertext ||
      jc.max_past_epochs != 0)
    return Err(state_error("stored group uses a configuration this engine does not run"));
  s.config.incoming = jc.wire_format_policy.incoming;
  s.config.number_of_resumption_psks = jc.number_of_resumption_psks;
  BRENVIK_TRY(s.resumption_psks, resumption_ring_of(p.resumption_psk_store, jc));
  s.config.padding_size = jc.padding_size;
  s.config.use_ratchet_tree_extension = jc.use_ratchet_tree_extension;
  s.config.sender_ratchet = jc.sender_ratchet_configuration;
  s.context = p.group_context;
  s.tree = p.tree;
  s.active = std::holds_alternative<GroupOperational>(p.state);
  if (std::holds_alternative<PendingCommit>(p.state))
    return Err(state_error("stored group holds a pending commit; this engine merges at once"));
  if (p.message_secrets.message_secrets.epoch != p.group_context.epoch)
    return Err(state_error("message secrets belong to another epoch"));
  s.secrets = epoch_keys_of(p.epoch_secrets);
  s.secret_tree = p.message_secrets.message_secrets.secret_tree;
  s.interim_transcript_hash = p.interim_transcript_hash;
  s.confirmation_tag = p.confirmation_tag;

  uint32_t own = p.own_leaf_index;
  s.keys = TreePrivateKeys(own);
  if (!s.active) return s;
  if (own >= s.tree.leaf_count() || !s.tree.leaf(own))
    return Err(state_error("own leaf is not in the stored tree"));
  if (s.secret_tree.leaf_count() != s.tree.leaf_count())
    return Err(state_error("secret tree and ratchet tree disagree on the leaf count"));
  std::vector<NodeIndex> candidates{tree_math::leaf_to_node(own)};
  for (NodeIndex x : tree_math::direct_path(tree_math::leaf_to_node(own), s.tree.leaf_count()))
    candidates.push_back(x);
  for (const HpkeKeyPair& kp : key_pairs) {
    auto key = crypto::X25519PrivateKey::from_bytes(kp.private_key.view());
    if (!key.ok()) return Err(state_error("stored key pair is malformed"));
    if (!std::equal(kp.public_key.begin(), kp.public_key.end(), key->public_key().begin(),
                    key->public_key().end()))
      return Err(state_error("stored key pair's halves do not match"));
    for (NodeIndex x : candidates)
      if (!s.tree.blank(x)) {
        ByteView k = node_key(s.tree, x);
        if (std::equal(k.begin(), k.end(), kp.public_key.begin(), kp.public_key.end()))
          s.keys.set(x, *key);
      }
  }
  if (!s.keys.find(tree_math::leaf_to_node(own)))
    return Err(state_error("the own leaf's private key is not stored"));
  return s;
}

std::shared_ptr<std::mutex> group_lock(const StorageProvider& storage, ByteView group_id) {
  static LockTable* table = new LockTable;  // never destroyed: used until exit
  MutexLock guard(table->mu);
  if (auto it = table->locks.find(GroupKeyView{&storage, group_id}); it != table->locks.end())
    if (auto existing = it->second.lock()) return existing;
  if (table->locks.size() >= table->sweep_at) {
    std::erase_if(table->locks, [](const auto& entry) { return entry.second.expired(); });
    table->sweep_at = std::max<size_t>(64, 2 * table->locks.size());
  }
  auto mu = std::make_shared<std::mutex>();
  table->locks.insert_or_assign(GroupKey{&storage, to_bytes(group_id)}, mu);
  return mu;
}

HeldGroupLock lock_group(const StorageProvider& storage, ByteView group_id) {
  HeldGroupLock held{group_lock(storage, group_id), {}};
  held.lock = std::unique_lock<std::mutex>(*held.mu);
  return held;
}

// Whether `held` holds the lock of `group_id` in `storage`. The lock is an
// object handed from call to call, which the compiler's thread-safety
// analysis cannot follow, so the operations that take one check it here.
static bool holds_group_lock(const HeldGroupLock& held, const StorageProvider& storage,
                             ByteView group_id) {
  return held.mu && held.lock.owns_lock() && held.lock.mutex() == held.mu.get() &&
         held.mu == group_lock(storage, group_id);
}

static Error not_held() {
  return Error(ErrorCode::InvalidArgument, "the group's lock is not held");
}

StoredGroup& StoredGroup::operator=(StoredGroup&& o) noexcept {
  if (this == &o) return *this;
  give_back();
  borrowed_ = std::move(o.borrowed_);
  in_sync_ = o.in_sync_;
  group_ = std::move(o.group_);
  lock_ = std::move(o.lock_);  // unlocks ours while mu_ still owns its mutex
  mu_ = std::move(o.mu_);
  storage_ = o.storage_;
  saved_epoch_ = o.saved_epoch_;
  saved_proposals_ = o.saved_proposals_;
  return *this;
}

StoredGroup::~StoredGroup() {
  give_back();
}

void StoredGroup::give_back() {
  std::shared_ptr<DecodedGroup> borrowed = std::move(borrowed_);
  if (!borrowed || !group_) return;
  Bytes id = group_->group_id();
  if (in_sync_) {
    // Nothing changed the group since it last matched storage (an operation
    // that failed changed nothing): the next open may borrow it again.
    borrowed->state = std::move(*group_).into_state();
    group_.reset();
    decoded_groups().put(*storage_, id, std::move(borrowed));
  } else {
    decoded_groups().erase_if(*storage_, id, borrowed);
  }
}

HeldGroupLock StoredGroup::release() && {
  give_back();
  group_.reset();
  return HeldGroupLock{std::move(mu_), std::move(lock_)};
}

Result<std::optional<StoredGroup>, Error> StoredGroup::open(StorageProvider& storage,
                                                            ByteView group_id) {
  auto mu = group_lock(storage, group_id);
  std::unique_lock lock(*mu);
  std::vector<SeenLoad> made;
  if (auto known = decoded_groups().find(storage, group_id)) {
    bool same = true;
    for (size_t i = 0; i < known->loads.size(); ++i) {
      SeenLoad& want = known->loads[i];
      // A remembered failure never matches: whatever storage answers now
      // is decoded afresh (an entry with a state holds no failure anyway).
      auto r = storage.load_stamped(want.type, want.key, want.value, want.secret, want.stamp);
      if (r.ok() && r->same && !want.failure) {
        // Equal bytes: their stamp, new or the same, now stands for them.
        want.stamp = r->stamp;
        continue;
      }
      // The first answer that differs: the loads before it answered what
      // was remembered, and are replayed from there with this one.
      made.assign(known->loads.begin(), known->loads.begin() + ptrdiff_t(i));
      made.emplace_back(want.type, want.key);
      if (!r.ok()) {
        made.back().failure = std::move(r).error();
      } else {
        made.back().value = r->same ? want.value : std::move(r->value);
        made.back().stamp = r->stamp;
      }
      same = false;
      break;
    }
    if (same && known->state) {
      uint64_t epoch = known->state->context.epoch;
      size_t kept = known->state->proposals.size();
      known->mu = mu;
      StoredGroup sg(storage, std::move(mu), std::move(lock),
                     std::make_unique<Group>(std::move(*known->state)), epoch);
      known->state.reset();
      sg.saved_proposals_ = kept;
      sg.borrowed_ = std::move(known);
      sg.in_sync_ = true;
      return std::optional<StoredGroup>(std::move(sg));
    }
  }
  // Decode what storage holds. The loads made above are answered again
  // from memory rather than repeated, so the calls are those of one load.
  decoded_groups().erase(storage, group_id);
  ReplayingStorage replay(storage, std::move(made));
  auto loaded = load_group(replay, group_id);
  if (!loaded.ok()) return Err(storage_error(loaded.error()));
  if (!*loaded) return std::optional<StoredGroup>{};
  const PersistedGroup& p = (*loaded)->group;
  std::vector<HpkeKeyPair> pairs;
  if (std::holds_alternative<GroupOperational>(p.state)) {
    auto r = read_epoch_key_pairs(replay, group_id, p.group_context.epoch, p.own_leaf_index);
    if (!r.ok()) return Err(storage_error(r.error()));
    pairs = std::move(*r);
  }
  BRENVIK_TRY(GroupMemberState state, from_persisted(p, pairs));
  if (const auto& queued = (*loaded)->queued_proposals) {
    // A stored queue (even an empty one) means the group keeps proposals.
    state.config.keep_proposals = true;
    for (const QueuedProposal& q : *queued) {
      const FramedContent& fc = q.content.content;
      // A queue left from an earlier epoch (a crash between the group's
      // write and the queue's) is simply out of date.
      if (fc.epoch != state.context.epoch) continue;
      if (fc.content_type() != ContentType::proposal || !fc.sender.leaf_index() ||
          make_proposal_ref(tls_encode(q.content)) != q.proposal_ref)
        return Err(state_error("a queued proposal does not match its reference"));
      state.proposals.push_back({q.proposal_ref, q.content});
    }
  }
  // Remembered as borrowed by this open: the state is handed back when the
  // open ends.
  auto decoded = std::make_shared<DecodedGroup>();
  decoded->loads = replay.take_seen();
  decoded->mu = mu;
  decoded_groups().put(storage, group_id, decoded);
  uint64_t epoch = state.context.epoch;
  size_t kept = state.proposals.size();
  StoredGroup sg(storage, std::move(mu), std::move(lock), std::make_unique<Group>(std::move(state)),
                 epoch);
  sg.saved_proposals_ = kept;
  sg.borrowed_ = std::move(decoded);
  sg.in_sync_ = true;
  return std::optional<StoredGroup>(std::move(sg));
}

Result<void, Error> StoredGroup::store_full(const GroupMemberState& state,
                                            std::optional<uint64_t> previous_epoch) {
  ByteView id = state.context.group_id;
  uint32_t own = state.keys.own_leaf();
  StoreLog log(*storage_);
  if (state.active) {
    auto w = write_epoch_key_pairs(log, id, state.context.epoch, own, epoch_key_pairs(state));
    if (!w.ok()) return Err(storage_error(w.error()));
  }
  auto st = store_group(log, to_persisted(state));
  if (!st.ok()) return Err(storage_error(st.error()));
  if (state.config.keep_proposals) {
    BRENVIK_TRY_VOID(write_proposals(state));
  }
  if (previous_epoch) {
    // The epoch left behind: its keys must not outlive it (forward secrecy).
    auto d = delete_epoch_key_pairs(*storage_, id, *previous_epoch, own);
    if (!d.ok()) return Err(storage_error(d.error()));
    auto l = delete_own_leaf_nodes(*storage_, id);
    if (!l.ok()) return Err(storage_error(l.error()));
  }
  remember_stored(*storage_, state, log, mu_);
  return {};
}

Result<StoredGroup, Error> StoredGroup::create(StorageProvider& storage, ByteView group_id,
                                               const CredentialWithKey& credential,
                                               const crypto::Ed25519PrivateKey& signer,
                                               uint64_t now, const GroupConfig& config) {
  auto mu = group_lock(storage, group_id);
  std::unique_lock lock(*mu);
  BRENVIK_TRY(Group g, Group::create(group_id, credential, signer, now, config));
  decoded_groups().erase(storage, group_id);
  StoredGroup sg(storage, std::move(mu), std::move(lock), std::make_unique<Group>(std::move(g)), 0);
  BRENVIK_TRY_VOID(sg.store_full(sg.group_->snapshot(), std::nullopt));
  return sg;
}

Result<StoredGroup, Error> StoredGroup::join(StorageProvider& storage, StagedWelcome staged,
                                             ByteView key_package_ref) {
  HeldGroupLock held = lock_group(storage, staged.group_id());
  return join(storage, std::move(staged), key_package_ref, std::move(held));
}

Result<StoredGroup, Error> StoredGroup::join(StorageProvider& storage, StagedWelcome staged,
                                             ByteView key_package_ref, HeldGroupLock held) {
  Bytes id = staged.group_id();
  if (!holds_group_lock(held, storage, id)) return Err(not_held());
  auto mu = std::move(held.mu);
  auto lock = std::move(held.lock);
  BRENVIK_TRY(Group g, std::move(staged).into_group());
  decoded_groups().erase(storage, id);
  uint64_t epoch = g.epoch();
  StoredGroup sg(storage, std::move(mu), std::move(lock), std::make_unique<Group>(std::move(g)),
                 epoch);
  BRENVIK_TRY_VOID(sg.store_full(sg.group_->snapshot(), std::nullopt));
  // The key package is spent: its init key must not open another Welcome.
  auto d = delete_key_package(storage, key_package_ref);
  if (!d.ok()) return Err(storage_error(d.error()));
  return sg;
}

Result<void, Error> StoredGroup::write_proposals(const GroupMemberState& state) {
  std::vector<QueuedProposal> queue;
  for (const CachedProposal& c : state.proposals) queue.push_back({c.ref, c.content});
  auto w = write_queued_proposals(*storage_, state.context.group_id, queue);
  if (!w.ok()) return Err(storage_error(w.error()));
  saved_proposals_ = queue.size();
  return {};
}

Result<void, Error> StoredGroup::save() {
  Bytes id = group_->group_id();
  const auto [epoch, active] = group_->with_message_state([](const Group::MessageState& m) {
    return std::pair{m.epoch, m.active};
  });
  if (epoch == saved_epoch_ && active) {
    // Kept proposals only grow within an epoch; a new one rewrites the queue.
    std::vector<CachedProposal> kept = group_->kept_proposals();
    if (kept.size() != saved_proposals_) {
      decoded_groups().erase(*storage_, id);
      in_sync_ = false;
      GroupMemberState s;
      s.context.group_id = id;
      s.proposals = std::move(kept);
      BRENVIK_TRY_VOID(write_proposals(s));
    }
    // Written from the group's own tree, under its lock: no copy of it.
    StoreRecorder recorder(*storage_);
    auto w = group_->with_message_state([&](const Group::MessageState& m) {
      return write_message_secrets(recorder, id, m.epoch, m.sender_data_secret, m.secret_tree);
    });
    if (!w.ok()) {
      // Storage may hold either value now: decode it afresh next time.
      decoded_groups().erase(*storage_, id);
      in_sync_ = false;
      return Err(storage_error(w.error()));
    }
    remember_message_secrets(recorder.take_stored());
    return {};
  }
  // A new epoch (or the end of membership) rewrites the group: decode it
  // afresh next time, or from what store_full remembers.
  decoded_groups().erase(*storage_, id);
  in_sync_ = false;
  borrowed_.reset();
  BRENVIK_TRY_VOID(store_full(group_->snapshot(), saved_epoch_));
  saved_epoch_ = group_->epoch();
  return {};
}

void StoredGroup::remember_message_secrets(Bytes stored) {
  if (in_sync_ && borrowed_) {
    for (SeenLoad& l : borrowed_->loads) {
      if (l.type != store_label::message_secrets) continue;
      // Only the secret tree moved: the stored value now decodes to the
      // borrowed state, which holds that tree.
      if (l.value) crypto::secure_wipe(l.value->data(), l.value->size());
      l.value = std::move(stored);
      l.stamp = 0;  // the store gave none: the next open compares
      return;
    }
  }
  crypto::secure_wipe(stored.data(), stored.size());  // the value carries secrets
  in_sync_ = false;
}

Result<CommitOutput, Error> StoredGroup::add_members(std::span<const KeyPackage> key_packages,
                                                     const crypto::Ed25519PrivateKey& signer,
                                                     uint64_t now) {
  BRENVIK_TRY(CommitOutput out, group_->add_members(key_packages, signer, now));
  BRENVIK_TRY_VOID(save());
  return out;
}

Result<CommitOutput, Error> StoredGroup::add_members(
    std::span<const ValidatedKeyPackage> key_packages, const crypto::Ed25519PrivateKey& signer) {
  BRENVIK_TRY(CommitOutput out, group_->add_members(key_packages, signer));
  BRENVIK_TRY_VOID(save());
  return out;
}

Result<CommitOutput, Error> StoredGroup::remove_members(std::span<const uint32_t> leaf_indices,
                                                        const crypto::Ed25519PrivateKey& signer) {
  BRENVIK_TRY(CommitOutput out, group_->remove_members(leaf_indices, signer));
  BRENVIK_TRY_VOID(save());
  return out;
}

Result<CommitOutput, Error> StoredGroup::self_update(const crypto::Ed25519PrivateKey& signer) {
  BRENVIK_TRY(CommitOutput out, group_->self_update(signer));
  BRENVIK_TRY_VOID(save());
  return out;
}

Result<MlsMessage, Error> StoredGroup::create_application_message(
    ByteView data, const crypto::Ed25519PrivateKey& signer, ByteView authenticated_data) {
  BRENVIK_TRY(MlsMessage m, group_->create_application_message(data, signer, authenticated_data));
  BRENVIK_TRY_VOID(save());
  return m;
}

Result<ProcessedMessage, Error> StoredGroup::process_message(const MlsMessage& message,
                                                             uint64_t now) {
  BRENVIK_TRY(ProcessedMessage p, group_->process_message(message, now));
  BRENVIK_TRY_VOID(save());
  return p;
}

Result<void, Error> StoredGroup::keep_proposal(const ProposalReceived& proposal) {
  BRENVIK_TRY_VOID(group_->keep_proposal(proposal));
  return save();
}

Result<void, Error> StoredGroup::merge_staged_commit(StagedCommit staged) {
  BRENVIK_TRY_VOID(group_->merge_staged_commit(std::move(staged)));
  return save();
}

Result<KeyPackageWithKeys, Error> generate_stored_key_package(
    StorageProvider& storage, const CredentialWithKey& credential,
    const crypto::Ed25519PrivateKey& signer, uint64_t now) {
  BRENVIK_TRY(KeyPackageWithKeys kp, build_key_package(credential, signer, now));
  KeyPackageRecord rec{kp.key_package, crypto::SecretBytes(kp.init_key.private_bytes().view()),
                       crypto::SecretBytes(kp.encryption_key.private_bytes().view())};
  auto w = write_key_package(storage, make_key_package_ref(kp.key_package), rec);
  if (!w.ok()) return Err(storage_error(w.error()));
  return kp;
}

Result<StagedStoredWelcome, Error> stage_stored_welcome(StorageProvider& storage,
                                                        const Welcome& welcome,
                                                        const WelcomeOptions& options) {
  for (const EncryptedGroupSecrets& egs : welcome.secrets) {
    auto rec = read_key_package(storage, egs.new_member);
    if (!rec.ok()) return Err(storage_error(rec.error()));
    if (!*rec) continue;
    auto init = crypto::X25519PrivateKey::from_bytes((*rec)->private_init_key.view());
    auto enc = crypto::X25519PrivateKey::from_bytes((*rec)->private_encryption_key.view());
    if (!init.ok() || !enc.ok()) return Err(state_error("stored key package keys are malformed"));
    KeyPackageWithKeys own{(*rec)->key_package, std::move(*init), std::move(*enc)};
    BRENVIK_TRY(StagedWelcome staged, stage_welcome(welcome, own, options));
    return StagedStoredWelcome{std::move(staged), egs.new_member};
  }
  return Err(Error(ErrorCode::InvalidWelcome, "no key package of this client is a recipient"));
}

Result<void, Error> delete_stored_group(StorageProvider& storage, ByteView group_id) {
  HeldGroupLock held = lock_group(storage, group_id);
  return delete_stored_group(storage, group_id, held);
}

Result<void, Error> delete_stored_group(StorageProvider& storage, ByteView group_id,
                                        const HeldGroupLock& held) {
  if (!holds_group_lock(held, storage, group_id)) return Err(not_held());
  decoded_groups().erase(storage, group_id);
  auto loaded = load_group(storage, group_id);
  uint64_t epoch = 0;
  uint32_t own = 0;
  if (loaded.ok() && *loaded) {
    epoch = (*loaded)->group.group_context.epoch;
    own = (*loaded)->group.own_leaf_index;
  }
  auto d = delete_group(storage, group_id, epoch, own);
  if (!d.ok()) return Err(storage_error(d.error()));
  return {};
}

}  // namespace brenvik::rfc9420
