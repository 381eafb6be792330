// Reassembling and hashing a 1 MiB group attachment from its 32 pieces:
// the pure collection (store, concatenate, SHA-256), and the whole inbound
// path of the component (32 "chunk" bodies: base64 decode, checks, store,
// assemble, hash, and the received event with the bytes as base64). The
// reference is SHA-256 of the same MiB alone.
#include <benchmark/benchmark.h>

#include "data_sync_fakes.h"
#include "datastore/attachment_blob.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/events/protocol_event.h"
#include "protocol/records/data_purpose_json.h"
#include "util/base64.h"

namespace attachments_bench {

using namespace brenvik;

// Times the rebuilding of a 1 MiB attachment at three depths: its hash alone, joining the pieces
// and hashing, and the full path of AttachmentSync from base64 chunks to the received event. The
// first is the floor of the other two. For the full path, BenchEnv stands in for the collaborators
// and counts finished attachments, and NullSender swallows outgoing frames.
Bytes mebibyte() {
  Bytes b(datastore::kGroupAttachmentLimit);
  // i = 1 gives 187 and i = 2 gives 119. A byte 32 KiB further on is higher by 196 modulo 256, so
  // no two of the 32 pieces are equal and joining them in a wrong order changes the hash.
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 2654435761u >> 13);
  return b;
}

class BenchEnv final : public DataCapabilities,
                       public MapGroupRosters,
                       public AcceptingMediaPath,
                       public DataEvents,
                       public CarriedSnapshots {
 public:
  // These names must match the group and peer that the inbound benchmark passes, and "me" must
  // match me_.
  BenchEnv() { groups["g"] = {"me", "p"}; }
  DataSyncShared shared() { return {clock_, me_, *this, *this, *this}; }

  bool data_enabled() const override { return true; }
  bool peer_supports_data_layer(const std::string&) const override { return true; }
  bool peer_advertised_data_version(const std::string&, uint8_t) const override { return true; }
  bool peer_data_capable(const std::string&) const override { return true; }
  bool attachment_carriage(const std::string&) const override { return true; }
  bool lacks_group_carriage(const std::string&) const override { return false; }
  bool key_package_pushed(const std::string&) const override { return false; }
  Result<void, std::string> apply_carried_snapshot(const std::string&, const std::string&,
                                                   Bytes) override {
    return {};
  }
  void raise(ProtocolEvent e) override {
    // The test yields 0 or 1, so other events leave the count alone.
    received += std::holds_alternative<event::DataAttachmentReceived>(e.variant());
  }
  size_t received = 0;

 private:
  ManualClock clock_;
  std::string me_ = "me";
};

class NullSender final : public SyncFrameSender {
 public:
  void send_sync_frame(const std::string&, const SyncRoute&, const SyncBody&) override {}
};

void BM_Sha256OfOneMebibyte(benchmark::State& state) {
  const Bytes bytes = mebibyte();
  for (auto _ : state) benchmark::DoNotOptimize(datastore::compute_attachment_hash(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Sha256OfOneMebibyte)->Unit(benchmark::kMillisecond);

void BM_AssembleAndHashFrom32Pieces(benchmark::State& state) {
  const Bytes bytes = mebibyte();
  const std::string hash = datastore::compute_attachment_hash(bytes);
  std::vector<Bytes> pieces;
  // The cut yields views into bytes; each piece gets its own copy.
  for (ByteView p : datastore::cut_attachment(bytes)) pieces.emplace_back(p.begin(), p.end());
  for (auto _ : state) {
    datastore::BlobAssembly a(uint32_t(pieces.size()));
    // Counts from 31 down to 0 without the unsigned index passing below zero. Last piece first
    // means that assembly has to go by index, not arrival.
    for (uint32_t i = uint32_t(pieces.size()); i-- > 0;) a.put(i, pieces[i]);
    Bytes whole = a.assemble();
    if (datastore::compute_attachment_hash(whole) != hash) state.SkipWithError("wrong hash");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_AssembleAndHashFrom32Pieces)->Unit(benchmark::kMillisecond);

void BM_InboundChunkFramesToReceivedEvent(benchmark::State& state) {
  const Bytes bytes = mebibyte();
  const std::string hash = datastore::compute_attachment_hash(bytes);
  std::vector<std::string> blobs;
  for (ByteView p : datastore::cut_attachment(bytes)) blobs.push_back(base64_encode(p));
  // Declared before sync and so destroyed after it, which matters because sync is built on
  // references to env.
  BenchEnv env;
  NullSender sender;
  AttachmentSync sync(env.shared(), env, env, sender);
  for (auto _ : state) {
    // The request is repeated for each iteration, ahead of its chunks, and kept out of the
    // measured time.
    state.PauseTiming();
    (void)sync.fetch_from("g", "p", hash);
    state.ResumeTiming();
    for (uint32_t i = 0; i < blobs.size(); ++i)
      sync.receive_blob_chunk("g", "p", hash, i, uint32_t(blobs.size()), blobs[i]);
  }
  // One event per iteration is expected; a missing or an extra one marks the run as failed.
  if (env.received != size_t(state.iterations()))
    state.SkipWithError("an attachment did not complete");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_InboundChunkFramesToReceivedEvent)->Unit(benchmark::kMillisecond);

}  // namespace attachments_bench
