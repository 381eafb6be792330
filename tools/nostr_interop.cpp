// A command-line front end over the Nostr events and NIP-44 code, for
// checking them against an independent Nostr implementation
// (tests/interop). Keys are fixed so that both sides know them.
//
//   nostr_interop emit
//     one JSON object on stdout: "events" (one signed event of each kind the
//     library builds), "sender_public" (the NIP-44 sender's public key),
//     "recipient_secret", and "payloads": [{"length", "payload"}] whose
//     plaintexts are `length` bytes of the repeating alphabet; the last is a
//     65,536-byte plaintext in the library's long frame.
//   nostr_interop decrypt <own secret hex> <sender public hex>
//     reads one base64 payload per line and writes one line per payload:
//     the plaintext length and its SHA-256 in hex, or "error: <text>".
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "crypto/sha256.h"
#include "message_model/address.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_nip44.h"
#include "util/base64.h"
#include "util/hex.h"

using namespace brenvik;
using namespace brenvik::nostr;

namespace {

std::string alphabet(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

Bytes fixed_secret(uint8_t fill) {
  return Bytes(32, fill);
}

int emit() {
  auto own = *NostrKeyPair::from_secret(fixed_secret(0x11));
  auto peer = *NostrKeyPair::from_secret(fixed_secret(0x22));
  const std::string tag = *nostr_routing_tag(*parse_address(*derive_address(Bytes(32, 7))));
  auto seal = *derive_record_seal_key(*parse_address(*derive_address(Bytes(32, 7))));
  auto disc_tag = *derive_discovery_tag("alice");
  auto disc_seal = *derive_discovery_seal_key("alice");
  nlohmann::json events = nlohmann::json::array();
  auto add = [&](Result<NostrEvent, TransportError> e) {
    if (!e.ok()) throw std::runtime_error(e.error().message());
    events.push_back(nlohmann::json::parse(*nostr_event_relay_frame(*e)).at(1));
  };
  add(seal_message_event(tag, peer.public_key_hex(), as_bytes("sealed frame")));
  add(build_routed_event(own, kKindPlainFrame, tag, base64_encode(as_bytes("plain frame")),
                         1700000000));
  add(build_key_package_record_event(own, tag, seal.public_key_hex(), "slot-1", "kp"));
  add(build_discovery_record_event(own, disc_tag, disc_seal.public_key_hex(), "claim \"\n\x01"));
  add(build_discovery_deletion_event(own, disc_tag));

  auto ck = *nip44_conversation_key(own.secret(), peer.public_key());
  nlohmann::json payloads = nlohmann::json::array();
  for (size_t n : {size_t(1), size_t(32), size_t(33), size_t(1000), size_t(65535), size_t(65536)}) {
    auto p = nip44_encrypt(as_bytes(alphabet(n)), ck.view());
    if (!p.ok()) throw std::runtime_error(p.error().message());
    payloads.push_back({{"length", n}, {"payload", *p}});
  }
  nlohmann::json out = {{"events", events},
                        {"sender_public", own.public_key_hex()},
                        {"recipient_secret", hex_encode(peer.secret())},
                        {"payloads", payloads}};
  std::cout << out.dump() << "\n";
  return 0;
}

int decrypt(const std::string& secret_hex, const std::string& sender_hex) {
  auto secret = hex_decode(secret_hex);
  if (!secret.ok()) return 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto raw = base64_decode(line);
    if (!raw.ok()) {
      std::cout << "error: base64\n";
      continue;
    }
    auto plain = nip44_decrypt(*secret, sender_hex, *raw);
    if (!plain.ok()) {
      std::cout << "error: " << plain.error().message() << "\n";
      continue;
    }
    std::cout << plain->size() << " " << hex_encode(crypto::sha256(*plain)) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string op = argc > 1 ? argv[1] : "";
    if (op == "emit") return emit();
    if (op == "decrypt" && argc == 4) return decrypt(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "nostr_interop: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: nostr_interop emit | decrypt <own secret hex> <sender public hex>\n";
  return 2;
}
