// Encode and decode of typical messages in both transport forms.
#include <benchmark/benchmark.h>

#include <random>

#include "message_model/wire_v1.h"
#include "protocol/records/encrypted_message_json.h"
#include "protocol/reserved_markers.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"

namespace brenvik {
namespace {

// Builds four kinds of message and times turning them into transport bytes and back. The captured
// benchmarks take their message by value and set compact_wire on that copy, which picks the form
// the encoder writes, while decode_message gets nothing but the bytes. BENCHMARK_CAPTURE evaluates
// its message argument each time the benchmark function is called, before the timed loop, so
// building a message is not measured. Byte rates are computed from the encoded size.
Message text_message() {
  Message m = MessageBuilder("brv1q93smnffvmzrxe53zf2y3wajtd8lgy4ynsc2kxfq",
                             "brb0fjbcjhted7uupdgmce0hfutsdoazkoedac38l9sfc", "com.example.chat")
                  .with_content(std::string(100, 'a'))
                  .with_lamport_clock(12345)
                  .build();
  return m;
}

Message binary_message() {
  Message m = text_message();
  // The text is cleared so that the payload sits in binary_content alone; sender, recipient and
  // clock stay those of text_message.
  m.content.clear();
  m.content_type = ContentType::File;
  m.binary_content = Bytes(256 * 1024);
  // The product is cut to its low byte: i = 9 gives 279, stored as 23. As 31 is odd, 256
  // neighbouring bytes hold 256 different values before the pattern repeats.
  for (size_t i = 0; i < m.binary_content->size(); ++i) (*m.binary_content)[i] = uint8_t(i * 31);
  return m;
}

constexpr const char* kAlice = "brv1q93smnffvmzrxe53zf2y3wajtd8lgy4ynsc2kxfq";
constexpr const char* kBob = "brb0fjbcjhted7uupdgmce0hfutsdoazkoedac38l9sfc";

// A sealed 100-byte text as it crosses the link: the sealed record (a
// ciphertext of about 300 bytes written as numbers) is the content of the
// message, escaped inside its JSON.
Message sealed_message() {
  // The fixed seed gives the same bytes on every run, so results stay comparable. Varied values
  // matter because a byte written as a decimal number takes one to three digits.
  std::mt19937_64 rng(7);
  Bytes ciphertext(300);
  for (auto& b : ciphertext) b = uint8_t(rng());
  EncryptedMessage e{GroupId::create(std::string("session:") + kAlice + ":" + kBob).value(),
                     MlsMessageType::Application,
                     1,
                     std::move(ciphertext),
                     kAlice,
                     1797139695426};
  // The marker has to come first: BM_DecodeSealed cuts off exactly its length and parses the rest
  // as the record.
  return MessageBuilder(kAlice, kBob, "demo.chat")
      .with_content(std::string(kMlsEncMarker) + encrypted_message_to_json(e))
      .with_lamport_clock(62)
      .build();
}

// The acknowledgement that answers it.
Message ack_message() {
  Message m = MessageBuilder(kBob, kAlice, "demo.chat").with_content("").build();
  m.metadata.emplace("ack_for", "bc3fc5ad-0373-48b7-958e-f4290faddda6");
  m.metadata.emplace("ack_hop_count", "0");
  m.metadata.emplace("ack_transport", "ble");
  m.requires_ack = false;
  return m;
}

void BM_EncodeDecode(benchmark::State& state, Message m, bool compact) {
  m.compact_wire = compact;
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes b = encode_message_for_transport(m).value();
    auto back = decode_message(b);
    benchmark::DoNotOptimize(back);
    bytes = b.size();
  }
  // Counts encoded bytes, not content, so at equal time the form with the larger frame shows the
  // higher rate. Compare the two forms by time per iteration.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
  state.counters["frame_bytes"] = double(bytes);
}

void BM_Encode(benchmark::State& state, Message m, bool compact) {
  m.compact_wire = compact;
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes b = encode_message_for_transport(m).value();
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_Decode(benchmark::State& state, Message m, bool compact) {
  m.compact_wire = compact;
  Bytes b = encode_message_for_transport(m).value();
  for (auto _ : state) {
    auto back = decode_message(b);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * b.size()));
}

BENCHMARK_CAPTURE(BM_EncodeDecode, compact_text100, text_message(), true);
BENCHMARK_CAPTURE(BM_EncodeDecode, json_text100, text_message(), false);
BENCHMARK_CAPTURE(BM_EncodeDecode, compact_binary256k, binary_message(), true);
BENCHMARK_CAPTURE(BM_EncodeDecode, json_binary256k, binary_message(), false);
BENCHMARK_CAPTURE(BM_Encode, compact_binary256k, binary_message(), true);
BENCHMARK_CAPTURE(BM_Decode, compact_binary256k, binary_message(), true);
BENCHMARK_CAPTURE(BM_Encode, json_binary256k, binary_message(), false);
BENCHMARK_CAPTURE(BM_Decode, json_binary256k, binary_message(), false);

// What the receive road reads of one sealed text: the message frame, then
// the sealed record inside its content.
void BM_DecodeSealed(benchmark::State& state) {
  const Bytes b = encode_message_json(sealed_message()).value();
  for (auto _ : state) {
    auto m = decode_message(b);
    if (!m.ok()) {
      // SkipWithError does not leave the loop by itself; the break keeps m.value() below from
      // being reached on an error.
      state.SkipWithError(m.error().message().c_str());
      break;
    }
    // The view points into the content held by m, so m has to stay alive during the parse.
    auto e = encrypted_message_from_json(
        std::string_view(m.value().content).substr(kMlsEncMarker.size()));
    if (!e.ok()) state.SkipWithError(e.error().to_string().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * b.size()));
}
BENCHMARK(BM_DecodeSealed);
BENCHMARK_CAPTURE(BM_Decode, json_ack, ack_message(), false);

}  // namespace
}  // namespace brenvik
