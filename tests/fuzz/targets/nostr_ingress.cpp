// What a relay hands the Nostr side. The first byte picks the decoder:
//   0: the rest is an event's JSON, checked by verify_nostr_event;
//   1: 32 bytes of conversation key, then a NIP-44 payload for the extended
//      decrypt (2- and 6-byte frames); a text that opens must seal again
//      under the same nonce and open to itself;
//   2: 32 bytes of sender key, then a received event's content for the
//      transport's unseal and plain receive path.
// Every outcome is an error, false or the input passed through; never a crash.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_nip44.h"
#include "nostr/nostr_transport.h"
#include "util/hex.h"

namespace nostr_ingress_fuzz {

using namespace brenvik;

namespace {

nostr::NostrTransport& receiver() {
  static std::shared_ptr<nostr::NostrTransport> t = [] {
    auto address = *derive_address(Bytes(32, 0x31));
    return *nostr::NostrTransport::create(address);
  }();
  return *t;
}

}  // namespace

BRENVIK_FUZZ_TARGET(nostr_ingress) {
  fuzz::InputReader r(input);
  const uint8_t mode = r.u8() % 3;
  if (mode == 0) {
    ByteView text = r.rest();
    auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return;
    (void)nostr::verify_nostr_event(j);
    return;
  }
  ByteView key = r.take(32);
  if (key.size() != 32) return;
  ByteView rest = r.rest();
  Bytes payload(rest.begin(), rest.end());
  if (mode == 1) {
    auto plain = nostr::nip44_decrypt_with_key(key, payload);
    if (!plain.ok()) return;
    ByteView nonce = ByteView(payload).subspan(1, 32);
    auto again = nostr::nip44_encrypt_raw(*plain, key, nonce);
    fuzz::fuzz_check(again.ok(), "a text that opens seals again");
    auto back = nostr::nip44_decrypt_with_key(key, *again);
    fuzz::fuzz_check(back.ok() && *back == *plain, "the text sealed again opens to itself");
    return;
  }
  nostr::NostrTransport& t = receiver();
  Bytes frame = t.unseal_event_payload(hex_encode(key), payload);
  (void)t.on_data_received(std::move(frame));
  while (auto m = t.receive()) {
    if (!m.ok() || !*m) break;
  }
}

}  // namespace nostr_ingress_fuzz
