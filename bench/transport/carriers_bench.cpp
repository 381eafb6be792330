// The whole-message carriers: encoding plus ingress (the bytes decoded into
// the inbound queue and taken out again) for each carrier's encoding, and a
// host pull with its verdict. Wi-Fi Direct and Reticulum use the compact
// frame (a recipient that accepts it), the internet relay always JSON.
#include <benchmark/benchmark.h>

#include <memory>

#include "transport/confirming_transport.h"
#include "transport/message_codec.h"
#include "transport/message_json.h"
#include "transport/wifi_direct_transport.h"

namespace brenvik {
namespace {

enum Carrier : int64_t { kWifiDirect, kInternet, kReticulum };

std::unique_ptr<Transport> make(int64_t carrier) {
  switch (carrier) {
    case kWifiDirect:
      return std::make_unique<WifiDirectTransport>();
    case kInternet:
      return std::make_unique<InternetTransport>();
    default:
      return std::make_unique<ReticulumTransport>();
  }
}

Message message(size_t content_bytes, int64_t carrier) {
  Message m = MessageBuilder("alice", "bob", "demo.chat")
                  .with_content(std::string(content_bytes, 'x'))
                  .build();
  m.compact_wire = carrier != kInternet;
  return m;
}

const char* name(int64_t carrier) {
  switch (carrier) {
    case kWifiDirect:
      return "wifi_direct";
    case kInternet:
      return "internet_json";
    default:
      return "reticulum";
  }
}

void BM_EncodeAndIngress(benchmark::State& state) {
  const int64_t carrier = state.range(0);
  const Message m = message(size_t(state.range(1)), carrier);
  auto t = make(carrier);
  for (auto _ : state) {
    auto bytes = carrier == kInternet ? encode_message_json(m) : encode_message_for_transport(m);
    auto r = t->on_data_received_from("alice", std::move(bytes).value());
    auto out = t->receive();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(name(carrier));
}
BENCHMARK(BM_EncodeAndIngress)->ArgsProduct({{kWifiDirect, kInternet, kReticulum}, {100, 4096}});

// One pull and, for the relay and the gateway, its confirmation. The queue is
// refilled outside the timing, a thousand messages at a time.
void BM_PullAndVerdict(benchmark::State& state) {
  const int64_t carrier = state.range(0);
  const Message m = message(100, carrier);
  auto t = make(carrier);
  t->set_status(TransportStatus::Available);
  if (auto* wd = dynamic_cast<WifiDirectTransport*>(t.get())) wd->peer_connected("bob");
  constexpr int kBatch = 1000;
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      for (int i = 0; i < kBatch; ++i) (void)t->send(m);
      left = kBatch;
      state.ResumeTiming();
    }
    --left;
    auto f = t->get_next_message();
    if (carrier != kWifiDirect) t->confirm_sent(f.value()->target);
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel(name(carrier));
}
BENCHMARK(BM_PullAndVerdict)->Arg(kWifiDirect)->Arg(kInternet)->Arg(kReticulum);

// Reference in the same run: the encoding alone.
void BM_EncodeOnly(benchmark::State& state) {
  const int64_t carrier = state.range(0);
  const Message m = message(100, carrier);
  for (auto _ : state) {
    auto bytes = carrier == kInternet ? encode_message_json(m) : encode_message_for_transport(m);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(name(carrier));
}
BENCHMARK(BM_EncodeOnly)->Arg(kWifiDirect)->Arg(kInternet);

}  // namespace
}  // namespace brenvik
