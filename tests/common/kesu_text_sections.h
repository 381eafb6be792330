// What text-state tests and benchmarks build: the two entry sections of a
// text state as its decoder takes them (the text read from the value section,
// and the state section's bytes), and raw diff items that insert text.
#pragma once

#include <string>

#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/text_raw_diff.h"
#include "kesu/state/text_state.h"

namespace kesu::testing {

struct TextSections {
  std::string text;
  Bytes state;
};

inline TextSections text_sections(const TextState& s) {
  Bytes value;
  TextSections out;
  s.encode_value(value);
  s.encode_state(out.state);
  ByteReader r(value);
  out.text = std::string(*r.read_str());
  return out;
}

// Deletes `del` entities at the cursor, then inserts `text` (a run of its own
// arena bytes, ids from `id`).
inline TextRawItem text_item(SharedArena& arena, std::string_view text, IdFull id, size_t del = 0) {
  auto at = arena.alloc_str(text);
  return {0, RichtextStateChunk::text(TextChunk::make_trusted(at.bytes, id)), del};
}

}  // namespace kesu::testing
