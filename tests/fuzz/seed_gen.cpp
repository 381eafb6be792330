// Writes the seed corpora of the fuzz targets from the public test vectors and
// from valid encodings the library itself writes. Run it again whenever an
// encoding changes (`make fuzz-seeds`):
//
//   fuzz_seed_gen CORPUS_DIR
//
// Each target's seeds are files "gen-<hash>" in CORPUS_DIR/<target>/; the
// generator replaces those and leaves every other file (regression inputs,
// "regress-*", and what fuzzing added) alone. Randomness comes from the
// fuzz support's fixed stream, so a run gives the same files every time.
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bindings/ffi_types.h"
#include "crypto/nip44.h"
#include "crypto/sha256.h"
#include "datastore/attachment_blob.h"
#include "datastore/version_text.h"
#include "fuzz_device.h"
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "json_record_kinds.h"
#include "kesu/block_columns/intern_tables.h"
#include "kesu/block_columns/op_value.h"
#include "kesu/columnar/column_set.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/kv_store/mem_store.h"
#include "message_model/wire_v1.h"
#include "mls/invite.h"
#include "mls/pending_welcome.h"
#include "protocol/custody/custody_record.h"
#include "protocol/media/file_chunk.h"
#include "protocol/mls_state/held_mls_writes.h"
#include "protocol/persist/kept_reach_record.h"
#include "protocol/persist/owed_group_changes.h"
#include "protocol/persist/owed_reports_record.h"
#include "protocol/persist/peer_records.h"
#include "protocol/persist/queue_records.h"
#include "protocol/persist/state_category.h"
#include "protocol/records/connection_payloads.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/data_value_json.h"
#include "protocol/records/encrypted_message_json.h"
#include "protocol/records/group_message_payloads.h"
#include "protocol/records/group_payloads.h"
#include "protocol/records/key_package_payload.h"
#include "protocol/records/pending_message.h"
#include "protocol/records/sync_body.h"
#include "protocol/records/welcome_message_json.h"
#include "protocol/secure/pending_resets.h"
#include "random_message.h"
#include "sealed/encrypted_message.h"
#include "telemetry/wire.h"
#include "test_support.h"
#include "transport/ble_fragment.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/rfc3339.h"

namespace fs = std::filesystem;
using namespace brenvik;
using namespace brenvik::fuzz;
namespace engine = brenvik::rfc9420;

