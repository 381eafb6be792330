/*
 * Walks the length-prefixed blocks of an updates body and turns each block's bounds into an id
 * span, joining it to the one before where the two can merge.
 */
#include "kesu/encoding/blob_spans.h"

#include "kesu/change_store/change_block.h"
#include "kesu/encoding/export_blob.h"
#include "util/leb128.h"

namespace kesu {

KesuResult<std::vector<IdSpan>> updates_blob_spans(brenvik::ByteView blob) {
  auto h = parse_export_header(blob, true);
  if (!h.ok()) return Err(std::move(h).error());
  std::vector<IdSpan> out;
  if (h->mode != EncodeMode::FastUpdates) return out;
  const brenvik::ByteView body = h->body;
  size_t at = 0;
  while (at < body.size()) {
    auto len = brenvik::leb128_get_u64(body, at);
    // Compared with the bytes that remain, as at + len could wrap for a huge length.
    if (!len.ok() || *len > body.size() - at)
      return Err(KesuError::decode("updates_blob_spans: invalid block length"));
    // The block's bounds, read in place: nothing of it is kept.
    auto bounds = ChangeBlock::read_bounds(body.subspan(at, size_t(*len)));
    if (!bounds.ok()) return Err(std::move(bounds).error());
    IdSpan span{bounds->peer, {bounds->counters.first, bounds->counters.second}};
    // Only the last span is tried, which keeps blob order.
    if (!out.empty() && out.back().can_merge(span))
      out.back().merge(span);
    else
      out.push_back(span);
    at += size_t(*len);
  }
  return out;
}

}  // namespace kesu
