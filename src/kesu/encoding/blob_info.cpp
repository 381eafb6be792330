/*
 * Summarises an export blob by decoding it into scratch storage that is gone when the call
 * returns. The header is parsed first and its mode picks the reader. Updates are decoded against
 * an empty version vector, so that no change is cut away as known, and their ranges are gathered
 * change by change. A snapshot has its framing walked, then its history loaded into a temporary
 * store that answers the rest.
 */
#include "kesu/encoding/blob_info.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "kesu/change_store/change_store.h"
#include "kesu/encoding/fast_body.h"

namespace kesu {

namespace {

uint32_t u32_le(ByteView b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

KesuResult<BlobInfo> inspect_updates(ByteView body) {
  SharedArena arena;
  auto changes = decode_updates(body, VersionVector(), arena);
  if (!changes.ok()) return Err(std::move(changes).error());
  BlobInfo info;
  info.kind = 4;
  for (const Change& c : *changes) {
    const PeerID p = c.id.peer;
    // A peer's first change sets its entry whatever get gives for an absent peer; later ones only
    // lower it.
    const auto& s = info.start_versions.entries();
    if (s.find(p) == s.end() || c.id.counter < info.start_versions.get(p))
      info.start_versions.set(p, c.id.counter);
    const auto& e = info.end_versions.entries();
    if (e.find(p) == e.end() || c.ctr_end() > info.end_versions.get(p))
      info.end_versions.set(p, c.ctr_end());
  }
  // A second pass, since a start is final only once every change was seen. With a peer's changes
  // from counter 5 on, a dependency on its 7 is inside and one on its 4 goes to the base.
  for (const Change& c : *changes) {
    for (ID d : c.deps.to_sorted_vec()) {
      const auto& s = info.start_versions.entries();
      auto it = s.find(d.peer);
      if (it != s.end() && d.counter >= it->second) continue;  // inside the blob
      info.base_frontiers.push(d);                             // keeps the largest counter per peer
    }
  }
  if (!changes->empty()) {
    // decode_updates returns the changes in Lamport order, so these are the timestamps at the two
    // ends of that order, not the smallest and largest.
    info.first_timestamp = changes->front().timestamp;
    info.last_timestamp = changes->back().timestamp;
  }
  info.change_count = uint32_t(changes->size());
  return info;
}

KesuResult<BlobInfo> inspect_snapshot(ByteView body) {
  // The framing is checked on the body itself before anything is loaded.
  size_t at = 0;
  size_t lens[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // at never passes the body's size, so the subtraction cannot wrap.
    if (body.size() - at < 4) return Err(KesuError::data_corruption());
    lens[i] = u32_le(body, at);
    at += 4;
    if (lens[i] > body.size() - at) return Err(KesuError::data_corruption());
    at += lens[i];
  }
  if (at != body.size()) return Err(KesuError::data_corruption());
  SharedArena arena;
  ChangeStore store(arena, std::make_shared<std::atomic<int64_t>>(0));
  auto loaded = store.import_all(SharedBytes::copy_of(body.subspan(4, lens[0])));
  if (!loaded.ok()) return Err(std::move(loaded).error());
  BlobInfo info;
  info.kind = lens[2] != 0 ? 2 : 0;
  info.end_versions = loaded->vv;
  if (loaded->shallow_start) {
    info.start_versions = loaded->shallow_start->first;
    info.base_frontiers = loaded->shallow_start->second;
  }
  auto latest_ts = [&](const Frontiers& f) {
    // No ids, or none whose block is found, give 0: a snapshot without a shallow start has an
    // empty base and so a first timestamp of 0.
    int64_t best = 0;
    for (ID id : f.to_sorted_vec())
      if (auto b = store.get_block(id)) best = std::max(best, b->change().timestamp);
    return best;
  };
  info.first_timestamp = latest_ts(info.base_frontiers);
  info.last_timestamp = latest_ts(loaded->frontiers);
  uint32_t n = 0;
  store.visit_all_changes([&](const Change&) { ++n; });
  info.change_count = n;
  return info;
}

}  // namespace

KesuResult<BlobInfo> inspect_import_blob(brenvik::ByteView blob, bool verify_checksum) {
  auto h = parse_export_header(blob, verify_checksum);
  if (!h.ok()) return Err(std::move(h).error());
  switch (h->mode) {
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot:
      return Err(KesuError::of(KesuErrorKind::ImportUnsupportedEncodingMode));
    case EncodeMode::FastUpdates:
      return inspect_updates(h->body);
    case EncodeMode::FastSnapshot:
      return inspect_snapshot(h->body);
    case EncodeMode::Auto:
      break;
  }
  return Err(KesuError::decode("Invalid import mode `Auto` in encoded blob"));
}

}  // namespace kesu
