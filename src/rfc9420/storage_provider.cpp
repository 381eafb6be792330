/*
 * Turns an MLS group's state and key material into JSON text, hands it to a StorageProvider under
 * a label and a hashed key, and builds the same values again from what was stored. Field lists,
 * one JsonRecord per type, drive both directions, and small codecs cover the fields with a form of
 * their own. Values pass through write_label() and read_label(), which wipe their text buffers and
 * turn failures into a StorageAdapterError. A group is spread over several labels written one
 * after another, so load_group() reads them all and checks them against each other before it
 * assembles anything. The hand-written live writers near the end must give the same text as the
 * field lists.
 */
#include "rfc9420/storage_provider.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "crypto/sha256.h"
#include "rfc9420/cipher_suite.h"
#include "rfc9420/tree_math.h"
#include "util/hex.h"
#include "util/json_reader.h"
#include "util/json_record.h"
#include "util/json_writer.h"

namespace brenvik::rfc9420 {

// Built on load() alone: the whole value is fetched first and compare_loaded() then sets it
// against `expected`. A load failure travels into compare_loaded() as part of its first argument.
Result<ComparedLoad, StorageFailure> StorageProvider::load_compared(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
    bool secret) {
  return compare_loaded(load(type, key), expected, secret);
}

namespace {

using Kind = StorageAdapterError::Kind;

// ---------------------------------------------------------------------------
// Key digests.

void write_vec(JsonWriter& w, ByteView bytes) {
  // Bytes 1 and 2 become {"vec":[1,2]}. The key digests hash text made by this function, so its
  // form decides where entries are found as well as how they look.
  w.begin_object().key("vec").byte_array(bytes).end_object();
}

// The hash is taken over the exact JSON text, so a change of field order, field name or spacing in
// a key record gives another digest, and entries already stored under the old one are no longer
// found. The result is 64 hex characters.
std::string digest_of(std::string_view key_record) {
  return hex_encode(crypto::sha256(as_bytes(key_record)));
}

// ---------------------------------------------------------------------------
// Writing values.

// Secrets pass through these buffers; they are wiped before they are freed.
struct WipedString {
  std::string text;
  // Clears the characters the string holds at the end of its life. Text that was moved out or
  // reallocated before then is not reached, so fill the string once and leave it in place.
  ~WipedString() { crypto::secure_wipe(text.data(), text.size()); }
};
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { crypto::secure_wipe(bytes.data(), bytes.size()); }
};

// Null is what the node list needs for a secret that is consumed or not derived yet. write_nulls()
// gives the same text for the live tree, so the two must stay alike.
void write_secret_or_null(JsonWriter& w, const crypto::SecretBytes& s) {
  if (s.empty())
    w.null();
  else
    w.byte_array(s.view());
}

// ---------------------------------------------------------------------------
// Reading values. Every reader consumes exactly one JSON value.

using Status = JsonStatus;
// What a value reader returns. read_label() turns the JsonError inside into a StorageAdapterError
// of kind Deserialization.
template <typename T>
using Read = Result<T, JsonError>;

// An array whose entries are null (blank, appended as an empty entry) or a
// value that `read_one()` reads.
template <typename Vec, typename ReadOne>
Status read_nullable_array(JsonReader& r, Vec& out, ReadOne read_one) {
  BRENVIK_TRY_VOID(r.begin_array());
  for (;;) {
    BRENVIK_TRY(bool more, r.next_element());
    if (!more) return {};
    // Peeking leaves the null where it is, so the blank branch still has to read it before the
    // loop asks for the next element.
    BRENVIK_TRY(bool blank, r.peek_null());
    if (blank) {
      BRENVIK_TRY_VOID(r.read_null());
      out.emplace_back();
      continue;
    }
    BRENVIK_TRY(auto v, read_one());
    // The entry is built from the value itself, so `Vec` needs an element type that can be made
    // both from nothing (a blank) and from what `read_one()` returns.
    out.emplace_back(std::move(v));
  }
}

Read<crypto::SecretBytes> read_secret(JsonReader& r) {
  BRENVIK_TRY(Bytes b, r.read_byte_array());
  // Moving `b` in hands over the buffer itself, so the bytes that were parsed are the bytes that
  // get wiped. The returned secret is built before `wipe` is destroyed, which keeps the view
  // readable for as long as it is needed.
  WipedBytes wipe{std::move(b)};
  return crypto::SecretBytes(ByteView(wipe.bytes));
}

// A secret of exactly kNh bytes, or empty (a secret already deleted).
Read<crypto::SecretBytes> read_hash_secret(JsonReader& r) {
  BRENVIK_TRY(crypto::SecretBytes s, read_secret(r));
  // A stored [] has length 0 and passes as a deleted secret. Any other length than kNh is refused
  // here, before the value can be used as input to a key derivation.
  if (!s.empty() && s.size() != kNh)
    return Err(r.error("invalid length " + std::to_string(s.size()) + ", expected " +
                       std::to_string(kNh) + " secret bytes"));
  return s;
}

Read<Bytes> read_vec(JsonReader& r) {
  static constexpr JsonField kFields[] = {{"vec", FieldRule::Required}};
  Bytes out;
  // The record has one field, so the callback ignores the index it is given. The byte array is
  // assigned to the captured `out`, while a failure leaves through the Status and ends the whole
  // read.
  BRENVIK_TRY_VOID(read_record(r, "struct VLBytes", kFields, [&](size_t) -> Status {
    BRENVIK_TRY(out, r.read_byte_array());
    return {};
  }));
  return out;
}

Read<crypto::SecretBytes> read_secret_vec(JsonReader& r) {
  BRENVIK_TRY(Bytes b, read_vec(r));
  // Takes over the buffer that read_vec() filled, for the same reason as in read_secret(): the
  // plain bytes are cleared once the secret has been built from them.
  WipedBytes wipe{std::move(b)};
  return crypto::SecretBytes(ByteView(wipe.bytes));
}

// A value kept as its TLS encoding inside a byte array.
template <typename T>
Read<T> read_tls(JsonReader& r, std::string_view what) {
  BRENVIK_TRY(Bytes b, r.read_byte_array());
  // A failed decode is reported through the JSON reader, so the caller sees one error type for bad
  // JSON and for bad TLS. With `what` as "leaf node" the message starts with "invalid leaf node:
  // ".
  auto v = tls_decode<T>(b);
  if (!v.ok())
    return Err(
        r.error("invalid " + std::string(what) + ": " + std::string(tls_error_message(v.error()))));
  return std::move(v).value();
}

// ---------------------------------------------------------------------------
// Codecs of the stored fields that have their own form.

// A secret as a byte array; read through a wiped buffer.
struct SecretCodec {
  // An empty secret goes out as [], not as null. HashSecretOrNullCodec is the one for fields where
  // null is expected.
  void write(JsonWriter& w, const crypto::SecretBytes& s) const { w.byte_array(s.view()); }
  Status read(JsonReader& r, crypto::SecretBytes& out) const {
    BRENVIK_TRY(out, read_secret(r));
    return {};
  }
};

// A secret of exactly kNh bytes, or empty.
struct HashSecretCodec : SecretCodec {
  // Hides the base class's read() and keeps its write(). The functions are not virtual, so the
  // codec has to be used by its own type for the length check to take place.
  Status read(JsonReader& r, crypto::SecretBytes& out) const {
    BRENVIK_TRY(out, read_hash_secret(r));
    return {};
  }
};

// A hash-sized secret where an empty one is written as null.
struct HashSecretOrNullCodec {
  void write(JsonWriter& w, const crypto::SecretBytes& s) const { write_secret_or_null(w, s); }
  // Accepts null and, through read_hash_secret(), also []. Both come back as an empty secret,
  // though writing gives null.
  Status read(JsonReader& r, crypto::SecretBytes& out) const {
    BRENVIK_TRY(bool blank, r.peek_null());
    if (blank) {
      // Resets `out` explicitly, so that a secret it held before does not survive the reading of a
      // null.
      out = crypto::SecretBytes();
      return r.read_null();
    }
    BRENVIK_TRY(out, read_hash_secret(r));
    return {};
  }
};

// Bytes and secrets wrapped as {"vec":[...]}.
struct VecCodec {
  void write(JsonWriter& w, const Bytes& b) const { write_vec(w, b); }
  Status read(JsonReader& r, Bytes& out) const {
    BRENVIK_TRY(out, read_vec(r));
    return {};
  }
};
// Places no condition on the length: whatever byte count is stored, zero included, comes back as
// it was. The hash-sized secrets use HashSecretCodec instead.
struct SecretVecCodec {
  void write(JsonWriter& w, const crypto::SecretBytes& s) const { write_vec(w, s.view()); }
  Status read(JsonReader& r, crypto::SecretBytes& out) const {
    BRENVIK_TRY(out, read_secret_vec(r));
    return {};
  }
};

// A value kept as its TLS encoding inside a byte array; `what` names it in
// the reader's refusal.
template <typename T>
struct TlsBytesCodec {
  // A view, so the text must outlive the codec. The field lists pass string literals, which do.
  std::string_view what;
  void write(JsonWriter& w, const T& v) const { w.byte_array(tls_encode(v)); }
  Status read(JsonReader& r, T& out) const {
    BRENVIK_TRY(out, read_tls<T>(r, what));
    return {};
  }
};

// Only version 1.0 is accepted back.
struct ProtocolVersionCodec {
  void write(JsonWriter& w, ProtocolVersion v) const { w.u64(uint64_t(v)); }
  // Reads a 16-bit number first, so a value too large for the version field is already refused by
  // the reader. `out` is set after the comparison, which leaves it untouched when the version is
  // refused.
  Status read(JsonReader& r, ProtocolVersion& out) const {
    BRENVIK_TRY(uint16_t v, r.read_u16());
    if (v != uint16_t(ProtocolVersion::mls10))
      return Err(r.error("unsupported protocol version " + std::to_string(v)));
    out = ProtocolVersion::mls10;
    return {};
  }
};

// The secret tree through its state; the state's consistency is checked
// where it is read.
struct SecretTreeCodec {
  // state() copies every node secret and ratchet. write_live_secret_tree() writes the same text
  // without that copy, for the write that follows a message.
  void write(JsonWriter& w, const SecretTree& tree) const { write_json_record(w, tree.state()); }
  Status read(JsonReader& r, SecretTree& out) const {
    // Two stages: the field list checks the JSON form and the secret lengths, then from_state()
    // checks what the fields mean together, such as counts that fit leaf_count. `out` is replaced
    // when both have passed.
    BRENVIK_TRY(SecretTreeState s, read_json_record<SecretTreeState>(r));
    auto tree = SecretTree::from_state(std::move(s));
    if (!tree.ok()) return Err(r.error(tree.error().detail()));
    out = std::move(tree).value();
    return {};
  }
};

// The names stand without their enumerators, so they must be listed in the enumerators' order,
// here and in the incoming codec. They are also the stored text: changing one makes policies
// already written unreadable.
constexpr NamedEnumJsonCodec<OutgoingWireFormatPolicy, 2> kOutgoingCodec{
    "enum OutgoingWireFormatPolicy", {"AlwaysPlaintext", "AlwaysCiphertext"}};
constexpr NamedEnumJsonCodec<IncomingWireFormatPolicy, 3> kIncomingCodec{
    "enum IncomingWireFormatPolicy", {"AlwaysPlaintext", "AlwaysCiphertext", "Mixed"}};

}  // namespace
}  // namespace brenvik::rfc9420

