#include "crypto/x25519_base.h"

#include <sodium.h>

#include "crypto/sodium_ready.h"

namespace brenvik::crypto {
namespace x25519_field {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs. Only public
// values pass through here (the Edwards y of a public key), so nothing
// needs to run in constant time.
using u128 = unsigned __int128;
struct Fe {
  uint64_t v[5];
};
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

Fe fe_from_bytes(const uint8_t* s) {
  auto load = [&](int i) {
    uint64_t x = 0;
    for (int b = 7; b >= 0; --b) x = (x << 8) | s[i + b];
    return x;
  };
  // Bits 0-50, 51-101, 102-152, 153-203, 204-254 (bit 255 dropped).
  Fe h;
  h.v[0] = load(0) & kMask51;
  h.v[1] = (load(6) >> 3) & kMask51;
  h.v[2] = (load(12) >> 6) & kMask51;
  h.v[3] = (load(19) >> 1) & kMask51;
  h.v[4] = (load(24) >> 12) & kMask51;
  return h;
}

Fe fe_carry(Fe h) {
  uint64_t c;
  for (int i = 0; i < 4; ++i) {
    c = h.v[i] >> 51;
    h.v[i] &= kMask51;
    h.v[i + 1] += c;
  }
  c = h.v[4] >> 51;
  h.v[4] &= kMask51;
  h.v[0] += c * 19;
  c = h.v[0] >> 51;
  h.v[0] &= kMask51;
  h.v[1] += c;
  return h;
}

Fe fe_add(const Fe& f, const Fe& g) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
  return fe_carry(h);
}

// f - g + 4p, limb by limb, so that no limb goes below zero.
Fe fe_sub(const Fe& f, const Fe& g) {
  constexpr uint64_t kFourP0 = 0x1FFFFFFFFFFFB4;  // 4 * (2^51 - 19)
  constexpr uint64_t kFourPi = 0x1FFFFFFFFFFFFC;  // 4 * (2^51 - 1)
  Fe h;
  h.v[0] = f.v[0] + kFourP0 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + kFourPi - g.v[i];
  return fe_carry(h);
}

// The five 128-bit column sums back to limbs: every limb below 2^51 but
// the second, which may exceed it by a little (enough for the next product).
Fe fe_reduce(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += uint64_t(r0 >> 51);
  r2 += uint64_t(r1 >> 51);
  r3 += uint64_t(r2 >> 51);
  r4 += uint64_t(r3 >> 51);
  Fe h;
  h.v[0] = (uint64_t(r0) & kMask51) + uint64_t(r4 >> 51) * 19;
  h.v[1] = (uint64_t(r1) & kMask51) + (h.v[0] >> 51);
  h.v[0] &= kMask51;
  h.v[2] = uint64_t(r2) & kMask51;
  h.v[3] = uint64_t(r3) & kMask51;
  h.v[4] = uint64_t(r4) & kMask51;
  return h;
}

Fe fe_mul(const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
  return fe_reduce(
      u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19,
      u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19,
      u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19,
      u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19,
      u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0);
}

Fe fe_sq(const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2, f2_38 = f2 * 38, f3_19 = f3 * 19, f4_19 = f4 * 19,
                 f4_38 = f4 * 38;
  return fe_reduce(u128(f0) * f0 + u128(f1) * f4_38 + u128(f2_38) * f3,
                   u128(f0_2) * f1 + u128(f2) * f4_38 + u128(f3) * f3_19,
                   u128(f0_2) * f2 + u128(f1) * f1 + u128(f3) * f4_38,
                   u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4) * f4_19,
                   u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2);
}

Fe fe_sq_n(Fe f, int n) {
  for (int i = 0; i < n; ++i) f = fe_sq(f);
  return f;
}

// z^(p - 2) (the addition chain of the reference implementation).
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_sq(z11), z9);                // 2^5 - 1
  const Fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);     // 2^10 - 1
  const Fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);  // 2^20 - 1
  const Fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);  // 2^40 - 1
  const Fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);  // 2^50 - 1
  const Fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_sq_n(z_200_0, 50), z_50_0);
  return fe_mul(fe_sq_n(z_250_0, 5), z11);  // 2^255 - 21
}

// The canonical 32 bytes (value below p).
void fe_to_bytes(Fe h, uint8_t* out) {
  // Every limb below 2^51 (the value below 2^255), wrapping the top once.
  h = fe_carry(h);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= kMask51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= kMask51;
  }
  // Subtract p when h >= p: q is then exactly 1.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;
  const uint64_t w0 = h.v[0] | (h.v[1] << 51);
  const uint64_t w1 = (h.v[1] >> 13) | (h.v[2] << 38);
  const uint64_t w2 = (h.v[2] >> 26) | (h.v[3] << 25);
  const uint64_t w3 = (h.v[3] >> 39) | (h.v[4] << 12);
  for (int i = 0; i < 8; ++i) {
    out[i] = uint8_t(w0 >> (8 * i));
    out[8 + i] = uint8_t(w1 >> (8 * i));
    out[16 + i] = uint8_t(w2 >> (8 * i));
    out[24 + i] = uint8_t(w3 >> (8 * i));
  }
}

}  // namespace
}  // namespace x25519_field

bool x25519_public_from_edwards(ByteView private_key, X25519PublicKey& out) {
  using namespace x25519_field;
  if (private_key.size() != kX25519KeySize) return false;
  ensure_sodium();
  uint8_t edwards[32];
  // Clamps the scalar exactly as X25519 does.
  if (crypto_scalarmult_ed25519_base(edwards, private_key.data()) != 0) return false;
  edwards[31] &= 0x7f;  // the sign of x; y alone fixes u
  const Fe y = fe_from_bytes(edwards);
  const Fe one{{1, 0, 0, 0, 0}};
  fe_to_bytes(fe_mul(fe_add(one, y), fe_invert(fe_sub(one, y))), out.data());
  return true;
}

}  // namespace brenvik::crypto
