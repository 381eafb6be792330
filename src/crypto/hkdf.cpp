/*
 * Derives keys with HKDF over HMAC-SHA-256, first condensing input keying material into a PRK and
 * then stretching that PRK to the requested length. Both extract overloads meet in extract_parts.
 * The free hkdf_expand overloads go through expand_parts, which builds a temporary HkdfPrk and
 * lets its expand method run the block loop. A caller with several expansions from one PRK keeps
 * the HkdfPrk and skips the repeated key setup.
 */
#include "crypto/hkdf.h"

#include <cstring>

#include "crypto/sha256.h"

namespace brenvik::crypto {
namespace {

Result<void, CryptoError> expand_parts(ByteView prk, std::initializer_list<ByteView> info,
                                       std::span<uint8_t> out) {
  // Checked here because HkdfPrk::create never sees out and so could not clear it. If both
  // conditions fail, the short PRK is the error reported.
  if (prk.size() < kSha256Size || out.size() > kHkdfMaxOutput) {
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return Err(prk.size() < kSha256Size ? CryptoError::InvalidKeyLength
                                        : CryptoError::OutputTooLong);
  }
  BRENVIK_TRY(HkdfPrk key, HkdfPrk::create(prk));
  return key.expand(info, out);
}

SecretArray<32> extract_parts(ByteView salt, std::span<const ByteView> ikm) {
  static constexpr uint8_t kZeroSalt[kSha256Size] = {};
  if (salt.empty()) salt = ByteView(kZeroSalt, sizeof kZeroSalt);
  Digest32 prk = hmac_sha256_parts(salt, ikm);
  SecretArray<32> out(prk);
  secure_wipe(prk.data(), prk.size());
  return out;
}

}  // namespace

SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm) {
  return extract_parts(salt, std::span<const ByteView>(&ikm, 1));
}

SecretArray<32> hkdf_extract(ByteView salt, std::initializer_list<ByteView> ikm_parts) {
  return extract_parts(salt, std::span<const ByteView>(ikm_parts.begin(), ikm_parts.size()));
}

Result<void, CryptoError> hkdf_expand(ByteView prk, ByteView info, std::span<uint8_t> out) {
  return expand_parts(prk, std::initializer_list<ByteView>{info}, out);
}

Result<void, CryptoError> hkdf_expand(ByteView prk, std::initializer_list<ByteView> info_parts,
                                      std::span<uint8_t> out) {
  return expand_parts(prk, info_parts, out);
}

Result<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, size_t length) {
  // Testing the length first means an oversized request fails before any buffer is allocated.
  if (length > kHkdfMaxOutput) return Err(CryptoError::OutputTooLong);
  SecretBytes out(length);
  BRENVIK_TRY_VOID(expand_parts(prk, std::initializer_list<ByteView>{info}, out.span()));
  return out;
}

Result<HkdfPrk, CryptoError> HkdfPrk::create(ByteView prk) {
  if (prk.size() < kSha256Size) return Err(CryptoError::InvalidKeyLength);
  HkdfPrk key;
  detail::init_hmac_state(key.state_, prk);
  return key;
}

// Copies the hash states, then wipes the source, so only one live copy of the key-derived state
// remains.
HkdfPrk::HkdfPrk(HkdfPrk&& o) noexcept : state_(o.state_) {
  detail::wipe_hmac_state(o.state_);
}

HkdfPrk::~HkdfPrk() {
  detail::wipe_hmac_state(state_);
}

Result<void, CryptoError> HkdfPrk::expand(std::initializer_list<ByteView> info,
                                          std::span<uint8_t> out) const {
  if (out.size() > kHkdfMaxOutput) {
    if (!out.empty()) secure_wipe(out.data(), out.size());
    return Err(CryptoError::OutputTooLong);
  }
  // T(i) = HMAC(PRK, T(i-1) | info | i). At most 2 + |info| parts per block.
  constexpr size_t kMaxParts = 16;
  // Two slots are reserved for the previous block and the counter, which leaves room for 14 info
  // parts.
  if (info.size() > kMaxParts - 2) return Err(CryptoError::InvalidLength);
  ByteView parts[kMaxParts];
  Digest32 t{};
  size_t done = 0;
  uint8_t counter = 0;
  // For 76 output bytes the loop runs three times, taking 32, 32 and 12 bytes. The one-byte
  // counter cannot wrap, since the 8160-byte limit is exactly 255 blocks.
  while (done < out.size()) {
    ++counter;
    size_t n = 0;
    // The first block has no predecessor, so its input is only info and the counter byte 1.
    if (counter > 1) parts[n++] = ByteView(t);
    for (ByteView p : info) parts[n++] = p;
    parts[n++] = ByteView(&counter, 1);
    Digest32 next = detail::hmac_from_state(state_, parts, n);
    t = next;
    secure_wipe(next.data(), next.size());
    const size_t take = std::min(out.size() - done, kSha256Size);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  secure_wipe(t.data(), t.size());
  return Ok<CryptoError>();
}

Result<SecretBytes, CryptoError> HkdfPrk::expand(ByteView info, size_t length) const {
  if (length > kHkdfMaxOutput) return Err(CryptoError::OutputTooLong);
  SecretBytes out(length);
  BRENVIK_TRY_VOID(expand({info}, out.span()));
  return out;
}

}  // namespace brenvik::crypto