// ---------------------------------------------------------------------------
// The field list of every stored record: the writers and readers below are
// derived from these.

namespace brenvik {

namespace gs = rfc9420;

// Each specialisation like this one pairs a stored field name with a member, and a codec where the
// default does not fit. Fields are written in the order of the tuple. Members can be renamed
// freely, but a changed string no longer matches the records already stored.
template <>
struct JsonRecord<gs::ParentNode> {
  static constexpr std::string_view kName = "struct ParentNode";
  static constexpr auto fields() {
    using T = gs::ParentNode;
    return std::tuple{json_field("encryption_key", &T::encryption_key),
                      json_field("parent_hash", &T::parent_hash),
                      json_field("unmerged_leaves", &T::unmerged_leaves)};
  }
};

template <>
struct JsonRecord<gs::Extension> {
  static constexpr std::string_view kName = "struct Extension";
  static constexpr auto fields() {
    using T = gs::Extension;
    return std::tuple{json_field("extension_type", &T::extension_type),
                      json_field("extension_data", &T::extension_data)};
  }
};

// Member `version` is stored as "protocol_version". load_group() measures the other labels against
// this record: its group id, epoch, tree hash and confirmed transcript hash are the reference
// values.
template <>
struct JsonRecord<gs::GroupContext> {
  static constexpr std::string_view kName = "struct GroupContext";
  static constexpr auto fields() {
    using T = gs::GroupContext;
    return std::tuple{
        json_field("protocol_version", &T::version, gs::ProtocolVersionCodec{}),
        json_field("cipher_suite", &T::cipher_suite),
        json_field("group_id", &T::group_id),
        json_field("epoch", &T::epoch),
        json_field("tree_hash", &T::tree_hash),
        json_field("confirmed_transcript_hash", &T::confirmed_transcript_hash),
        json_field("extensions", &T::extensions, json_array(JsonRecordCodec<gs::Extension>{})),
    };
  }
};

// Used in two places, inside the secret tree and inside the join config, so a change to its fields
// changes the text of both labels.
template <>
struct JsonRecord<gs::SenderRatchetConfig> {
  static constexpr std::string_view kName = "struct SenderRatchetConfiguration";
  static constexpr auto fields() {
    using T = gs::SenderRatchetConfig;
    return std::tuple{json_field("out_of_order_tolerance", &T::out_of_order_tolerance),
                      json_field("maximum_forward_distance", &T::maximum_forward_distance)};
  }
};

// SecretCodec takes key and nonce of any length. Their sizes are checked later, in
// SecretTree::from_state(), when the tree is rebuilt.
template <>
struct JsonRecord<gs::RatchetKey> {
  static constexpr std::string_view kName = "struct RatchetKey";
  static constexpr auto fields() {
    using T = gs::RatchetKey;
    return std::tuple{json_field("generation", &T::generation),
                      json_field("key", &T::key, gs::SecretCodec{}),
                      json_field("nonce", &T::nonce, gs::SecretCodec{})};
  }
};

// write_live_ratchet() writes these three fields by hand. A field added, renamed or moved here has
// to be changed there too, or the two ways of storing a tree drift apart.
template <>
struct JsonRecord<gs::SecretTreeState::Ratchet> {
  static constexpr std::string_view kName = "struct SenderRatchet";
  static constexpr auto fields() {
    using T = gs::SecretTreeState::Ratchet;
    return std::tuple{
        json_field("secret", &T::secret, gs::HashSecretCodec{}),
        json_field("next", &T::next),
        json_field("skipped", &T::skipped, json_array(JsonRecordCodec<gs::RatchetKey>{})),
    };
  }
};

template <>
struct JsonRecord<gs::SecretTreeState::Leaf> {
  static constexpr std::string_view kName = "struct LeafRatchets";
  static constexpr auto fields() {
    using T = gs::SecretTreeState::Leaf;
    // Both ratchets have the same stored form, so one codec object serves the two fields.
    constexpr JsonRecordCodec<gs::SecretTreeState::Ratchet> ratchet{};
    return std::tuple{json_field("handshake", &T::handshake, ratchet),
                      json_field("application", &T::application, ratchet)};
  }
};

// Both lists are full width: a tree of 4 leaves has 7 entries in "nodes" and 4 in "ratchets", with
// null for each one that is empty. Nothing here ties the lengths to leaf_count; from_state() does.
// write_live_secret_tree() must follow the same names and order.
template <>
struct JsonRecord<gs::SecretTreeState> {
  static constexpr std::string_view kName = "struct SecretTree";
  static constexpr auto fields() {
    using T = gs::SecretTreeState;
    return std::tuple{
        json_field("leaf_count", &T::leaf_count),
        json_field("sender_ratchet_configuration", &T::config,
                   JsonRecordCodec<gs::SenderRatchetConfig>{}),
        json_field("nodes", &T::node_secrets, json_array(gs::HashSecretOrNullCodec{})),
        json_field("ratchets", &T::leaves,
                   json_array(json_nullable(JsonRecordCodec<gs::SecretTreeState::Leaf>{}))),
    };
  }
};

// The epoch is stored beside the secrets so that load_group() can compare it with the epoch of the
// group context.
template <>
struct JsonRecord<gs::MessageSecrets> {
  static constexpr std::string_view kName = "struct MessageSecrets";
  static constexpr auto fields() {
    using T = gs::MessageSecrets;
    return std::tuple{
        json_field("epoch", &T::epoch),
        json_field("sender_data_secret", &T::sender_data_secret, gs::HashSecretCodec{}),
        json_field("secret_tree", &T::secret_tree, gs::SecretTreeCodec{})};
  }
};

// The current epoch's secrets and the past ones share one record form.
// read_message_secrets_value() adds the rule that the list is no longer than max_epochs, and the
// live overload of write_message_secrets() spells out these three fields by hand.
template <>
struct JsonRecord<gs::MessageSecretsStore> {
  static constexpr std::string_view kName = "struct MessageSecretsStore";
  static constexpr auto fields() {
    using T = gs::MessageSecretsStore;
    constexpr JsonRecordCodec<gs::MessageSecrets> one{};
    return std::tuple{json_field("max_epochs", &T::max_epochs),
                      json_field("past_epoch_trees", &T::past_epoch_trees, json_array(one)),
                      json_field("message_secrets", &T::message_secrets, one)};
  }
};

template <>
struct JsonRecord<gs::StoredResumptionPsk> {
  static constexpr std::string_view kName = "struct ResumptionPsk";
  static constexpr auto fields() {
    using T = gs::StoredResumptionPsk;
    return std::tuple{json_field("epoch", &T::epoch),
                      json_field("secret", &T::secret, gs::HashSecretCodec{})};
  }
};

// The list and its cursor are plain fields here. read_psk_store() checks them against
// max_number_of_secrets, so read this record through that function.
template <>
struct JsonRecord<gs::ResumptionPskStore> {
  static constexpr std::string_view kName = "struct ResumptionPskStore";
  static constexpr auto fields() {
    using T = gs::ResumptionPskStore;
    return std::tuple{
        json_field("max_number_of_secrets", &T::max_number_of_secrets),
        json_field("resumption_psk", &T::resumption_psk,
                   json_array(JsonRecordCodec<gs::StoredResumptionPsk>{})),
        json_field("cursor", &T::cursor),
    };
  }
};

template <>
struct JsonRecord<gs::WireFormatPolicy> {
  static constexpr std::string_view kName = "struct WireFormatPolicy";
  static constexpr auto fields() {
    using T = gs::WireFormatPolicy;
    return std::tuple{json_field("outgoing", &T::outgoing, gs::kOutgoingCodec),
                      json_field("incoming", &T::incoming, gs::kIncomingCodec)};
  }
};

template <>
struct JsonRecord<gs::JoinConfig> {
  static constexpr std::string_view kName = "struct MlsGroupJoinConfig";
  static constexpr auto fields() {
    using T = gs::JoinConfig;
    return std::tuple{
        json_field("wire_format_policy", &T::wire_format_policy,
                   JsonRecordCodec<gs::WireFormatPolicy>{}),
        json_field("padding_size", &T::padding_size),
        json_field("max_past_epochs", &T::max_past_epochs),
        json_field("number_of_resumption_psks", &T::number_of_resumption_psks),
        json_field("use_ratchet_tree_extension", &T::use_ratchet_tree_extension),
        json_field("sender_ratchet_configuration", &T::sender_ratchet_configuration,
                   JsonRecordCodec<gs::SenderRatchetConfig>{}),
    };
  }
};

// The commit is kept as one TLS encoding inside the JSON, so its inner structure does not show up
// as fields. An empty path_secret is written as [] and read back as empty.
template <>
struct JsonRecord<gs::PendingCommit> {
  static constexpr std::string_view kName = "struct PendingCommit";
  static constexpr auto fields() {
    using T = gs::PendingCommit;
    return std::tuple{json_field("commit", &T::commit,
                                 gs::TlsBytesCodec<gs::AuthenticatedContent>{"pending commit"}),
                      json_field("path_secret", &T::path_secret, gs::HashSecretCodec{})};
  }
};

// Both halves use the {"vec":[...]} form, but the private half goes through SecretVecCodec so that
// its plain bytes are wiped after reading.
template <>
struct JsonRecord<gs::HpkeKeyPair> {
  static constexpr std::string_view kName = "struct HpkeKeyPair";
  static constexpr auto fields() {
    using T = gs::HpkeKeyPair;
    return std::tuple{json_field("public_key", &T::public_key, gs::VecCodec{}),
                      json_field("private_key", &T::private_key, gs::SecretVecCodec{})};
  }
};

// Member `content` is stored under "proposal". It holds the whole AuthenticatedContent and not
// just the proposal inside it.
template <>
struct JsonRecord<gs::QueuedProposal> {
  static constexpr std::string_view kName = "struct QueuedProposal";
  static constexpr auto fields() {
    using T = gs::QueuedProposal;
    return std::tuple{json_field("proposal_ref", &T::proposal_ref),
                      json_field("proposal", &T::content,
                                 gs::TlsBytesCodec<gs::AuthenticatedContent>{"queued proposal"})};
  }
};

// The public key package is one TLS byte array, while the two private keys stay separate fields
// and pass through wiped buffers.
template <>
struct JsonRecord<gs::KeyPackageRecord> {
  static constexpr std::string_view kName = "struct KeyPackageBundle";
  static constexpr auto fields() {
    using T = gs::KeyPackageRecord;
    return std::tuple{
        json_field("key_package", &T::key_package,
                   gs::TlsBytesCodec<gs::KeyPackage>{"key package"}),
        json_field("private_init_key", &T::private_init_key, gs::SecretVecCodec{}),
        json_field("private_encryption_key", &T::private_encryption_key, gs::SecretVecCodec{})};
  }
};

}  // namespace brenvik

