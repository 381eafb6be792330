// Demo: what the library can do on this machine so far, shown as devices
// would use it: identities and addresses, a message encoded for the mesh and
// decoded on the other side, a payload encrypted for a Nostr peer, and three
// devices driven through the exported C interface as a host app drives them,
// linked by simulated BLE radios (A-B and B-C only).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ffi_host.h"

#include "core/address.h"
#include "core/message.h"
#include "crypto/ed25519.h"
#include "crypto/nip44.h"
#include "crypto/secp256k1.h"
#include "transport/message_codec.h"
#include "util/base64.h"
#include "util/hex.h"

using namespace brenvik;

namespace {

struct Device {
  std::string name;
  crypto::Ed25519PrivateKey identity;
  std::string address;
};

Device make_device(const char* name) {
  auto key = crypto::Ed25519PrivateKey::generate();
  if (!key.ok()) {
    std::fprintf(stderr, "no secure random source\n");
    std::exit(1);
  }
  auto addr = derive_address(key->public_key());
  return Device{name, std::move(*key), addr.ok() ? *addr : std::string("<no address>")};
}

// The simulated radios: a fragment a device pulls reaches the device it is
// for only when the two share a link.
struct Mesh {
  std::vector<brenvik_host::Device*> devices;
  std::vector<std::pair<brenvik_host::Device*, brenvik_host::Device*>> links;

  bool linked(const brenvik_host::Device* a, const brenvik_host::Device* b) const {
    for (const auto& [x, y] : links)
      if ((x == a && y == b) || (x == b && y == a)) return true;
    return false;
  }
  // One round of every radio: pull everything, hand it over, print events.
  size_t round() {
    size_t moved = 0;
    for (auto* from : devices)
      while (auto f = from->next_fragment()) {
        ++moved;
        for (auto* to : devices)
          if (to->id() == f->first && linked(from, to)) {
            to->fragment_received(*from, f->second);
            print_events();  // as they arrive, not per round
          }
      }
    print_events();
    return moved;
  }
  void settle() {
    for (int i = 0; i < 16 && round() > 0; ++i) {
    }
  }
  // The host's timer: every device runs its tick (a relay sends what it
  // queued once the frame's short delay has passed), then the radios carry.
  void tick() {
    for (auto* d : devices) d->process();
    settle();
  }
  void print_events() {
    for (auto* d : devices)
      while (auto e = d->poll_event()) std::printf("  [%s] %s\n", d->name().c_str(), e->c_str());
  }
};

int mesh_demo() {
  std::printf("\nThree devices through the exported C interface, BLE links A-B and B-C:\n");
  brenvik_host::Device a("A", "alice"), b("B", "bob"), c("C", "carol");
  Mesh mesh{{&a, &b, &c}, {{&a, &b}, {&b, &c}}};
  for (auto* d : mesh.devices) d->start();
  a.discover(b);
  b.discover(a);
  b.discover(c);
  c.discover(b);
  mesh.print_events();

  std::printf("\nA sends to B:\n");
  std::string first = a.send(b, "hello B, this is A");
  mesh.settle();

  std::printf("\nB replies to A:\n");
  b.send(a, "hi A, B here", first);
  mesh.settle();

  std::printf("\nA sends to C (no direct link: B relays it, and C's acknowledgement back):\n");
  a.send(c, "hello C, via B");
  mesh.settle();
  // Each tick moves the frame one hop once its relay delay has passed: out
  // to C, then the acknowledgement back to A.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mesh.tick();
  }
  std::printf("\nA waits for %llu acknowledgement(s)\n",
              static_cast<unsigned long long>(a.pending_acks()));
  return 0;
}

}  // namespace

int main() {
  std::printf("Brenvik protocol library demo\n\n");

  Device alice = make_device("alice"), bob = make_device("bob");
  std::printf("Identities (Ed25519) and their mesh addresses:\n");
  for (const Device* d : {&alice, &bob})
    std::printf("  %-6s %s\n", d->name.c_str(), d->address.c_str());

  // A direct message from alice to bob, encoded as the transports carry it.
  Message m = MessageBuilder(alice.address, bob.address, "demo.chat")
                  .with_content("hello from the mesh")
                  .with_metadata("thread", "1")
                  .build();
  m.compact_wire = true;
  auto frame = encode_message_for_transport(m);
  if (!frame.ok()) {
    std::printf("encode failed: %s\n", frame.error().message().c_str());
    return 1;
  }
  std::printf("\nMessage %s: %zu bytes in the compact wire frame (first byte 0x%02X)\n",
              display_message_id(m.id).c_str(), frame->size(), (*frame)[0]);
  auto back = decode_message(*frame);
  // The form a message arrived in is not part of it: decoding leaves the flag clear.
  Message expected = m;
  expected.compact_wire = false;
  if (!back.ok() || !(*back == expected)) {
    std::printf("decode did not give the message back\n");
    return 1;
  }
  std::printf("  bob decodes it: \"%s\" from %s (lamport %llu)\n", back->content.c_str(),
              back->sender.c_str(), static_cast<unsigned long long>(back->lamport_clock));

  // The same content for a distant peer: NIP-44 v2 between secp256k1 keys.
  auto ka = crypto::SchnorrKeyPair::generate(), kb = crypto::SchnorrKeyPair::generate();
  if (!ka.ok() || !kb.ok()) return 1;
  const auto &a = *ka, &b = *kb;
  auto ck_a = crypto::nip44::conversation_key(a.secret().view(), b.public_key());
  auto ck_b = crypto::nip44::conversation_key(b.secret().view(), a.public_key());
  if (!ck_a.ok() || !ck_b.ok()) return 1;
  auto payload = crypto::nip44::encrypt(ck_a->view(), as_bytes(m.content));
  if (!payload.ok()) return 1;
  auto plain = crypto::nip44::decrypt(ck_b->view(), *payload);
  std::printf("\nNIP-44 v2 payload for a relay (%zu bytes, base64 %zu chars); peer reads: \"%s\"\n",
              payload->size(), base64_encode(*payload).size(),
              plain.ok() ? to_string(*plain).c_str() : "<failed>");

  auto sig = alice.identity.sign(*frame);
  if (!sig.ok()) return 1;
  auto ok = crypto::ed25519_verify(alice.identity.public_key(), *frame, *sig,
                                   crypto::Ed25519Verification::Strict);
  std::printf("\nalice signs the frame; strict verification: %s\n",
              ok.ok() && *ok ? "valid" : "INVALID");

  try {
    return mesh_demo();
  } catch (const std::exception& e) {
    std::printf("mesh demo failed: %s\n", e.what());
    return 1;
  }
}
