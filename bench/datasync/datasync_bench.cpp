// Data sync between devices joined by an in-process frame link:
// - an inbound "delta" frame of under 1 KiB applied end to end (strict
//   parse, base64, the replication record's in-flight writes sealed into an
//   in-memory provider, import, flush of a sealed delta record, DataChanged);
// - an empty device brought up to a 1,000-document space by one offer
//   exchange (offer, 1,000 inline snapshots, reply), every frame delivered;
// - cutting an offer of 1,024 documents and 64 removal floors into frames;
// - three devices making 200 random edits under shuffled, lossy delivery,
//   then quiesced with offers until they agree.
#include <benchmark/benchmark.h>

#include "../../tests/protocol/data_sync_rig.h"
#include "../datastore/sealed_memory_storage.h"
#include "datastore/offer_cut.h"

namespace datasync_bench {

using namespace data_sync_rig;

using brenvik::bench_support::SealedMemoryStorage;

void BM_InboundDeltaFrame(benchmark::State& state) {
  constexpr int kFrames = 4096;
  Net net;
  Device& a = net.add("A");
  Device& b = net.add("B", std::make_shared<SealedMemoryStorage>());
  net.befriend_all();
  (void)a.layer->create_doc("B", "d");
  a.sync->offer_versions_to_peer("B", "start");
  net.run();
  // Successive edits of A, each one small delta frame that B applies in order.
  std::vector<Link> frames;
  for (int i = 0; i < kFrames; ++i) {
    (void)a.layer->map_set("B", "d", "m", "k" + std::to_string(i % 64),
                           DataValue{DataValue::Text{"value " + std::to_string(i)}});
    (void)a.layer->flush("B", "d");
    frames.push_back(std::move(net.queue.back()));
    net.queue.clear();
  }
  size_t bytes = 0;
  for (const auto& f : frames) bytes = std::max(bytes, f.frame.size());
  size_t i = 0;
  for (auto _ : state) {
    if (i == frames.size()) {
      state.SkipWithError("out of frames");
      break;
    }
    net.deliver(frames[i++]);
    if (b.events.size() > 1024) b.events.clear();
  }
  state.counters["max_frame_bytes"] = double(bytes);
}
BENCHMARK(BM_InboundDeltaFrame)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_EmptyDeviceTo1000Documents(benchmark::State& state) {
  Net net;
  Device& a = net.add("A", std::make_shared<SealedMemoryStorage>());
  for (int i = 0; i < 1000; ++i) {
    const std::string doc = "doc" + std::to_string(i);
    (void)a.layer->create_doc("B", doc);
    (void)a.layer->map_set("B", doc, "m", "title", DataValue{DataValue::Text{doc}});
    (void)a.layer->list_push("B", doc, "l", DataValue{DataValue::Int{i}});
    (void)a.layer->flush("B", doc);
  }
  net.queue.clear();
  size_t frames = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "B";
    net.devices.resize(1);
    Device& b = net.add(id, std::make_shared<SealedMemoryStorage>());
    net.befriend_all();
    net.tick(std::chrono::seconds(31));  // a new period for A's gates
    ++round;
    state.ResumeTiming();
    b.sync->offer_versions_to_peer("A", "start");
    frames += net.run();
    state.PauseTiming();
    if (b.contents("A").size() != 1000) state.SkipWithError("not caught up");
    state.ResumeTiming();
  }
  state.counters["frames"] = double(frames) / std::max(round, 1);
}
BENCHMARK(BM_EmptyDeviceTo1000Documents)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CutOffer1024(benchmark::State& state) {
  ds::VersionOffer offer;
  for (int i = 0; i < 1024; ++i) offer.docs["doc" + std::to_string(i)] = "AgUCBwQ=";
  for (int i = 0; i < 64; ++i) offer.gone["doc" + std::to_string(i * 7)] = "AQUK";
  for (auto _ : state) benchmark::DoNotOptimize(ds::cut_offer(offer, false, false));
}
BENCHMARK(BM_CutOffer1024)->Unit(benchmark::kMicrosecond);

void BM_ThreeDeviceRun(benchmark::State& state) {
  for (auto _ : state) {
    Net net;
    for (const char* id : {"A", "B", "C"}) net.add(id);
    net.befriend_all();
    net.make_group("G");
    std::mt19937_64 rng(11);
    net.shuffle = true;
    net.drop = 0.1;
    net.duplicate = 0.1;
    for (int step = 0; step < 200; ++step) {
      auto& layer = *net.devices[rng() % 3]->layer;
      const std::string doc = "d" + std::to_string(rng() % 5);
      switch (rng() % 5) {
        case 0:
          (void)layer.create_doc("G", doc);
          break;
        case 1:
          (void)layer.map_set("G", doc, "m", "k", DataValue{DataValue::Int{int64_t(step)}});
          break;
        case 2:
          (void)layer.text_insert("G", doc, "t", 0, "x");
          break;
        case 3:
          (void)layer.counter_increment("G", doc, "c", 1);
          break;
        default:
          (void)layer.flush("G", doc);
          break;
      }
      if (rng() % 3 == 0) net.run(rng() % 6);
    }
    net.drop = net.duplicate = 0;
    net.shuffle = false;
    for (int round = 0; round < 3; ++round) {
      for (auto& d : net.devices) d->layer->flush_all();
      net.run();
      net.tick(std::chrono::seconds(31));
      for (auto& d : net.devices)
        for (auto& o : net.devices)
          if (d != o) d->sync->offer_versions_to_member("G", o->id, "peer_rediscovered");
      net.run();
    }
    if (net.devices[0]->contents("G") != net.devices[1]->contents("G"))
      state.SkipWithError("devices disagree");
  }
}
BENCHMARK(BM_ThreeDeviceRun)->Unit(benchmark::kMillisecond);

}  // namespace datasync_bench