namespace brenvik::rfc9420 {
namespace {

// ---------------------------------------------------------------------------
// The ratchet tree's record: {"tree":{"leaf_nodes":[...],"parent_nodes":[...],
// "default_leaf":null,"default_parent":null},"tree_hash":[...]}. Leaves and
// parents are in their own lists, full width, blanks as null. A leaf is kept
// as its TLS encoding: it is signed over that encoding, so a reloaded leaf
// verifies bit for bit.
//
// A group is stored after every commit and self-update, so storing a tree
// must not copy it: a node list of the record is a view of the tree it is
// written from, and holds the nodes read when it is read. One field list
// gives both directions.

struct TreeNodeList {
  const PublicTree* tree = nullptr;     // written from: REQUIRES non-null
  std::vector<OptionalBox<Node>> read;  // read into
};

// A field of the wider format that this store never fills: written as null,
// and any value read is dropped.
struct UnusedField {};

// Serves both directions: for writing, each list's `tree` pointer is set and `read` stays empty;
// for reading, `read` is filled and the pointer stays null.
struct TreeSyncRecord {
  TreeNodeList leaf_nodes;
  TreeNodeList parent_nodes;
  UnusedField default_leaf;
  UnusedField default_parent;
};

struct RatchetTreeRecord {
  TreeSyncRecord tree;
  Bytes tree_hash;
};

struct LeafListCodec {
  void write(JsonWriter& w, const TreeNodeList& list) const {
    w.begin_array();
    // Leaves are listed over the full width of the tree, blanks included, because the position in
    // the list is the leaf index. Three members in a tree of 4 leaves give four entries, one of
    // them null.
    const uint32_t n = list.tree->leaf_count();
    for (uint32_t i = 0; i < n; ++i) {
      if (const LeafNode* l = list.tree->leaf(i))
        w.byte_array(tls_encode(*l));
      else
        w.null();
    }
    w.end_array();
  }
  Status read(JsonReader& r, TreeNodeList& out) const {
    // Appends to `out.read` and does not touch `out.tree`. Wrapping the leaf in a Node lets
    // read_tree() put leaves and parents into one list.
    return read_nullable_array(r, out.read, [&]() -> Read<Node> {
      BRENVIK_TRY(LeafNode l, read_tls<LeafNode>(r, "leaf node"));
      return Node{tls::Case<NodeType::leaf, LeafNode>{std::move(l)}};
    });
  }
};

struct ParentListCodec {
  void write(JsonWriter& w, const TreeNodeList& list) const {
    w.begin_array();
    const uint32_t n = list.tree->leaf_count();
    // A tree of n leaves has n - 1 parents, and parent i sits at node index 2i + 1: for 4 leaves
    // these are nodes 1, 3 and 5. Writing the bound as i + 1 < n avoids the wrap-around that n - 1
    // would have at n = 0.
    for (uint32_t i = 0; i + 1 < n; ++i) {
      if (const ParentNode* p = list.tree->parent_node(2 * uint64_t(i) + 1))
        write_json_record(w, *p);
      else
        w.null();
    }
    w.end_array();
  }
  Status read(JsonReader& r, TreeNodeList& out) const {
    return read_nullable_array(r, out.read, [&]() -> Read<Node> {
      // A parent is read as a JSON record with fields, whereas a leaf is a TLS byte array. That is
      // why the two lists need separate codecs.
      BRENVIK_TRY(ParentNode p, read_json_record<ParentNode>(r));
      return Node{tls::Case<NodeType::parent, ParentNode>{std::move(p)}};
    });
  }
};

struct UnusedFieldCodec {
  void write(JsonWriter& w, const UnusedField&) const { w.null(); }
  // Skips a value of any type, so a record that carries a default leaf or parent still loads. The
  // value is lost at the next write, which puts null.
  Status read(JsonReader& r, UnusedField&) const { return r.skip_value(); }
};

}  // namespace
}  // namespace brenvik::rfc9420

