#include "kesu/doc/fractional_index.h"

namespace kesu {

Bytes fractional_between(const Bytes* lo, const Bytes* hi) {
  if (lo && hi && !(*lo < *hi)) {
    Bytes out = *lo;
    out.push_back(0x80);
    return out;
  }
  Bytes out;
  bool lo_on = lo != nullptr, hi_on = hi != nullptr;
  const size_t limit = 2 + (lo ? lo->size() : 0) + (hi ? hi->size() : 0);
  for (size_t i = 0; i < limit; ++i) {
    // -1: any byte keeps the key above lo from here on; 256: below hi.
    const int a = lo_on && i < lo->size() ? (*lo)[i] : -1;
    const int b = hi_on && i < hi->size() ? (*hi)[i] : 256;
    if (b - a > 1) {
      const int mid = (a + b) / 2;
      if (mid > 0) {
        out.push_back(uint8_t(mid));
        return out;
      }
      // Only zero fits here: take it, and anything fits after it.
      out.push_back(0);
      lo_on = hi_on = false;
      continue;
    }
    if (a < 0) {  // hi has a zero here: follow it
      out.push_back(0);
      continue;
    }
    out.push_back(uint8_t(a));
    if (b > a) hi_on = false;  // already below hi
  }
  // Unreachable for keys this function made; a hostile hi (all zero bytes)
  // lands here: keep the order as far as the keys allow.
  out.push_back(0x80);
  return out;
}

}  // namespace kesu
