/*
 * Builds the labelled byte strings that MLS hashes, expands, signs and seals, and hands them to
 * the crypto layer. Signing and HPKE calls prefix the label through FullLabel and encode it with
 * its value as a LabelledValue; the KDF calls lay out their info by hand in KdfLabel. Hash
 * references skip the prefixing, so their callers pass the whole label. Derivations with a
 * generation number or an empty context are thin wrappers that end in expand_with_label. The
 * functions keep no state between calls, but the label helpers hand out views that are valid only
 * while the helper lives.
 */
#include "rfc9420/cipher_suite.h"

#include <cstring>
#include <string>

#include "crypto/hkdf.h"
#include "crypto/hpke.h"

namespace brenvik::rfc9420 {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// The full label "MLS 1.0 " + label.
class FullLabel {
 public:
  explicit FullLabel(std::string_view label) {
    text_.reserve(kLabelPrefix.size() + label.size());
    text_.append(kLabelPrefix).append(label);
  }
  // Points into text_, so callers keep the object as a named local until the encoding is done.
  ByteView view() const { return as_bytes(text_); }

 private:
  std::string text_;
};

// The labelled two-field inputs (RefHashInput, SignContent, EncryptContext)
// share one shape: opaque label<V>; opaque value<V>.
struct LabelledValue {
  ByteView label;
  ByteView value;
  static constexpr auto tls_fields() {
    return std::tuple{tls::field(&LabelledValue::label), tls::field(&LabelledValue::value)};
  }
};

// KDFLabel{length, "MLS 1.0 " + label, context}, the info ExpandWithLabel
// expands with (§8), built on the stack when it is small (the labels and
// contexts of the key schedule and the secret tree are). REQUIRES:
// length <= 0xffff.
class KdfLabel {
 public:
  KdfLabel(std::string_view label, ByteView context, size_t length) {
    uint8_t label_size[4];
    uint8_t context_size[4];
    const size_t nl = tls_varint_header(kLabelPrefix.size() + label.size(), label_size);
    const size_t nc = tls_varint_header(context.size(), context_size);
    // Two bytes of length, then label and context, each behind its own varint header. The label
    // "epoch" with an empty context takes 2 + 1 + 8 + 5 + 1 + 0 = 17 bytes and stays in small_.
    const size_t total = 2 + nl + kLabelPrefix.size() + label.size() + nc + context.size();
    uint8_t* p = small_;
    if (total > sizeof small_) {
      large_.resize(total);
      p = large_.data();
    }
    // Taken before the writes below move p past the start of the buffer.
    view_ = ByteView(p, total);
    *p++ = uint8_t(length >> 8);
    *p++ = uint8_t(length);
    p = put(p, ByteView(label_size, nl));
    p = put(p, as_bytes(kLabelPrefix));
    p = put(p, as_bytes(label));
    p = put(p, ByteView(context_size, nc));
    put(p, context);
  }
  KdfLabel(const KdfLabel&) = delete;  // the view may point into this object
  KdfLabel& operator=(const KdfLabel&) = delete;

  ByteView view() const { return view_; }

 private:
  static uint8_t* put(uint8_t* p, ByteView b) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p + b.size();
  }
  uint8_t small_[128];
  Bytes large_;
  ByteView view_;
};

}  // namespace

crypto::Digest32 ref_hash(std::string_view label, ByteView value) {
  return crypto::sha256(tls_encode(LabelledValue{as_bytes(label), value}));
}

Result<crypto::SecretBytes, CryptoError> expand_with_label(ByteView secret, std::string_view label,
                                                           ByteView context, size_t length) {
  // The label stores the length in two bytes, so 65536 would be written as 0 and no longer match
  // the output asked for.
  if (length > 0xffff) return Err(CryptoError::OutputTooLong);
  // The temporary KdfLabel lives until the end of this full expression, so its view stays valid
  // throughout the expansion.
  return crypto::hkdf_expand(secret, KdfLabel(label, context, length).view(), length);
}

Result<crypto::SecretBytes, CryptoError> expand_with_label(const crypto::HkdfPrk& secret,
                                                           std::string_view label, ByteView context,
                                                           size_t length) {
  if (length > 0xffff) return Err(CryptoError::OutputTooLong);
  return secret.expand(KdfLabel(label, context, length).view(), length);
}

