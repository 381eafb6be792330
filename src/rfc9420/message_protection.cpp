/*
 * Signs group content, wraps it either as a public message with a membership tag or as a private
 * message encrypted with a ratchet key, and opens both forms again. A sender signs first and then
 * protects, and the wire format chosen at signing must fit the wrapper because the signature
 * covers it. A receiver unprotects first and must then verify the signature itself, since opening
 * a message does not check it. Ratchet steps are prepared, used and committed last, so an error on
 * the way leaves the step uncommitted.
 */
#include "rfc9420/message_protection.h"

#include "crypto/aead.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace brenvik::rfc9420 {
namespace {

// For the other sender types write_tbs leaves the group context out, so the context argument has
// no effect on their bytes.
bool sender_binds_context(const Sender& s) {
  SenderType t = s.type();
  return t == SenderType::member || t == SenderType::new_member_commit;
}

// The signature and the membership tag both start from these bytes, so a change of field or order
// here alters both, and peers that still write the old layout no longer verify.
void write_tbs(TlsWriter& w, WireFormat wire_format, const FramedContent& content,
               const GroupContext& context) {
  tls_write(w, ProtocolVersion::mls10);
  tls_write(w, wire_format);
  tls_write(w, content);
  if (sender_binds_context(content.sender)) tls_write(w, context);
}

// FramedContentAuthData as laid out after a content of the given type.
void write_auth(TlsWriter& w, const FramedContentAuthData& auth, ContentType type) {
  w.opaque(auth.signature);
  // The tag is written with no presence marker, so a reader must know the content type to tell
  // whether one follows; decode_private_content relies on the same rule.
  if (type == ContentType::commit) {
    // sign_content leaves the tag unset, so the caller must fill it in before a commit reaches
    // membership_tag or encode_private_content. Forgetting it is a programming error and throws
    // instead of returning an Error.
    if (!auth.confirmation_tag) throw std::logic_error("commit without a confirmation tag");
    w.opaque(*auth.confirmation_tag);
  }
}

// Proposals and commits share one ratchet and application data has its own, so a generation number
// identifies a key only together with the kind.
RatchetKind ratchet_for(ContentType t) {
  return t == ContentType::application ? RatchetKind::application : RatchetKind::handshake;
}

using MessageNonce = crypto::SecretArray<crypto::kAeadNonceSize>;

// The message's nonce: the ratchet's, with the reuse guard XORed into its
// first four bytes (RFC 9420 §6.3.2). Kept on the stack: one message used
// to pay a heap copy of the nonce for it.
Result<MessageNonce, Error> guarded_nonce(const crypto::SecretBytes& ratchet_nonce,
                                          const std::array<uint8_t, 4>& guard) {
  // The length is checked first because the copy below has a fixed size.
  if (ratchet_nonce.size() != crypto::kAeadNonceSize)
    return Err(Error(ErrorCode::InvalidState, "ratchet nonce of the wrong length"));
  MessageNonce nonce(ratchet_nonce.view());
  // Both sides apply the same XOR to the same ratchet nonce and so reach the same result. A first
  // byte 0x5a with guard byte 0x0f becomes 0x55; bytes from index 4 on stay as they were.
  for (size_t i = 0; i < 4; ++i) nonce[i] ^= guard[i];
  return nonce;
}

// PrivateMessageContent: the content body (its type is the message's),
// the auth data, then zero padding.
Bytes encode_private_content(const AuthenticatedContent& ac, size_t padding) {
  TlsWriter w;
  std::visit([&](const auto& c) { tls_write(w, c.value); }, ac.content.content);
  write_auth(w, ac.auth, ac.content.content_type());
  Bytes out = w.take();
  // No length is stored for the padding: the receiver takes everything after the auth data as
  // padding. An encoding of 100 bytes with padding 28 gives a plaintext of 128 bytes.
  out.resize(out.size() + padding, 0);
  return out;
}

// Reverses encode_private_content. The type must come from the outer message because the plaintext
// does not name it. After an error the two outputs may be partly filled and must be discarded.
Result<void, Error> decode_private_content(ByteView plain, ContentType type, Content& content,
                                           FramedContentAuthData& auth) {
  TlsReader r(plain);
  switch (type) {
    case ContentType::application: {
      ApplicationContent a;
      tls_read(r, a.value);
      content = std::move(a);
      break;
    }
    case ContentType::proposal: {
      ProposalContent p;
      tls_read(r, p.value);
      content = std::move(p);
      break;
    }
    case ContentType::commit: {
      CommitContent c;
      tls_read(r, c.value);
      content = std::move(c);
      break;
    }
    case ContentType::reserved:
      return Err(Error(ErrorCode::InvalidContent, "reserved content type"));
  }
  r.opaque(auth.signature);
  auth.confirmation_tag = std::nullopt;
  if (type == ContentType::commit) {
    Bytes tag;
    r.opaque(tag);
    auth.confirmation_tag = std::move(tag);
  }
  // The reads above are not checked one by one; their outcome is tested once here, before the rest
  // is treated as padding.
  if (!r.ok()) return Err(Error::codec(r.error()));
  // Leftover bytes 0, 0, 0 pass and 0, 1, 0 are refused; with nothing left the loop does not run.
  // This also rejects stray data after the auth data.
  for (uint8_t b : r.raw(r.remaining()))
    if (b != 0) return Err(Error(ErrorCode::InvalidPadding));
  return {};
}

// An authentication failure takes the code the caller chose, while other crypto errors keep their
// own identity.
Error crypto_or(CryptoError e, ErrorCode auth_failure) {
  if (e == CryptoError::AuthenticationFailed) return Error(auth_failure);
  return Error::crypto(e);
}

}  // namespace

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext& context) {
  TlsWriter w;
  write_tbs(w, wire_format, content, context);
  return w.take();
}

