#include "kesu/diff/rope_convert.h"

#include "kesu/common/internal_error.h"
#include "kesu/richtext/text_chunk.h"
#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"

namespace kesu {

std::shared_ptr<const TextRawDiff> text_raw_diff_from_rope(const std::vector<CrdtRopeDelta>& d,
                                                           const SharedArena& arena) {
  auto out = std::make_shared<TextRawDiff>();
  for (const auto& item : d) {
    if (const auto* r = std::get_if<RopeRetain>(&item)) {
      out->items.push_back(TextRawItem{r->len, std::nullopt, 0});
    } else if (const auto* del = std::get_if<RopeDelete>(&item)) {
      out->items.push_back(TextRawItem{0, std::nullopt, del->len});
    } else {
      const auto& ins = std::get<RopeInsert>(item);
      if (!ins.chunk.is_text() || !ins.lamport)
        throw InternalError("a text diff met content the history did not insert");
      auto bytes = arena.slice_str_by_unicode(ins.chunk.start, ins.chunk.end);
      if (!bytes) throw InternalError("a text diff names text the arena lacks");
      IdFull id{ins.id.peer, *ins.lamport, ins.id.counter};
      out->items.push_back(
          TextRawItem{0, RichtextStateChunk::text(TextChunk::make_trusted(*bytes, id)), 0});
    }
  }
  return out;
}

}  // namespace kesu