namespace brenvik {

template <>
struct JsonRecord<gs::TreeSyncRecord> {
  static constexpr std::string_view kName = "struct TreeSync";
  static constexpr auto fields() {
    using T = gs::TreeSyncRecord;
    // The two default fields are optional when read, so a record without them is accepted too. The
    // node lists are required.
    return std::tuple{
        json_field("leaf_nodes", &T::leaf_nodes, gs::LeafListCodec{}),
        json_field("parent_nodes", &T::parent_nodes, gs::ParentListCodec{}),
        json_field("default_leaf", &T::default_leaf, gs::UnusedFieldCodec{}, FieldRule::Optional),
        json_field("default_parent", &T::default_parent, gs::UnusedFieldCodec{},
                   FieldRule::Optional)};
  }
};

template <>
struct JsonRecord<gs::RatchetTreeRecord> {
  static constexpr std::string_view kName = "struct RatchetTree";
  static constexpr auto fields() {
    using T = gs::RatchetTreeRecord;
    return std::tuple{json_field("tree", &T::tree, JsonRecordCodec<gs::TreeSyncRecord>{}),
                      json_field("tree_hash", &T::tree_hash)};
  }
};

}  // namespace brenvik

namespace brenvik::rfc9420 {
namespace {

// ---------------------------------------------------------------------------
// Writing and reading the values whose form is their own.

void write_tree(JsonWriter& w, const PublicTree& tree) {
  // The record points into `tree` for the duration of this call, and both lists view the same
  // tree. Just the hash is held by value.
  RatchetTreeRecord rec;
  rec.tree.leaf_nodes.tree = &tree;
  rec.tree.parent_nodes.tree = &tree;
  rec.tree_hash = tree.tree_hash();
  write_json_record(w, rec);
}

// One table for both directions: write_epoch_secrets() walks it and read_epoch_secrets() builds
// its field list from it. Keep the count in step with the entries: too few entries would compile
// and leave a blank name with a null member pointer at the end.
constexpr std::array<std::pair<std::string_view, crypto::SecretBytes EpochSecrets::*>, 12>
    kEpochSecretFields{{
        {"joiner_secret", &EpochSecrets::joiner_secret},
        {"welcome_secret", &EpochSecrets::welcome_secret},
        {"epoch_secret", &EpochSecrets::epoch_secret},
        {"sender_data_secret", &EpochSecrets::sender_data_secret},
        {"encryption_secret", &EpochSecrets::encryption_secret},
        {"exporter_secret", &EpochSecrets::exporter_secret},
        {"external_secret", &EpochSecrets::external_secret},
        {"confirmation_key", &EpochSecrets::confirmation_key},
        {"membership_key", &EpochSecrets::membership_key},
        {"resumption_psk", &EpochSecrets::resumption_psk},
        {"epoch_authenticator", &EpochSecrets::epoch_authenticator},
        {"init_secret", &EpochSecrets::init_secret},
    }};

// The epoch is written beside the secrets so that a load can tell secrets
// of one epoch from a context of another (a torn group store).
void write_epoch_secrets(JsonWriter& w, uint64_t epoch, const EpochSecrets& s) {
  w.begin_object().key("epoch").u64(epoch);
  // A secret that has been deleted is empty and is written as [], which read_hash_secret()
  // accepts. The field is therefore present even when its secret is gone.
  for (const auto& [name, member] : kEpochSecretFields) w.key(name).byte_array((s.*member).view());
  w.end_object();
}

// The group state's variants in the order of GroupState, for both
// directions: a unit variant is its name, PendingCommit is
// {"PendingCommit":{...}}.
constexpr std::array<std::string_view, 3> kGroupStateNames{"Operational", "Inactive",
                                                           "PendingCommit"};
// The asserts hold the number of names and the place of PendingCommit. They do not tell
// Operational from Inactive, so the order of those two has to be kept by hand in the variant, in
// the names and in unit_group_state().
static_assert(std::variant_size_v<GroupState> == kGroupStateNames.size());
constexpr size_t kPendingCommitState = 2;
static_assert(
    std::is_same_v<std::variant_alternative_t<kPendingCommitState, GroupState>, PendingCommit>);

// A unit variant by its index in kGroupStateNames.
GroupState unit_group_state(size_t index) {
  // Expects 0 or 1. Callers have already turned an unknown name into an error and handled index 2,
  // PendingCommit, on their own.
  if (index == 0) return GroupOperational{};
  return GroupInactive{};
}

// Index 0 gives the bare string "Operational". A pending commit gives an object with one key,
// {"PendingCommit":{"commit":[...],"path_secret":[...]}}.
void write_group_state_value(JsonWriter& w, const GroupState& s) {
  const std::string_view name = kGroupStateNames[s.index()];
  if (const auto* p = std::get_if<PendingCommit>(&s)) {
    w.begin_object().key(name);
    write_json_record(w, *p);
    w.end_object();
  } else {
    w.str(name);
  }
}

// The hash is carried along with the tree so that load_group() can compare it with the group
// context's hash. By then read_tree() has shown that it belongs to these nodes.
struct StoredTree {
  PublicTree tree;
  Bytes tree_hash;
};

Read<StoredTree> read_tree(JsonReader& r) {
  // Reads the two lists, joins them into one node array, lets PublicTree rebuild the tree from it
  // and then compares widths and hashes. The early checks run on the plain lists, before any index
  // from storage is used to build a tree.
  RatchetTreeRecord rec;
  BRENVIK_TRY_VOID(read_json_record(r, rec));
  std::vector<OptionalBox<Node>>& leaves = rec.tree.leaf_nodes.read;
  std::vector<OptionalBox<Node>>& parents = rec.tree.parent_nodes.read;
  Bytes& stored_hash = rec.tree_hash;
  // Unmerged leaves are leaf indices, so each must be below the number of leaves: with 4 leaves, 3
  // passes and 4 is refused. Blank parents have nothing to check.
  for (const auto& p : parents)
    if (p)
      for (uint32_t l : p->parent()->unmerged_leaves)
        if (l >= leaves.size()) return Err(r.error("unmerged leaf outside the tree"));
  // The width must be a power of two with one parent fewer than leaves: 4 and 3 pass, 3 and 2 do
  // not. The upper bound on leaves is also checked before the node array is reserved.
  if (leaves.empty() || !std::has_single_bit(leaves.size()) ||
      parents.size() + 1 != leaves.size() || leaves.size() > tree_math::kMaxLeaves)
    return Err(r.error("ratchet tree lists " + std::to_string(leaves.size()) + " leaves and " +
                       std::to_string(parents.size()) + " parents"));
  RatchetTree wire;
  wire.reserve(2 * leaves.size() - 1);
  // Interleaves the lists into node order, leaf i at 2i and parent i at 2i + 1. Four leaves give
  // L0 P0 L1 P1 L2 P2 L3, seven nodes; the last leaf has no parent after it, hence the test on
  // parents.size().
  for (size_t i = 0; i < leaves.size(); ++i) {
    wire.push_back(std::move(leaves[i]));
    if (i < parents.size()) wire.push_back(std::move(parents[i]));
  }
  while (!wire.empty() && !wire.back()) wire.pop_back();
  // The wire form of a ratchet tree ends at its last non-blank node, which is why the loop above
  // drops trailing blanks. With L3 and P2 blank, seven nodes shrink to five, and the width of 4
  // leaves is found again from that length.
  auto tree = PublicTree::from_wire(wire);
  if (!tree.ok()) return Err(r.error("invalid ratchet tree: " + tree.error().message()));
  // Catches a list wider than the tree it holds. If of 4 leaves only L0 and L1 with their parent
  // are set, three nodes remain, which is a tree of 2 leaves and not the 4 that were listed.
  if (tree->leaf_count() != leaves.size())
    return Err(r.error("ratchet tree has a blank right half"));
  // Ties the nodes to the hash stored in the same record, so a changed or misplaced node is
  // refused here even though it parsed.
  if (tree->tree_hash() != stored_hash)
    return Err(r.error("ratchet tree does not match its stored tree hash"));
  return StoredTree{std::move(tree).value(), std::move(stored_hash)};
}

struct StoredEpochSecrets {
  uint64_t epoch = 0;
  EpochSecrets secrets;
};

Read<StoredEpochSecrets> read_epoch_secrets(JsonReader& r) {
  static constexpr auto kFields = [] {
    // Field 0 is the epoch and field i + 1 is entry i of kEpochSecretFields. All of them are
    // required, so a record that lacks one secret is refused as a whole.
    std::array<JsonField, kEpochSecretFields.size() + 1> f{};
    f[0] = {"epoch", FieldRule::Required};
    for (size_t i = 0; i < kEpochSecretFields.size(); ++i)
      f[i + 1] = {kEpochSecretFields[i].first, FieldRule::Required};
    return f;
  }();
  StoredEpochSecrets out;
  BRENVIK_TRY_VOID(read_record(r, "struct GroupEpochSecrets", kFields, [&](size_t i) -> Status {
    if (i == 0) {
      BRENVIK_TRY(out.epoch, r.read_u64());
      return {};
    }
    // `i` is the position in kFields, so the table index is one less: i = 4 reads
    // kEpochSecretFields[3], the sender_data_secret.
    BRENVIK_TRY(out.secrets.*kEpochSecretFields[i - 1].second, read_hash_secret(r));
    return {};
  }));
  return out;
}

Read<MessageSecretsStore> read_message_secrets_value(JsonReader& r) {
  BRENVIK_TRY(MessageSecretsStore m, read_json_record<MessageSecretsStore>(r));
  // A store that keeps no past epochs has max_epochs 0 and an empty list, which passes. One past
  // epoch with max_epochs 0 is refused.
  if (m.past_epoch_trees.size() > m.max_epochs)
    return Err(r.error("more past epochs kept than max_epochs allows"));
  return m;
}

Read<ResumptionPskStore> read_psk_store(JsonReader& r) {
  BRENVIK_TRY(ResumptionPskStore s, read_json_record<ResumptionPskStore>(r));
  if (s.resumption_psk.size() > s.max_number_of_secrets)
    return Err(r.error("more resumption PSKs than max_number_of_secrets allows"));
  // The cursor must be an index into the ring: for a maximum of 3 it may be 0, 1 or 2. A ring of
  // size 0 has no valid index, so there 0 is allowed as the one possible value.
  if (s.cursor > s.max_number_of_secrets ||
      (s.max_number_of_secrets > 0 && s.cursor == s.max_number_of_secrets))
    return Err(r.error("resumption PSK cursor outside the ring"));
  return s;
}

Read<GroupState> read_group_state_value(JsonReader& r) {
  // The JSON type chooses the form: a string is a unit variant, and everything else must be an
  // object with exactly one key that names the variant.
  BRENVIK_TRY(JsonType t, r.peek_type());
  if (t == JsonType::String) {
    // A bare name is one of the unit variants, which come first.
    const std::span<const std::string_view> units(kGroupStateNames.data(), kPendingCommitState);
    // The span holds just the names before PendingCommit. A bare "PendingCommit" string is
    // therefore refused, since that variant needs its record.
    BRENVIK_TRY(size_t v, read_unit_enum(r, "enum MlsGroupState", units));
    return unit_group_state(v);
  }
  BRENVIK_TRY_VOID(r.begin_object("enum MlsGroupState"));
  std::string_view key;
  BRENVIK_TRY(bool any, r.next_key(key));
  if (!any) return Err(r.error("invalid length 0, expected one variant of enum MlsGroupState"));
  // The name is turned into an index before the value is read, so `key` is not needed any more
  // once the reader moves on. A name that is not found gives the table's size as index.
  const size_t v = size_t(std::ranges::find(kGroupStateNames, key) - kGroupStateNames.begin());
  if (v == kGroupStateNames.size())
    return Err(r.error(unknown_variant_message(key, kGroupStateNames)));
  GroupState out;
  if (v == kPendingCommitState) {
    BRENVIK_TRY(PendingCommit p, read_json_record<PendingCommit>(r));
    out = std::move(p);
  } else {
    // A unit variant may also come as an object, such as {"Operational":null}.
    // write_group_state_value() writes it as a bare string.
    BRENVIK_TRY_VOID(r.read_null());
    out = unit_group_state(v);
  }
  // Asks for one more key to get past the end of the object. Finding one means that two variants
  // were given, and that is refused.
  BRENVIK_TRY(bool more, r.next_key(key));
  if (more) return Err(r.error("expected one variant of enum MlsGroupState"));
  return out;
}

// The member's own leaf nodes, each as its TLS encoding.
constexpr auto kOwnLeavesCodec = json_array(TlsBytesCodec<LeafNode>{"leaf node"});

// One stored value by the field list of its type (a record, a list of
// records, or a plain number).
template <typename T>
Read<T> read_json(JsonReader& r) {
  // Picks the form by type: integers through JsonCodec, types with a value_type as an array of
  // records, the rest as one record. Bytes has a value_type as well and LeafNode is stored as TLS,
  // so load_group() passes readers of its own for those.
  T v{};
  if constexpr (std::is_integral_v<T>) {
    BRENVIK_TRY_VOID(JsonCodec<T>::read(r, v));
  } else if constexpr (requires { typename T::value_type; }) {
    BRENVIK_TRY_VOID(json_array(JsonRecordCodec<typename T::value_type>{}).read(r, v));
  } else {
    BRENVIK_TRY_VOID(read_json_record(r, v));
  }
  return v;
}

// ---------------------------------------------------------------------------
// The three primitive operations.

template <typename WriteValue>
StoreResult write_label(StorageProvider& s, std::string_view label, const std::string& key,
                        WriteValue&& write_value, size_t reserve = 256) {
  // `reserve` is a starting size for the writer's buffer and not a limit. A good guess spares the
  // writer from growing, which matters for large trees.
  JsonWriter w(reserve);
  // The writer cannot fail on the values above; an exception (allocation)
  // is a failure to serialise, reported before any storage call.
  WipedString text;
  // Covers serialisation alone. The provider is called after the block, so an exception thrown by
  // store() is not turned into a Serialization error. `text` is declared outside so that it
  // outlives the view given to store() and is wiped on each way out.
  try {
    write_value(w);
    text.text = w.take();
  } catch (const std::exception& e) {
    return Err(StorageAdapterError(Kind::Serialization, e.what()));
  }
  auto st = s.store(label, key, as_bytes(text.text));
  if (!st.ok()) return Err(StorageAdapterError::storage(std::move(st).error()));
  return {};
}

// Loads and parses one value; nothing stored gives an empty optional.
template <typename T, typename ReadValue>
Result<std::optional<T>, StorageAdapterError> read_label(StorageProvider& s, std::string_view label,
                                                         const std::string& key,
                                                         ReadValue&& read_value) {
  auto loaded = s.load(label, key);
  if (!loaded.ok()) return Err(StorageAdapterError::storage(std::move(loaded).error()));
  // Nothing stored is a success with an empty optional, which callers can tell from a failed load
  // or a value that does not parse.
  if (!loaded->has_value()) return std::optional<T>();
  // Takes the loaded buffer over before parsing, so it is wiped on the error paths as well. The
  // reader works on a view of it and must not outlive it.
  WipedBytes bytes{std::move(**loaded)};
  JsonReader r(ByteView(bytes.bytes));
  auto v = read_value(r);
  if (!v.ok()) return Err(StorageAdapterError(Kind::Deserialization, v.error().to_string()));
  // A complete value followed by further text is refused too, so a record with leftovers behind it
  // does not pass for a good one.
  auto fin = r.finish();
  if (!fin.ok()) return Err(StorageAdapterError(Kind::Deserialization, fin.error().to_string()));
  return std::optional<T>(std::move(v).value());
}

// Reports what the provider reports. Whether deleting an absent entry counts as a failure is
// therefore the provider's decision.
StoreResult delete_label(StorageProvider& s, std::string_view label, const std::string& key) {
  auto st = s.delete_(label, key);
  if (!st.ok()) return Err(StorageAdapterError::storage(std::move(st).error()));
  return {};
}

// The labels of a group store in write order, each with the writer of its
// value (byte for byte the stored format).
struct GroupLabelWriter {
  std::string_view label;
  // A plain function pointer, which the captureless lambdas below convert to. That lets the whole
  // table be constexpr, so an entry can use nothing but its two arguments.
  void (*write)(JsonWriter&, const PersistedGroup&);
};
// These ten labels are the ones load_group() requires. The own leaf nodes and the queued proposals
// are written by functions of their own, so store_group() leaves those two entries as they are.
constexpr GroupLabelWriter kGroupLabelWriters[] = {
    {store_label::tree, [](JsonWriter& w, const PersistedGroup& g) { write_tree(w, g.tree); }},
    {store_label::confirmation_tag,
     [](JsonWriter& w, const PersistedGroup& g) { w.byte_array(g.confirmation_tag); }},
    {store_label::group_context,
     [](JsonWriter& w, const PersistedGroup& g) { write_json_record(w, g.group_context); }},
    {store_label::interim_transcript_hash,
     [](JsonWriter& w, const PersistedGroup& g) { w.byte_array(g.interim_transcript_hash); }},
    {store_label::group_epoch_secrets,
     [](JsonWriter& w, const PersistedGroup& g) {
       // The epoch is taken from the group context, so the two labels agree whenever they come
       // from the same store. A difference at load time shows that they come from different ones.
       write_epoch_secrets(w, g.group_context.epoch, g.epoch_secrets);
     }},
    {store_label::own_leaf_index,
     [](JsonWriter& w, const PersistedGroup& g) { w.u64(g.own_leaf_index); }},
    {store_label::message_secrets,
     [](JsonWriter& w, const PersistedGroup& g) { write_json_record(w, g.message_secrets); }},
    {store_label::resumption_psk_store,
     [](JsonWriter& w, const PersistedGroup& g) { write_json_record(w, g.resumption_psk_store); }},
    {store_label::join_config,
     [](JsonWriter& w, const PersistedGroup& g) { write_json_record(w, g.join_config); }},
    {store_label::group_state,
     [](JsonWriter& w, const PersistedGroup& g) { write_group_state_value(w, g.state); }},
};

// One label of a group, written with its entry of the table.
StoreResult write_group_label(StorageProvider& s, const PersistedGroup& g, std::string_view label) {
  for (const GroupLabelWriter& l : kGroupLabelWriters)
    if (l.label == label)
      return write_label(s, label, group_key_digest(g.group_id()),
                         [&](JsonWriter& w) { l.write(w, g); });
  // Reached when `label` is not in the table. Nothing has been handed to the provider at that
  // point.
  return Err(StorageAdapterError(Kind::Serialization, "not a label of the group store"));
}

// Reads the labels of kGroupLoadLabels in their order, the i-th into the
// i-th target with the i-th reader; nothing stored leaves a target empty.
template <typename... Targets>
StoreResult read_group_labels(StorageProvider& s, const std::string& key, Targets&&... targets) {
  // The assert compares the number of targets with the number of labels, not their order. The
  // caller has to pass the targets in the order of kGroupLoadLabels, or a value is read by the
  // wrong reader.
  static_assert(sizeof...(Targets) == kGroupLoadLabels.size());
  StoreResult status;
  size_t i = 0;
  // Runs once per target through the fold below. The comma operator evaluates left to right, so
  // `i` steps through the labels together with the targets.
  auto read_one = [&](auto& target) {
    auto& [out, read] = target;
    const std::string_view label = kGroupLoadLabels[i++];
    // After the first failure the remaining targets are passed over without a load, so `status`
    // keeps the first error.
    if (!status.ok()) return;
    using T = typename std::remove_reference_t<decltype(*out)>::value_type;
    auto v = read_label<T>(s, label, key, read);
    if (!v.ok())
      status = Err(std::move(v).error());
    else
      *out = std::move(v).value();
  };
  (read_one(targets), ...);
  return status;
}

// An inconsistent group has the same kind as text that does not parse, so callers handle both as a
// stored value that cannot be read.
StorageAdapterError torn(std::string why) {
  return StorageAdapterError(Kind::Deserialization, "stored group is inconsistent: " + why);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string group_key_digest(ByteView group_id) {
  // Every load and save of a group asks for its key: the last one is kept
  // per thread (it is a hash of a JSON text, and a pure function of the id).
  struct Last {
    Bytes id;
    std::string digest;
  };
  // One entry per thread needs no lock, and it cannot go stale because the digest depends on the
  // id alone. Work that alternates between two groups computes the digest on each change.
  thread_local Last last;
  // An empty digest marks the entry as unused. Without that test, an empty group id on a thread's
  // first call would equal the empty `last.id` and get an empty string as its key.
  if (!last.digest.empty() && std::ranges::equal(last.id, group_id)) return last.digest;
  // Four characters per byte allow for three digits and a comma. The hashed text for id bytes 1
  // and 2 is {"value":{"vec":[1,2]}}.
  JsonWriter w(16 + 4 * group_id.size());
  w.begin_object().key("value");
  write_vec(w, group_id);
  w.end_object();
  std::string digest = digest_of(w.text());
  last.id.assign(group_id.begin(), group_id.end());
  last.digest = digest;
  return digest;
}

// A key package reference is hashed in the same form as a group id, so equal bytes give equal
// digests and the label keeps the entries apart. The call also uses the one-entry cache and
// displaces the group id held there.
std::string package_key_digest(ByteView key_package_ref) {
  return group_key_digest(key_package_ref);
}

// The outer name is "key" where group ids have "value", so the same bytes give another digest
// here. The result is not cached.
std::string encryption_key_digest(ByteView hpke_public_key) {
  JsonWriter w(16 + 4 * hpke_public_key.size());
  w.begin_object().key("key");
  write_vec(w, hpke_public_key);
  w.end_object();
  return digest_of(w.text());
}

std::string epoch_key_digest(ByteView group_id, uint64_t epoch, uint32_t leaf_index) {
  JsonWriter w(64 + 4 * group_id.size());
  // For id byte 1, epoch 5 and leaf 2 the text is
  // {"group_id":{"value":{"vec":[1]}},"epoch":5,"leaf_index":2}. Each epoch and each leaf thus has
  // an entry of its own, which can be deleted without touching the others.
  w.begin_object().key("group_id").begin_object().key("value");
  write_vec(w, group_id);
  w.end_object();
  w.key("epoch").u64(epoch);
  w.key("leaf_index").u64(leaf_index);
  w.end_object();
  return digest_of(w.text());
}

StoreResult store_group(StorageProvider& s, const PersistedGroup& g) {
  const std::string key = group_key_digest(g.group_id());
  // Writes label by label and stops at the first failure. The labels before it are then new and
  // those after it still old; load_group() compares the parts to notice such a mix.
  for (const GroupLabelWriter& l : kGroupLabelWriters)
    BRENVIK_TRY_VOID(write_label(s, l.label, key, [&](JsonWriter& w) { l.write(w, g); }));
  return {};
}

// Rewrites one label and leaves the rest of the group alone. The epoch in the message secrets must
// still be the one of the stored group context, or the next load refuses the group.
StoreResult write_message_secrets(StorageProvider& s, const PersistedGroup& g) {
  return write_group_label(s, g, store_label::message_secrets);
}

// For a caller that has the secrets store but no PersistedGroup. It writes the same label in the
// same form as the overload above.
StoreResult write_message_secrets(StorageProvider& s, ByteView group_id,
                                  const MessageSecretsStore& m) {
  return write_label(s, store_label::message_secrets, group_key_digest(group_id),
                     [&](JsonWriter& w) { write_json_record(w, m); });
}

namespace {

// `count` nulls as array elements, a run at a time: most nodes of a large
// secret tree and most of its leaves' ratchets are empty.
void write_nulls(JsonWriter& w, size_t count) {
  static constexpr std::string_view kRun =
      "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
      "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";
  // Each "null," takes five characters and the last one lacks its comma: 159 characters, plus one,
  // divided by 5 gives 32 nulls per run.
  constexpr size_t kPerRun = (kRun.size() + 1) / 5;
  while (count > 0) {
    const size_t n = std::min(count, kPerRun);
    // n nulls take 5n - 1 characters: three of them are "null,null,null", 14 characters. A run has
    // no comma at either end, so separating it from its neighbours is the writer's part. Forty
    // nulls go out as runs of 32 and 8.
    w.raw(kRun.substr(0, 5 * n - 1));
    count -= n;
  }
}

// A run of elements written one by one where `present`, as nulls elsewhere.
template <typename T, typename Present, typename Write>
void write_array_with_nulls(JsonWriter& w, const std::vector<T>& items, Present present,
                            Write write_one) {
  w.begin_array();
  size_t nulls = 0;
  for (const T& item : items) {
    // Absent items are just counted, and the count is flushed before the next present item. For
    // absent, absent, X, absent the output is two nulls, X and one null.
    if (!present(item)) {
      ++nulls;
      continue;
    }
    write_nulls(w, nulls);
    nulls = 0;
    write_one(item);
  }
  // Flushes the nulls after the last present item. Without this the array would be shorter than
  // the tree, and from_state() would refuse the counts.
  write_nulls(w, nulls);
  w.end_array();
}

void write_live_ratchet(JsonWriter& w, const SecretTree::Ratchet& r) {
  w.begin_object().key("secret").byte_array(r.secret.view()).key("next").u64(r.next);
  w.key("skipped").begin_array();
  // The map iterates in ascending order of generation, which is the order from_state() demands.
  // The generation is part of RatchetKey, so the map's own key is not written separately.
  for (const auto& [generation, key] : r.skipped) write_json_record(w, key);
  w.end_array().end_object();
}

// The fields of JsonRecord<SecretTreeState>, in its order, from the live tree.
void write_live_secret_tree(JsonWriter& w, const SecretTree& tree) {
  // Names and order here are a contract with the field list: the ordinary reader reads this text
  // back, so a change to one side needs the same change to the other.
  w.begin_object().key("leaf_count").u64(tree.leaf_count());
  w.key("sender_ratchet_configuration");
  write_json_record(w, tree.config());
  w.key("nodes");
  // A node counts as present when its secret is not empty, which matches how HashSecretOrNullCodec
  // decides between bytes and null.
  write_array_with_nulls(
      w, tree.node_secrets(), [](const crypto::SecretBytes& s) { return !s.empty(); },
      [&](const crypto::SecretBytes& s) { w.byte_array(s.view()); });
  w.key("ratchets");
  write_array_with_nulls(
      w, tree.leaves(), [](const auto& leaf) { return leaf.has_value(); },
      [&](const auto& leaf) {
        w.begin_object().key("handshake");
        write_live_ratchet(w, leaf->handshake);
        w.key("application");
        write_live_ratchet(w, leaf->application);
        w.end_object();
      });
  w.end_object();
}

}  // namespace

// Writes the message secrets straight from the live tree. The record says max_epochs 0 with no
// past epochs, so this suits a group that keeps none: past epochs stored earlier under this label
// would not be carried over.
StoreResult write_message_secrets(StorageProvider& s, ByteView group_id, uint64_t epoch,
                                  const crypto::SecretBytes& sender_data_secret,
                                  const SecretTree& tree) {
  // About five characters per node and per leaf; a held secret or ratchet
  // takes more, and the writer grows for those.
  const size_t reserve = 256 + 5 * (tree.node_secrets().size() + tree.leaves().size());
  return write_label(
      s, store_label::message_secrets, group_key_digest(group_id),
      [&](JsonWriter& w) {
        // The fields of JsonRecord<MessageSecretsStore> with no past epochs.
        w.begin_object().key("max_epochs").u64(0).key("past_epoch_trees").begin_array().end_array();
        w.key("message_secrets").begin_object().key("epoch").u64(epoch);
        w.key("sender_data_secret").byte_array(sender_data_secret.view());
        w.key("secret_tree");
        write_live_secret_tree(w, tree);
        w.end_object().end_object();
      },
      reserve);
}

// Stores the state label alone, for a change such as a new pending commit that leaves the other
// labels valid.
StoreResult write_group_state(StorageProvider& s, const PersistedGroup& g) {
  return write_group_label(s, g, store_label::group_state);
}

Result<std::optional<LoadedGroup>, StorageAdapterError> load_group(StorageProvider& s,
                                                                   ByteView group_id) {
  const std::string key = group_key_digest(group_id);
  using None = std::optional<LoadedGroup>;

  // Each part is an optional, so that after reading it is known which labels had a value. Nothing
  // is assembled until all checks below have passed.
  std::optional<GroupState> state;
  std::optional<StoredTree> tree;
  std::optional<std::vector<QueuedProposal>> queued;
  std::optional<StoredEpochSecrets> secrets;
  std::optional<GroupContext> context;
  std::optional<uint32_t> own_leaf;
  std::optional<MessageSecretsStore> messages;
  std::optional<Bytes> interim;
  std::optional<Bytes> tag;
  std::optional<ResumptionPskStore> psks;
  std::optional<JoinConfig> config;
  std::optional<std::vector<LeafNode>> own_leaves;
  auto read_bytes = [](JsonReader& r) { return r.read_byte_array(); };
  auto read_own_leaves = [](JsonReader& r) -> Read<std::vector<LeafNode>> {
    std::vector<LeafNode> leaves;
    BRENVIK_TRY_VOID(kOwnLeavesCodec.read(r, leaves));
    return leaves;
  };
  // The pairs must stand in the order of kGroupLoadLabels, each with the reader for its label's
  // form. The first label that fails to load or parse ends the load with its error.
  BRENVIK_TRY_VOID(read_group_labels(
      s, key, std::make_pair(&state, read_group_state_value), std::make_pair(&tree, read_tree),
      std::make_pair(&queued, read_json<std::vector<QueuedProposal>>),
      std::make_pair(&secrets, read_epoch_secrets),
      std::make_pair(&context, read_json<GroupContext>),
      std::make_pair(&own_leaf, read_json<uint32_t>),
      std::make_pair(&messages, read_message_secrets_value), std::make_pair(&interim, read_bytes),
      std::make_pair(&tag, read_bytes), std::make_pair(&psks, read_psk_store),
      std::make_pair(&config, read_json<JoinConfig>),
      std::make_pair(&own_leaves, read_own_leaves)));

  // If one of the ten required labels has no value, the answer is that there is no group, not an
  // error. The queued proposals and the own leaf nodes are not asked for here, since a group may
  // have neither.
  if (!state || !tree || !secrets || !context || !own_leaf || !messages || !interim || !tag ||
      !psks || !config)
    return None();

  // The parts must describe one group at one epoch. A group store that
  // failed half-way leaves labels of two epochs behind; assembling a group
  // from them would pair one epoch's tree with another's secrets.
  if (!std::ranges::equal(context->group_id, group_id))
    return Err(torn("its group context names another group"));
  // The group context's epoch is the reference for both comparisons that follow.
  uint64_t epoch = context->epoch;
  if (secrets->epoch != epoch) return Err(torn("epoch secrets of another epoch"));
  if (messages->message_secrets.epoch != epoch)
    return Err(torn("message secrets of another epoch"));
  // read_tree() has already matched this hash to the nodes, so comparing the two stored hashes is
  // enough to bind the tree itself to the context.
  if (tree->tree_hash != context->tree_hash)
    return Err(torn("the tree does not hash to the group context's tree hash"));
  // A member that was removed keeps its group as Inactive with its leaf gone.
  if (!std::holds_alternative<GroupInactive>(*state) &&
      (*own_leaf >= tree->tree.leaf_count() || !tree->tree.leaf(*own_leaf)))
    return Err(torn("its own leaf is not in the tree"));
  // Leaf indices are used in both trees, so their widths have to be equal. A secret tree for 4
  // leaves beside a ratchet tree for 8 belongs to another state of the group.
  if (messages->message_secrets.secret_tree.leaf_count() != tree->tree.leaf_count())
    return Err(torn("the secret tree does not match the ratchet tree"));
  // Computes the hash anew from the confirmed transcript hash and the tag. This ties the
  // confirmation tag to the context as well, a label that no other check looks at.
  if (*interim != interim_transcript_hash(context->confirmed_transcript_hash, *tag))
    return Err(torn("the interim transcript hash does not follow from the confirmation tag"));

  // The parts are moved out, so every check has to come before this point. Missing own leaves
  // become an empty list, while `queued` stays optional and keeps the difference between no entry
  // and an empty queue.
  LoadedGroup out{
      PersistedGroup{std::move(tree->tree), std::move(*tag), std::move(*context),
                     std::move(*interim), std::move(secrets->secrets), *own_leaf,
                     std::move(*messages), std::move(*psks), std::move(*config), std::move(*state)},
      own_leaves ? std::move(*own_leaves) : std::vector<LeafNode>(), std::move(queued)};
  return None(std::move(out));
}

StoreResult delete_group(StorageProvider& s, ByteView group_id, uint64_t epoch,
                         uint32_t own_leaf_index) {
  // The tree goes first. It is one of the labels load_group() requires, so once it is deleted the
  // group no longer loads as present, even if a later deletion fails.
  static constexpr std::string_view kOrder[] = {
      store_label::tree,
      store_label::confirmation_tag,
      store_label::group_context,
      store_label::interim_transcript_hash,
      store_label::own_leaf_index,
      store_label::group_epoch_secrets,
      store_label::message_secrets,
      store_label::resumption_psk_store,
      store_label::join_config,
      store_label::own_leaf_nodes,
      store_label::group_state,
      store_label::queued_proposals,
  };
  for (std::string_view label : kOrder)
    BRENVIK_TRY_VOID(delete_label(s, label, group_key_digest(group_id)));
  // Runs after all labels are gone and covers the key pairs of the given epoch and leaf. Pairs
  // stored for other epochs have other keys and stay.
  return delete_epoch_key_pairs(s, group_id, epoch, own_leaf_index);
}

StoreResult write_epoch_key_pairs(StorageProvider& s, ByteView group_id, uint64_t epoch,
                                  uint32_t leaf_index, const std::vector<HpkeKeyPair>& pairs) {
  return write_label(s, store_label::encryption_epoch_key_pairs,
                     epoch_key_digest(group_id, epoch, leaf_index), [&](JsonWriter& w) {
                       // All pairs of an epoch form one value under one key. To add a pair, a
                       // caller has to write the whole list again.
                       w.begin_array();
                       for (const auto& p : pairs) write_json_record(w, p);
                       w.end_array();
                     });
}

Result<std::vector<HpkeKeyPair>, StorageAdapterError> read_epoch_key_pairs(StorageProvider& s,
                                                                           ByteView group_id,
                                                                           uint64_t epoch,
                                                                           uint32_t leaf_index) {
  BRENVIK_TRY(auto v,
              read_label<std::vector<HpkeKeyPair>>(s, store_label::encryption_epoch_key_pairs,
                                                   epoch_key_digest(group_id, epoch, leaf_index),
                                                   read_json<std::vector<HpkeKeyPair>>));
  // No entry and an empty stored list both come back as an empty vector, so the caller cannot tell
  // them apart.
  if (!v) return std::vector<HpkeKeyPair>();
  return std::move(*v);
}

// Needs the same group id, epoch and leaf index that the pairs were written with, since all three
// go into the key.
StoreResult delete_epoch_key_pairs(StorageProvider& s, ByteView group_id, uint64_t epoch,
                                   uint32_t leaf_index) {
  return delete_label(s, store_label::encryption_epoch_key_pairs,
                      epoch_key_digest(group_id, epoch, leaf_index));
}

// The key is derived from the public half, so a pair can be found later by someone who holds just
// the public key, for instance from a tree node.
StoreResult write_encryption_key_pair(StorageProvider& s, const HpkeKeyPair& pair) {
  return write_label(s, store_label::encryption_key_pair, encryption_key_digest(pair.public_key),
                     [&](JsonWriter& w) { write_json_record(w, pair); });
}

Result<std::optional<HpkeKeyPair>, StorageAdapterError> read_encryption_key_pair(
    StorageProvider& s, ByteView public_key) {
  // An empty optional means that no pair is stored for this public key; a pair that does not parse
  // is an error.
  return read_label<HpkeKeyPair>(s, store_label::encryption_key_pair,
                                 encryption_key_digest(public_key), read_json<HpkeKeyPair>);
}

StoreResult delete_encryption_key_pair(StorageProvider& s, ByteView public_key) {
  return delete_label(s, store_label::encryption_key_pair, encryption_key_digest(public_key));
}

// `ref` is taken as given and not compared with the key package in `k`. Reading and deleting need
// the same reference bytes.
StoreResult write_key_package(StorageProvider& s, ByteView ref, const KeyPackageRecord& k) {
  return write_label(s, store_label::key_package, package_key_digest(ref),
                     [&](JsonWriter& w) { write_json_record(w, k); });
}

Result<std::optional<KeyPackageRecord>, StorageAdapterError> read_key_package(StorageProvider& s,
                                                                              ByteView ref) {
  // An absent package gives an empty optional. The private keys in the record pass through wiped
  // buffers on their way in.
  return read_label<KeyPackageRecord>(s, store_label::key_package, package_key_digest(ref),
                                      read_json<KeyPackageRecord>);
}

StoreResult delete_key_package(StorageProvider& s, ByteView ref) {
  return delete_label(s, store_label::key_package, package_key_digest(ref));
}

StoreResult write_own_leaf_nodes(StorageProvider& s, ByteView group_id,
                                 const std::vector<LeafNode>& leaves) {
  // Replaces the stored list as a whole, with each leaf as its TLS encoding. store_group() does
  // not write this label, so the list changes through this function and the deletions alone.
  return write_label(s, store_label::own_leaf_nodes, group_key_digest(group_id),
                     [&](JsonWriter& w) { kOwnLeavesCodec.write(w, leaves); });
}

Result<std::vector<LeafNode>, StorageAdapterError> read_own_leaf_nodes(StorageProvider& s,
                                                                       ByteView group_id) {
  BRENVIK_TRY(auto v, read_label<std::vector<LeafNode>>(
                          s, store_label::own_leaf_nodes, group_key_digest(group_id),
                          [](JsonReader& r) -> Read<std::vector<LeafNode>> {
                            std::vector<LeafNode> leaves;
                            BRENVIK_TRY_VOID(kOwnLeavesCodec.read(r, leaves));
                            return leaves;
                          }));
  // An absent entry reads as an empty list, the same answer that load_group() gives for it.
  if (!v) return std::vector<LeafNode>();
  return std::move(*v);
}

StoreResult delete_own_leaf_nodes(StorageProvider& s, ByteView group_id) {
  return delete_label(s, store_label::own_leaf_nodes, group_key_digest(group_id));
}

StoreResult write_queued_proposals(StorageProvider& s, ByteView group_id,
                                   const std::vector<QueuedProposal>& queue) {
  return write_label(s, store_label::queued_proposals, group_key_digest(group_id),
                     [&](JsonWriter& w) {
                       // An empty queue is still stored, as [], and reads back as a present but
                       // empty list. delete_queued_proposals() is what removes the entry.
                       w.begin_array();
                       for (const auto& q : queue) write_json_record(w, q);
                       w.end_array();
                     });
}

Result<std::optional<std::vector<QueuedProposal>>, StorageAdapterError> read_queued_proposals(
    StorageProvider& s, ByteView group_id) {
  // The optional is passed on as it is, unlike in read_own_leaf_nodes(), so that nothing stored
  // and an empty queue remain two different answers.
  return read_label<std::vector<QueuedProposal>>(s, store_label::queued_proposals,
                                                 group_key_digest(group_id),
                                                 read_json<std::vector<QueuedProposal>>);
}

StoreResult delete_queued_proposals(StorageProvider& s, ByteView group_id) {
  return delete_label(s, store_label::queued_proposals, group_key_digest(group_id));
}

}  // namespace brenvik::rfc9420