Result<AuthenticatedContent, Error> sign_content(WireFormat wire_format, FramedContent content,
                                                 const crypto::Ed25519PrivateKey& key,
                                                 const GroupContext& context) {
  AuthenticatedContent ac;
  ac.wire_format = wire_format;
  ac.content = std::move(content);
  // The signed bytes are built from ac.content because the parameter has already been moved from.
  // They do not include the confirmation tag, so adding it later leaves the signature valid.
  auto sig = sign_with_label(key, "FramedContentTBS",
                             framed_content_tbs(wire_format, ac.content, context));
  if (!sig.ok()) return Err(Error::crypto(sig.error()));
  ac.auth.signature = std::move(*sig);
  return ac;
}

Result<void, Error> verify_content_signature(const AuthenticatedContent& ac, ByteView signature_key,
                                             const GroupContext& context) {
  auto ok =
      verify_with_label(signature_key, "FramedContentTBS",
                        framed_content_tbs(ac.wire_format, ac.content, context), ac.auth.signature);
  // A check that could not be carried out and a signature that does not match both end as
  // InvalidSignature; the first also keeps the crypto error's text.
  if (!ok.ok())
    return Err(
        Error(ErrorCode::InvalidSignature, std::string(crypto::crypto_error_message(ok.error()))));
  if (!*ok) return Err(Error(ErrorCode::InvalidSignature));
  return {};
}

Result<void, Error> check_group_and_epoch(ByteView group_id, uint64_t epoch,
                                          const GroupContext& context) {
  // The four-iterator form compares lengths too, so an id that is merely a prefix of the group's
  // id does not match.
  if (!std::equal(group_id.begin(), group_id.end(), context.group_id.begin(),
                  context.group_id.end()))
    return Err(Error(ErrorCode::WrongGroup));
  // With the context at epoch 7, a message of epoch 6 gives EpochTooOld, 8 gives WrongEpoch and 7
  // passes.
  if (epoch < context.epoch) return Err(Error(ErrorCode::EpochTooOld));
  if (epoch != context.epoch) return Err(Error(ErrorCode::WrongEpoch));
  return {};
}

