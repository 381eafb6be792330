// Nostr events, signatures, NIP-44 and the transport's drain. The raw
// libsecp256k1 sign and verify run beside them as the reference.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "crypto/secp256k1.h"
#include "message_model/address.h"
#include "message_model/message_id.h"
#include "nostr/nostr_event.h"
#include "nostr/nostr_nip44.h"
#include "nostr/nostr_transport.h"
#include "util/base64.h"

namespace brenvik::nostr {
namespace {

// Times Nostr event signing and checking, NIP-44 encryption and the emptying of the transport's
// send queue. Keys and addresses come from fixed bytes, and inputs that a loop only reads are made
// before it. The drain is the exception: reading the events uses up the queue, so each iteration
// fills a new transport with the timer stopped.
NostrKeyPair signer() {
  return *derive_nostr_signing_key(Bytes(32, 0x11));
}

void BM_ReferenceSchnorrSign(benchmark::State& s) {
  auto kp = *crypto::SchnorrKeyPair::from_secret(Bytes(32, 0x11));
  Bytes msg(32, 0x22);
  // A fixed auxiliary input makes the BIP-340 signature the same in each iteration.
  const uint8_t aux[32] = {};
  for (auto _ : s) benchmark::DoNotOptimize(kp.sign(msg, ByteView(aux, 32)));
}
BENCHMARK(BM_ReferenceSchnorrSign);

void BM_ReferenceSchnorrVerify(benchmark::State& s) {
  auto kp = *crypto::SchnorrKeyPair::from_secret(Bytes(32, 0x11));
  Bytes msg(32, 0x22);
  auto sig = *kp.sign(msg);
  for (auto _ : s) benchmark::DoNotOptimize(crypto::schnorr_verify(kp.public_key(), msg, sig));
}
BENCHMARK(BM_ReferenceSchnorrVerify);

// Event id and BIP-340 signature of an event with 200 bytes of content.
void BM_EventIdAndSign200(benchmark::State& s) {
  const NostrKeyPair k = signer();
  const std::string content(200, 'c');
  // Raised before each use, so the first event carries 1700000001. The creation time is part of
  // what the event id hashes, so each iteration has a new id to compute and sign.
  int64_t t = 1700000000;
  for (auto _ : s)
    benchmark::DoNotOptimize(
        build_signed_nostr_event(k, 1, {{"p", std::string(64, 'a')}}, content, ++t));
}
BENCHMARK(BM_EventIdAndSign200);

void BM_VerifyNostrEvent(benchmark::State& s) {
  auto e = *build_signed_nostr_event(signer(), 1, {{"p", std::string(64, 'a')}},
                                     std::string(200, 'c'), 1700000000);
  // A relay frame is a JSON array with the event object at index 1. It is parsed here, so the loop
  // times the check and not the parsing.
  const nlohmann::json j = nlohmann::json::parse(*nostr_event_relay_frame(e)).at(1);
  for (auto _ : s) benchmark::DoNotOptimize(verify_nostr_event(j));
}
BENCHMARK(BM_VerifyNostrEvent);

// Encrypt and decrypt 1 KiB under a cached conversation key.
void BM_Nip44Pair1KiB(benchmark::State& s) {
  auto a = signer();
  auto b = *derive_nostr_signing_key(Bytes(32, 0x33));
  // The shared secret is the same from either side, so this one key serves both to encrypt and to
  // decrypt.
  auto ck = *nip44_conversation_key(a.secret(), b.public_key());
  const Bytes plain(1024, 'p');
  Bytes nonce(32, 0);
  for (auto _ : s) {
    // Only the first byte changes: the first iteration uses 1, and after 255 it wraps to 0, so the
    // nonces repeat every 256 iterations.
    ++nonce[0];
    auto p = nip44_encrypt_raw(plain, ck.view(), nonce);
    benchmark::DoNotOptimize(nip44_decrypt_with_key(ck.view(), *p));
  }
}
BENCHMARK(BM_Nip44Pair1KiB);

void BM_SealMessageEvent1KiB(benchmark::State& s) {
  auto recipient = *derive_nostr_signing_key(Bytes(32, 0x33));
  const Bytes frame(1024, 'f');
  const std::string tag(64, 'a');
  for (auto _ : s)
    benchmark::DoNotOptimize(seal_message_event(tag, recipient.public_key_hex(), frame));
}
BENCHMARK(BM_SealMessageEvent1KiB);

// A sealed payload for someone else: both keys are tried (two ECDH) and the
// payload passes through unchanged.
void BM_FailedUnseal(benchmark::State& s) {
  auto t = *NostrTransport::create(*derive_address(Bytes(32, 1)));
  auto stranger = *derive_nostr_signing_key(Bytes(32, 0x44));
  // Sealed to the key made from 0x44 bytes, while the transport was created for an unrelated
  // address, so neither of its keys can open it.
  auto e = *seal_message_event("x", stranger.public_key_hex(), Bytes(1024, 'f'));
  Bytes payload = [&] {
    std::string c = e.content;
    return *base64_decode(c);
  }();
  for (auto _ : s) benchmark::DoNotOptimize(t->unseal_event_payload(e.pubkey, payload));
}
BENCHMARK(BM_FailedUnseal);

// 1,000 queued messages drained into sealed frames (to a known peer key).
void BM_Drain1000Messages(benchmark::State& s) {
  const std::string recipient = *derive_address(Bytes(32, 2));
  auto peer = *derive_nostr_signing_key(Bytes(32, 0x55));
  for (auto _ : s) {
    s.PauseTiming();
    auto t = *NostrTransport::create(*derive_address(Bytes(32, 1)));
    t->set_status(TransportStatus::Available);
    // Ties the recipient's address to a Nostr key before anything is queued for it.
    t->set_peer_pubkey(recipient, peer.public_key_hex());
    for (int i = 0; i < 1000; ++i) {
      Message m;
      // Each message gets its own id, so the 1,000 entries are different messages although their
      // contents are equal.
      m.id = new_message_id();
      m.sender = *derive_address(Bytes(32, 1));
      m.recipient = recipient;
      m.app_id = "bench";
      m.content = std::string(200, 'm');
      (void)t->send(m);
    }
    s.ResumeTiming();
    size_t n = 0;
    while (true) {
      auto r = t->get_next_signed_event();
      // Ends on an error as well as on an empty result, which means that nothing is left to send.
      if (!r.ok() || !*r) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  // Reports time per message rather than per drain: 10 iterations count as 10,000 items.
  s.SetItemsProcessed(int64_t(s.iterations()) * 1000);
}
BENCHMARK(BM_Drain1000Messages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik::nostr