Result<crypto::SecretBytes, CryptoError> derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kNh);
}

namespace {
std::array<uint8_t, 4> generation_bytes(uint32_t generation) {
  // Most significant byte first whatever the host's byte order: generation 258 gives 0, 0, 1, 2.
  return {uint8_t(generation >> 24), uint8_t(generation >> 16), uint8_t(generation >> 8),
          uint8_t(generation)};
}
}  // namespace

Result<crypto::SecretBytes, CryptoError> derive_tree_secret(ByteView secret, std::string_view label,
                                                            uint32_t generation, size_t length) {
  return expand_with_label(secret, label, generation_bytes(generation), length);
}

Result<crypto::SecretBytes, CryptoError> derive_tree_secret(const crypto::HkdfPrk& secret,
                                                            std::string_view label,
                                                            uint32_t generation, size_t length) {
  return expand_with_label(secret, label, generation_bytes(generation), length);
}

crypto::SecretArray<kNh> kdf_extract(ByteView salt, ByteView ikm) {
  return crypto::hkdf_extract(salt, ikm);
}

crypto::Digest32 mac(ByteView key, ByteView data) {
  return crypto::hmac_sha256(key, data);
}

Result<Bytes, CryptoError> sign_with_label(const crypto::Ed25519PrivateKey& key,
                                           std::string_view label, ByteView content) {
  FullLabel full(label);
  // The signature covers the encoded prefix, label and content together, so one made under one
  // label does not verify under another.
  BRENVIK_TRY(auto sig, key.sign(tls_encode(LabelledValue{full.view(), content})));
  return Bytes(sig.begin(), sig.end());
}

Result<bool, CryptoError> verify_with_label(ByteView public_key, std::string_view label,
                                            ByteView content, ByteView signature) {
  FullLabel full(label);
  // Has to encode exactly the bytes sign_with_label signed; a change to the prefix or field order
  // on one side alone makes good signatures fail.
  return crypto::ed25519_verify(public_key, tls_encode(LabelledValue{full.view(), content}),
                                signature, crypto::Ed25519Verification::Strict);
}

Result<HpkeCiphertext, CryptoError> encrypt_with_label(ByteView public_key, std::string_view label,
                                                       ByteView context, ByteView plaintext) {
  FullLabel full(label);
  // Sealing and opening must build the same info, since HPKE mixes it into the key: a different
  // label or context makes the opening fail.
  Bytes info = tls_encode(LabelledValue{full.view(), context});
  BRENVIK_TRY(auto sealed, crypto::hpke::seal_base(public_key, info, {}, plaintext));
  return HpkeCiphertext{Bytes(sealed.enc.begin(), sealed.enc.end()), std::move(sealed.ciphertext)};
}

Result<crypto::SecretBytes, CryptoError> decrypt_with_label(const crypto::X25519PrivateKey& key,
                                                            std::string_view label,
                                                            ByteView context, ByteView kem_output,
                                                            ByteView ciphertext) {
  FullLabel full(label);
  Bytes info = tls_encode(LabelledValue{full.view(), context});
  BRENVIK_TRY(Bytes plain, crypto::hpke::open_base(kem_output, key, info, {}, ciphertext));
  // Copy first, wipe second: the plaintext moves into the secret container before the ordinary
  // buffer is cleared, so no readable copy is left in freed memory.
  crypto::SecretBytes out(plain);
  crypto::secure_wipe(plain.data(), plain.size());
  return out;
}

KeyPackageRef make_key_package_ref(ByteView encoded_key_package) {
  // The prefix is spelled out because ref_hash adds none.
  auto d = ref_hash("MLS 1.0 KeyPackage Reference", encoded_key_package);
  return KeyPackageRef(d.begin(), d.end());
}

KeyPackageRef make_key_package_ref(const KeyPackage& kp) {
  return make_key_package_ref(tls_encode(kp));
}

ProposalRef make_proposal_ref(ByteView encoded_authenticated_content) {
  auto d = ref_hash("MLS 1.0 Proposal Reference", encoded_authenticated_content);
  return ProposalRef(d.begin(), d.end());
}

}  // namespace brenvik::rfc9420