Bytes membership_tag(ByteView membership_key, const AuthenticatedContent& ac,
                     const GroupContext& context) {
  TlsWriter w;
  write_tbs(w, ac.wire_format, ac.content, context);
  // Including the auth data means that a changed signature or confirmation tag also breaks the
  // membership tag.
  write_auth(w, ac.auth, ac.content.content_type());
  auto t = mac(membership_key, w.bytes());
  return Bytes(t.begin(), t.end());
}

Result<PublicMessage, Error> protect_public(const AuthenticatedContent& ac, ByteView membership_key,
                                            const GroupContext& context) {
  // Relabelling content signed for the other format would make the receiver's signature check
  // fail, so it is refused here.
  if (ac.wire_format != WireFormat::public_message)
    return Err(Error(ErrorCode::InvalidContent, "content was signed for another wire format"));
  if (ac.content.content_type() == ContentType::application)
    return Err(Error(ErrorCode::InvalidContent, "application data must be sent encrypted"));
  PublicMessage m;
  m.content = ac.content;
  m.auth = ac.auth;
  // Senders outside the group do not hold the membership key, so their messages go out without a
  // tag.
  if (ac.content.sender.type() == SenderType::member)
    m.membership_tag = membership_tag(membership_key, ac, context);
  return m;
}

Result<AuthenticatedContent, Error> unprotect_public(const PublicMessage& m,
                                                     ByteView membership_key,
                                                     const GroupContext& context) {
  // This comes first because the membership key and context belong to a single epoch.
  BRENVIK_TRY_VOID(check_group_and_epoch(m.content.group_id, m.content.epoch, context));
  if (m.content.content_type() == ContentType::application)
    return Err(Error(ErrorCode::InvalidContent, "application data must be sent encrypted"));
  // The wire format is set to the public one here, since both the tag and the signature cover it.
  AuthenticatedContent ac{WireFormat::public_message, m.content, m.auth};
  if (m.content.sender.type() == SenderType::member) {
    if (!m.membership_tag) return Err(Error(ErrorCode::InvalidMembershipTag));
    Bytes want = membership_tag(membership_key, ac, context);
    if (!crypto::ct_equal(want, *m.membership_tag))
      return Err(Error(ErrorCode::InvalidMembershipTag));
  }
  return ac;
}

// Example: a 16-byte group id, no authenticated data, 10 data bytes and no padding. The content is
// 11 + 66 + 0 + 16 = 93 bytes, and the message is 2 + 2 + 17 + 8 + 1 + 1 + 29 + 95 = 155. Any
// change to the private message layout must be repeated here.
size_t private_application_message_size(size_t group_id_size, size_t authenticated_data_size,
                                        size_t application_data_size, size_t padding) {
  // An opaque vector: its variable-size length header, then its bytes.
  auto opaque = [](size_t n) {
    uint8_t header[4];
    // Only the header's length is used. For n = 10 it is 1 byte, giving 11; for n = 64 it is 2
    // bytes, giving 66.
    return tls_varint_header(n, header) + n;
  };
  // PrivateMessageContent: the data, the signature, the padding; sealed
  // with a tag. SenderData (leaf index, generation, reuse guard) likewise.
  const size_t content = opaque(application_data_size) + opaque(crypto::kEd25519SignatureSize) +
                         padding + crypto::kAeadTagSize;
  const size_t sender_data = 4 + 4 + 4 + crypto::kAeadTagSize;
  // MLSMessage: version and wire format, then the PrivateMessage's group
  // id, epoch, content type, authenticated data, sender data, ciphertext.
  return 2 + 2 + opaque(group_id_size) + 8 + 1 + opaque(authenticated_data_size) +
         opaque(sender_data) + opaque(content);
}

