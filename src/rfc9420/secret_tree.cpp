/*
 * Derives per-message keys from one encryption secret, through a binary tree down to two ratchets
 * for each leaf, handshake and application. Secrets are erased once what follows from them is
 * derived, so a used key cannot be computed again. Taking a key has two stages: prepare computes a
 * RatchetStep without moving the ratchet, and commit then applies it, so a dropped step costs
 * nothing. A step must be committed before another is prepared for the same ratchet. The tree can
 * be saved with state and rebuilt with from_state, which checks what it is given. Sender-data keys
 * are derived separately, at the end.
 */
#include "rfc9420/secret_tree.h"

#include "rfc9420/tree_math.h"

namespace brenvik::rfc9420 {
namespace {

// Converts a crypto error to this module's Error, so that callers can pass it on through
// BRENVIK_TRY.
Result<crypto::SecretBytes, Error> lift(Result<crypto::SecretBytes, CryptoError> r) {
  if (!r.ok()) return Err(Error::crypto(r.error()));
  return std::move(r).value();
}

// A ratchet secret made ready for the three expansions it gives: key,
// nonce and the next generation's secret.
Result<crypto::HkdfPrk, Error> prk_of(ByteView secret) {
  auto prk = crypto::HkdfPrk::create(secret);
  if (!prk.ok()) return Err(Error::crypto(prk.error()));
  return std::move(prk).value();
}

// The generation enters both derivations and is also stored, because commit files and erases
// skipped keys by it.
Result<RatchetKey, Error> key_at(const crypto::HkdfPrk& secret, uint32_t generation) {
  RatchetKey k;
  k.generation = generation;
  BRENVIK_TRY(k.key, lift(derive_tree_secret(secret, "key", generation, kNk)));
  BRENVIK_TRY(k.nonce, lift(derive_tree_secret(secret, "nonce", generation, kNn)));
  return k;
}

}  // namespace

// Only the root secret is held at first; leaf_ratchets derives the others on demand.
SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves, SenderRatchetConfig config)
    : n_leaves_(n_leaves), config_(config) {
  uint64_t width = tree_math::node_width(n_leaves);
  node_secrets_.resize(width);
  leaves_.resize(n_leaves);
  if (auto root = tree_math::root(n_leaves))
    node_secrets_[*root] = crypto::SecretBytes(encryption_secret);
}

Result<SecretTree::LeafRatchets*, Error> SecretTree::leaf_ratchets(uint32_t leaf) {
  if (leaf >= n_leaves_) return Err(Error(ErrorCode::InvalidSender, "leaf outside the tree"));
  // Once a leaf has its ratchets its node secret is gone, so they must come from here and cannot
  // be derived again.
  if (leaves_[leaf]) return &*leaves_[leaf];

  // Walk up to the nearest ancestor whose secret is still held, then derive
  // down to the leaf, keeping each sibling's secret and deleting the rest.
  using tree_math::NodeIndex;
  NodeIndex x = tree_math::leaf_to_node(leaf);
  std::vector<NodeIndex> path{x};
  // With 4 leaves and only root 3 held, leaf 2 gives the path 4, 5, 3. Going down, 3 yields 1 and
  // 5, then 5 yields 4 and 6. Nodes 1 and 6 stay held for the other leaves, so leaf 3 later starts
  // at node 6 directly.
  while (node_secrets_[path.back()].empty()) {
    auto p = tree_math::parent(path.back(), n_leaves_);
    if (!p) return Err(Error(ErrorCode::SecretReused, "secret tree node already consumed"));
    path.push_back(*p);
  }
  for (size_t i = path.size() - 1; i > 0; --i) {
    NodeIndex n = path[i];
    NodeIndex l = *tree_math::left(n, n_leaves_);
    NodeIndex r = *tree_math::right(n, n_leaves_);
    BRENVIK_TRY(node_secrets_[l],
                lift(expand_with_label(node_secrets_[n].view(), "tree", as_bytes("left"), kNh)));
    BRENVIK_TRY(node_secrets_[r],
                lift(expand_with_label(node_secrets_[n].view(), "tree", as_bytes("right"), kNh)));
    // Cleared only after both children exist: clearing sooner would lose the sibling's subtree,
    // and keeping it would allow the children to be derived again.
    node_secrets_[n].clear();
  }
  LeafRatchets lr;
  ByteView ls = node_secrets_[x].view();
  BRENVIK_TRY(lr.handshake.secret, lift(expand_with_label(ls, "handshake", {}, kNh)));
  BRENVIK_TRY(lr.application.secret, lift(expand_with_label(ls, "application", {}, kNh)));
  // Both ratchet secrets are read through a view of this one, so it goes last. If a derivation
  // fails before this, it is still held and a later call can retry.
  node_secrets_[x].clear();
  leaves_[leaf] = std::move(lr);
  return &*leaves_[leaf];
}