namespace {

// Seeds per target, deduplicated by content.
std::map<std::string, std::map<std::string, Bytes>> g_seeds;

// The name is the first 8 bytes of the content's SHA-256 as 16 hex digits, so the same bytes given
// twice for one target land on one map entry, and a file's name changes only when its content
// does. Nothing reaches the disk here: write_all does that at the end, with `target` as the
// directory name.
void seed(const std::string& target, ByteView bytes) {
  const auto d = crypto::sha256(bytes);
  const std::string name = "gen-" + hex_encode(ByteView(d.data(), 8));
  g_seeds[target][name] = Bytes(bytes.begin(), bytes.end());
}
// Puts a target's selector byte in front of a body. The body carries no length, so it runs to the
// end of the input and nothing may follow it; inputs of several fields are built with InputWriter
// instead.
Bytes tagged(uint8_t tag, ByteView rest) {
  Bytes b{tag};
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
Bytes tagged(uint8_t tag, std::string_view rest) {
  return tagged(tag, as_bytes(rest));
}

// A missing file gives a JSON null and a note on stderr, so callers test the result before they
// index it and the run goes on with the other seeds. A file that is there but is not valid JSON
// makes parse throw, and main does not catch that.
nlohmann::json read_vectors(const std::string& rel) {
  std::string text;
  if (!testing::read_file(testing::vectors_dir() / rel, text)) {
    std::fprintf(stderr, "seed_gen: vectors %s not found; seeds from them left out\n", rel.c_str());
    return nullptr;
  }
  return nlohmann::json::parse(text);
}
// Text that is not hex gives empty bytes, so the caller still writes a seed, only with nothing in
// that field. A JSON value that is not a string throws.
Bytes hex(const nlohmann::json& j) {
  auto r = hex_decode(j.get<std::string>());
  return r.ok() ? *r : Bytes();
}

// The generator is made anew from 54 on each call, so message_seeds, record_seeds and device_seeds
// can each call this without one shifting the random draws of another.
std::vector<Message> messages() {
  std::mt19937_64 rng(54);
  std::vector<Message> out;
  for (int i = 0; i < 24; ++i) {
    Message m = testing::random_message(rng);
    // Even indexes ask for the compact wire form and odd ones do not, so the 24 messages split
    // into 12 of each.
    m.compact_wire = i % 2 == 0;
    out.push_back(std::move(m));
  }
  return out;
}

// ---- message encodings and transports ----

void message_seeds() {
  for (const Message& m : messages()) {
    auto json = encode_message_json(m);
    if (json.ok()) {
      seed("message_frames", *json);
      // The tag is the position of the kind in JsonReaderKind. A kind put in the middle of that
      // enum would send the inputs saved earlier to other readers, so a new one belongs just
      // before kJsonReaderCount.
      seed("json_records", tagged(kMessageJson, *json));
      seed("json_records", tagged(kGenericJson, *json));
      seed("json_records", tagged(kOriginalMessage, *json));
    }
    auto wire = encode_wire_v1(m);
    if (wire.ok()) seed("message_frames", *wire);
  }
  // The receive step: frames from peers, some popped as they come.
  const auto ms = messages();
  // Takes the messages three at a time: i runs 0, 3, ... 18, which gives seven seeds from messages
  // 0 to 20. The bound i + 3 < 24 leaves the last three unused.
  for (size_t i = 0; i + 3 < ms.size(); i += 3) {
    InputWriter w;
    for (size_t k = 0; k < 3; ++k) {
      auto enc = encode_message_for_transport(ms[i + k]);
      // The control byte is the peer number 1, 2 or 3, and the third frame also has the top bit
      // set: k = 2 gives 3 + 0x80 = 0x83. A message that does not encode is left out, and the seed
      // then holds fewer frames.
      if (enc.ok()) w.u8(uint8_t(k + 1 + (k == 2 ? 0x80 : 0))).chunk(*enc);
    }
    seed("transport_receive", w.bytes());
  }
  // Fragments of messages of several sizes, from interleaved peers.
  for (size_t i = 0; i + 1 < ms.size(); i += 2) {
    Message big = ms[i];
    // The length grows with the index, from 200 characters at i = 0 to 4600 at i = 22, so the
    // number of fragments differs from seed to seed.
    big.content = std::string(200 * (i + 1), 'x');
    auto a = fragment_message(big, kDefaultFragmentSize);
    // The second message of every other pair is cut at 64 instead of the default size, so that
    // some seeds mix two fragment sizes.
    auto b = fragment_message(ms[i + 1], i % 4 == 0 ? 64 : kDefaultFragmentSize);
    if (!a.ok() || !b.ok()) continue;
    InputWriter w;
    for (size_t k = 0; k < std::max(a->size(), b->size()); ++k) {
      // The big message's fragments go in last first and the other's in order, one of each in
      // turn, so reassembly sees both orders at once. The size test on the left also keeps the
      // index from wrapping below zero. The control byte is 1 with i % 3 shifted to bits 2 and 3:
      // i = 0, 2, 4 give 1, 9, 5.
      if (k < a->size()) w.u8(uint8_t(1 | (i % 3) << 2)).chunk((*a)[a->size() - 1 - k]);
      if (k < b->size()) w.u8(2).chunk((*b)[k]);
    }
    seed("ble_reassembly", w.bytes());
  }
}

// ---- sealed envelopes and MLS ----

engine::MlsMessage alice_message(uint8_t kind) {
  // The shared pair is const, so each call starts again from alice's state right after bob joined.
  // The four kinds are therefore alternatives from one state and not a sequence: the commit that
  // removes bob does not stand in the way of the one made after it.
  const MlsPair& p = mls_pair();
  engine::Group alice(p.alice);
  switch (kind % 4) {
    case 0:
      return alice
          .create_application_message(as_bytes(std::string_view("hello bob")), p.alice_signer,
                                      as_bytes(std::string_view("ad")))
          .value();
    case 1:
      return alice.self_update(p.alice_signer).value().commit;
    case 2: {
      // The leaf index needs a variable of its own because remove_members takes a view of indexes,
      // built here from an address and a count of one.
      const uint32_t bob_leaf = 1;
      return alice.remove_members({&bob_leaf, 1}, p.alice_signer).value().commit;
    }
    default: {
      // Adds the joiner's third client and not the joiner itself, whose own key package mls_seeds
      // uses for the Welcomes.
      const engine::KeyPackage kp = mls_joiner().third;
      return alice.add_members({&kp, 1}, p.alice_signer, kMlsNow).value().commit;
    }
  }
}

void mls_seeds() {
  // Seeded before the first use of the pair and the joiner, which are built once per process. The
  // second call, after both exist, makes what follows depend on seed 2 alone, however many bytes
  // the building drew.
  use_deterministic_random(1);
  const MlsPair& p = mls_pair();
  const MlsJoiner& j = mls_joiner();
  use_deterministic_random(2);

  // Two-member group: real messages as received, their contents sealed
  // again by alice, and the real-message mode with and without bit flips.
  for (uint8_t kind = 0; kind < 4; ++kind) {
    // The same encoded message feeds three targets: as received in the group, to the wire decoder,
    // and as the payload of a sealed envelope further down.
    const engine::MlsMessage m = alice_message(kind);
    const Bytes wire = engine::encode_mls_message(m);
    seed("mls_group", tagged(0, wire));
    seed("mls_wire", tagged(0, wire));
    // Bob's copy opens the message to get at its plain content, which alice can then seal again
    // under mode 1. Since open_as_bob leaves his state as it was, the four kinds can be opened one
    // after the other.
    auto ac = open_as_bob(m);
    if (ac.ok()) {
      InputWriter w;
      // Mode 1 has three length-prefixed fields: content, authenticated data, confirmation tag. A
      // message without a tag still writes an empty chunk, so the fields keep their places.
      w.u8(1)
          .chunk(engine::tls_encode(ac->content.content))
          .chunk(ac->content.authenticated_data)
          .chunk(ac->auth.confirmation_tag.value_or(Bytes()));
      seed("mls_group", w.bytes());
    }
    // Mode 2 names only the kind of message and leaves the target to make it, so these two bytes
    // are the whole input.
    seed("mls_group", Bytes{2, kind});
    // The same mode with one flip after the kind. The 16-bit value is 3, 10, 17 and 24 for the
    // four kinds, so the damage does not land in the same place each time.
    seed("mls_group", InputWriter().u8(2).u8(kind).u16(uint16_t(7 * kind + 3)).u8(0x01).bytes());

    // The loop index goes into the message type, the number after it and the timestamp, so the
    // four envelopes differ in their outer fields as well as in the payload.
    auto env = encode_sealed_envelope(EncryptedMessage{GroupId::create("fuzz-group").value(),
                                                       MlsMessageType(kind), kind, wire, "alice",
                                                       uint64_t(1'750'000'000'000) + kind});
    if (env.ok()) seed("sealed_envelope", *env);
  }
  // Proposals alice may send: an Add of a third client and a Remove of bob.
  {
    engine::Proposal add;
    add.body = engine::Add{engine::Box<engine::KeyPackage>(j.third)};
    engine::Proposal remove;
    // Leaf 1 is bob, the member who opens the message, so this proposal asks for the removal of
    // its own receiver.
    remove.body = engine::Remove{1};
    for (const engine::Proposal& pr : {add, remove}) {
      // Proposals and application data go in with two empty chunks, for the authenticated data and
      // the tag. A confirmation tag belongs to commits only.
      engine::Content c = engine::ProposalContent{pr};
      seed("mls_group",
           InputWriter().u8(1).chunk(engine::tls_encode(c)).chunk({}).chunk({}).bytes());
    }
    engine::Content app = engine::ApplicationContent{Bytes{'h', 'i'}};
    seed("mls_group",
         InputWriter().u8(1).chunk(engine::tls_encode(app)).chunk({}).chunk({}).bytes());
  }

  // Welcomes to the joiner: what alice's add gives, opened to its parts.
  {
    engine::Group alice(p.alice);
    std::vector<engine::KeyPackage> kps{j.key_package.key_package};
    auto out = alice.add_members(kps, p.alice_signer, kMlsNow).value();
    // A reference into `out`, which has to stay alive until the Welcome has been encoded and
    // decrypted below.
    const engine::Welcome& w = *out.welcome->get<engine::Welcome>();
    seed("mls_wire", tagged(0, engine::encode_mls_message(*out.welcome)));
    seed("mls_wire", tagged(1, engine::tls_encode(w)));
    // Opening the Welcome with the joiner's own init key gives the plain GroupSecrets and
    // GroupInfo. The mls_welcome target takes these two and seals them again, so a mutation
    // changes their fields and not ciphertext, which would only fail to decrypt.
    auto dw = engine::decrypt_welcome(w, j.key_package.key_package, j.key_package.init_key, {});
    if (dw.ok()) {
      const Bytes gs = engine::tls_encode(dw->secrets);
      const Bytes gi = engine::tls_encode(dw->group_info);
      // The secrets have a length in front and the GroupInfo is raw, so it is whatever remains of
      // the input. The seeds from the public vectors further down stop after the secrets and so
      // give an empty GroupInfo.
      seed("mls_welcome", InputWriter().chunk(gs).raw(gi).bytes());
      seed("mls_wire", tagged(3, gi));
      // Without the path secret, and with a tree delivered in the GroupInfo only.
      engine::GroupSecrets bare = dw->secrets;
      // Works on a copy of the secrets, so the seed above keeps its path secret and the two differ
      // in that field alone.
      bare.path_secret.reset();
      seed("mls_welcome", InputWriter().chunk(engine::tls_encode(bare)).raw(gi).bytes());
    }
    seed("mls_wire", tagged(2, engine::tls_encode(j.key_package.key_package)));
    seed("mls_wire", tagged(4, engine::tls_encode(alice.snapshot().tree.to_wire())));
    seed("mls_wire", tagged(4, engine::tls_encode(p.alice.tree.to_wire())));
  }

  // Public vectors: the first cases of each kind.
  const nlohmann::json msgs = read_vectors("mls/messages.json");
  // False for the null that read_vectors gives when the file is missing. Inside, at() throws when
  // a case lacks a field, so a change in the layout of the vectors stops the run instead of
  // quietly thinning the corpus.
  if (msgs.is_array()) {
    for (size_t i = 0; i < msgs.size() && i < 6; ++i) {
      const auto& c = msgs[i];
      for (const char* k :
           {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
            "public_message_proposal", "public_message_commit", "private_message"}) {
        seed("mls_wire", tagged(0, hex(c.at(k))));
        // The private message also goes to the group target as a received message. It was not made
        // by alice, so it stands for a message from outside the pair's group.
        if (std::string_view(k) == "private_message") seed("mls_group", tagged(0, hex(c.at(k))));
      }
      seed("mls_wire", tagged(4, hex(c.at("ratchet_tree"))));
      seed("mls_welcome", InputWriter().chunk(hex(c.at("group_secrets"))).bytes());
      const Bytes commit = hex(c.at("commit"));
      Bytes content{0x00, 0x03};  // ContentType commit, then the Commit
      content.insert(content.end(), commit.begin(), commit.end());
      // The third chunk is 32 zero bytes where a computed confirmation tag would stand. The length
      // is that of a SHA-256 output, so the field has a plausible size but not a matching value.
      seed("mls_group", InputWriter().u8(1).chunk(content).chunk({}).chunk(Bytes(32, 0)).bytes());
    }
  }
  const nlohmann::json trees = read_vectors("mls/tree-validation.json");
  if (trees.is_array()) {
    // Every case of this file is used, unlike the messages above, where six are enough.
    for (const auto& c : trees) seed("mls_wire", tagged(4, hex(c.at("tree"))));
  }
  const nlohmann::json welcomes = read_vectors("mls/welcome.json");
  if (welcomes.is_array()) {
    for (const auto& c : welcomes) {
      seed("mls_wire", tagged(0, hex(c.at("welcome"))));
      seed("mls_wire", tagged(0, hex(c.at("key_package"))));
    }
  }
}

void nip44_seeds() {
  const nlohmann::json v = read_vectors("nostr/nip44.vectors.json");
  // Leaves only this target without new seeds. The generators that follow still run.
  if (v.is_null()) return;
  const auto& cases = v.at("v2").at("valid").at("encrypt_decrypt");
  for (size_t i = 0; i < cases.size() && i < 40; ++i) {
    const auto& c = cases[i];
    // The conversation key, and the nonce further down, go in raw and without a length. Both are
    // 32 bytes in NIP-44, so the target can cut them off by position.
    const Bytes key = hex(c.at("conversation_key"));
    auto payload = base64_decode(c.at("payload").get<std::string>());
    // Mode 0 takes the payload as bytes, so a case whose base64 does not decode has nothing to
    // give and is skipped, its mode 1 seed with it.
    if (!payload.ok()) continue;
    seed("nip44", InputWriter().u8(0).raw(key).raw(*payload).bytes());
    // The same text as a frame to seal: big-endian length, text, zero padding.
    const std::string text = c.at("plaintext").get<std::string>();
    // Two bytes hold lengths up to 65,535, the largest plaintext this form of the NIP-44 frame
    // allows. A one-byte text gives 00 01, the byte, and zeros up to the padded length of 32, so
    // 34 bytes in all.
    Bytes frame{uint8_t(text.size() >> 8), uint8_t(text.size())};
    frame.insert(frame.end(), text.begin(), text.end());
    frame.resize(2 + crypto::nip44::padded_length(text.size()), 0);
    seed("nip44", InputWriter().u8(1).raw(key).raw(hex(c.at("nonce"))).raw(frame).bytes());
  }
}

// ---- records ----

template <typename T>
void record_seed(JsonReaderKind kind) {
  // Writes a default-constructed record, which gives each reader the full set of field names the
  // writer puts out, with default values for mutation to work on.
  seed("json_records", tagged(kind, T{}.to_json()));
}

void record_seeds() {
  EncryptedMessage em{GroupId::create("fuzz-group").value(),
                      MlsMessageType::Commit,
                      3,
                      Bytes{1, 2, 3, 4},
                      "alice",
                      1'750'000'000'000};
  seed("json_records", tagged(kEncryptedMessageJson, encrypted_message_to_json(em)));
  seed("json_records", tagged(kGenericJson, encrypted_message_to_json(em)));
  const WelcomeMessage wm{GroupId::create("fuzz-group").value(), Bytes{9, 8, 7}, "alice",
                          std::string("the group"), 1'750'000'000'000};
  seed("json_records", tagged(kWelcomeMessageJson, welcome_message_to_json(wm)));
  record_seed<GroupRenamePayload>(kGroupRenamePayload);
  record_seed<GroupMlsCommitPayload>(kGroupMlsCommitPayload);
  record_seed<GroupMlsWelcomePayload>(kGroupMlsWelcomePayload);
  record_seed<GroupRoleChangePayload>(kGroupRoleChangePayload);
  record_seed<GroupMemberRemovedPayload>(kGroupMemberRemovedPayload);
  record_seed<KeyPackagePayload>(kKeyPackagePayload);
  record_seed<GroupMlsMessagePayload>(kGroupMlsMessagePayload);
  record_seed<GroupRelayRegistrationPayload>(kGroupRelayRegistrationPayload);
  record_seed<GroupMlsLeavePayload>(kGroupMlsLeavePayload);
  seed("json_records", tagged(kPeerCapabilities, PeerCapabilities{}.to_json()));
  seed("json_records", tagged(kEncryptionCapableEntry, EncryptionCapableEntry{}.to_json()));
  seed("json_records", tagged(kPendingMessage, PendingMessage{}.to_json_text()));
  // Stored records of the protocol-state categories.
  seed("json_records",
       tagged(kReceivedKeyPackageRecord, persist::received_key_package_to_json(ReceivedKeyPackage{
                                             Bytes{0, 1, 255}, 1'750'000'000'000})));
  PendingMessage waiting;
  waiting.content = "waiting for a session";
  // Seconds and nanoseconds: 123,000,000 ns is 0.123 s, so the stored time has a fraction and not
  // only whole seconds.
  waiting.queued_at = UnixTime{1'750'000'000, 123'000'000};
  seed("json_records",
       tagged(kPendingMessageRecord, persist::pending_message_record_to_json({"alice", waiting})));
  // The old queue is one JSON array of messages. It is put together by hand from a single element,
  // in the same text form as the kPendingMessage seed.
  seed("json_records", tagged(kLegacyPendingQueue, "[" + waiting.to_json_text() + "]"));
  persist::PendingDecryptRecord parked;
  parked.peer_id = "alice";
  // messages() returns a temporary vector. The assignment copies the first element out before the
  // vector goes away at the end of the statement.
  parked.message = messages().front();
  parked.first_received_at_ms = 1'750'000'000'000;
  parked.received_via = TransportType::Ble;
  seed("json_records",
       tagged(kPendingDecryptRecord, persist::pending_decrypt_record_to_json(parked)));
  {
    event::MessageReceived text;
    text.message_id = "msg-1";
    text.sender = "alice";
    // The quotes have to be escaped in the JSON, so the reader meets an escape sequence inside a
    // field.
    text.content = "kept \"until\" given";
    text.reply_to_msg = "msg-0";
    event::ReadReceiptReceived receipt{"bob", {"msg-1", "msg-2"}, 1'750'000'000'000};
    event::MediaSent sent;
    sent.file_id = "file-1";
    // Three kinds of event in one record, followed by the list of seen ids, so a single input
    // reaches several branches of the event reader.
    const std::vector<ProtocolEvent> kept = {ProtocolEvent(text), ProtocolEvent(receipt),
                                             ProtocolEvent(sent)};
    const std::vector<SeenId> ids = {{"msg-1", 1'750'000'000'000}, {"frame-9", 1'750'000'000'001}};
    seed("json_records", tagged(kGivenEventsRecord, persist::given_events_to_json(kept, ids)));
  }
  seed("json_records", tagged(kSpentKeyPackagesRecord,
                              persist::spent_key_packages_to_json(std::vector{
                                  SpentKeyPackage{crypto::sha256(Bytes{1}), 1'750'000'000'000},
                                  SpentKeyPackage{crypto::sha256(Bytes{2}), 1'750'000'000'001}})));
  // The two changes fill opposite fields: the removal names a member and has no number, the key
  // update has an empty member and the number 7. Both states of the optional field are therefore
  // in the corpus.
  for (const OwedGroupChange& c :
       {OwedGroupChange{OwedGroupChange::Kind::Removal, "g", "leaver", std::nullopt, 1},
        OwedGroupChange{OwedGroupChange::Kind::KeyUpdate, "g", "", 7, 2}})
    seed("json_records", tagged(kOwedGroupChangeRecord, persist::owed_group_change_to_json(c)));
  {
    const Bytes reset = PendingResets::record_bytes({1'750'000'000'000, 3});
    seed("json_records", tagged(kSessionResetRecord, ByteView(reset)));
  }
  // One entry has no time and the other has one, so both forms of the optional field are written.
  seed("json_records",
       tagged(kKeptReachRecord,
              persist::kept_reach_to_json(persist::KeptReach{
                  {{"00112233445566ff", "__GRP_MLS_COMMIT__{}", std::nullopt},
                   {"0123456789abcdef", "c", 1'750'000'000'000}},
                  {"device1", "device2"}})));
  seed("json_records",
       tagged(kMlsWriteJournal,
              HeldMlsWrites::encode_journal({{"tree", "k1", Bytes{1, 2, 3}}, {"leaf", "k2", {}}})));
  seed("json_records", tagged(kDataValueJson, write_data_value_json(DataValue{})));
  seed("json_records", tagged(kDataPurposeJson, write_data_purpose_json(DataPurpose{})));
  seed("json_records", tagged(kRfc3339, format_rfc3339_ms(1'750'000'000'123)));
  // The checksum text is not the digest of the 40 bytes, so this seed is about the binary layout
  // and not about a chunk whose content matches.
  FileChunk fc{"file-1", "photo.jpg", 12345, 3, 1, Bytes(40, 0xab), "sha256:00"};
  seed("json_records", tagged(kFileChunkBinary, fc.encode_binary()));
  // Readers whose records this library only reads get the nearest shapes.
  const std::string any = message_json_text(messages().front());
  for (JsonReaderKind k :
       {kRichExtrasJson, kMediaMetadataJson, kPresencePayload, kTypingPayload, kReadReceiptPayload,
        kFileChunkJson, kSessionConfirmationState, kGroupErrorPayload, kUserGroupsPayload,
        kGroupInfoPayload, kRelayGroupDeliveryReport, kSyncBody, kAddress}) {
    seed("json_records", tagged(k, any));
  }
}

// ---- Kesu ----

void kesu_seeds() {
  using namespace kesu;
  // Covers null, bool, integer, double, text, binary, a flat map, a map within a map and a
  // container reference, so the decoder's branches do not have to be found by mutation.
  const KesuValue values[] = {
      KesuValue(),
      KesuValue(true),
      KesuValue(int64_t(-42)),
      KesuValue(3.25),
      KesuValue::string("text \xc3\xa9"),
      KesuValue::binary(Bytes{0, 1, 2}),
      KesuValue::map_from_pairs({{"a", KesuValue(1)}, {"text", KesuValue::string("x")}}),
      KesuValue::map_from_pairs({{"l", KesuValue::map_from_pairs({{"a", KesuValue(false)}})}}),
      KesuValue(ContainerID::normal(7, 3, ContainerType::Kind::List)),
  };
  // Collects the encodings end to end. As one seed they test what the decoder does with bytes left
  // over after the first value.
  Bytes all;
  for (const KesuValue& v : values) {
    Bytes one;
    encode_compact_value(v, one);
    seed("kesu_codecs", tagged(0, one));
    all.insert(all.end(), one.begin(), one.end());
    // A new table for each value, so the key numbers in one seed do not depend on the values
    // before it. Only the nested bytes are saved, not the table they refer to.
    KeyTable keys;
    Bytes nested;
    write_nested_value(v, nested, keys);
    seed("kesu_codecs", tagged(1, nested));
  }
  seed("kesu_codecs", tagged(0, all));
  const std::vector<InternalString> key_list = {InternalString("a"), InternalString("text")};
  seed("kesu_codecs", tagged(3, encode_keys(key_list)));
  {
    KeyTable keys;
    PeerTable peers;
    // One root container, known by name, and one normal container, known by peer and counter, so
    // both the key table and the peer table come into use.
    const std::vector<ContainerID> ids = {ContainerID::root("doc", ContainerType::Kind::Map),
                                          ContainerID::normal(7, 3, ContainerType::Kind::Text)};
    seed("kesu_codecs", tagged(4, encode_containers(ids, keys, peers)));
  }
  // The first two positions share the prefix 1, 2 and the third shares nothing, which gives an
  // encoder that drops common prefixes both cases.
  seed("kesu_codecs", tagged(5, encode_positions({Bytes{1, 2, 3}, Bytes{1, 2, 4}, Bytes{9}})));
  // Chosen for the column codecs: equal runs (1, 1, 1 and 8, 8, 8, 8), single values between them,
  // and a jump to 100,000. The signed list adds negative values and a fall from 1000 to 7, so its
  // deltas have both signs.
  const std::vector<uint64_t> u64s = {1, 1, 1, 2, 3, 5, 8, 8, 8, 8, 100000};
  const std::vector<int64_t> i64s = {-5, -4, -3, 10, 1000, 1000, 7};
  const std::vector<bool> bools = {true, true, false, true, false, false, false};
  // The tag given here selects the column type in the target, so a number must stay with its
  // codec. A column that does not encode is skipped.
  auto put = [&](uint8_t tag, const ColumnarResult<Bytes>& b) {
    if (b.ok()) seed("kesu_codecs", tagged(tag, *b));
  };
  put(6, AnyRleColumn<uint8_t>::encode({1, 1, 2, 3, 3, 3}));
  put(7, AnyRleColumn<uint32_t>::encode({7, 7, 7, 1, 2}));
  put(8, AnyRleColumn<uint64_t>::encode(u64s));
  put(9, AnyRleColumn<int32_t>::encode({-1, -1, 5, 6}));
  put(10, DeltaRleColumn<int64_t>::encode(i64s));
  put(11, DeltaRleColumn<uint32_t>::encode({1, 2, 3, 4, 10}));
  put(12, BoolRleColumn::encode(bools));
  put(13, DeltaOfDeltaColumn<int64_t>::encode(i64s));
  put(14, PlainColumn<uint64_t>::encode(u64s));
  // The unsigned list has 11 values and is cut to 7, so that the three columns have the same
  // number of rows as the signed and boolean ones.
  auto set1 = encode_columns<DeltaRleColumn<int64_t>, AnyRleColumn<uint64_t>, BoolRleColumn>(
      i64s, std::vector<uint64_t>(u64s.begin(), u64s.begin() + 7), bools);
  if (set1.ok()) seed("kesu_codecs", tagged(15, *set1));
  auto set2 =
      encode_columns<AnyRleColumn<uint32_t>, DeltaOfDeltaColumn<int64_t>, PlainColumn<uint64_t>>(
          {1, 2, 3}, {4, 5, 6}, {7, 8, 9});
  if (set2.ok()) seed("kesu_codecs", tagged(16, *set2));

  // Sorted tables as the store exports them, in every shape it writes.
  struct Shape {
    size_t block_size;
    CompressionType compression;
    bool encode_none;
    int entries;
    size_t value_len;
  };
  // The shapes vary block size, compression and encode_none. In the first two a value is smaller
  // than a block; in the last two it is larger, 600 bytes against 256 and 5000 against 64, so
  // entries that cannot fit one block are covered.
  for (const Shape s : {Shape{4096, CompressionType::LZ4, false, 40, 30},
                        Shape{128, CompressionType::None, true, 30, 10},
                        Shape{256, CompressionType::LZ4, true, 12, 600},
                        Shape{64, CompressionType::None, false, 3, 5000}}) {
    MemKvStore st(s.block_size, s.compression, s.encode_none);
    for (int i = 0; i < s.entries; ++i) {
      // Starting at 1000 keeps each number at four digits (the largest is 1000 + 39 * 7 = 1273),
      // so the byte order of the keys is also their numeric order.
      const std::string k = "key" + std::to_string(1000 + i * 7);
      st.set(SharedBytes::copy_of(k),
             SharedBytes::copy_of(std::string(s.value_len, char('a' + i % 26))));
    }
    // key1007 is the entry of i = 1, so it exists in both shapes this applies to, and the call
    // removes a key that was set and not an unknown one.
    if (s.encode_none) st.remove(SharedBytes::copy_of(std::string("key1007")));
    const Bytes file = st.export_all().to_vector();
    // The same table behind four selector bytes, so each mode starts from a file that is valid and
    // not from one it would have to discover.
    for (uint8_t mode : {0, 1, 3, 6}) seed("kesu_sstable", tagged(mode, file));
  }
}

// Export blobs of every mode, each with and without the checksum patch and
// into an empty document or one with history (the target's flag byte).
void kesu_import_seeds() {
  using namespace kesu;
  // Fixed peer ids keep the exported bytes the same from run to run. Each early return below gives
  // up this target's seeds, since no blob has been seeded yet.
  KesuDoc a(DocOptions{PeerID(1)});
  if (!a.get_text("t").insert(0, "h\xc3\xa9llo").ok()) return;
  if (!a.get_map("m").insert("k", KesuValue(3)).ok()) return;
  if (!a.get_list("l").insert(0, KesuValue::string("x")).ok()) return;
  if (!a.get_counter("c").increment(1.5).ok()) return;
  auto ml = a.get_movable_list("ml");
  for (int64_t i = 0; i < 3; ++i)
    if (!ml.insert(size_t(i), KesuValue(i)).ok()) return;
  auto tree = a.get_tree("tree");
  auto node = tree.create(std::nullopt);
  if (!node.ok() || !tree.create(*node).ok()) return;
  a.commit();
  // Both markers must be taken between the two commits. The exports below use them as a starting
  // point that has real history before and after it.
  const Frontiers first = a.oplog_frontiers();
  const VersionVector first_vv = a.oplog_vv();
  if (!a.get_text("t").erase(1, 2).ok()) return;
  if (!a.get_text("t").mark(0, 2, "bold", KesuValue(true)).ok()) return;
  if (!ml.move(0, 2).ok() || !ml.set(1, KesuValue::string("s")).ok()) return;
  // The second batch moves a node that has a child and then erases it, so the later blobs carry
  // tree operations on a parent and not only creations.
  if (!tree.move(*node, std::nullopt, 0).ok() || !tree.erase(*node).ok()) return;
  a.commit();
  std::vector<Bytes> blobs;
  // Seven exports of one document: full, from nothing, from the first commit on, as of the first
  // commit, shallow at the latest and at the first state, and the state alone. A mode that fails
  // is left out and the others are kept.
  for (const ExportMode& m :
       {ExportMode::snapshot(), ExportMode::updates({}), ExportMode::updates(first_vv),
        ExportMode::snapshot_at(first), ExportMode::shallow_snapshot(a.oplog_frontiers()),
        ExportMode::shallow_snapshot(first), ExportMode::state_only(first)}) {
    auto b = a.export_blob(m);
    if (b.ok()) blobs.push_back(std::move(b).value());
  }
  // Two peers new to any document writing plain values into root maps, the
  // second on the first: imported into a document with history, the batch
  // is diffed over itself alone.
  KesuDoc n(DocOptions{PeerID(5)}), o(DocOptions{PeerID(6)});
  if (!n.get_map("cfg").insert("a", KesuValue(1)).ok()) return;
  if (!n.get_map("cfg").insert("b", KesuValue::string("x")).ok()) return;
  n.commit();
  // The key is written in one commit and erased in the next, so the exported updates hold an
  // insertion and its deletion as separate changes.
  if (!n.get_map("cfg").erase("b").ok()) return;
  n.commit();
  auto from_n = n.export_updates();
  // The second document imports the first one's updates before it writes, so its own change builds
  // on them and its export carries both peers.
  if (!from_n.ok() || !o.import(*from_n).ok()) return;
  if (!o.get_map("cfg2").insert("z", KesuValue(2)).ok()) return;
  o.commit();
  if (auto b = o.export_updates(); b.ok()) blobs.push_back(std::move(b).value());
  // Up to eight blobs, each behind the four flag values, so at most 32 seeds.
  for (const Bytes& b : blobs)
    for (uint8_t flags : {0, 1, 2, 3}) seed("kesu_import", tagged(flags, b));
}

// ---- the exported interface ----

template <typename T>
Bytes lowered(const T& v) {
  // Encodes through the same codec the exported interface uses, so the bytes follow its current
  // layout. After a change to one of these structs the seeds have to be generated again.
  ffi::Writer w;
  ffi::Codec<T>::write(w, v);
  return w.copy();
}

void ffi_seeds() {
  const ffi::BrenvikProtocolConfig c = device_config("fuzz-dev");
  seed("ffi_value_codec", tagged(0, lowered(c)));
  seed("ffi_value_codec", tagged(1, lowered(c)));
  // Differs from the valid config by its empty user_id alone. The field is present with length
  // zero, so the bytes still decode as a config.
  ffi::BrenvikProtocolConfig bad = c;
  bad.user_id = "";
  seed("ffi_value_codec", tagged(0, lowered(bad)));
  seed("ffi_value_codec", tagged(2, lowered(ffi::RichMessageOptions{})));
  ffi::MediaMetadata md;
  md.mime_type = "image/png";
  md.file_name = "a.png";
  md.file_size = 1234;
  seed("ffi_value_codec", tagged(3, lowered(md)));
  seed("ffi_value_codec", tagged(4, lowered(ffi::MeshRelayTunables{})));
}

// What a neighbour's device sends to the fuzzed one: the fragments of a text
// message, of a file, and a forward of a received message's JSON.
void device_seeds() {
  namespace body = ffi::body;
  // The neighbour's keys and ids come from this stream, so its frames do not depend on how much
  // randomness the generators before it used.
  use_deterministic_random(4);
  // Declared before the device that uses it, and so destroyed after it.
  ManualClock clock;
  auto peer = start_device(kNeighbourA, clock);
  if (!peer) {
    std::fprintf(stderr, "seed_gen: the neighbour device did not start\n");
    return;
  }
  // Empties the neighbour's outgoing queue and keeps the fragments addressed to the fuzzed device,
  // each behind op 0; the others are dropped. It has to run after each send, or the fragments of
  // the text would also end up in the file's seed.
  auto frames_to_device = [&]() {
    InputWriter w;
    while (auto f = body::brenvikprotocol_ble_get_next_fragment(*peer).read()) {
      if (f->peer_id == kDeviceId) w.u8(0).chunk(f->data);
    }
    return w;
  };
  (void)body::brenvikprotocol_send_message(*peer, kDeviceId, "hello there",
                                           ffi::MessagePriority::High, std::nullopt);
  InputWriter text = frames_to_device();
  seed("device", text.bytes());
  (void)body::brenvikprotocol_send_file(*peer, kDeviceId, Bytes(600, 0x5a), "notes.txt");
  InputWriter file = frames_to_device();
  file.u8(3).chunk(Bytes{2});
  seed("device", file.bytes());
  const Message m = messages()[1];
  InputWriter fwd;
  // The text's bytes are already complete steps, so they are added raw. A chunk would wrap them in
  // a second length and turn them into one field. The forwarded message follows as op 2.
  fwd.raw(text.bytes()).u8(2).chunk(as_bytes(message_json_text(m))).u8(3).chunk(Bytes{1});
  seed("device", fwd.bytes());
  while (body::brenvikprotocol_poll_event(*peer)) {
  }
}

// The connection-request bodies as senders write them, and the other forms
// the readers take (array form, a key package given as text, nulls).
void connection_seeds() {
  ConnectionRequestPayload req{"Alice", 1'700'000'000'000, Bytes{1, 2, 3, 250}, "hello there"};
  ConnectionAcceptedPayload acc{"Bob", 1'700'000'000'123, Bytes{9, 8, 7}};
  seed("connection_payloads", tagged(0, connection_request_json(req)));
  seed("connection_payloads", tagged(0, connection_request_json({"Carol", 0, {}, {}})));
  seed("connection_payloads", tagged(1, connection_accepted_json(acc)));
  seed("connection_payloads", tagged(1, connection_accepted_json({"Dan", 5, {}})));
  // The array form gives the fields by position, with a null at the end and a space after the
  // closing bracket. The object below has an unknown nested field and a null key package.
  seed("connection_payloads", tagged(0, std::string_view(R"(["Eve",12,"kp",null] )")));
  seed(
      "connection_payloads",
      tagged(1, std::string_view(
                    R"({"accepted_by_name":"F","timestamp_ms":1,"x":[1,{}],"key_package":null})")));
}

// Stored data-layer records holding real engine blobs: a snapshot, the
// deltas after it, a space listing and a removal record (fuzz input records:
// control byte, key, body).
void data_record_seeds() {
  kesu::KesuDoc doc;
  (void)doc.get_map("m").insert("k", kesu::KesuValue(int64_t{1}));
  auto snapshot = doc.export_snapshot();
  // The version is read right after the snapshot, so delta0 holds only the text insertion;
  // at_delta0 does the same for delta1 and the counter. The deltas then form a chain, each
  // continuing where the one before it ended.
  const kesu::VersionVector at_snapshot = doc.oplog_vv();
  (void)doc.get_text("t").insert(0, "hello");
  auto delta0 = doc.export_updates(at_snapshot);
  const kesu::VersionVector at_delta0 = doc.oplog_vv();
  (void)doc.get_counter("c").increment(0.5);
  auto delta1 = doc.export_updates(at_delta0);
  if (!snapshot.ok() || !delta0.ok() || !delta1.ok()) return;
  // The control byte tells what the body is, by its use below: 0 a snapshot, 1 a delta, 2 a
  // listing, 3 a removal record.
  auto record = [](InputWriter& w, uint8_t ctl, std::string_view key, ByteView body) {
    w.u8(ctl).chunk(as_bytes(key)).chunk(body);
  };
  InputWriter w;
  record(w, 2, "s", as_bytes(R"({"docs":["a","gone"]})"));
  record(w, 0, "s/a", *snapshot);
  // The number in the key is padded to 16 digits, so sorting the keys as text puts the deltas in
  // the order they apply in.
  record(w, 1, "s/a/0000000000000000", *delta0);
  record(w, 1, "s/a/0000000000000001", *delta1);
  record(w, 3, "s/gone", as_bytes(R"({"gone":"AQID","alive":false})"));
  // A delta stored under a document that also has a removal record, so loading has to deal with
  // both for one name.
  record(w, 1, "s/gone/0000000000000000", *delta0);
  seed("data_records", w.bytes());
  InputWriter gap;  // a missing delta between two that apply
  record(gap, 0, "s/a", *snapshot);
  // Delta 5 comes before delta 0 in the input, and numbers 1 to 4 are absent. The reader meets a
  // record order that differs from the key order together with the hole.
  record(gap, 1, "s/a/0000000000000005", *delta1);
  record(gap, 1, "s/a/0000000000000000", *delta0);
  seed("data_records", gap.bytes());
}

// Data-sync frames as the dispatcher reads them (the bytes after the
// marker), each behind the target's op byte: offers with real version and
// floor texts, deltas and snapshots of a document that share the target's
// document names, snapshot and attachment requests, pieces, and the near
// misses of the reader (a second "doc", "v" 2, a chunk over a 1:1 session).
void data_sync_frame_seeds() {
  using namespace kesu;
  KesuDoc doc(DocOptions{PeerID(7)});
  if (!doc.get_text("t").insert(0, "remote").ok()) return;
  doc.commit();
  // Taken after the first commit, so the delta exported from it holds the map and counter changes
  // without the text.
  const VersionVector first = doc.oplog_vv();
  if (!doc.get_map("m").insert("k", KesuValue(3)).ok()) return;
  if (!doc.get_counter("c").increment(2.5).ok()) return;
  doc.commit();
  auto delta = doc.export_blob(ExportMode::updates(first));
  auto all = doc.export_blob(ExportMode::updates({}));
  auto snap = doc.export_blob(ExportMode::snapshot());
  if (!delta.ok() || !all.ok() || !snap.ok()) return;
  const Bytes v_first = datastore::encode_compact(first);
  const Bytes v_now = datastore::encode_compact(doc.oplog_vv());
  const std::string t_first = base64_encode(v_first), t_now = base64_encode(v_now);

  auto frame = [](const SyncBody& b) { return to_bytes(write_sync_frame_json(b)); };
  using V = SyncBody::Versions;
  // The hash is computed from these 100 bytes, so the chunk frame, piece 0 of 1, agrees with its
  // own hash.
  const Bytes piece(100, 'x');
  const std::string piece_hash = datastore::compute_attachment_hash(piece);
  // Ten frames come from the real writer. The last three are typed by hand: a SyncBody has no
  // place for a repeated "doc" or another "v", and the third has only its version and kind.
  const std::vector<Bytes> frames = {
      frame({V{false, false, {{"a", t_first}, {"new", t_now}}, {{"b", t_first}}, std::nullopt}}),
      frame({V{true, true, {{"a", t_now}}, {}, std::vector<std::string>{"a*", "b"}}}),
      frame({V{false, false, {}, {}, std::vector<std::string>{}}}),
      frame({SyncBody::Delta{"a", base64_encode(*delta)}}),
      frame({SyncBody::Delta{"b", base64_encode(*all)}}),
      frame({SyncBody::Snapshot{"new", base64_encode(*snap)}}),
      frame({SyncBody::NeedSnapshot{"a"}}),
      frame({SyncBody::NeedBlob{piece_hash, std::string("A")}}),
      frame({SyncBody::BlobGone{piece_hash}}),
      frame({SyncBody::Chunk{piece_hash, 0, 1, base64_encode(piece)}}),
      to_bytes(std::string_view(R"({"v":1,"k":"need_snap","doc":"a","doc":"b"})")),
      to_bytes(std::string_view(R"({"v":2,"k":"need_snap","doc":"a"})")),
      to_bytes(std::string_view(R"({"v":1,"k":"vv"})")),
  };
  // One frame per seed, over each route; then the whole exchange in one.
  for (size_t i = 0; i < frames.size(); ++i)
    for (uint8_t op : {0, 1})
      seed("data_sync_frames", InputWriter().u8(op).chunk(frames[i]).bytes());
  // All 13 frames in one input, with the route alternating in bit 0 and bit 2 set at every fifth
  // frame: the op bytes are 4 at i = 0, 1 at i = 1, 5 at i = 5 and 4 at i = 10.
  InputWriter all_frames;
  for (size_t i = 0; i < frames.size(); ++i)
    all_frames.u8(uint8_t(i % 2 | (i % 5 == 0 ? 4 : 0))).chunk(frames[i]);
  seed("data_sync_frames", all_frames.bytes());
  // Version texts decoded as well (bit 1): real ones, and a count larger
  // than the entries that follow.
  for (const Bytes& v : {v_first, v_now, Bytes{0x05, 0x01, 0x02}})
    seed("data_sync_frames", InputWriter().u8(2).chunk(v).bytes());
}

// Attachment traffic as the target's op stream: a group fetch answered by
// every piece of the known 70,000 bytes in order (the target cuts them
// itself), a 1:1 fetch answered over the media path, requests within and
// over the budget, a refusal, and a fetch that times out.
void attachment_frame_seeds() {
  // The values are the op bytes written into the seeds, 0 for kFetchFrom up to 10 for kToggle.
  // They have to match the target's numbering, so neither side can be reordered alone.
  enum : uint8_t {
    kFetchFrom,
    kFetch,
    kRequest,
    kGone,
    kChunk,
    kClock,
    kExpire,
    kForget,
    kMedia,
    kProvide,
    kToggle
  };
  const Bytes known(70000, 'x');
  const auto pieces = datastore::cut_attachment(known);
  constexpr uint8_t kKnownHash = 4;  // the target's pool: known, {1}, "a"*64, "F"*64
  {
    InputWriter w;
    w.u8(kFetchFrom).u8(1).u8(kKnownHash);  // from member "p"
    // The index and the piece count are each written as one byte, and the loop counter is a byte
    // too. The known bytes must therefore give fewer than 256 pieces, or the loop would not end.
    for (uint8_t i = 0; i < pieces.size(); ++i)
      w.u8(kChunk).u8(3).u8(1).u8(kKnownHash).u8(i).u8(uint8_t(pieces.size())).u8(0);
    // Piece 0 again after the full set, so it arrives when the fetch has nothing left to wait for.
    w.u8(kChunk).u8(3).u8(1).u8(kKnownHash).u8(0).u8(uint8_t(pieces.size())).u8(0);  // duplicate
    seed("attachment_frames", w.bytes());
  }
  {
    InputWriter w;  // a piece count that differs, then bytes that are not the pieces
    w.u8(kFetchFrom).u8(2).u8(kKnownHash);
    // Claims 9 pieces for an attachment that is cut into another number.
    w.u8(kChunk).u8(3).u8(2).u8(kKnownHash).u8(0).u8(9).u8(0);
    // Here the count is right and the last byte is 1 instead of 0: the piece's bytes are then
    // given in the input, 1000 times 'y', and not cut from the known data.
    w.u8(kChunk)
        .u8(3)
        .u8(2)
        .u8(kKnownHash)
        .u8(1)
        .u8(uint8_t(pieces.size()))
        .u8(1)
        .chunk(Bytes(1000, 'y'));
    // Index 255 of a single piece, out of range, with the third source: text that does not decode
    // as base64.
    w.u8(kChunk)
        .u8(3)
        .u8(2)
        .u8(kKnownHash)
        .u8(255)
        .u8(1)
        .u8(2)
        .chunk(to_bytes(std::string_view("not base64!")));
    seed("attachment_frames", w.bytes());
  }
  {
    InputWriter w;  // a 1:1 fetch answered over the media path, one not asked for
    // kKnownHash + 1 picks the hash of the one-byte attachment {1}. The media step that follows
    // brings just that byte from the same peer, so the fetch is answered with matching content.
    w.u8(kFetch).u8(1).u8(kKnownHash + 1);
    w.u8(kMedia).u8(1).u8(1).chunk(Bytes{1}).u8(kKnownHash + 1);
    w.u8(kMedia).u8(2).u8(0).chunk(Bytes(16, 0));
    w.u8(kProvide).u8(1).u8(1).chunk(Bytes{1, 2, 3});
    seed("attachment_frames", w.bytes());
  }
  {
    InputWriter w;  // a requester over its budget, a refusal, expiry after 900 s
    // Each of the 40 requests carries its own number as the hash text, so they count as different
    // requests and not as one repeated.
    for (int i = 0; i < 40; ++i)
      w.u8(kRequest).u8(3).u8(0).u8(1).u8(0).chunk(to_bytes(std::to_string(i))).u8(0);
    w.u8(kRequest).u8(3).u8(1).u8(kKnownHash).u8(3);
    w.u8(kGone).u8(3).u8(1).u8(kKnownHash);
    w.u8(kFetchFrom).u8(1).u8(kKnownHash + 2);
    // The clock has to move before the expiry step: 901 is one past the 900-second limit, so the
    // fetch started just above is overdue when kExpire runs.
    w.u8(kClock).u16(901).u8(kExpire).u8(kForget).u8(1).u8(kToggle).u8(kFetch).u8(2).u8(kKnownHash);
    seed("attachment_frames", w.bytes());
  }
}

// Persisted telemetry queues: real batch documents cut by the wire encoder,
// behind valid, foreign and array-form indexes, with orphan, non-numeric,
// short and unsealed records beside them.
class SeedRandom final : public telemetry::RandomSource {
 public:
  // Bytes come from a counter, not from the process's random source: 56, 109, 162, 215, then 268
  // cut to 12. The counter goes on between calls, so ids drawn one after the other differ.
  Result<void, std::string> fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = uint8_t(next_++ * 53 + 3);
    return {};
  }

 private:
  uint64_t next_ = 1;
};

void telemetry_queue_seeds() {
  SeedRandom random;
  telemetry::BatchHeader header{"1.2.3", 2, 6, std::string("device"), false};
  std::vector<telemetry::QueuedRecord> records;
  for (int i = 0; i < 3; ++i) {
    telemetry::QueuedRecord r;
    r.body = telemetry::MessageFailed{"no route " + std::to_string(i), i};
    r.ts_ms = 1'700'000'000'000 + i;
    // Integer division gives sessions 0, 0, 1, so the three records belong to two sessions. The
    // inputs below need at least two batches, since values.at(1) throws when there are fewer.
    r.session[0] = uint8_t(i / 2);
    records.push_back(std::move(r));
  }
  auto cut = telemetry::cut_batches(records, header, 262144, 1'700'000'000'500, random);
  std::vector<Bytes> values;
  for (const auto& b : cut.batches) {
    // A stored value is the cut time as 8 bytes, least significant first, and then the document. A
    // time of 258 would give 02 01 and six zeros.
    Bytes v(8, 0);
    for (int i = 0; i < 8; ++i) v[size_t(i)] = uint8_t(uint64_t(b.cut_ms) >> (8 * i));
    v.insert(v.end(), b.document.begin(), b.document.end());
    values.push_back(std::move(v));
  }
  struct Rec {
    bool sealed;
    std::string key;
    Bytes value;
  };
  // Input layout: index flag, index, record count, the records, and a document as the unprefixed
  // rest. The count is a single byte, so at most 255 records fit.
  auto input = [&](bool with_index, std::string_view index, const std::vector<Rec>& recs,
                   std::string_view document) {
    InputWriter w;
    w.u8(with_index ? 1 : 0).chunk(to_bytes(index)).u8(uint8_t(recs.size()));
    for (const Rec& r : recs) w.u8(r.sealed ? 1 : 0).chunk(to_bytes(r.key)).chunk(r.value);
    w.raw(to_bytes(document));
    seed("telemetry_queue", w.bytes());
  };
  const std::string doc = cut.batches.empty() ? std::string() : cut.batches[0].document;
  // One byte short of the 8-byte time in front of a stored value, so a reader cannot take even the
  // time from it.
  const Bytes seven(7, 1);
  input(true, R"({"next_seq":2,"order":[0,1],"app_id":"fuzz.app"})",
        {{true, "000000000000", values.at(0)}, {true, "000000000001", values.at(1)}}, doc);
  // The index contradicts itself and its records: next_seq 5 is behind the listed 7 and 9, record
  // 9 is too short, and the keys "3" and "abc" are not in the 12-digit form.
  input(true, R"({"next_seq":5,"order":[7,9]})",
        {{true, "000000000007", values.at(0)},
         {true, "000000000009", seven},
         {true, "3", values.at(1)},
         {true, "abc", values.at(1)}},
        "[]");
  // The index names another app than the first input does, and its second record is stored
  // unsealed.
  input(true, R"({"next_seq":4,"order":[0,1],"app_id":"other.app"})",
        {{true, "000000000000", values.at(0)}, {false, "000000000001", values.at(1)}}, "{}");
  input(
      true, R"([3,[2],null])", {{true, "000000000002", values.at(1)}, {true, "+2", seven}},
      R"(["11111111-1111-4111-8111-111111111111","22222222-2222-4222-8222-222222222222",null,1,"1.0","ios",17,"0.28.0",[["t",1,{}]]])");
  // Without an index the record is an orphan, and the document has text after its end.
  input(false, "", {{true, "000000000000", values.at(0)}}, doc + " x");
}

void write_all(const fs::path& dir) {
  // Only targets that got a seed in this run are visited. If a generator gave up early, its
  // target's directory keeps the files of the previous run.
  for (const auto& [target, files] : g_seeds) {
    const fs::path d = dir / target;
    fs::create_directories(d);
    for (const auto& e : fs::directory_iterator(d)) {
      // rfind with start 0 tests for the prefix, so "regress-" files and fuzzer findings stay. The
      // old generated files have to go first: names depend on content, so a changed seed gets a
      // new name and would otherwise leave its predecessor behind.
      if (e.path().filename().string().rfind("gen-", 0) == 0) fs::remove(e.path());
    }
    for (const auto& [name, bytes] : files) {
      std::ofstream out(d / name, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::printf("%-20s %zu seeds\n", target.c_str(), files.size());
  }
}

}  // namespace

// Stored custody records (tag 0) and receipt bodies (tag 1) as a custodian
// writes them, and near misses the readers refuse.
void custody_seeds() {
  std::mt19937_64 rng(38);
  for (int i = 0; i < 3; ++i) {
    Message m = testing::random_message(rng);
    seed("custody_formats",
         tagged(0, custody_record_to_json({1, m.sender, m, 1'700'000'000'000 - i, "data"})));
  }
  seed("custody_formats", tagged(0, std::string_view(R"({"version":2,"depositor":"a"})")));
  const std::string receipt = custody_receipt_content(new_message_id(), 21'600'000);
  // The target's input starts after the marker, so it is cut off here. The receipt is held in a
  // named string because the view points into it.
  seed("custody_formats",
       tagged(1, std::string_view(receipt).substr(kCustodyReceiptMarker.size())));
  seed("custody_formats", tagged(1, std::string_view(R"({"v":2,"id":"x","hold_ms":1})")));
  seed("custody_formats", tagged(1, std::string_view(R"({"v":1,"id":"","hold_ms":1})")));
  seed("custody_formats", tagged(1, std::string_view(R"([1,"x",5])")));
}

// Scripts of the two-device replication target (data_sync_chaos.h): each
// step an op byte and an argument byte (bit 0 the device, bit 1 the group
// space, the rest the document), and for some ops more bytes.
void data_sync_restart_seeds() {
  // Op numbers of the replication target, and only those these scripts use, which is why some
  // numbers are absent. They must stay equal to the target's own.
  constexpr uint8_t kCreate = 0, kSet = 1, kFlush = 3, kDeliver = 6, kDeliverAny = 7,
                    kDuplicate = 8, kDrop = 9, kDamageBlob = 10, kDamage = 11, kRestart = 12,
                    kTick = 13, kOffer = 14;
  // Returns the writer so that an op with further bytes can append them in the same statement.
  auto step = [](InputWriter& w, uint8_t op, uint8_t arg) -> InputWriter& {
    return w.u8(op).u8(arg);
  };
  // B creates an empty document; A's offer brings it over; A restarts.
  InputWriter empty;
  // The argument 1 | 2 << 2 is 9: device B, the 1:1 space, document 2. In the second script 0 | 2
  // | 1 << 2 is 6: device A, the group space, document 1.
  step(empty, kCreate, 1 | 2 << 2);
  step(empty, kOffer, 0);
  for (int i = 0; i < 6; ++i) step(empty, kDeliver, 0);
  step(empty, kRestart, 0);
  seed("data_sync_restarts", empty.bytes());
  // Both edit the group space, deltas are duplicated, reordered, damaged
  // and dropped between restarts of each side.
  InputWriter busy;
  step(busy, kSet, 0 | 2 | 1 << 2).u8(5);
  step(busy, kSet, 1 | 2 | 1 << 2).u8(6);
  step(busy, kFlush, 0 | 2 | 1 << 2);
  step(busy, kFlush, 1 | 2 | 1 << 2);
  step(busy, kDuplicate, 0).u8(0);
  step(busy, kDamageBlob, 0).u8(1).u8(9);
  step(busy, kDeliverAny, 0).u8(1);
  step(busy, kRestart, 1);
  step(busy, kDrop, 0).u8(0);
  step(busy, kTick, 31);
  step(busy, kDamage, 0).u8(0).u8(17);
  step(busy, kRestart, 0);
  seed("data_sync_restarts", busy.bytes());
  std::mt19937_64 rng(77);
  for (int i = 0; i < 4; ++i) {
    Bytes script(512);
    // Takes the low byte of each draw. The ops and arguments are arbitrary, so these four scripts
    // reach orders that the two written by hand do not.
    for (auto& b : script) b = uint8_t(rng());
    seed("data_sync_restarts", script);
  }
}

// Real Welcomes to the receiving device's two key packages (a 1:1 session
// and a group), behind each road's selector, and near misses of the record.
void mls_manager_welcome_seeds() {
  // The receiver comes first because building it restarts the random stream at seed 41. Alice's
  // identity is then drawn from what follows, so the generators that ran earlier do not affect
  // her.
  WelcomeReceiver r = make_welcome_receiver();
  MlsDevice alice = make_mls_device();
  if (!r.device.manager || !alice.manager) return;
  const std::string bob = r.device.manager->user_id();
  std::vector<WelcomeMessage> welcomes;
  // The key package is imported first because create_session is given only the user id. Package 0
  // serves the 1:1 session and package 1 the group, so each Welcome has a package of its own.
  if (alice.manager->import_key_package(bob, r.key_packages[0]).ok())
    if (auto w = alice.manager->create_session(bob); w.ok()) welcomes.push_back(*w);
  if (auto g = alice.manager->create_group("fuzz"); g.ok())
    if (auto add = alice.manager->add_member(g->group_id, bob, r.key_packages[1]); add.ok())
      welcomes.push_back(add->welcome);
  // Each Welcome goes behind all four selectors, so two Welcomes give eight seeds.
  for (const WelcomeMessage& w : welcomes)
    for (uint8_t road = 0; road < 4; ++road)
      seed("mls_manager_welcome", tagged(road, mls::write_pending_welcome(w)));
  seed("mls_manager_welcome",
       tagged(0, std::string_view(R"({"group_id":"group:x","welcome_data":[0,1],)"
                                  R"("inviter_id":"a","timestamp_ms":1})")));
  seed("mls_manager_welcome",
       tagged(1,
              std::string_view(R"(["group:00000000-0000-4000-8000-000000000000",[],"a",null,1])")));
}

// Each stored record of the target's device picked by index, and damaged
// every way the target knows: replaced, bits flipped, cut short, deleted.
void mls_stored_record_seeds() {
  for (uint8_t pick = 0; pick < 48; ++pick) {
    InputWriter flips;
    // After the record index and the kind of damage, 1 for flips, come two pairs of position and
    // mask. The first position moves with the index, up to 329 at 47, and the second stays at 3.
    flips.u8(pick).u8(1).u16(uint16_t(pick * 7)).u8(0x20).u16(3).u8(0x01);
    seed("mls_stored_records", flips.bytes());
    InputWriter cut;
    // Kind 2 cuts the record. The value cycles through 0, 9, 18, 27 and 36, so an empty record is
    // among the cases.
    cut.u8(pick).u8(2).u16(uint16_t(pick % 5 * 9));
    seed("mls_stored_records", cut.bytes());
  }
  // Deletion and replacement use every fifth index, ten in all. The replacements are an empty
  // object and an empty array, valid JSON without any field.
  for (uint8_t pick = 0; pick < 48; pick += 5) {
    seed("mls_stored_records", InputWriter().u8(pick).u8(3).bytes());
    seed("mls_stored_records", InputWriter().u8(pick).u8(0).raw(as_bytes("{}")).bytes());
    seed("mls_stored_records", InputWriter().u8(pick).u8(0).raw(as_bytes("[]")).bytes());
  }
}

// Invites of a real identity, signed and not, with and without a petname;
// identity assertions behind tag 1; near misses of both.
void invite_seeds() {
  use_deterministic_random(81);
  MlsDevice d = make_mls_device();
  if (!d.manager) return;
  for (bool sign : {false, true})
    for (std::optional<std::string_view> pet :
         {std::optional<std::string_view>(), std::optional<std::string_view>("Älva")})
      if (auto code = d.manager->make_invite(pet, sign); code.ok()) {
        seed("invite_codes", tagged(0, *code));
        // Space in front and a newline behind, as text pasted by a user may have. The next seed
        // keeps only the first half of the code.
        seed("invite_codes", tagged(0, "  " + *code + "\n"));
        seed("invite_codes", tagged(0, std::string_view(*code).substr(0, code->size() / 2)));
      }
  if (auto a = d.manager->identity_assertion(as_bytes(std::string_view("payload"))); a.ok()) {
    seed("invite_codes", tagged(1, *a));
    Bytes bad = *a;
    // One bit changes in the last byte, so the assertion keeps its length and its other bytes.
    bad.back() ^= 1;
    seed("invite_codes", tagged(1, bad));
  }
  seed("invite_codes", tagged(0, std::string_view("AQ")));
}

// Records for every category of the protocol state, through the record
// store (sealed where the category is) and as raw bytes (bit 7).
void state_restore_seeds() {
  const std::string_view bodies[] = {"{}", "[]", "null", "\"x\"", "7", "{\"v\":1}", "\x01\x02"};
  for (uint8_t cat = 0; cat < uint8_t(persist::state_category_names().size()); ++cat) {
    InputWriter w;
    // Bodies at even positions go through the record store and those at odd ones set bit 7 and go
    // in raw. The category has to stay below 128, or it would run into that bit.
    for (size_t i = 0; i < std::size(bodies); ++i)
      w.u8(uint8_t(cat | (i % 2 ? 0x80 : 0)))
          .chunk(as_bytes("k" + std::to_string(i)))
          .chunk(as_bytes(bodies[i]));
    seed("state_restore", w.bytes());
  }
  // Records that read, of the categories whose readers go beyond the shape.
  InputWriter spent;
  spent.u8(persist::state_category_code(persist::category::kSpentKeyPackages))
      .chunk(as_bytes(std::string_view("peer")))
      .chunk(as_bytes(persist::spent_key_packages_to_json(
          std::vector{SpentKeyPackage{crypto::sha256(Bytes{1}), 1'750'000'000'000}})));
  seed("state_restore", spent.bytes());
  const OwedGroupChange owed{OwedGroupChange::Kind::Removal, "g", "leaver", std::nullopt, 1};
  InputWriter removal;
  // The record's key is derived from the change itself, so key and body agree and the reader can
  // get past a comparison of the two.
  removal.u8(persist::state_category_code(persist::category::kOwedGroupChanges))
      .chunk(as_bytes(persist::owed_group_change_key(owed)))
      .chunk(as_bytes(persist::owed_group_change_to_json(owed)));
  seed("state_restore", removal.bytes());
  std::mt19937_64 rng(83);
  InputWriter msgs;
  for (int i = 0; i < 4; ++i) {
    Message m = testing::random_message(rng);
    const std::string json = message_json_text(m);
    // Full messages under the categories 0, 4, 8 and 12, each keyed by its own message id.
    msgs.u8(uint8_t(i * 4)).chunk(as_bytes(m.id.to_string())).chunk(as_bytes(json));
  }
  seed("state_restore", msgs.bytes());
}

// Damage to each file of the stores' directory (by index in path order).
void file_store_seeds() {
  for (uint8_t pick = 0; pick < 24; ++pick)
    for (uint8_t how = 0; how < 4; ++how) {
      InputWriter w;
      // The low bits hold the kind of damage and the top three hold pick % 8: pick 9 with kind 2
      // gives 1 << 5 | 2 = 34. What follows depends on the kind: a replacement body for 0, a
      // 16-bit position for 1 and 2, nothing for 3.
      w.u8(pick).u8(uint8_t(how | (pick % 8) << 5));
      if (how == 0) w.chunk(as_bytes(std::string_view("BMS1junk")));
      if (how == 1 || how == 2) w.u16(uint16_t(pick * 3));
      seed("file_stores", w.bytes());
    }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  install_discarding_log_sink();
  // Generators that do not seed the source themselves go on from where the one before left it.
  // Moving or adding a call here can therefore change the files of later ones.
  use_deterministic_random(54);
  message_seeds();
  mls_seeds();
  nip44_seeds();
  record_seeds();
  kesu_seeds();
  kesu_import_seeds();
  data_record_seeds();
  ffi_seeds();
  device_seeds();
  connection_seeds();
  custody_seeds();
  data_sync_frame_seeds();
  attachment_frame_seeds();

  telemetry_queue_seeds();
  data_sync_restart_seeds();
  mls_manager_welcome_seeds();
  mls_stored_record_seeds();
  invite_seeds();
  state_restore_seeds();
  file_store_seeds();
  // Writing comes last, so a generator that throws ends the run before any saved file has been
  // removed.
  write_all(argv[1]);
  return 0;
}
