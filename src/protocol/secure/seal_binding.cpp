#include "protocol/secure/seal_binding.h"

#include <algorithm>

namespace brenvik {

namespace {
constexpr uint8_t kMagic0 = 'S';
constexpr uint8_t kMagic1 = 'B';
constexpr uint8_t kVersion = 1;
constexpr uint8_t kHasTimestamp = 0x01;
constexpr size_t kFixedLen = 3 + 16 + 1 + 1;
}  // namespace

Bytes SealBinding::encode() const {
  Bytes out;
  out.reserve(kFixedLen + 8 + 2 + app_id.size());
  out.push_back(kMagic0);
  out.push_back(kMagic1);
  out.push_back(kVersion);
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  out.push_back(static_cast<uint8_t>(content_type));
  out.push_back(timestamp_ms ? kHasTimestamp : 0);
  if (timestamp_ms) put_u64_le(out, static_cast<uint64_t>(*timestamp_ms));
  // App ids are at most 256 bytes; a longer one cannot be built.
  const size_t n = std::min<size_t>(app_id.size(), 0xFFFF);
  put_u16_le(out, static_cast<uint16_t>(n));
  out.insert(out.end(), app_id.begin(), app_id.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

SealBinding SealBinding::of(const Message& m, bool with_timestamp) {
  return SealBinding{m.id, m.content_type, m.app_id,
                     with_timestamp ? std::optional<int64_t>(m.timestamp) : std::nullopt};
}

SealBindingCheck check_seal_binding(ByteView aad, const Message& m) {
  // Authenticated data of another form (none, or a binding this reader does
  // not know) binds nothing it can check. Only the sender can have written
  // it: the AEAD covers it, so a carrier that changes it makes the message
  // fail to open, which spends no key.
  if (aad.size() < 3 || aad[0] != kMagic0 || aad[1] != kMagic1 || aad[2] != kVersion)
    return SealBindingCheck::Unbound;
  if (aad.size() < kFixedLen) return SealBindingCheck::Mismatch;
  size_t pos = 3;
  if (!std::equal(m.id.bytes.begin(), m.id.bytes.end(), aad.begin() + pos))
    return SealBindingCheck::Mismatch;
  pos += 16;
  if (aad[pos++] != static_cast<uint8_t>(m.content_type)) return SealBindingCheck::Mismatch;
  const uint8_t flags = aad[pos++];
  if ((flags & ~kHasTimestamp) != 0) return SealBindingCheck::Mismatch;
  if (flags & kHasTimestamp) {
    if (aad.size() - pos < 8) return SealBindingCheck::Mismatch;
    const int64_t t = static_cast<int64_t>(load_u64_le(aad.data() + pos));
    pos += 8;
    if (t != m.timestamp) return SealBindingCheck::Mismatch;
  }
  if (aad.size() - pos < 2) return SealBindingCheck::Mismatch;
  const size_t n = load_u16_le(aad.data() + pos);
  pos += 2;
  if (aad.size() - pos != n) return SealBindingCheck::Mismatch;
  if (std::string_view(reinterpret_cast<const char*>(aad.data() + pos), n) != m.app_id)
    return SealBindingCheck::Mismatch;
  return SealBindingCheck::Matches;
}

}  // namespace brenvik
