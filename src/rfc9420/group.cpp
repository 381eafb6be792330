/*
 * Runs the life cycle of one MLS group member: it creates a group or joins one from a Welcome,
 * sends application messages and commits, and takes in messages from others. The member's whole
 * state for an epoch sits in one GroupMemberState behind a mutex, and an epoch change builds a
 * complete successor state and then replaces the old one. A local commit replaces it at once,
 * while a received commit is first returned as a staged commit that takes effect when the caller
 * merges it. Joining decrypts the Welcome, checks the GroupInfo, tree and tags, and yields a
 * staged welcome that is then turned into a group.
 */
#include "rfc9420/group.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "rfc9420/cipher_suite.h"
#include "rfc9420/message_protection.h"
#include "util/hex.h"

namespace brenvik::rfc9420 {
namespace {

Error commit_error(std::string why) {
  return Error(ErrorCode::InvalidCommit, std::move(why));
}
Error welcome_error(std::string why) {
  return Error(ErrorCode::InvalidWelcome, std::move(why));
}
Error argument_error(std::string why) {
  return Error(ErrorCode::InvalidArgument, std::move(why));
}

// Moves out the secrets that outlive the key schedule step. The encryption, joiner and welcome
// secrets are not carried over, so callers build the secret tree and any Welcome from the
// EpochSecrets before handing them in here.
EpochKeys keys_from(EpochSecrets&& s) {
  EpochKeys k;
  k.sender_data_secret = std::move(s.sender_data_secret);
  k.exporter_secret = std::move(s.exporter_secret);
  k.external_secret = std::move(s.external_secret);
  k.confirmation_key = std::move(s.confirmation_key);
  k.membership_key = std::move(s.membership_key);
  k.resumption_psk = std::move(s.resumption_psk);
  k.epoch_authenticator = std::move(s.epoch_authenticator);
  k.init_secret = std::move(s.init_secret);
  return k;
}

// Serves as the commit secret of a commit without a path and as the PSK secret when no PSK is
// used. The function-local static is built once and lives to program end, so views taken from the
// returned reference do not dangle.
const Bytes& zero_secret() {
  static const Bytes z(kNh, 0);
  return z;
}

// Blank leaves are skipped, so a member's position in the list is not its leaf index: with leaves
// 0 and 2 filled and 1 blank, the second entry carries index 2. A credential that is not basic
// gives an empty identity.
std::vector<Member> list_members(const PublicTree& tree) {
  std::vector<Member> out;
  for (uint32_t l = 0; l < tree.leaf_count(); ++l) {
    const LeafNode* leaf = tree.leaf(l);
    if (!leaf) continue;
    const Bytes* id = leaf->credential.basic_identity();
    out.push_back({l, id ? *id : Bytes{}, leaf->signature_key, leaf->encryption_key});
  }
  return out;
}

// Linear scan over the filled leaves. The four-iterator form of std::equal also compares lengths,
// so a key that is merely a prefix of another does not match.
bool signature_key_in_tree(const PublicTree& tree, ByteView key) {
  for (uint32_t l = 0; l < tree.leaf_count(); ++l)
    if (const LeafNode* leaf = tree.leaf(l);
        leaf &&
        std::equal(leaf->signature_key.begin(), leaf->signature_key.end(), key.begin(), key.end()))
      return true;
  return false;
}

// Looks at parent nodes as well as leaves, because both carry encryption keys and a new leaf must
// not reuse either kind. The blank test has to come first: the leaf and parent pointers are
// dereferenced without a further check.
bool encryption_key_in_tree(const PublicTree& tree, ByteView key) {
  for (NodeIndex x = 0; x < tree.node_count(); ++x) {
    if (tree.blank(x)) continue;
    const Bytes* k = nullptr;
    if (tree_math::is_leaf(x))
      k = &tree.leaf(tree_math::node_to_leaf(x))->encryption_key;
    else
      k = &tree.parent_node(x)->encryption_key;
    if (std::equal(k->begin(), k->end(), key.begin(), key.end())) return true;
  }
  return false;
}

// The GroupContextExtensions a list of extensions may carry: no external
// senders (only members send into groups of this engine) and no unknown
// required capabilities.
bool has_external_senders(const std::vector<Extension>& exts) {
  return find_extension(exts, extension_type::external_senders) != nullptr;
}

// Produces the encoding that stage_welcome decodes again as a RatchetTree when the joiner was
// given no tree separately.
Bytes ratchet_tree_extension_data(const PublicTree& tree) {
  return tls_encode(tree.to_wire());
}

// Whether a leaf other than `except` carries this signature key.
bool signature_key_elsewhere(const PublicTree& tree, ByteView key, uint32_t except) {
  // The excepted leaf is the one about to be replaced. Its new content may keep the old signature
  // key, and without the exception an ordinary update would count as a duplicate of itself.
  for (uint32_t l = 0; l < tree.leaf_count(); ++l)
    if (const LeafNode* leaf = tree.leaf(l);
        l != except && leaf &&
        std::equal(leaf->signature_key.begin(), leaf->signature_key.end(), key.begin(), key.end()))
      return true;
  return false;
}

// Appends the current epoch's resumption PSK to the ring (§8.6), dropping
// the oldest beyond the configured number.
void remember_resumption_psk(GroupMemberState& s) {
  // Reads both the epoch and the resumption secret from the state, so the context and the secrets
  // of the new epoch must already be in place when this is called.
  const uint32_t keep = s.config.number_of_resumption_psks;
  // Zero turns the feature off, and entries inherited from an earlier state are dropped too.
  if (keep == 0) {
    s.resumption_psks.clear();
    return;
  }
  s.resumption_psks.push_back({s.context.epoch, s.secrets.resumption_psk});
  // Trims from the front, where the oldest epochs are. With keep = 3 and epochs 4, 5, 6, 7 in the
  // list, the range from begin to end - 3 holds just epoch 4, leaving 5, 6, 7.
  if (s.resumption_psks.size() > keep)
    s.resumption_psks.erase(s.resumption_psks.begin(),
                            s.resumption_psks.end() - static_cast<std::ptrdiff_t>(keep));
}

// A commit made up of only Add, PreSharedKey and ReInit proposals may leave out the update path;
// one proposal of another type, such as a Remove, makes the path mandatory. An empty proposal list
// is handled by the caller, which requires a path for it.
bool path_required_for(ProposalType t) {
  return t != proposal_type::add && t != proposal_type::psk && t != proposal_type::reinit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and accessors

Result<Group, Error> Group::create(ByteView group_id, const CredentialWithKey& credential,
                                   const crypto::Ed25519PrivateKey& signer, uint64_t now,
                                   const GroupConfig& config, std::vector<Extension> extensions) {
  if (group_id.empty()) return Err(argument_error("empty group id"));
  if (has_external_senders(extensions))
    return Err(argument_error("groups of this engine take no external senders"));
  // The creator's leaf is made like a key package's leaf; its init key is
  // never used.
  BRENVIK_TRY(KeyPackageWithKeys kp, build_key_package(credential, signer, now));

  // From here the state is filled in dependency order: the tree first, then the context that
  // hashes it, then the secrets derived from that context.
  GroupMemberState s;
  s.config = config;
  // The one-leaf tree goes through the same wire constructor that joiners use, so its errors
  // surface here as well.
  RatchetTree wire;
  wire.emplace_back(Node{tls::Case<NodeType::leaf, LeafNode>{kp.key_package.leaf_node}});
  BRENVIK_TRY(s.tree, PublicTree::from_wire(wire));
  // The creator sits at leaf 0, and the private half of that leaf's encryption key is stored under
  // the matching node index.
  s.keys = TreePrivateKeys(0);
  s.keys.set(tree_math::leaf_to_node(0), kp.encryption_key);
  s.context.cipher_suite = kSuite;
  s.context.group_id.assign(group_id.begin(), group_id.end());
  s.context.epoch = 0;
  s.context.tree_hash = s.tree.tree_hash();
  s.context.extensions = std::move(extensions);

  // Epoch 0 (RFC 9420 §11): a random init secret, an all-zero commit
  // secret, an empty confirmed transcript hash.
  auto init = crypto::random_secret_32();
  if (!init.ok()) return Err(Error::crypto(init.error()));
  // The encoded context is an input to the key schedule, so the group id, tree hash and extensions
  // must be final by now. A later change to any of them would leave the keys out of step with the
  // context.
  BRENVIK_TRY(EpochSecrets es, derive_epoch_secrets(init->view(), zero_secret(), zero_secret(),
                                                    tls_encode(s.context)));
  // The transcript starts here. The tag is computed over an empty confirmed hash, and the interim
  // hash made from it is what the first commit is chained onto.
  s.confirmation_tag = confirmation_tag(es.confirmation_key.view(), {});
  s.interim_transcript_hash = interim_transcript_hash({}, s.confirmation_tag);
  s.secret_tree = SecretTree(es.encryption_secret.view(), 1, config.sender_ratchet);
  s.secrets = keys_from(std::move(es));
  remember_resumption_psk(s);
  return Group(std::move(s));
}

// Empties the group under its own lock and hands the contents back by value. The return value is
// built before the lock is released, so another thread cannot see the state half moved.
Group::Moved Group::take() {
  MutexLock lock(mu_);
  return {std::move(state_), std::move(receive_)};
}

// Moves the state and the receive options but not the mutex: each group object keeps its own for
// life.
Group& Group::operator=(Group&& o) noexcept {
  if (this == &o) return *this;
  // One lock at a time: two opposite moves between the same groups cannot
  // deadlock.
  Moved m = o.take();
  MutexLock lock(mu_);
  state_ = std::move(m.state);
  receive_ = std::move(m.receive);
  return *this;
}

// This and the following accessors return copies made under the lock. A result stays usable after
// a later commit replaces the state, but it then describes an epoch that is past.
Bytes Group::group_id() const {
  MutexLock lock(mu_);
  return state_.context.group_id;
}
uint64_t Group::epoch() const {
  MutexLock lock(mu_);
  return state_.context.epoch;
}
uint32_t Group::own_leaf_index() const {
  MutexLock lock(mu_);
  return state_.keys.own_leaf();
}
bool Group::active() const {
  MutexLock lock(mu_);
  return state_.active;
}
GroupContext Group::context() const {
  MutexLock lock(mu_);
  return state_.context;
}
std::vector<Member> Group::members() const {
  MutexLock lock(mu_);
  return list_members(state_.tree);
}
// Gives a copy instead of the tree's pointer, which would dangle once a commit replaces the tree.
// A blank leaf gives nullopt.
std::optional<LeafNode> Group::leaf(uint32_t leaf_index) const {
  MutexLock lock(mu_);
  const LeafNode* l = state_.tree.leaf(leaf_index);
  return l ? std::optional<LeafNode>(*l) : std::nullopt;
}
crypto::SecretBytes Group::epoch_authenticator() const {
  MutexLock lock(mu_);
  return state_.secrets.epoch_authenticator;
}
// Reports 0 while the own leaf has no ratchets yet, since no application generation has been used
// in that case. The lookup only reads; it does not derive the ratchets.
uint32_t Group::next_application_generation() const {
  MutexLock lock(mu_);
  const auto& leaves = state_.secret_tree.leaves();
  const uint32_t own = state_.keys.own_leaf();
  if (own >= leaves.size() || !leaves[own]) return 0;
  return leaves[own]->application.next;
}
// Works from the current epoch's exporter secret, so the same label and context give a different
// value after the next commit. Members who want to share an export must be in the same epoch.
Result<crypto::SecretBytes, Error> Group::export_secret(std::string_view label, ByteView context,
                                                        size_t length) const {
  MutexLock lock(mu_);
  return mls_exporter(state_.secrets.exporter_secret.view(), label, context, length);
}
// The copy holds the epoch's secrets and private keys along with the public state. The receive
// options live outside the state and are not included.
GroupMemberState Group::snapshot() const {
  MutexLock lock(mu_);
  return state_;
}
// Callable on an rvalue only, since it leaves the group with moved-from state. The receive options
// are not part of the result.
GroupMemberState Group::into_state() && {
  MutexLock lock(mu_);
  return std::move(state_);
}

// ---------------------------------------------------------------------------
// Sending

Result<MlsMessage, Error> Group::create_application_message(ByteView data,
                                                            const crypto::Ed25519PrivateKey& signer,
                                                            ByteView authenticated_data) {
  // Held until the message is sealed, because sealing advances the own ratchet in the shared
  // secret tree. Two concurrent senders must not draw the same generation, which would mean the
  // same key and nonce.
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  FramedContent fc;
  fc.group_id = state_.context.group_id;
  fc.epoch = state_.context.epoch;
  fc.sender = Sender::member(state_.keys.own_leaf());
  fc.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  fc.content = ApplicationContent{Bytes(data.begin(), data.end())};
  // Signing comes before sealing, so a signing failure returns before a ratchet generation is
  // spent. The signature also covers the group context, which ties the message to this epoch.
  BRENVIK_TRY(AuthenticatedContent ac,
              sign_content(WireFormat::private_message, std::move(fc), signer, state_.context));
  // The pointer is obtained from the state's own secrets, so it is used only while the lock is
  // held.
  BRENVIK_TRY(const SenderDataSecret* sender_data,
              state_.secrets.sender_data.get(state_.secrets.sender_data_secret));
  BRENVIK_TRY(PrivateMessage pm,
              protect_private(ac, state_.secret_tree, *sender_data, state_.config.padding_size));
  MlsMessage m;
  m.body = tls::Case<WireFormat::private_message, PrivateMessage>{std::move(pm)};
  return m;
}

Result<CommitOutput, Error> Group::add_members(std::span<const KeyPackage> key_packages,
                                               const crypto::Ed25519PrivateKey& signer,
                                               uint64_t now) {
  {
    // A quick refusal before the validation work. The scope ends the lock here so that key
    // packages are validated without blocking other callers, and because the overload called below
    // takes the same lock itself.
    MutexLock lock(mu_);
    if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  }
  // One invalid key package refuses the whole batch before anything in the group changes.
  std::vector<ValidatedKeyPackage> checked;
  for (const KeyPackage& kp : key_packages) {
    BRENVIK_TRY(ValidatedKeyPackage v, validated(kp, now));
    checked.push_back(std::move(v));
  }
  // The group may have moved to another epoch or become inactive since the check above. The
  // overload tests activity again and compares keys against the tree it finds under its own lock.
  return add_members(checked, signer);
}

Result<CommitOutput, Error> Group::add_members(std::span<const ValidatedKeyPackage> key_packages,
                                               const crypto::Ed25519PrivateKey& signer) {
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  if (key_packages.empty()) return Err(argument_error("no key package to add"));
  std::vector<Proposal> proposals;
  std::vector<const KeyPackage*> added;
  for (const ValidatedKeyPackage& v : key_packages) {
    const KeyPackage& kp = v.key_package();
    // Signature keys are unique within a group, and receivers refuse a commit that breaks this in
    // stage_commit_locked. Catching it here avoids moving this member into an epoch the others
    // would reject.
    if (signature_key_in_tree(state_.tree, kp.leaf_node.signature_key))
      return Err(argument_error("a key package's signature key is already in the group"));
    // The tree check cannot see clashes inside the batch, because none of these members has been
    // added yet.
    for (const KeyPackage* other : added)
      if (other->leaf_node.signature_key == kp.leaf_node.signature_key)
        return Err(argument_error("two key packages share a signature key"));
    proposals.push_back(Proposal{Add{kp}});
    // Kept in the same order as the Add proposals: commit_locked pairs the n-th package with the
    // n-th added leaf when it writes the Welcome.
    added.push_back(&kp);
  }
  return commit_locked(std::move(proposals), true, signer, std::move(added));
}

Result<CommitOutput, Error> Group::remove_members(std::span<const uint32_t> leaf_indices,
                                                  const crypto::Ed25519PrivateKey& signer) {
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  if (leaf_indices.empty()) return Err(argument_error("no member to remove"));
  std::vector<Proposal> proposals;
  std::vector<uint32_t> seen;
  for (uint32_t l : leaf_indices) {
    // The committer supplies the new epoch's path from its own leaf, so that leaf must survive the
    // commit. Receivers refuse such a commit as well.
    if (l == state_.keys.own_leaf()) return Err(argument_error("a member cannot remove itself"));
    // Every index is checked before the commit is built. For the list 3, 5, 3 the first two pass
    // and the third is refused by the duplicate check below, with the tree still untouched.
    if (!state_.tree.leaf(l)) return Err(argument_error("no member at that leaf"));
    if (std::find(seen.begin(), seen.end(), l) != seen.end())
      return Err(argument_error("a leaf is named twice"));
    seen.push_back(l);
    proposals.push_back(Proposal{Remove{l}});
  }
  return commit_locked(std::move(proposals), true, signer, {});
}

// An empty proposal list with a path is how a member refreshes its own keys. Receivers insist on
// the path in that case.
Result<CommitOutput, Error> Group::self_update(const crypto::Ed25519PrivateKey& signer) {
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  return commit_locked({}, true, signer, {});
}

// The caller holds the lock and has checked that the group is active. The new epoch is assembled
// in a separate state and assigned in the last step, so an error return leaves the current epoch
// in force. On success this member is already in the new epoch, so the returned commit has to
// reach the others for them to follow.
Result<CommitOutput, Error> Group::commit_locked(std::vector<Proposal> proposals, bool with_path,
                                                 const crypto::Ed25519PrivateKey& signer,
                                                 std::vector<const KeyPackage*> added_packages) {
  const GroupMemberState& cur = state_;
  const uint32_t own = cur.keys.own_leaf();
  const LeafNode* own_leaf = cur.tree.leaf(own);
  if (!own_leaf) return Err(Error(ErrorCode::InvalidState, "own leaf is blank"));
  const auto& pk = signer.public_key();
  // Receivers verify the commit with the key in this member's current leaf, so another signer
  // would produce a commit they all refuse.
  if (!std::equal(pk.begin(), pk.end(), own_leaf->signature_key.begin(),
                  own_leaf->signature_key.end()))
    return Err(argument_error("signer does not match the own leaf"));

  // Only what carries over between epochs is copied. Kept proposals are left out because they are
  // bound to the epoch being closed; the secrets, secret tree and transcript values are computed
  // afresh below.
  GroupMemberState next;
  next.config = cur.config;
  next.tree = cur.tree;
  next.keys = cur.keys;
  next.context = cur.context;
  next.resumption_psks = cur.resumption_psks;

  // Proposals apply in the order of RFC 9420 §12.3: removes, then adds.
  std::vector<uint32_t> added_leaves;
  for (const Proposal& p : proposals)
    if (const auto* r = std::get_if<Remove>(&p.body))
      BRENVIK_TRY_VOID(next.tree.remove_leaf(r->removed));
  // The indices are collected in proposal order, which keeps them aligned with added_packages.
  for (const Proposal& p : proposals)
    if (const auto* a = std::get_if<Add>(&p.body))
      added_leaves.push_back(next.tree.add_leaf(a->key_package->leaf_node));

  // Carries the new epoch number but still the old confirmed transcript hash while the path is
  // encrypted. It cannot be otherwise: the new hash covers the commit, and the commit contains the
  // path. The receiving side uses the same intermediate context.
  GroupContext provisional = next.context;
  provisional.epoch = cur.context.epoch + 1;
  crypto::SecretBytes commit_secret(zero_secret());
  std::optional<GeneratedPath> gen;
  if (with_path) {
    // The new leaf keeps the member's credential, capabilities and extensions. These come from the
    // current tree, which stays unchanged while the next one is edited.
    LeafTemplate tmpl{own_leaf->credential, own_leaf->capabilities, own_leaf->extensions};
    // The added leaves are passed along because new members get their path secret through the
    // Welcome and not from the path's ciphertexts.
    auto g =
        generate_update_path(next.tree, own, tmpl, signer, provisional, next.keys, added_leaves);
    if (!g.ok()) return Err(std::move(g).error());
    gen = std::move(*g);
    commit_secret = gen->commit_secret;
  } else {
    next.keys.prune(next.tree);
    provisional.tree_hash = next.tree.tree_hash();
  }

  Commit commit;
  // Proposals travel inline, so receivers that keep no proposals can still process the commit.
  for (Proposal& p : proposals) commit.proposals.push_back(ProposalOrRef::inline_proposal(p));
  if (gen) commit.path = gen->path;

  FramedContent fc;
  fc.group_id = cur.context.group_id;
  fc.epoch = cur.context.epoch;
  fc.sender = Sender::member(own);
  fc.content = CommitContent{std::move(commit)};
  // Signed under the context of the epoch being left, which is the one receivers hold when the
  // commit arrives. The confirmation tag is still missing at this point because it depends on the
  // signature made here.
  BRENVIK_TRY(AuthenticatedContent ac,
              sign_content(WireFormat::private_message, std::move(fc), signer, cur.context));
  // The order from here is fixed: the signature feeds the transcript hash, the hash goes into the
  // new context, the context into the key schedule, and the schedule yields the confirmation key
  // for the tag.
  Bytes confirmed = confirmed_transcript_hash(cur.interim_transcript_hash, ac);
  provisional.confirmed_transcript_hash = confirmed;
  // The old epoch's init secret links the two epochs, so someone who knows only the commit secret
  // cannot derive the new keys.
  BRENVIK_TRY(EpochSecrets es,
              derive_epoch_secrets(cur.secrets.init_secret.view(), commit_secret.view(),
                                   zero_secret(), tls_encode(provisional)));
  Bytes tag = confirmation_tag(es.confirmation_key.view(), confirmed);
  // Must be set before the content is sealed below, since receivers refuse a commit without a tag.
  ac.auth.confirmation_tag = tag;

  // The commit travels under the keys of the epoch it leaves. A copy of the
  // secret tree is advanced so that a failure leaves the group untouched.
  SecretTree sending = cur.secret_tree;
  BRENVIK_TRY(PrivateMessage pm, protect_private(ac, sending, cur.secrets.sender_data_secret.view(),
                                                 cur.config.padding_size));

  next.context = std::move(provisional);
  next.interim_transcript_hash = interim_transcript_hash(confirmed, tag);
  next.confirmation_tag = tag;
  // Sized by the new tree, whose leaf count may differ from the old one after removes and adds.
  next.secret_tree =
      SecretTree(es.encryption_secret.view(), next.tree.leaf_count(), next.config.sender_ratchet);

  CommitOutput out;
  out.commit.body = tls::Case<WireFormat::private_message, PrivateMessage>{std::move(pm)};

  // A Welcome is made only when somebody joins; otherwise the output's welcome stays unset.
  if (!added_leaves.empty()) {
    GroupInfo gi;
    gi.group_context = next.context;
    // With this option off, joiners must get the ratchet tree another way and pass it in their
    // WelcomeOptions, or staging the Welcome fails.
    if (next.config.use_ratchet_tree_extension)
      gi.extensions.push_back(
          {extension_type::ratchet_tree, ratchet_tree_extension_data(next.tree)});
    gi.confirmation_tag = tag;
    gi.signer = own;
    // Comes after the extensions, tag and signer index are set, because the signature covers them.
    auto sig = sign_with_label(signer, "GroupInfoTBS", group_info_tbs(gi));
    if (!sig.ok()) return Err(Error::crypto(sig.error()));
    gi.signature = std::move(*sig);
    BRENVIK_TRY(KeyAndNonce kn, welcome_key_nonce(es.welcome_secret.view()));
    // The GroupInfo is sealed once for all joiners, under a key from the welcome secret. Each
    // joiner can derive that key from the joiner secret in its own entry.
    auto egi = crypto::aes128gcm_seal(kn.key.view(), kn.nonce.view(), {}, tls_encode(gi));
    if (!egi.ok()) return Err(Error::crypto(egi.error()));
    Welcome w;
    w.cipher_suite = kSuite;
    w.encrypted_group_info = std::move(*egi);
    for (size_t i = 0; i < added_leaves.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret.assign(es.joiner_secret.view().begin(), es.joiner_secret.view().end());
      if (gen) {
        // A joiner needs the secret of the lowest node it shares with the committer, and can
        // derive those above it. In a four-leaf tree with the committer at leaf 0, a joiner at
        // leaf 1 gets the secret of the node just above both, while one at leaf 3 gets the root's.
        auto anc = tree_math::common_ancestor(tree_math::leaf_to_node(added_leaves[i]),
                                              tree_math::leaf_to_node(own), next.tree.leaf_count());
        for (const auto& [x, secret] : gen->path_secrets)
          if (anc && x == *anc)
            gs.path_secret = PathSecret{Bytes(secret.view().begin(), secret.view().end())};
      }
      Bytes plain = tls_encode(gs);
      // The encrypted GroupInfo is the encryption context, which binds each joiner's secrets to
      // this Welcome. It therefore has to be sealed before this loop runs.
      auto ct =
          encrypt_with_label(added_packages[i]->init_key, "Welcome", w.encrypted_group_info, plain);
      // Wiped before the result is examined, so the error return leaves no plaintext in this
      // buffer either.
      crypto::secure_wipe(plain.data(), plain.size());
      if (!ct.ok()) return Err(Error::crypto(ct.error()));
      // The reference is how a joiner finds its own entry among those of the other new members.
      w.secrets.push_back({make_key_package_ref(*added_packages[i]), std::move(*ct)});
    }
    MlsMessage wm;
    wm.body = tls::Case<WireFormat::welcome, Welcome>{std::move(w)};
    out.welcome = std::move(wm);
  }

  // Left until now because the Welcome above still needed the joiner and welcome secrets.
  next.secrets = keys_from(std::move(es));
  remember_resumption_psk(next);
  // The one write to the group's state in this method; after it there is nothing left that can
  // fail. The old epoch's keys are replaced here, so messages from that epoch can no longer be
  // read.
  state_ = std::move(next);
  return out;
}

// ---------------------------------------------------------------------------
// Receiving

Result<ProcessedMessage, Error> Group::process_message(const MlsMessage& message, uint64_t now) {
  // One lock covers decryption, checks and the ratchet step, so the epoch cannot change in
  // between. A commit is only staged here: the group stays in its epoch until merge_staged_commit
  // is called.
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  const IncomingWireFormatPolicy incoming = state_.config.incoming;
  AuthenticatedContent ac;
  // A message that fails any later check must not consume its generation:
  // its ratchet step is committed only at the end. Taking the key from a
  // sender whose ratchets exist changes nothing in the tree; a first
  // message from a sender derives them, which is done on a copy of the tree
  // (kept only when the message is accepted), so that a refused message
  // leaves the tree exactly as it was stored.
  std::optional<RatchetStep> step;
  std::optional<SecretTree> derived;
  if (const PrivateMessage* pm = message.get<PrivateMessage>()) {
    // Checked first, since the keys held here open only messages of the current epoch. A message
    // from an earlier or later epoch is refused before a key is derived.
    BRENVIK_TRY_VOID(check_group_and_epoch(pm->group_id, pm->epoch, state_.context));
    // The content type is readable outside the ciphertext, so the policy applies before
    // decryption. Application messages pass even under this policy, as they are sent only
    // encrypted.
    if (pm->content_type != ContentType::application &&
        incoming == IncomingWireFormatPolicy::AlwaysPlaintext)
      return Err(Error(ErrorCode::InvalidContent,
                       "this group accepts handshake messages only in plaintext"));
    BRENVIK_TRY(const SenderDataSecret* sender_data,
                state_.secrets.sender_data.get(state_.secrets.sender_data_secret));
    // Called within this call, under the lock held here.
    SecretTree* live = &state_.secret_tree;
    auto tree_for = [live, &derived](uint32_t sender_leaf) -> SecretTree& {
      if (live->has_ratchets(sender_leaf)) return *live;
      derived = *live;
      return *derived;
    };
    // The sender's leaf index is itself encrypted, so the tree to use cannot be chosen up front;
    // the callback chooses it once the index is known. The step is handed back and not yet
    // applied.
    BRENVIK_TRY(ac, unprotect_private(*pm, live->leaf_count(), tree_for, *sender_data,
                                      state_.context, step));
  } else if (const PublicMessage* pub = message.get<PublicMessage>()) {
    if (incoming == IncomingWireFormatPolicy::AlwaysCiphertext)
      return Err(Error(ErrorCode::InvalidContent,
                       "this group accepts handshake and application messages only encrypted"));
    // Only members send into these groups; checked before the membership
    // tag, which only member senders carry (§6.2).
    if (pub->content.sender.type() != SenderType::member)
      return Err(Error(ErrorCode::InvalidSender, "not a member sender"));
    BRENVIK_TRY(ac, unprotect_public(*pub, state_.secrets.membership_key.view(), state_.context));
  } else {
    return Err(Error(ErrorCode::InvalidContent, "not a protocol message"));
  }
  auto sender_leaf = ac.content.sender.leaf_index();
  if (!sender_leaf) return Err(Error(ErrorCode::InvalidSender, "not a member sender"));
  // This member's own commits take effect when they are created, so processing one again would
  // have no epoch to apply to.
  if (*sender_leaf == state_.keys.own_leaf())
    return Err(Error(ErrorCode::InvalidSender, "a message from this member itself"));
  const LeafNode* leaf = state_.tree.leaf(*sender_leaf);
  if (!leaf) return Err(Error(ErrorCode::InvalidSender, "the sender's leaf is blank"));
  // The key comes from this member's tree, not from the message. Decryption alone shows only that
  // some member sent it; the signature shows which one.
  BRENVIK_TRY_VOID(verify_content_signature(ac, leaf->signature_key, state_.context));

  ProcessedMessage out;
  out.epoch = ac.content.epoch;
  out.sender = ac.content.sender;
  out.wire_format = ac.wire_format;
  out.authenticated_data = ac.content.authenticated_data;
  switch (ac.content.content_type()) {
    case ContentType::application:
      out.content = ApplicationData{std::get<ApplicationContent>(ac.content.content).value};
      break;
    case ContentType::proposal: {
      ProposalReceived received;
      received.proposal = std::get<ProposalContent>(ac.content.content).value;
      // Computed over the whole authenticated content, signature included, so two sendings of an
      // equal proposal body can have different references.
      received.ref = make_proposal_ref(tls_encode(ac));
      received.content = ac;
      out.content = std::move(received);
      break;
    }
    case ContentType::commit: {
      // If staging fails, the method returns here and the ratchet step below is not applied.
      BRENVIK_TRY(StagedCommit staged, stage_commit_locked(ac, now));
      out.content = std::move(staged);
      break;
    }
    case ContentType::reserved:
      return Err(Error(ErrorCode::InvalidContent, "reserved content type"));
  }
  if (step) {
    // The step belongs to the tree it was taken from. When the sender's ratchets were first
    // derived on the copy, the step is applied there and the copy becomes the live tree; otherwise
    // the live tree is stepped in place.
    if (derived) {
      derived->commit(std::move(*step));
      state_.secret_tree = std::move(*derived);
    } else {
      state_.secret_tree.commit(std::move(*step));
    }
  }
  return out;
}

// Works out the epoch a received commit leads to without altering the group's state. The caller
// holds the lock and has established that the content is a commit from a member with a verified
// signature; the variant access and the sender index below depend on that.
Result<StagedCommit, Error> Group::stage_commit_locked(const AuthenticatedContent& ac,
                                                       uint64_t now) {
  const GroupMemberState& cur = state_;
  const Commit& commit = std::get<CommitContent>(ac.content.content).value;
  const uint32_t committer = *ac.content.sender.leaf_index();
  const uint32_t own = cur.keys.own_leaf();
  if (!ac.auth.confirmation_tag) return Err(commit_error("no confirmation tag"));

  StagedCommit staged;
  staged.from_epoch_ = cur.context.epoch;
  staged.committer_ = committer;

  // Resolve references against the proposals kept this epoch (§12.4).
  for (const ProposalOrRef& por : commit.proposals) {
    if (const Proposal* p = por.proposal()) {
      // An inline proposal counts as the committer's own, whereas a referenced one keeps its
      // original sender. The difference matters for Update, which acts on the sender's leaf.
      staged.proposals_.push_back({*p, committer});
      continue;
    }
    if (!cur.config.keep_proposals)
      return Err(Error(ErrorCode::UnsupportedProposal,
                       "proposals by reference are not accepted; commits carry them inline"));
    const ProposalRef& ref = *por.reference();
    const CachedProposal* found = nullptr;
    for (const CachedProposal& c : cur.proposals)
      if (c.ref == ref) found = &c;
    if (!found) return Err(commit_error("unknown proposal reference " + hex_encode(ref)));
    // The unchecked accesses hold because keep_proposal stores only proposals that come from
    // members.
    staged.proposals_.push_back({std::get<ProposalContent>(found->content.content.content).value,
                                 *found->content.content.sender.leaf_index()});
  }

  // Proposal-list validation (§12.2) and whether a path is required (§12.4).
  bool path_required = commit.proposals.empty();
  // These point into staged.proposals_, which must not grow from here on, as a reallocation would
  // leave them dangling.
  std::vector<const CommittedProposal*> updates, removes, adds, psks, gces, reinits;
  for (const CommittedProposal& cp : staged.proposals_) {
    const ProposalType type = cp.proposal.type();
    if (path_required_for(type)) path_required = true;
    switch (type) {
      case proposal_type::add:
        adds.push_back(&cp);
        break;
      case proposal_type::update:
        // A committer renews its own leaf through the update path, so an Update from it would be a
        // second, conflicting replacement of the same leaf.
        if (cp.sender == committer) return Err(commit_error("an Update proposal of the committer"));
        updates.push_back(&cp);
        break;
      case proposal_type::remove:
        removes.push_back(&cp);
        break;
      case proposal_type::psk:
        psks.push_back(&cp);
        break;
      case proposal_type::reinit:
        reinits.push_back(&cp);
        break;
      case proposal_type::group_context_extensions:
        gces.push_back(&cp);
        break;
      case proposal_type::external_init:
        return Err(commit_error("an ExternalInit proposal in a member's commit"));
      default:
        return Err(Error(ErrorCode::UnsupportedProposal,
                         "proposal type " + std::to_string(type) + " is not supported"));
    }
  }
  if (gces.size() > 1) return Err(commit_error("more than one GroupContextExtensions proposal"));
  if (!reinits.empty() && staged.proposals_.size() > 1)
    return Err(commit_error("a ReInit proposal together with other proposals"));
  // One-sided on purpose: a path may be present when none is required, for instance with an
  // Add-only commit made by add_members.
  if (path_required && !commit.path) return Err(commit_error("the commit needs an update path"));

  GroupMemberState next;
  next.config = cur.config;
  next.tree = cur.tree;
  next.keys = cur.keys;
  next.context = cur.context;
  next.resumption_psks = cur.resumption_psks;
  bool self_removed = false;
  const bool check_lifetimes = receive_.check_received_lifetimes;

  GroupContext provisional = next.context;
  provisional.epoch = cur.context.epoch + 1;
  // New extensions go into the provisional context before the path is processed and the key
  // schedule runs, because both use that context.
  if (!gces.empty()) {
    provisional.extensions = std::get<GroupContextExtensions>(gces[0]->proposal.body).extensions;
    if (has_external_senders(provisional.extensions))
      return Err(commit_error("groups of this engine take no external senders"));
  }

  std::vector<uint32_t> touched;  // leaves changed by an Update or Remove
  // Allows one Update or Remove for each leaf. If leaf 2 sent an Update and the commit also
  // removes leaf 2, the second call for 2 fails and the commit is refused.
  auto touch = [&](uint32_t l) -> Result<void, Error> {
    if (std::find(touched.begin(), touched.end(), l) != touched.end())
      return Err(commit_error("two Update or Remove proposals for one leaf"));
    touched.push_back(l);
    return {};
  };
  for (const CommittedProposal* cp : updates) {
    const uint32_t l = cp->sender;
    BRENVIK_TRY_VOID(touch(l));
    if (l == own)
      return Err(commit_error("an Update of this member's leaf, which it never proposed"));
    const LeafNode& leaf = *std::get<Update>(cp->proposal.body).leaf_node;
    if (leaf.leaf_node_source() != LeafNodeSource::update)
      return Err(commit_error("an Update's leaf is not update-sourced"));
    auto lv = validate_leaf_node(leaf, cur.context.group_id, l);
    if (!lv.ok()) return Err(commit_error("an Update's leaf: " + lv.error().message()));
    // Compared with the tree as changed so far, so this also catches two Updates in one commit
    // that bring the same key, and an Update that keeps its old one.
    if (encryption_key_in_tree(next.tree, leaf.encryption_key))
      return Err(commit_error("an Update's encryption key is already in the tree"));
    if (signature_key_elsewhere(next.tree, leaf.signature_key, l))
      return Err(commit_error("an Update's signature key belongs to another member"));
    BRENVIK_TRY_VOID(next.tree.update_leaf(l, leaf));
  }
  // Removes follow Updates and precede Adds, matching the order of RFC 9420. Every member must
  // edit the tree in the same order or the tree hashes differ.
  for (const CommittedProposal* cp : removes) {
    const uint32_t l = std::get<Remove>(cp->proposal.body).removed;
    if (l == committer) return Err(commit_error("the committer removes itself"));
    BRENVIK_TRY_VOID(touch(l));
    if (!next.tree.leaf(l)) return Err(commit_error("a Remove names a blank leaf"));
    // Only noted here. The remaining proposals are still checked, and the path and key schedule
    // steps below then take the branch for a departed member.
    if (l == own) self_removed = true;
    BRENVIK_TRY_VOID(next.tree.remove_leaf(l));
  }
  std::vector<uint32_t> added_leaves;
  for (const CommittedProposal* cp : adds) {
    const KeyPackage& kp = *std::get<Add>(cp->proposal.body).key_package;
    auto v = validate_key_package(kp, now, check_lifetimes);
    if (!v.ok())
      return Err(commit_error("an added key package is invalid: " + v.error().message()));
    // The tree already reflects the removes and earlier adds. A removed member can therefore be
    // added back with the same signature key in one commit, while two Adds sharing a key are
    // refused at the second.
    if (signature_key_in_tree(next.tree, kp.leaf_node.signature_key))
      return Err(commit_error("an added member's signature key is already in the group"));
    if (encryption_key_in_tree(next.tree, kp.leaf_node.encryption_key))
      return Err(commit_error("an added member's encryption key is already in the tree"));
    added_leaves.push_back(next.tree.add_leaf(kp.leaf_node));
  }

  // Pre-shared keys in commit order (§8.4).
  std::vector<PskInput> psk_inputs;
  // Without a PSK source (no resumption PSKs kept, no external table given)
  // the group takes no pre-shared keys at all.
  if (!psks.empty() && cur.config.number_of_resumption_psks == 0 && receive_.external_psks.empty())
    return Err(Error(ErrorCode::UnsupportedProposal, "this group takes no pre-shared keys"));
  for (const CommittedProposal* cp : psks) {
    const PreSharedKeyId& id = std::get<PreSharedKey>(cp->proposal.body).psk;
    if (id.psk_nonce.size() != kNh) return Err(commit_error("a PSK nonce has the wrong size"));
    // Compares each id with those accepted before it, so the second of two equal ids is the one
    // that fails.
    for (const PskInput& seen : psk_inputs)
      if (seen.id == id) return Err(commit_error("two PreSharedKey proposals name one PSK"));
    if (const auto* ext = std::get_if<ExternalPsk>(&id.psk)) {
      const ExternalPskEntry* entry = nullptr;
      for (const ExternalPskEntry& e : receive_.external_psks)
        if (e.psk_id == ext->psk_id) entry = &e;
      if (!entry) return Err(commit_error("unknown external PSK " + hex_encode(ext->psk_id)));
      psk_inputs.push_back({id, entry->psk});
      continue;
    }
    const auto& res = std::get<ResumptionPsk>(id.psk);
    if (res.usage != ResumptionPskUsage::application)
      return Err(commit_error("a resumption PSK for reinitialisation or branching"));
    if (res.psk_group_id != cur.context.group_id)
      return Err(Error(ErrorCode::UnsupportedProposal, "a resumption PSK of another group"));
    const EpochResumptionPsk* kept = nullptr;
    // A PSK is found only while its epoch is still in the ring. With three kept and the group in
    // epoch 7, the ring can hold 5, 6 and 7, so a proposal naming epoch 4 fails.
    for (const EpochResumptionPsk& r : cur.resumption_psks)
      if (r.epoch == res.psk_epoch) kept = &r;
    if (!kept)
      return Err(commit_error("no resumption PSK kept for epoch " + std::to_string(res.psk_epoch)));
    // A view into the current state's ring, which stays unchanged while the lock is held.
    psk_inputs.push_back({id, kept->secret.view()});
  }
  // Runs for an empty list too; the result must then equal the zero secret that commit_locked uses
  // for its commits, or the two sides would derive different epochs.
  BRENVIK_TRY(crypto::SecretBytes psk_secret, compute_psk_secret(psk_inputs));

  if (!reinits.empty()) {
    const ReInit& r = std::get<ReInit>(reinits[0]->proposal.body);
    if (r.version < ProtocolVersion::mls10)
      return Err(commit_error("a ReInit to an earlier protocol version"));
    // Recorded for the caller and for the end of this method, where its presence makes the next
    // state inactive.
    staged.reinit_ = r;
  }

  crypto::SecretBytes commit_secret(zero_secret());
  if (commit.path) {
    const LeafNode& pl = commit.path->leaf_node;
    auto lv = validate_leaf_node(pl, cur.context.group_id, committer);
    if (!lv.ok()) return Err(commit_error("update path leaf: " + lv.error().message()));
    // The committer may keep its signature key or change it, but may not take one that another
    // leaf holds.
    if (signature_key_elsewhere(next.tree, pl.signature_key, committer))
      return Err(commit_error("update path leaf: signature key belongs to another member"));
    if (self_removed) {
      // A removed member is no longer in the tree the path was encrypted to, so it applies only
      // the public part and gets no commit secret.
      BRENVIK_TRY_VOID(
          merge_update_path(next.tree, committer, *commit.path, provisional, added_leaves));
    } else {
      // Decrypts the path with the private keys copied into the next state and yields the commit
      // secret. The provisional context still holds the old transcript hash here, as it did when
      // the committer encrypted the path.
      BRENVIK_TRY(commit_secret, process_update_path(next.tree, committer, *commit.path,
                                                     provisional, next.keys, added_leaves));
    }
    staged.path_leaf_ = pl;
  } else {
    next.keys.prune(next.tree);
    provisional.tree_hash = next.tree.tree_hash();
  }

  // Only after the path is processed may the new hash enter the context; setting it earlier would
  // give the path decryption a different context from the committer's.
  Bytes confirmed = confirmed_transcript_hash(cur.interim_transcript_hash, ac);
  provisional.confirmed_transcript_hash = confirmed;
  next.context = std::move(provisional);
  if (self_removed) {
    // A removed member holds no key to the new epoch: it cannot check the
    // confirmation tag and keeps nothing but the fact that it left.
    next.active = false;
    next.secrets = EpochKeys{};
    next.resumption_psks.clear();
    next.secret_tree =
        SecretTree(zero_secret(), next.tree.leaf_count(), next.config.sender_ratchet);
    next.interim_transcript_hash = interim_transcript_hash(confirmed, *ac.auth.confirmation_tag);
    next.confirmation_tag = *ac.auth.confirmation_tag;
    staged.next_ = std::move(next);
    return staged;
  }
  BRENVIK_TRY(EpochSecrets es,
              derive_epoch_secrets(cur.secrets.init_secret.view(), commit_secret.view(),
                                   psk_secret.view(), tls_encode(next.context)));
  // Matches only if this member reached the same tree, context, transcript and secrets as the
  // committer. Staging depends on it to catch a divergence before the state can be merged.
  if (!verify_confirmation_tag(es.confirmation_key.view(), confirmed, *ac.auth.confirmation_tag))
    return Err(Error(ErrorCode::InvalidConfirmationTag));
  next.interim_transcript_hash = interim_transcript_hash(confirmed, *ac.auth.confirmation_tag);
  next.confirmation_tag = *ac.auth.confirmation_tag;
  next.secret_tree =
      SecretTree(es.encryption_secret.view(), next.tree.leaf_count(), next.config.sender_ratchet);
  next.secrets = keys_from(std::move(es));
  remember_resumption_psk(next);
  if (staged.reinit_) {
    // The group ends here (§11.2): its last epoch stays readable, and the
    // members continue in the new group the ReInit describes.
    next.active = false;
    next.reinitialised = true;
  }
  staged.next_ = std::move(next);
  return staged;
}

// Replaces the whole state, so the old epoch's keys and kept proposals go with it; the receive
// options stay. Merging a commit that removes this member or carries a ReInit leaves the group
// inactive.
Result<void, Error> Group::merge_staged_commit(StagedCommit staged) {
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  // Several commits may be staged in one epoch, but only one can win. If two were staged in epoch
  // 7, merging the first moves the group to 8, and the second, still marked 7, is refused.
  if (staged.from_epoch_ != state_.context.epoch ||
      staged.next_.context.group_id != state_.context.group_id)
    return Err(argument_error("the staged commit does not belong to the group's current epoch"));
  state_ = std::move(staged.next_);
  return {};
}

// Stores a proposal so that a later commit in this epoch can name it by reference. The list is not
// carried into the next epoch's state.
Result<void, Error> Group::keep_proposal(const ProposalReceived& proposal) {
  MutexLock lock(mu_);
  if (!state_.active) return Err(Error(ErrorCode::GroupInactive));
  if (!state_.config.keep_proposals) return Err(argument_error("this group keeps no proposals"));
  const FramedContent& fc = proposal.content.content;
  // stage_commit_locked relies on both conditions when it resolves a reference, since it reads the
  // proposal and the sender's leaf without checking again.
  if (fc.content_type() != ContentType::proposal || !fc.sender.leaf_index())
    return Err(argument_error("not a member's proposal"));
  if (fc.group_id != state_.context.group_id || fc.epoch != state_.context.epoch)
    return Err(argument_error("the proposal belongs to another group or epoch"));
  // The reference is computed here rather than taken from the caller, so a
  // commit can only ever name what was processed.
  ProposalRef ref = make_proposal_ref(tls_encode(proposal.content));
  for (const CachedProposal& c : state_.proposals)
    if (c.ref == ref) return {};
  state_.proposals.push_back({std::move(ref), proposal.content});
  return {};
}

std::vector<CachedProposal> Group::kept_proposals() const {
  MutexLock lock(mu_);
  return state_.proposals;
}

// Held apart from the epoch state, so the options survive merges. They affect commits staged
// afterwards, not ones already staged.
void Group::set_receive_options(ReceiveOptions options) {
  MutexLock lock(mu_);
  receive_ = std::move(options);
}

// ---------------------------------------------------------------------------
// Joining

std::vector<Member> StagedWelcome::members() const {
  return list_members(state_.tree);
}

// Consumes the staged welcome. The external sender rule is applied here and not while staging, so
// the caller can still look at such a group's members before it is refused.
Result<Group, Error> StagedWelcome::into_group() && {
  if (has_external_senders(state_.context.extensions))
    return Err(welcome_error("the group context names external senders"));
  return Group(std::move(state_));
}

// Opens a Welcome in two layers: the init key opens this joiner's group secrets, and a key derived
// from those opens the GroupInfo shared by all joiners. Nothing about the group's tree or
// signature is checked here; stage_welcome does that.
Result<DecryptedWelcome, Error> decrypt_welcome(const Welcome& welcome, const KeyPackage& own,
                                                const crypto::X25519PrivateKey& init_key,
                                                std::span<const ExternalPskEntry> external_psks) {
  if (welcome.cipher_suite != kSuite) return Err(welcome_error("unsupported cipher suite"));
  KeyPackageRef ref = make_key_package_ref(own);
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets)
    if (s.new_member == ref) mine = &s;
  if (!mine) return Err(welcome_error("no secrets for this key package"));

  // The encrypted GroupInfo must be the same bytes the sender used as context, so an entry copied
  // into a different Welcome does not decrypt.
  auto plain = decrypt_with_label(init_key, "Welcome", welcome.encrypted_group_info,
                                  mine->encrypted_group_secrets.kem_output,
                                  mine->encrypted_group_secrets.ciphertext);
  if (!plain.ok()) return Err(welcome_error("group secrets do not decrypt"));
  auto gs = tls_decode<GroupSecrets>(plain->view());
  if (!gs.ok()) return Err(Error::codec(gs.error()));
  if (gs->joiner_secret.size() != kNh)
    return Err(welcome_error("joiner secret has the wrong size"));

  std::vector<PskInput> psks;
  // The order of the ids is kept, because the combined PSK secret depends on it. One id without a
  // matching table entry ends the join, as the welcome key could not be derived without it.
  for (const PreSharedKeyId& id : gs->psks) {
    const auto* ext = std::get_if<ExternalPsk>(&id.psk);
    if (!ext) return Err(Error(ErrorCode::UnsupportedProposal, "resumption PSKs are not kept"));
    const ExternalPskEntry* found = nullptr;
    for (const auto& e : external_psks)
      if (e.psk_id == ext->psk_id) found = &e;
    if (!found) return Err(welcome_error("the Welcome needs an unknown pre-shared key"));
    psks.push_back({id, found->psk});
  }
  DecryptedWelcome out;
  BRENVIK_TRY(out.psk_secret, compute_psk_secret(psks));

  // The welcome secret depends only on the joiner and PSK secrets; the rest
  // of the schedule needs the GroupContext inside the encrypted GroupInfo.
  auto member = kdf_extract(gs->joiner_secret, out.psk_secret.view());
  auto welcome_secret = derive_secret(member.view(), "welcome");
  if (!welcome_secret.ok()) return Err(Error::crypto(welcome_secret.error()));
  BRENVIK_TRY(KeyAndNonce kn, welcome_key_nonce(welcome_secret->view()));
  auto gi_bytes =
      crypto::aes128gcm_open(kn.key.view(), kn.nonce.view(), {}, welcome.encrypted_group_info);
  if (!gi_bytes.ok()) return Err(welcome_error("group info does not decrypt"));
  auto gi = tls_decode<GroupInfo>(*gi_bytes);
  if (!gi.ok()) return Err(Error::codec(gi.error()));
  out.secrets = std::move(*gs);
  out.group_info = std::move(*gi);
  return out;
}

// Checks a decrypted Welcome against the tree and builds the joiner's first state. The checks
// build on each other: the signature vouches for the context, the context's hash for the tree, and
// the confirmation tag for the derived secrets.
Result<StagedWelcome, Error> stage_welcome(const Welcome& welcome, const KeyPackageWithKeys& own,
                                           const WelcomeOptions& options) {
  BRENVIK_TRY(DecryptedWelcome dw,
              decrypt_welcome(welcome, own.key_package, own.init_key, options.external_psks));
  const GroupSecrets* gs = &dw.secrets;
  const GroupInfo* gi = &dw.group_info;
  const crypto::SecretBytes& psk_secret = dw.psk_secret;
  const GroupContext& ctx = gi->group_context;
  if (ctx.cipher_suite != kSuite) return Err(welcome_error("group uses another cipher suite"));
  if (ctx.group_id.empty()) return Err(welcome_error("empty group id"));

  RatchetTree wire;
  // A tree supplied by the caller takes precedence over one in the GroupInfo. Either way it has to
  // match the tree hash below.
  if (options.ratchet_tree) {
    wire = *options.ratchet_tree;
  } else {
    const Extension* ext = find_extension(gi->extensions, extension_type::ratchet_tree);
    if (!ext) return Err(welcome_error("no ratchet tree in the Welcome and none supplied"));
    auto t = tls_decode<RatchetTree>(ext->extension_data);
    if (!t.ok()) return Err(Error::codec(t.error()));
    wire = std::move(*t);
  }
  auto tree = PublicTree::from_wire(wire);
  if (!tree.ok()) return Err(welcome_error("malformed ratchet tree: " + tree.error().message()));

  const LeafNode* signer_leaf = tree->leaf(gi->signer);
  // The signer index comes from the message and may name a blank or missing leaf, so it is tested
  // before the key is read.
  if (!signer_leaf) return Err(welcome_error("the group info signer is not a member"));
  auto sig_ok = verify_with_label(signer_leaf->signature_key, "GroupInfoTBS", group_info_tbs(*gi),
                                  gi->signature);
  if (!sig_ok.ok() || !*sig_ok) return Err(welcome_error("group info signature does not verify"));
  // The signature covers the context but not a separately supplied tree. This comparison ties the
  // two together.
  if (tree->tree_hash() != ctx.tree_hash) return Err(welcome_error("tree hash does not match"));
  auto valid =
      validate_tree_for_join(*tree, ctx.group_id, options.now, options.check_received_lifetimes);
  if (!valid.ok()) return Err(welcome_error(valid.error().message()));

  // The own leaf is the one identical to the key package's.
  std::optional<uint32_t> own_leaf;
  // The whole leaf is compared, not just a key, so the position found carries exactly the content
  // this member published in its key package.
  for (uint32_t l = 0; l < tree->leaf_count(); ++l)
    if (const LeafNode* leaf = tree->leaf(l); leaf && *leaf == own.key_package.leaf_node)
      own_leaf = l;
  if (!own_leaf) return Err(welcome_error("the tree has no leaf for this key package"));

  TreePrivateKeys keys(*own_leaf);
  keys.set(tree_math::leaf_to_node(*own_leaf), own.encryption_key);
  // Present when the commit that added this member had a path. It belongs to the lowest node
  // shared with the signer, the same node commit_locked picks for each added leaf.
  if (gs->path_secret) {
    auto anc = tree_math::common_ancestor(tree_math::leaf_to_node(*own_leaf),
                                          tree_math::leaf_to_node(gi->signer), tree->leaf_count());
    if (!anc || gi->signer == *own_leaf)
      return Err(welcome_error("path secret without an ancestor"));
    // Gives this member the private keys it needs on its way to the root, and fails if they do not
    // fit the public keys in the tree.
    auto implanted = keys.implant(*tree, gi->signer, *anc, gs->path_secret->path_secret);
    if (!implanted.ok())
      return Err(
          welcome_error("path secret does not match the tree: " + implanted.error().message()));
  }

  // The joiner never held the previous init secret or the commit secret, so it enters the key
  // schedule at the joiner secret, which already combines them.
  BRENVIK_TRY(EpochSecrets es, derive_epoch_secrets_from_joiner(
                                   gs->joiner_secret, psk_secret.view(), tls_encode(ctx)));
  if (!verify_confirmation_tag(es.confirmation_key.view(), ctx.confirmed_transcript_hash,
                               gi->confirmation_tag))
    return Err(welcome_error("confirmation tag does not verify"));

  StagedWelcome sw;
  GroupMemberState& s = sw.state_;
  s.config = options.config;
  s.interim_transcript_hash =
      interim_transcript_hash(ctx.confirmed_transcript_hash, gi->confirmation_tag);
  s.confirmation_tag = gi->confirmation_tag;
  // Must read the leaf count before the tree is moved into the state a few lines below.
  s.secret_tree =
      SecretTree(es.encryption_secret.view(), tree->leaf_count(), s.config.sender_ratchet);
  s.secrets = keys_from(std::move(es));
  s.context = ctx;
  s.tree = std::move(*tree);
  s.keys = std::move(keys);
  // Called last because it needs the context and secrets set above. The ring of a new member
  // starts with the epoch it joined, so it cannot serve resumption PSKs of earlier epochs.
  remember_resumption_psk(s);
  sw.signer_ = gi->signer;
  return sw;
}

}  // namespace brenvik::rfc9420
