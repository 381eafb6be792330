// Data-sync frames from hostile peers. The input is a list of frames, each
// a byte (bit 0: over the 1:1 session or from a group member; bit 1: also
// decode the bytes as a version) and the bytes after the marker (u16
// length). They go into the dispatcher of a device that holds a 1:1 space
// and a group space with a few documents, and whose peer answers nothing.
// Whatever the bytes, nothing crashes, and the tables stay within their
// caps: at most 1024 documents a space, 32 quarantined fingerprints, and
// offer gates no larger than the senders met.
#include "../../protocol/data_sync_rig.h"
#include "datastore/sync_versions.h"
#include "datastore/version_text.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace data_sync_frames_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(data_sync_frames) {
  using namespace data_sync_rig;
  Net net;
  Device& a = net.add("A");
  net.add("B");
  net.befriend_all();
  net.make_group("G");
  for (const char* space : {"B", "G"})
    for (const char* doc : {"a", "b"}) {
      (void)a.layer->create_doc(space, doc);
      (void)a.layer->text_insert(space, doc, "t", 0, "seed");
      (void)a.layer->flush(space, doc);
    }
  net.queue.clear();
  fuzz::InputReader in(input);
  size_t frames = 0;
  while (!in.empty() && frames < 64) {
    const uint8_t op = in.u8();
    const ByteView body = in.chunk();
    ++frames;
    if (op & 2) {
      auto v = ds::decode_version(body);
      if (v.ok()) {
        (void)ds::merge_versions(body, body);
        fuzz::fuzz_check(*ds::version_includes(body, body), "a version includes itself");
      }
      (void)ds::blob_end_version(body);
    }
    if (op & 1)
      a.sync->receive_sync_frame("G", "B", body);
    else
      a.sync->dispatch_sync_frame("B", SyncRoute::peer(), "B", body);
    net.queue.clear();
    if (op & 4) net.tick(std::chrono::seconds(31));
  }
  for (const char* space : {"B", "G"}) {
    auto docs = a.layer->list_docs(space);
    fuzz::fuzz_check(!docs.ok() || docs->size() <= ds::kSpaceDocCeiling,
                     "a space stays under its ceiling");
    fuzz::fuzz_check(a.layer->load_sync_record(space).quarantined.size() <= ds::kQuarantineLimit,
                     "the quarantine keeps at most 32 fingerprints");
  }
  fuzz::fuzz_check(a.sync->TEST_offer_stamp_count() <= 2, "offer stamps only of senders met");
  fuzz::fuzz_check(a.sync->TEST_inbound_gate_count() <= 2 * (2 + 2 * ds::kSpaceDocCeiling),
                   "inbound gates only of senders and documents met");
}

}  // namespace data_sync_frames_fuzz
