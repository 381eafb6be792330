/*
 * Turns an invite into base64url text and back, and checks signed identity assertions.
 * create_invite writes version, flags, key, address with its length, then the optional petname and
 * signature; decode_invite reads the same order through InviteCursor, so a change to one needs the
 * same change in the other. Both require the address to be the one the key derives to.
 * create_invite takes a finished signature, made over the bytes of invite_signing_payload, and
 * decode_invite rebuilds those bytes to verify it.
 */
#include "mls/invite.h"

#include <algorithm>
#include <limits>

#include "crypto/ed25519.h"
#include "message_model/username.h"
#include "mls/identity.h"
#include "sealed/canonical_payload.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace brenvik::mls {
namespace {

std::string num(uint64_t v) {
  return std::to_string(v);
}

// Length in bytes of the Unicode White_Space character that ends at `end`
// (exclusive) or starts at `begin`, 0 when there is none.
size_t white_space_len(std::string_view s, size_t at) {
  // Positions past the end read as 0, which matches no pattern below, so a sequence cut off at the
  // end is not white space and nothing is read out of range.
  auto u = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : 0; };
  uint8_t c = u(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (u(at + 1) == 0x85 || u(at + 1) == 0xA0)) return 2;
  if (c == 0xE1 && u(at + 1) == 0x9A && u(at + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(at + 1) == 0x80) {
    // The third byte selects U+2000 to U+200A, U+2028, U+2029 and U+202F.
    uint8_t d = u(at + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && u(at + 1) == 0x81 && u(at + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(at + 1) == 0x80 && u(at + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// UTF-8 cannot simply be stepped through backwards, so the end is tested at 1, 2 and 3 bytes back,
// and a match counts only if it fills exactly that distance. For "ab" followed by C2 A0, one byte
// back finds nothing, two bytes back finds a length of 2, and both bytes go. The loop repeats
// until nothing is cut.
std::string_view trim_unicode_white_space(std::string_view s) {
  for (size_t n; !s.empty() && (n = white_space_len(s, 0)) > 0;) s.remove_prefix(n);
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (white_space_len(s, s.size() - n) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return s;
}

// Writes the highest bit first and all eight digits, so 5 becomes 0b00000101.
std::string flags_binary(uint8_t flags) {
  std::string out = "0b";
  for (int bit = 7; bit >= 0; --bit) out.push_back((flags >> bit) & 1 ? '1' : '0');
  return out;
}

MlsError public_key_length_error(size_t n) {
  return MlsError::invalid_public_key("Ed25519 public key must be 32 bytes, got " + num(n));
}

}  // namespace

// The result is a view into the cursor's bytes, which must outlive it. The position moves only on
// success.
Result<ByteView, MlsError> InviteCursor::read(size_t n, std::string_view field) {
  // Tested first because pos_ + n could otherwise wrap around to a small number and pass the
  // length check below.
  if (n > std::numeric_limits<size_t>::max() - pos_)
    return Err(MlsError::invalid_message("Invite " + std::string(field) + " length overflows"));
  // With 40 bytes and the position at 34, a read of 32 would end at 66, so it fails with 32 needed
  // and 6 remaining.
  if (bytes_.size() < pos_ + n) return Err(truncated(field, n));
  ByteView out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t, MlsError> InviteCursor::read_byte(std::string_view field) {
  if (pos_ == std::numeric_limits<size_t>::max())
    return Err(MlsError::invalid_message("Invite " + std::string(field) + " length overflows"));
  if (pos_ >= bytes_.size()) return Err(truncated(field, 1));
  return bytes_[pos_++];
}

Result<void, MlsError> InviteCursor::finish() const {
  if (pos_ != bytes_.size())
    return Err(
        MlsError::invalid_message("Invite has " + num(bytes_.size() - pos_) + " trailing bytes"));
  return {};
}

MlsError InviteCursor::truncated(std::string_view field, size_t needed) const {
  // Sizes are unsigned, so the subtraction is made only when it cannot go below zero.
  size_t remaining = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
  return MlsError::invalid_message("Invite is truncated: " + std::string(field) + " needs " +
                                   num(needed) + " bytes, " + num(remaining) + " remain");
}

MlsError invite_address_not_utf8() {
  return MlsError::invalid_message("Invite address is not UTF-8");
}
MlsError invite_petname_not_utf8() {
  return MlsError::invalid_message("Invite petname is not UTF-8");
}
MlsError invite_address_invalid(const AddressError& e) {
  return MlsError::invalid_message("Invite address is invalid: " + e.message());
}

// No petname and an empty one give the same payload. That stays unambiguous because create_invite
// drops an empty petname and decode_invite refuses one.
Result<Bytes, MlsError> invite_signing_payload(const Address& address, ByteView public_key,
                                               std::optional<std::string_view> petname) {
  const uint8_t version = kInviteVersion;
  std::string text = encode_address(address);
  std::string_view pet = petname.value_or(std::string_view());
  auto p = canonical_payload(kInviteLabel,
                             {ByteView(&version, 1), as_bytes(text), public_key, as_bytes(pet)});
  if (!p.ok()) return Err(mls_error_from(p.error()));
  return std::move(p).value();
}

Result<std::string, MlsError> create_invite(const Address& address, ByteView public_key,
                                            std::optional<std::string_view> petname,
                                            std::optional<ByteView> signature) {
  if (public_key.size() != crypto::kEd25519PublicKeySize)
    return Err(public_key_length_error(public_key.size()));
  BRENVIK_TRY(Address derived, address_from_public_key(public_key));
  // decode_invite makes the same comparison, so an invite that failed here could not be read back.
  if (derived != address)
    return Err(
        MlsError::serialization("Invite address is not the address this public key derives to"));
  // Has to happen before the flags are computed: decode_invite rejects an invite that sets the
  // petname flag with length 0.
  if (petname && petname->empty()) petname.reset();
  if (petname && petname->size() > kMaxPetnameBytes)
    return Err(MlsError::serialization("Invite petname is " + num(petname->size()) +
                                       " bytes, maximum is " + num(kMaxPetnameBytes)));
  if (petname && contains_control_or_format_char(*petname))
    return Err(MlsError::serialization("Invite petname contains a control or format character"));
  // Only the length is checked; whether the signature verifies shows when the invite is decoded.
  if (signature && signature->size() != crypto::kEd25519SignatureSize)
    return Err(MlsError::serialization("Invite signature must be 64 bytes, got " +
                                       num(signature->size())));
  const std::string text = encode_address(address);
  Bytes out;
  // The 35 is version, flags, 32 key bytes and the address length byte (1 + 1 + 32 + 1), and the
  // final 64 is the signature. This only saves reallocations and sets no limit.
  out.reserve(35 + text.size() + 65 + 64);
  out.push_back(kInviteVersion);
  out.push_back(
      uint8_t((petname ? kInviteFlagPetname : 0) | (signature ? kInviteFlagSignature : 0)));
  append(out, public_key);
  // The length field is a single byte, so the address text must not exceed 255 bytes.
  out.push_back(uint8_t(text.size()));
  append(out, as_bytes(text));
  if (petname) {
    out.push_back(uint8_t(petname->size()));
    append(out, as_bytes(*petname));
  }
  if (signature) append(out, *signature);
  return base64url_encode(out);
}

// The layout is checked to its last byte before the address is compared with the key, and the
// signature comes last. A signature that fails is an error, so a returned invite with verified
// false is one that carried no signature.
Result<DecodedInvite, MlsError> decode_invite(std::string_view text) {
  auto raw = base64url_decode(trim_unicode_white_space(text));
  if (!raw.ok())
    return Err(MlsError::invalid_message("Invite is not base64url: " +
                                         std::string(codec_error_message(raw.error()))));
  const Bytes& bytes = raw.value();
  InviteCursor c(bytes);
  BRENVIK_TRY(uint8_t version, c.read_byte("version"));
  if (version != kInviteVersion)
    return Err(MlsError::invalid_message("Unsupported invite version " + num(version) +
                                         ", expected " + num(kInviteVersion)));
  BRENVIK_TRY(uint8_t flags, c.read_byte("flags"));
  // The comparison catches every unknown bit only while the two known flags are the lowest two
  // bits. A new flag has to join this mask without leaving a gap.
  if (flags > (kInviteFlagPetname | kInviteFlagSignature))
    return Err(
        MlsError::invalid_message("Invite carries unknown flag bits: " + flags_binary(flags)));
  BRENVIK_TRY(ByteView key, c.read(crypto::kEd25519PublicKeySize, "public key"));
  BRENVIK_TRY(uint8_t address_len, c.read_byte("address length"));
  BRENVIK_TRY(ByteView address_bytes, c.read(address_len, "address"));
  if (!validate_utf8(address_bytes).ok()) return Err(invite_address_not_utf8());
  auto address = parse_address(as_chars(address_bytes));
  if (!address.ok()) return Err(invite_address_invalid(address.error()));

  DecodedInvite out;
  if (flags & kInviteFlagPetname) {
    BRENVIK_TRY(uint8_t len, c.read_byte("petname length"));
    if (len == 0)
      return Err(
          MlsError::invalid_message("Invite sets the petname flag but carries an empty petname"));
    if (len > kMaxPetnameBytes)
      return Err(MlsError::invalid_message("Invite petname is " + num(len) + " bytes, maximum is " +
                                           num(kMaxPetnameBytes)));
    BRENVIK_TRY(ByteView pet, c.read(len, "petname"));
    if (!validate_utf8(pet).ok()) return Err(invite_petname_not_utf8());
    if (contains_control_or_format_char(as_chars(pet)))
      return Err(
          MlsError::invalid_message("Invite petname contains a control or format character"));
    out.petname = std::string(as_chars(pet));
  }
  std::optional<ByteView> signature;
  if (flags & kInviteFlagSignature) {
    BRENVIK_TRY(signature, c.read(crypto::kEd25519SignatureSize, "signature"));
  }
  BRENVIK_TRY_VOID(c.finish());

  BRENVIK_TRY(Address derived, address_from_public_key(key));
  // This ties the address to the key even when the invite has no signature.
  if (derived != address.value())
    return Err(MlsError::verification_failed(
        "Invite address is not the address its public key derives to"));
  if (signature) {
    // The payload is built from the derived address and the decoded petname, not from the raw
    // invite text, so the signer must have used the text encode_address produces.
    BRENVIK_TRY(Bytes payload, invite_signing_payload(derived, key, out.petname));
    BRENVIK_TRY(bool ok, verify_ed25519_signature(key, payload, *signature));
    if (!ok)
      return Err(
          MlsError::verification_failed("Invite signature does not verify under its public key"));
  }
  // key is a view into the decoded buffer, which ends with this function, so the bytes are copied.
  out.public_key.assign(key.begin(), key.end());
  out.address = derived;
  out.verified = signature.has_value();
  return out;
}

Result<Address, MlsError> check_identity_assertion(ByteView assertion) {
  // Must stay at 96 or more, because the slices below take 32 key bytes and 64 signature bytes
  // without further checks. An assertion of 100 bytes leaves a payload of 4.
  if (assertion.size() < kIdentityAssertionMinimum)
    return Err(MlsError::deserialization("Identity assertion is " + num(assertion.size()) +
                                         " bytes, minimum is " + num(kIdentityAssertionMinimum)));
  ByteView key = assertion.first(32);
  ByteView signature = assertion.subspan(32, 64);
  ByteView payload = assertion.subspan(96);
  // Strict mode is asked for here, unlike in verify_ed25519_signature, so a small-order key is
  // refused.
  auto v = crypto::ed25519_verify(key, payload, signature, crypto::Ed25519Verification::Strict);
  if (!v.ok()) {
    // A key that does not decode is the key's fault; a key of small order
    // decodes, and is refused as a signature that does not verify.
    if (v.error() == crypto::CryptoError::InvalidPublicKey ||
        v.error() == crypto::CryptoError::NonCanonicalPublicKey)
      return Err(MlsError::invalid_public_key("Invalid Ed25519 public key: " +
                                              std::string(kSignatureErrorText)));
  }
  // Verifier errors other than the two key errors end up here together with a plain mismatch.
  if (!v.ok() || !v.value())
    return Err(MlsError::verification_failed(
        "Identity assertion signature does not verify under its public key"));
  // The address is derived only once the signature has verified, so a caller never receives one
  // for an assertion that failed.
  return address_from_public_key(key);
}

Result<Bytes, MlsError> join_identity_assertion(ByteView public_key, ByteView signature,
                                                ByteView payload) {
  auto joined = check_identity_assertion_sizes(public_key, signature, payload);
  if (!joined.ok()) return Err(mls_error_from(joined.error()));
  return std::move(joined).value();
}

}  // namespace brenvik::mls