Result<PrivateMessage, Error> protect_private(const AuthenticatedContent& ac, SecretTree& tree,
                                              ByteView sender_data_secret, size_t padding) {
  BRENVIK_TRY(SenderDataSecret sender_data, SenderDataSecret::create(sender_data_secret));
  return protect_private(ac, tree, sender_data, padding);
}

Result<PrivateMessage, Error> protect_private(const AuthenticatedContent& ac, SecretTree& tree,
                                              const SenderDataSecret& sender_data, size_t padding) {
  auto leaf = ac.content.sender.leaf_index();
  if (!leaf) return Err(Error(ErrorCode::InvalidSender, "only members send encrypted messages"));
  if (ac.wire_format != WireFormat::private_message)
    return Err(Error(ErrorCode::InvalidContent, "content was signed for another wire format"));
  ContentType type = ac.content.content_type();

  // This yields a key without spending the generation, so each error return below leaves the step
  // uncommitted.
  BRENVIK_TRY(RatchetStep step, tree.prepare_next(*leaf, ratchet_for(type)));
  SenderData sd;
  sd.leaf_index = *leaf;
  sd.generation = step.key().generation;
  // The guard is sent (encrypted under the sender-data key) and only has to
  // differ between two states that share a ratchet: the buffered source does.
  if (auto r = crypto::random_fill_public(sd.reuse_guard); !r.ok())
    return Err(Error::crypto(r.error()));
  BRENVIK_TRY(MessageNonce nonce, guarded_nonce(step.key().nonce, sd.reuse_guard));

  PrivateMessage m;
  m.group_id = ac.content.group_id;
  m.epoch = ac.content.epoch;
  m.content_type = type;
  m.authenticated_data = ac.content.authenticated_data;
  // The fields sent in the clear are bound as associated data. The receiver rebuilds them from the
  // message it got, so altering one makes decryption fail.
  Bytes aad = tls_encode(PrivateContentAad{m.group_id, m.epoch, type, m.authenticated_data});
  Bytes plain = encode_private_content(ac, padding);
  auto ct = crypto::aes128gcm_seal(step.key().key.view(), nonce.view(), aad, plain);
  // Wiping before the result is examined clears the plaintext on the failure path too.
  crypto::secure_wipe(plain.data(), plain.size());
  if (!ct.ok()) return Err(Error::crypto(ct.error()));
  m.ciphertext = std::move(*ct);

  // The sender-data key depends on the finished ciphertext, so the content has to be sealed first.
  BRENVIK_TRY(KeyAndNonce sdk, sender_data.key_nonce(m.ciphertext));
  Bytes sd_aad = tls_encode(SenderDataAad{m.group_id, m.epoch, type});
  auto esd = crypto::aes128gcm_seal(sdk.key.view(), sdk.nonce.view(), sd_aad, tls_encode(sd));
  if (!esd.ok()) return Err(Error::crypto(esd.error()));
  m.encrypted_sender_data = std::move(*esd);
  // The generation is spent once its ciphertext exists.
  tree.commit(std::move(step));
  return m;
}

Result<AuthenticatedContent, Error> unprotect_private(const PrivateMessage& m, SecretTree& tree,
                                                      ByteView sender_data_secret,
                                                      const GroupContext& context) {
  BRENVIK_TRY(SenderDataSecret sender_data, SenderDataSecret::create(sender_data_secret));
  return unprotect_private(m, tree, sender_data, context);
}

