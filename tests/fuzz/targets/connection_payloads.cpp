// Bodies of the connection-request signals from a hostile peer: the first
// byte chooses the request or the acceptance reader, the rest is the body
// after the marker. What a reader accepts must write back to a form that
// reads to the same value, and a key package never grows past the body.
#include "protocol/records/connection_payloads.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace connection_payloads_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(connection_payloads) {
  if (input.empty()) return;
  const std::string_view body = as_chars(input.subspan(1));
  if (input[0] & 1) {
    auto p = parse_connection_accepted_payload(body);
    if (!p.ok()) return;
    fuzz::fuzz_check(!p->key_package || p->key_package->size() <= body.size(),
                     "a key package is no longer than its body");
    auto again = parse_connection_accepted_payload(connection_accepted_json(*p));
    fuzz::fuzz_check(again.ok(), "an accepted acceptance writes back readably");
    fuzz::fuzz_check(again->accepted_by_name == p->accepted_by_name &&
                         again->timestamp_ms == p->timestamp_ms &&
                         again->key_package == p->key_package,
                     "an acceptance reads back to the same value");
    return;
  }
  auto p = parse_connection_request_payload(body);
  if (!p.ok()) return;
  fuzz::fuzz_check(!p->key_package || p->key_package->size() <= body.size(),
                   "a key package is no longer than its body");
  auto again = parse_connection_request_payload(connection_request_json(*p));
  fuzz::fuzz_check(again.ok(), "an accepted request writes back readably");
  fuzz::fuzz_check(again->sender_name == p->sender_name && again->timestamp_ms == p->timestamp_ms &&
                       again->key_package == p->key_package &&
                       again->initial_message == p->initial_message,
                   "a request reads back to the same value");
}

}  // namespace connection_payloads_fuzz