// Leaves the ratchet itself untouched, though the first use of a leaf does consume tree secrets
// through leaf_ratchets.
Result<RatchetStep, Error> SecretTree::prepare(uint32_t leaf, RatchetKind kind,
                                               uint32_t generation) {
  BRENVIK_TRY(LeafRatchets * lr, leaf_ratchets(leaf));
  Ratchet& r = kind == RatchetKind::handshake ? lr->handshake : lr->application;
  RatchetStep step;
  step.leaf_ = leaf;
  step.kind_ = kind;
  if (generation < r.next) {
    auto it = r.skipped.find(generation);
    if (it != r.skipped.end()) {
      // The key is copied and stays in the map until commit erases it.
      step.key_ = it->second;
      step.from_cache_ = true;
      return step;
    }
    // The window counts back from the newest generation received (next - 1).
    if (r.next - 1 - generation > config_.out_of_order_tolerance)
      return Err(Error(ErrorCode::GenerationTooOld));
    // A key inside the window that is no longer held counts as used. With next at 10 and a
    // tolerance of 5, a missing generation 4 ends here, while 3 is too old.
    return Err(Error(ErrorCode::SecretReused));
  }
  // Generation is at least next here, so the subtraction cannot wrap. The limit bounds how many
  // derivations one message can cause.
  if (generation - r.next > config_.maximum_forward_distance)
    return Err(Error(ErrorCode::GenerationTooFar));
  if (r.secret.empty()) return Err(Error(ErrorCode::GenerationTooFar, "ratchet exhausted"));

  // Walk the ratchet forward, keeping the keys of skipped generations that
  // stay inside the out-of-order window.
  crypto::SecretBytes secret = r.secret;
  // With next 0, generation 7 and a tolerance of 5, generations 0 and 1 only advance the secret, 2
  // to 6 are kept as skipped and 7 becomes the step's key. The walk uses a copy of the secret, so
  // an error on the way changes nothing in the ratchet.
  for (uint32_t g = r.next;; ++g) {
    const bool wanted = g == generation || generation - g <= config_.out_of_order_tolerance;
    BRENVIK_TRY(crypto::HkdfPrk prk, prk_of(secret.view()));
    if (g == generation) {
      BRENVIK_TRY(step.key_, key_at(prk, g));
    } else if (wanted) {
      BRENVIK_TRY(RatchetKey k, key_at(prk, g));
      step.skipped_.push_back(std::move(k));
    }
    // One more generation would wrap to 0. The empty secret makes prepare report an exhausted
    // ratchet from then on.
    if (g == UINT32_MAX) {
      step.new_secret_ = crypto::SecretBytes();  // no generation after the last
      step.new_next_ = g;
      break;
    }
    BRENVIK_TRY(secret, lift(derive_tree_secret(prk, "secret", g, kNh)));
    if (g == generation) {
      step.new_secret_ = std::move(secret);
      step.new_next_ = g + 1;
      break;
    }
  }
  return step;
}

// Does not reserve the generation: until the step is committed, another call returns the same key
// and nonce.
Result<RatchetStep, Error> SecretTree::prepare_next(uint32_t leaf, RatchetKind kind) {
  BRENVIK_TRY(uint32_t next, next_generation(leaf, kind));
  return prepare(leaf, kind, next);
}

// Not const, because asking may derive the leaf's ratchets and can fail in the same ways.
Result<uint32_t, Error> SecretTree::next_generation(uint32_t leaf, RatchetKind kind) {
  BRENVIK_TRY(LeafRatchets * lr, leaf_ratchets(leaf));
  return (kind == RatchetKind::handshake ? lr->handshake : lr->application).next;
}

// The step must come from prepare on this tree, since the leaf's ratchets are used without
// checking that they exist.
void SecretTree::commit(RatchetStep&& step) {
  auto& lr = *leaves_[step.leaf_];
  Ratchet& r = step.kind_ == RatchetKind::handshake ? lr.handshake : lr.application;
  if (step.from_cache_) {
    // A late message uses up its stored key and leaves the ratchet position alone.
    r.skipped.erase(step.key_.generation);
    return;
  }
  r.secret = std::move(step.new_secret_);
  r.next = step.new_next_;
  // Moving forward can also expire keys from earlier walks: with a tolerance of 5 and next now 12,
  // generation 5 is dropped below and 6 stays.
  for (auto& k : step.skipped_) {
    uint32_t g = k.generation;
    r.skipped.emplace(g, std::move(k));
  }
  // Forget skipped keys that fell out of the window behind the newest.
  while (!r.skipped.empty() &&
         r.next - 1 - r.skipped.begin()->first > config_.out_of_order_tolerance)
    r.skipped.erase(r.skipped.begin());
}

