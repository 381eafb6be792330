// Export blobs as a peer or a file hands them to a document. The first
// byte's low bit patches a valid checksum into the blob, so that mutated
// bodies reach the body decoders instead of stopping at the checksum; the
// next bit imports into a document that has history of its own (the blob's
// changes are then imported one by one instead of loaded whole). A blob
// that imports must leave a document that reads, exports, and whose
// snapshot imports again. The blob's change spans (what the data sync's
// quarantine keys on) are read from the same bytes; after an import the
// document is checked out to its first version and back, which runs the
// per-container diffs (movable lists, trees, style marks) backwards. An
// import that keeps part of a batch and reports the rest (changes built on
// trimmed history) leaves a document that must export and import the same
// way. Whatever the engine accepts, it exports as a snapshot and as updates
// that it accepts again, and the snapshot reads the same. A refused import
// leaves the document as it was; a repeated one changes nothing.
#include "fuzz_target.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/blob_info.h"
#include "kesu/encoding/blob_spans.h"
#include "kesu/encoding/export_blob.h"

namespace kesu_import_fuzz {

using namespace brenvik;
using namespace kesu;

BRENVIK_FUZZ_TARGET(kesu_import) {
  if (input.empty()) return;
  const uint8_t flags = input[0];
  Bytes blob(input.begin() + 1, input.end());
  if ((flags & 1) && blob.size() >= kExportHeaderSize) {
    const uint32_t sum = export_checksum(ByteView(blob).subspan(20));
    for (int i = 0; i < 4; ++i) blob[16 + i] = uint8_t(sum >> (8 * i));
  }
  (void)inspect_import_blob(blob, true);
  (void)updates_blob_spans(blob);
  KesuDoc doc(DocOptions{PeerID(77)});
  if (flags & 2) {
    if (!doc.get_text("own").insert(0, "x").ok()) return;
    doc.commit();
  }
  const KesuValue before = doc.get_deep_value();
  const VersionVector before_vv = doc.oplog_vv();
  auto r = doc.import(blob);
  if (!r.ok() && r.error().kind() != KesuErrorKind::ImportUpdatesThatDependsOnOutdatedVersion) {
    fuzz::fuzz_check(doc.oplog_vv() == before_vv, "a refused import leaves the version");
    fuzz::fuzz_check(doc.get_deep_value() == before, "a refused import leaves the value");
    return;
  }
  const KesuValue latest = doc.get_deep_value();
  const VersionVector vv = doc.oplog_vv();
  // What went in once goes in again as nothing new.
  (void)doc.import(blob);
  fuzz::fuzz_check(doc.oplog_vv() == vv, "a repeated import leaves the version");
  fuzz::fuzz_check(doc.get_deep_value() == latest, "a repeated import leaves the value");
  for (const auto& [peer, end] : vv.entries()) {
    if (end <= 0) continue;
    if (doc.checkout(Frontiers(ID{peer, 0})).ok()) {
      fuzz::fuzz_check(doc.checkout_to_latest().ok(), "a checkout returns to the latest version");
      fuzz::fuzz_check(doc.get_deep_value() == latest, "the latest version reads as before");
    }
    break;
  }
  auto again = doc.export_snapshot();
  fuzz::fuzz_check(again.ok(), "an imported document exports a snapshot");
  KesuDoc copy(DocOptions{PeerID(78)});
  fuzz::fuzz_check(copy.import(*again).ok(), "that snapshot imports again");
  fuzz::fuzz_check(copy.get_deep_value() == latest, "saved and loaded, it reads the same");
  fuzz::fuzz_check(copy.export_snapshot().ok(), "the copy exports a snapshot again");
  auto updates = doc.export_updates();
  fuzz::fuzz_check(updates.ok(), "an imported document exports its updates");
  KesuDoc replay(DocOptions{PeerID(79)});
  fuzz::fuzz_check(replay.import(*updates).ok(), "those updates import again");
}

}  // namespace kesu_import_fuzz
