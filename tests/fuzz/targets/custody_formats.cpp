// The custody formats a peer or a stored file hands us: the first byte
// chooses the stored custody record reader or the receipt reader (the JSON
// after the marker), the rest is the input. A record that reads writes back
// to bytes that read to the same record; a receipt that reads has version 1
// and a non-empty id.
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "protocol/custody/custody_record.h"

namespace custody_formats_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(custody_formats) {
  if (input.empty()) return;
  const ByteView body = input.subspan(1);
  if (input[0] & 1) {
    auto r = read_custody_receipt(as_chars(body));
    if (!r.ok()) return;
    fuzz::fuzz_check(r->v == 1 && !r->id.empty(), "an accepted receipt is v1 with an id");
    return;
  }
  auto rec = custody_record_from_json(body);
  if (!rec.ok()) return;
  const std::string again = custody_record_to_json(*rec);
  auto back = custody_record_from_json(as_bytes(again));
  fuzz::fuzz_check(back.ok(), "an accepted custody record writes back readably");
  fuzz::fuzz_check(back->depositor == rec->depositor && back->version == rec->version &&
                       back->accepted_at_ms == rec->accepted_at_ms &&
                       back->custody_class == rec->custody_class &&
                       back->message.id == rec->message.id &&
                       back->message.content == rec->message.content,
                   "a custody record reads back to the same value");
  fuzz::fuzz_check(custody_record_to_json(*back) == again, "a custody record writes stably");
}

}  // namespace custody_formats_fuzz
