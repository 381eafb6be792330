/*
 * Builds, joins and cuts runs of text over shared bytes, keeping the byte range, the first
 * identifier and the two lengths of a run in step. The lengths are counted when a run is made from
 * validated UTF-8; after that a join adds them up, and a split recounts only the part it keeps.
 * The static hooks at the end pass items on to these chunk operations and treat a style anchor as
 * fatal, so can_join has to be asked before a join.
 */
#include "kesu/delta/richtext_item.h"

#include "kesu/slot_arena/invariant.h"
#include "util/utf8.h"

namespace kesu {

DeltaTextChunk DeltaTextChunk::make(BytesSlice bytes, PeerID peer, Counter counter,
                                    Lamport lamport) {
  auto b = bytes.bytes();
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (!brenvik::is_valid_utf8(s)) invariant_failed(kMsgUnwrapErr);
  DeltaTextChunk c;
  c.bytes = std::move(bytes);
  c.peer = peer;
  c.counter = counter;
  c.lamport = lamport;
  // Continuation bytes (10xxxxxx) are skipped, so a character counts at its lead byte. A lead of
  // 0xF0 or more starts a 4-byte character, which UTF-16 stores as a surrogate pair: "a" followed
  // by U+1F600 gives unicode_len 2 and utf16_len 3.
  for (unsigned char ch : s) {
    if ((ch & 0xC0) == 0x80) continue;
    c.unicode_len += 1;
    c.utf16_len += ch >= 0xF0 ? 2 : 1;
  }
  return c;
}

bool DeltaTextChunk::can_join(const DeltaTextChunk& next) const {
  // The sums are taken in 64 bits so that a run ending at the limit of its type cannot wrap round
  // and match.
  return bytes.can_merge(next.bytes) && peer == next.peer &&
         int64_t(counter) + unicode_len == int64_t(next.counter) &&
         uint64_t(lamport) + unicode_len == uint64_t(next.lamport);
}

void DeltaTextChunk::join_right(const DeltaTextChunk& next) {
  // Only the bytes are checked here; that peer, counter and Lamport continue is for can_join to
  // establish beforehand.
  if (!bytes.can_merge(next.bytes)) invariant_failed(kMsgUnwrapErr);
  bytes.merge(next.bytes);
  unicode_len += next.unicode_len;
  utf16_len += next.utf16_len;
}

void DeltaTextChunk::join_left(const DeltaTextChunk& prev) {
  if (!prev.bytes.can_merge(bytes)) invariant_failed(kMsgUnwrapErr);
  // merge extends the left slice to the right, so the result grows from a copy of prev, which
  // stays unchanged.
  BytesSlice b = prev.bytes;
  b.merge(bytes);
  bytes = std::move(b);
  peer = prev.peer;
  counter = prev.counter;
  lamport = prev.lamport;
  unicode_len += prev.unicode_len;
  utf16_len += prev.utf16_len;
}

DeltaTextChunk DeltaTextChunk::split_off(size_t k) {
  auto b = bytes.bytes();
  size_t off = 0;
  uint32_t u16 = 0;
  // Character widths come from lead bytes, which relies on the UTF-8 check in make. For "aéb" and
  // k = 2, off ends at 3 and u16 at 2.
  for (size_t i = 0; i < k; ++i) {
    if (off >= b.size()) invariant_failed(kMsgUnwrapNone);
    uint8_t c = b[off];
    size_t w = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    u16 += w == 4 ? 2 : 1;
    off += w;
  }
  // The tail is filled in first, because it is computed from the bytes and lengths that are cut
  // down below.
  DeltaTextChunk tail;
  tail.bytes = bytes.slice(off, bytes.size());
  tail.peer = peer;
  tail.counter = Counter(int64_t(counter) + int64_t(k));
  tail.lamport = Lamport(lamport + k);
  tail.unicode_len = uint32_t(unicode_len - k);
  tail.utf16_len = utf16_len - u16;
  bytes = bytes.slice(0, off);
  unicode_len = uint32_t(k);
  utf16_len = u16;
  return tail;
}

std::string DeltaTextChunk::debug() const {
  auto b = bytes.bytes();
  std::string text(reinterpret_cast<const char*>(b.data()), b.size());
  return "TextChunk { text: \"" + text + "\", start: " + std::to_string(bytes.start()) +
         ", end: " + std::to_string(bytes.end()) + ", peer: " + std::to_string(peer) +
         ", counter: " + std::to_string(counter) + ", lamport: " + std::to_string(lamport) +
         ", unicode_len: " + std::to_string(unicode_len) +
         ", utf16_len: " + std::to_string(utf16_len) + " }";
}

bool RichtextItem::operator==(const RichtextItem& o) const {
  if (is_text() != o.is_text()) return false;
  if (!is_text()) {
    // Styles compare by pointer: two anchors are equal only when they share one StyleOp object,
    // not when its contents match.
    return as_style().style == o.as_style().style &&
           as_style().anchor_type == o.as_style().anchor_type;
  }
  const DeltaTextChunk& a = as_text();
  const DeltaTextChunk& c = o.as_text();
  auto ab = a.bytes.bytes();
  auto cb = c.bytes.bytes();
  return a.peer == c.peer && a.counter == c.counter && a.lamport == c.lamport &&
         a.unicode_len == c.unicode_len && a.utf16_len == c.utf16_len &&
         std::equal(ab.begin(), ab.end(), cb.begin(), cb.end());
}

std::string RichtextItem::debug() const {
  if (is_text()) return "Text(" + as_text().debug() + ")";
  return std::string("Style { style: ..") +
         ", anchor_type: " + (as_style().anchor_type == AnchorType::Start ? "Start" : "End") + " }";
}

void RichtextRawDeltaOps::join_right(Value& l, Value&& r) {
  if (!l.is_text() || !r.is_text()) invariant_failed(kMsgUnreachable);
  l.as_text_mut().join_right(r.as_text());
}

void RichtextRawDeltaOps::join_left(Value& r, Value&& l) {
  if (!l.is_text() || !r.is_text()) invariant_failed(kMsgUnreachable);
  r.as_text_mut().join_left(l.as_text());
}

RichtextRawDeltaOps::Value RichtextRawDeltaOps::split_value(Value& v, size_t k) {
  // An anchor has length 1 and so no inner position to split at.
  if (!v.is_text()) invariant_failed(kMsgUnreachable);
  return RichtextItem(v.as_text_mut().split_off(k));
}

}  // namespace kesu