// The result contains live secrets. Skipped keys are listed in ascending generation order, which
// from_state requires.
SecretTreeState SecretTree::state() const {
  SecretTreeState s;
  s.leaf_count = n_leaves_;
  s.config = config_;
  s.node_secrets = node_secrets_;
  s.leaves.reserve(leaves_.size());
  auto copy = [](const Ratchet& r) {
    SecretTreeState::Ratchet out;
    out.secret = r.secret;
    out.next = r.next;
    for (const auto& [g, k] : r.skipped) out.skipped.push_back(k);
    return out;
  };
  for (const auto& l : leaves_) {
    if (!l) {
      // An empty entry keeps the list aligned, since a position in it is the leaf index.
      s.leaves.emplace_back();
      continue;
    }
    s.leaves.push_back(SecretTreeState::Leaf{copy(l->handshake), copy(l->application)});
  }
  return s;
}

Result<SecretTree, Error> SecretTree::from_state(SecretTreeState s) {
  auto bad = [](std::string why) {
    return Err(Error(ErrorCode::Codec, "inconsistent secret tree state: " + std::move(why)));
  };
  if (s.leaf_count == 0 || s.leaf_count > (uint32_t{1} << 31)) return bad("leaf count");
  if (s.node_secrets.size() != tree_math::node_width(s.leaf_count))
    return bad("node count does not match the leaf count");
  if (s.leaves.size() != s.leaf_count) return bad("ratchet count does not match the leaf count");
  // An empty secret is allowed: it marks a node that is consumed or not derived yet.
  for (const auto& n : s.node_secrets)
    if (!n.empty() && n.size() != kNh) return bad("node secret size");

  SecretTree t;
  t.n_leaves_ = s.leaf_count;
  t.config_ = s.config;
  t.node_secrets_ = std::move(s.node_secrets);
  t.leaves_.clear();
  t.leaves_.resize(s.leaf_count);
  auto load = [&](SecretTreeState::Ratchet& in, Ratchet& out) -> Result<void, Error> {
    if (!in.secret.empty() && in.secret.size() != kNh) return bad("ratchet secret size");
    out.secret = std::move(in.secret);
    out.next = in.next;
    for (auto& k : in.skipped) {
      // This also refuses any skipped key when next is 0, so the next - 1 below cannot wrap.
      if (k.generation >= in.next) return bad("skipped generation not below the next one");
      if (in.next - 1 - k.generation > s.config.out_of_order_tolerance)
        return bad("skipped generation outside the out-of-order window");
      if (k.key.size() != kNk || k.nonce.size() != kNn) return bad("skipped key size");
      // Strict ascent rules out duplicates, which the map would silently drop, and makes the end
      // the right insertion hint.
      if (!out.skipped.empty() && out.skipped.rbegin()->first >= k.generation)
        return bad("skipped generations not ascending");
      uint32_t g = k.generation;
      out.skipped.emplace_hint(out.skipped.end(), g, std::move(k));
    }
    return {};
  };
  for (uint32_t i = 0; i < s.leaf_count; ++i) {
    if (!s.leaves[i]) continue;
    LeafRatchets lr;
    BRENVIK_TRY_VOID(load(s.leaves[i]->handshake, lr.handshake));
    BRENVIK_TRY_VOID(load(s.leaves[i]->application, lr.application));
    t.leaves_[i] = std::move(lr);
  }
  return t;
}

Result<SenderDataSecret, Error> SenderDataSecret::create(ByteView sender_data_secret) {
  BRENVIK_TRY(crypto::HkdfPrk prk, prk_of(sender_data_secret));
  return SenderDataSecret(std::move(prk));
}

Result<KeyAndNonce, Error> SenderDataSecret::key_nonce(ByteView ciphertext) const {
  // A ciphertext shorter than kNh is sampled whole.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kNh));
  KeyAndNonce kn;
  BRENVIK_TRY(kn.key, lift(expand_with_label(prk_, "key", sample, kNk)));
  BRENVIK_TRY(kn.nonce, lift(expand_with_label(prk_, "nonce", sample, kNn)));
  return kn;
}

// One-off form that prepares the secret on each call; PreparedSenderData keeps the prepared form
// between calls.
Result<KeyAndNonce, Error> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  BRENVIK_TRY(SenderDataSecret prepared, SenderDataSecret::create(sender_data_secret));
  return prepared.key_nonce(ciphertext);
}

// The returned pointer belongs to made_, so use it only until a call with a different secret. If
// preparing fails, made_ stays empty and the next call tries again.
Result<const SenderDataSecret*, Error> PreparedSenderData::get(const crypto::SecretBytes& secret) {
  if (!made_ || made_->from != secret) {
    made_.reset();  // the old secret's form goes before the new one is made
    BRENVIK_TRY(SenderDataSecret prepared, SenderDataSecret::create(secret.view()));
    made_ = std::make_shared<const Made>(Made{secret, std::move(prepared)});
  }
  return &made_->prepared;
}

}  // namespace brenvik::rfc9420