namespace {

// Decrypts and parses; the ratchet step is left to the caller. `tree_for`
// gives the tree to take the sender's key from, by the sender's leaf.
template <typename TreeFor>
Result<AuthenticatedContent, Error> open_private(const PrivateMessage& m, uint32_t leaf_count,
                                                 TreeFor&& tree_for,
                                                 const SenderDataSecret& sender_data,
                                                 const GroupContext& context,
                                                 std::optional<RatchetStep>& step_out) {
  BRENVIK_TRY_VOID(check_group_and_epoch(m.group_id, m.epoch, context));
  ContentType type = m.content_type;
  // Tested before the type picks a ratchet, because ratchet_for would map an unknown value to the
  // handshake ratchet.
  if (type != ContentType::application && type != ContentType::proposal &&
      type != ContentType::commit)
    return Err(Error(ErrorCode::InvalidContent, "unknown content type"));

  // The sender data is opened first, as it names the leaf, generation and reuse guard needed to
  // decrypt the content.
  BRENVIK_TRY(KeyAndNonce sdk, sender_data.key_nonce(m.ciphertext));
  Bytes sd_aad = tls_encode(SenderDataAad{m.group_id, m.epoch, type});
  auto sd_plain =
      crypto::aes128gcm_open(sdk.key.view(), sdk.nonce.view(), sd_aad, m.encrypted_sender_data);
  if (!sd_plain.ok()) return Err(crypto_or(sd_plain.error(), ErrorCode::DecryptionFailed));
  auto sd = tls_decode<SenderData>(*sd_plain);
  if (!sd.ok()) return Err(Error::codec(sd.error()));
  // The index was chosen by the sender, so it is bounded before tree_for and the tree use it. With
  // 8 leaves, 0 to 7 pass.
  if (sd->leaf_index >= leaf_count)
    return Err(Error(ErrorCode::InvalidSender, "sender leaf outside the tree"));

  SecretTree& tree = tree_for(sd->leaf_index);
  // The generation comes from the message rather than from a local counter, so the tree decides
  // whether that key can still be had.
  BRENVIK_TRY(RatchetStep step, tree.prepare(sd->leaf_index, ratchet_for(type), sd->generation));
  BRENVIK_TRY(MessageNonce nonce, guarded_nonce(step.key().nonce, sd->reuse_guard));
  Bytes aad = tls_encode(PrivateContentAad{m.group_id, m.epoch, type, m.authenticated_data});
  auto plain = crypto::aes128gcm_open(step.key().key.view(), nonce.view(), aad, m.ciphertext);
  if (!plain.ok()) return Err(crypto_or(plain.error(), ErrorCode::DecryptionFailed));

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  // The plaintext does not repeat these fields, so they are restored from the message and the
  // opened sender data. The signature covers them and is later verified over this rebuilt content.
  ac.content.group_id = m.group_id;
  ac.content.epoch = m.epoch;
  ac.content.sender = Sender::member(sd->leaf_index);
  ac.content.authenticated_data = m.authenticated_data;
  auto parsed = decode_private_content(*plain, type, ac.content.content, ac.auth);
  // The wipe precedes the parse check so that a malformed plaintext is cleared as well.
  crypto::secure_wipe(plain->data(), plain->size());
  if (!parsed.ok()) return Err(std::move(parsed).error());
  // Set only on success; on an error the caller's optional keeps whatever it held before.
  step_out = std::move(step);
  return ac;
}

}  // namespace

Result<AuthenticatedContent, Error> unprotect_private(const PrivateMessage& m, SecretTree& tree,
                                                      const SenderDataSecret& sender_data,
                                                      const GroupContext& context) {
  std::optional<RatchetStep> step;
  BRENVIK_TRY(AuthenticatedContent ac,
              open_private(
                  m, tree.leaf_count(), [&](uint32_t) -> SecretTree& { return tree; }, sender_data,
                  context, step));
  // open_private fills the step whenever it succeeds, so it holds a value here. The commit happens
  // before any signature check, which the caller makes afterwards.
  tree.commit(std::move(*step));
  return ac;
}

Result<AuthenticatedContent, Error> unprotect_private(
    const PrivateMessage& m, uint32_t leaf_count,
    const std::function<SecretTree&(uint32_t sender_leaf)>& tree_for,
    const SenderDataSecret& sender_data, const GroupContext& context,
    std::optional<RatchetStep>& step) {
  // No commit follows, so a caller that rejects the signature can leave the generation unspent.
  return open_private(m, leaf_count, tree_for, sender_data, context, step);
}

}  // namespace brenvik::rfc9420
