// A differential check of the document's exports: three replicas of one
// document edit every container kind at random (text with marks and
// non-ASCII text, map with a nested text and counter, list, counter, movable
// list, tree with node metadata) and exchange their commits in random
// orders, with duplicates. Every export mode of one replica is then imported
// into a fresh document, which must read exactly as the exporter did at the
// exported version; a snapshot at a past version must read as a checkout to
// it; importing a blob again changes nothing; and a damaged export imported
// into a document that holds data either is refused and leaves it as it was,
// or is taken without shrinking its version and leaves a document that
// exports and imports again.
//
// The choices come from a Chooser: a seeded generator (the unit test) or
// the bytes of a fuzz input (the fuzz target). The check returns the first
// property that failed, or none; it never throws on a failed property.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kesu/dag/version_ops.h"
#include "kesu/doc/kesu_doc.h"
#include "kesu/encoding/blob_info.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"

namespace kesu::replica_differential {

// Where the random choices come from.
class Chooser {
 public:
  virtual ~Chooser() = default;
  // A number in [0, n); n > 0.
  virtual uint32_t below(uint32_t n) = 0;
  // False once a byte-driven source is used up: the run then winds down.
  virtual bool more() const { return true; }
  bool one_in(uint32_t n) { return below(n) == 0; }
};

class SeededChooser : public Chooser {
 public:
  explicit SeededChooser(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) override { return uint32_t(rng_() % n); }

 private:
  std::mt19937 rng_;
};

// Reads one byte per choice (two for wide ones); zeros past the end.
class ByteChooser : public Chooser {
 public:
  explicit ByteChooser(ByteView in) : in_(in) {}
  uint32_t below(uint32_t n) override {
    uint32_t v = next();
    if (n > 256) v = v | next() << 8;
    return v % n;
  }
  bool more() const override { return pos_ < in_.size(); }

 private:
  uint32_t next() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  ByteView in_;
  size_t pos_ = 0;
};

struct Replica {
  KesuDoc doc;
  std::vector<Bytes> sent;  // every commit's update blob, as a peer would send it
  explicit Replica(PeerID p) : doc(DocOptions{p}) {
    doc.subscribe_local_update([this](const Bytes& b) {
      sent.push_back(b);
      return true;
    });
  }
};

using Failure = std::optional<std::string>;

inline std::string vv_text(const VersionVector& vv) {
  std::string out = "{";
  for (const auto& [p, c] : vv.entries()) out += " " + std::to_string(p) + ":" + std::to_string(c);
  return out + " }";
}

// Texts with multi-byte and astral code points, so that positions in
// code points, UTF-8 and UTF-16 differ.
inline const char* piece_of_text(Chooser& ch) {
  static const char* const kPieces[] = {"a", "bc", "é", "日本", "🙂", "\n", "ß x", "Ω"};
  return kPieces[ch.below(8)];
}

inline KesuValue small_value(Chooser& ch) {
  switch (ch.below(4)) {
    case 0:
      return KesuValue(int64_t(ch.below(100)));
    case 1:
      return KesuValue::string(piece_of_text(ch));
    case 2:
      return KesuValue(ch.one_in(2));
    default:
      return KesuValue(double(ch.below(7)) - 3.0);
  }
}

// One random edit on one of the document's containers. Refusals of edits a
// handler may refuse (a move under a descendant) are ignored; every other
// edit is chosen to be valid.
inline void random_edit(KesuDoc& d, Chooser& ch) {
  switch (ch.below(9)) {
    case 0: {  // root text: insert, delete
      auto t = d.get_text("t");
      const size_t len = t.len();
      if (len > 0 && ch.one_in(3)) {
        const size_t at = ch.below(uint32_t(len));
        (void)t.erase(at, 1 + ch.below(uint32_t(std::min<size_t>(3, len - at))));
      } else {
        (void)t.insert(ch.below(uint32_t(len + 1)), piece_of_text(ch));
      }
      break;
    }
    case 1: {  // root text: mark, unmark
      auto t = d.get_text("t");
      const size_t len = t.len();
      if (len < 1) break;
      const size_t a = ch.below(uint32_t(len)), b = a + 1 + ch.below(uint32_t(len - a));
      static const char* const kKeys[] = {"bold", "link", "comment"};
      const char* key = kKeys[ch.below(3)];
      if (ch.one_in(4))
        (void)t.unmark(a, b, key);
      else
        (void)t.mark(a, b, key, small_value(ch));
      break;
    }
    case 2: {  // map: set, erase, nested text and counter
      auto m = d.get_map("m");
      static const char* const kKeys[] = {"k1", "k2", "k3", "é"};
      switch (ch.below(4)) {
        case 0:
          (void)m.insert(kKeys[ch.below(4)], small_value(ch));
          break;
        case 1:
          (void)m.erase(kKeys[ch.below(4)]);
          break;
        case 2: {
          auto v = m.get("sub");
          if (!v || !(v->type() == ValueType::Container)) {
            (void)m.insert_container("sub", ContainerType::Kind::Text);
            v = m.get("sub");
          }
          if (!v || !(v->type() == ValueType::Container)) break;
          auto sub = d.text_of(v->as_container());
          (void)sub.insert(ch.below(uint32_t(sub.len() + 1)), piece_of_text(ch));
          break;
        }
        default: {
          auto v = m.get("cnt");
          if (!v || !(v->type() == ValueType::Container)) {
            (void)m.insert_container("cnt", ContainerType::Kind::Counter);
            v = m.get("cnt");
          }
          if (v && (v->type() == ValueType::Container))
            (void)d.counter_of(v->as_container()).increment(double(ch.below(5)) - 2.0);
          break;
        }
      }
      break;
    }
    case 3: {  // list
      auto l = d.get_list("l");
      const size_t len = l.len();
      if (len > 0 && ch.one_in(3))
        (void)l.erase(ch.below(uint32_t(len)), 1);
      else
        (void)l.insert(ch.below(uint32_t(len + 1)), small_value(ch));
      break;
    }
    case 4:  // counter, zero and negative steps included
      (void)d.get_counter("c").increment(double(ch.below(9)) - 4.0);
      break;
    case 5:
    case 6: {  // movable list
      auto ml = d.get_movable_list("ml");
      const size_t len = ml.len();
      const uint32_t what = len == 0 ? 0 : ch.below(4);
      if (what == 0)
        (void)ml.insert(ch.below(uint32_t(len + 1)), small_value(ch));
      else if (what == 1)
        (void)ml.move(ch.below(uint32_t(len)), ch.below(uint32_t(len)));
      else if (what == 2)
        (void)ml.set(ch.below(uint32_t(len)), small_value(ch));
      else
        (void)ml.erase(ch.below(uint32_t(len)), 1);
      break;
    }
    default: {  // tree: create, move, delete, node metadata
      auto tr = d.get_tree("tr");
      std::vector<TreeID> nodes;
      std::vector<std::optional<TreeID>> todo{std::nullopt};
      while (!todo.empty() && nodes.size() < 64) {
        auto p = todo.back();
        todo.pop_back();
        for (TreeID c : tr.children(p)) {
          nodes.push_back(c);
          todo.push_back(c);
        }
      }
      const uint32_t what = nodes.empty() ? 0 : ch.below(5);
      auto pick = [&]() -> std::optional<TreeID> {
        if (nodes.empty() || ch.one_in(3)) return std::nullopt;
        return nodes[ch.below(uint32_t(nodes.size()))];
      };
      if (what <= 1) {
        auto parent = pick();
        const size_t n = tr.children(parent).size();
        (void)tr.create(parent, ch.below(uint32_t(n + 1)));
      } else if (what == 2) {
        (void)tr.move(nodes[ch.below(uint32_t(nodes.size()))], pick());
      } else if (what == 3) {
        (void)tr.erase(nodes[ch.below(uint32_t(nodes.size()))]);
      } else {
        auto meta = tr.meta(nodes[ch.below(uint32_t(nodes.size()))]);
        if (meta.ok()) (void)meta->insert(ch.one_in(2) ? "name" : "n", small_value(ch));
      }
      break;
    }
  }
}

// The document's value and version, as a fresh replica must read them.
struct Reading {
  KesuValue value;
  VersionVector vv;
};

inline Reading read_of(KesuDoc& d) {
  return {d.get_deep_value(), d.oplog_vv()};
}

// Names the root containers that read differently (the whole values when
// they are not both maps).
inline Failure differs(const std::string& what, const KesuValue& want, const KesuValue& got) {
  if (want == got) return std::nullopt;
  if (want.type() != ValueType::Map || got.type() != ValueType::Map)
    return what + ": read " + got.debug() + ", the exporter read " + want.debug();
  std::string out = what + ":";
  for (const auto& [k, v] : want.as_map()) {
    const bool has = got.as_map().contains(k);
    if (!has || !(got.as_map().at(k) == v))
      out += " \"" + k + "\" read " + (has ? got.as_map().at(k).debug() : "nothing") +
             ", the exporter read " + v.debug() + ";";
  }
  for (const auto& [k, v] : got.as_map())
    if (!want.as_map().contains(k))
      out += " \"" + k + "\" read " + v.debug() + ", the exporter read nothing;";
  return out;
}

// Imports `blob` into a new document and compares its value with `want`
// (and its version with `want_vv` when given); then imports the blob again,
// which must change neither.
inline bool snapshot_has_state(const Bytes& blob) {
  auto h = parse_export_header(blob, false);
  if (!h.ok()) return false;
  auto parts = split_fast_snapshot(h->mode, h->body);
  return parts.ok() && parts->state.has_value();
}

inline Failure check_import_once(const std::string& what, const Bytes& blob, const KesuValue& want,
                                 const VersionVector* want_vv, std::unique_ptr<KesuDoc>* keep);

// check_import_once, with the blob's shallow root named in a failure.
inline Failure check_import(const std::string& what, const Bytes& blob, const KesuValue& want,
                            const VersionVector* want_vv, std::unique_ptr<KesuDoc>* keep) {
  auto f = check_import_once(what, blob, want, want_vv, keep);
  if (f)
    if (auto info = inspect_import_blob(blob, true); info.ok() && info->kind == 2)
      *f += " [shallow root " + frontiers_debug(info->base_frontiers) +
            (snapshot_has_state(blob) ? ", with" : ", without") + " a state part]";
  return f;
}

inline Failure check_import_once(const std::string& what, const Bytes& blob, const KesuValue& want,
                                 const VersionVector* want_vv, std::unique_ptr<KesuDoc>* keep) {
  auto fresh = std::make_unique<KesuDoc>(DocOptions{PeerID(900)});
  auto r = fresh->import(blob);
  if (!r.ok()) return what + ": import refused: " + r.error().message();
  const Reading got = read_of(*fresh);
  if (want_vv && !(got.vv == *want_vv))
    return what + ": version " + vv_text(got.vv) + ", the exporter had " + vv_text(*want_vv);
  if (auto f = differs(what, want, got.value)) return f;
  auto again = fresh->import(blob);
  if (!again.ok()) return what + ": a second import refused: " + again.error().message();
  const Reading twice = read_of(*fresh);
  if (auto f = differs(what + " imported twice", got.value, twice.value)) return f;
  if (!(twice.vv == got.vv)) return what + ": a second import moved the version";
  if (keep) *keep = std::move(fresh);
  return std::nullopt;
}

// Damages a copy of `blob`: flipped bytes, a cut, a copied run or a
// changed length byte. The checksum is mostly made valid again, so that the
// damage reaches the body decoders.
inline Bytes mutate(const Bytes& blob, Chooser& ch) {
  Bytes b = blob;
  for (int k = 0, n = 1 + int(ch.below(3)); k < n && b.size() > kExportHeaderSize; ++k) {
    const size_t body = b.size() - kExportHeaderSize;
    const size_t at = kExportHeaderSize + ch.below(uint32_t(std::min<size_t>(body, 1u << 16)));
    switch (ch.below(4)) {
      case 0:
        b[at] ^= uint8_t(1u << ch.below(8));
        break;
      case 1:
        b.resize(at + (ch.one_in(2) ? 0 : 1));
        break;
      case 2: {
        const size_t len = std::min<size_t>(1 + ch.below(16), b.size() - at);
        Bytes run(b.begin() + long(at), b.begin() + long(at + len));
        b.insert(b.begin() + long(kExportHeaderSize + ch.below(uint32_t(body))), run.begin(),
                 run.end());
        break;
      }
      default:
        b[at] = uint8_t(ch.below(256));
        break;
    }
  }
  if (!ch.one_in(8) && b.size() >= kExportHeaderSize) {
    const uint32_t sum = export_checksum(ByteView(b).subspan(20));
    for (int i = 0; i < 4; ++i) b[16 + i] = uint8_t(sum >> (8 * i));
  }
  return b;
}

// A damaged export imported into `holder` (a document with data of its own).
inline Failure check_damaged_import(KesuDoc& holder, const Bytes& damaged) {
  const Reading before = read_of(holder);
  auto r = holder.import(damaged);
  const Reading after = read_of(holder);
  if (!r.ok()) {
    if (auto f = differs("a refused damaged import", before.value, after.value)) return f;
    if (!(after.vv == before.vv))
      return "a refused damaged import moved the version from " + vv_text(before.vv) + " to " +
             vv_text(after.vv);
    return std::nullopt;
  }
  const VvOrder o = vv_partial_cmp(after.vv, before.vv);
  if (o != VvOrder::Greater && o != VvOrder::Equal)
    return "an accepted damaged import shrank the version from " + vv_text(before.vv) + " to " +
           vv_text(after.vv);
  auto snap = holder.export_snapshot();
  if (!snap.ok()) return "after an accepted damaged import the document exports no snapshot";
  KesuDoc copy(DocOptions{PeerID(901)});
  auto again = copy.import(*snap);
  if (!again.ok())
    return "the snapshot of a document that took a damaged import is refused: " +
           again.error().message();
  return differs("the snapshot of a document that took a damaged import", after.value,
                 copy.get_deep_value());
}

// Every commit of `from` that `to` lacks, in a random order, some twice.
inline Failure deliver(Replica& to, const Replica& from, Chooser& ch, bool all) {
  std::vector<const Bytes*> blobs;
  for (const Bytes& b : from.sent)
    if (all || ch.one_in(2)) blobs.push_back(&b);
  for (size_t i = blobs.size(); i > 1; --i) std::swap(blobs[i - 1], blobs[ch.below(uint32_t(i))]);
  const size_t dup = blobs.empty() ? 0 : ch.below(uint32_t(blobs.size() + 1)) / 2;
  for (size_t i = 0; i < dup; ++i) blobs.push_back(blobs[ch.below(uint32_t(blobs.size()))]);
  for (const Bytes* b : blobs) {
    auto r = to.doc.import(*b);
    if (!r.ok()) return "delivering a commit: " + r.error().message();
  }
  return std::nullopt;
}

// The whole check; `rounds` bounds the edit and delivery rounds.
inline Failure run(Chooser& ch, int rounds) {
  std::vector<std::unique_ptr<Replica>> reps;
  for (PeerID p : {PeerID(11), PeerID(5), PeerID(1) << 40})
    reps.push_back(std::make_unique<Replica>(p));
  // Versions replica 0 showed, for the checks of past versions.
  std::vector<Frontiers> seen;
  for (int round = 0; round < rounds && ch.more(); ++round) {
    Replica& r = *reps[ch.below(3)];
    if (!ch.one_in(3)) {
      for (int k = 0, n = 1 + int(ch.below(3)); k < n; ++k) random_edit(r.doc, ch);
      r.doc.commit();
    } else {
      const Replica& from = *reps[ch.below(3)];
      if (&from != &r)
        if (auto f = deliver(r, from, ch, false)) return f;
    }
    if (&r == reps[0].get() && !r.doc.oplog_frontiers().empty())
      seen.push_back(r.doc.oplog_frontiers());
  }
  // Out-of-order delivery of everything, duplicates included: every replica
  // converges.
  for (int pass = 0; pass < 2; ++pass)
    for (auto& to : reps)
      for (auto& from : reps)
        if (to != from)
          if (auto f = deliver(*to, *from, ch, true)) return f;
  const Reading want = read_of(reps[0]->doc);
  for (size_t i = 1; i < reps.size(); ++i) {
    if (!(reps[i]->doc.oplog_vv() == want.vv))
      return "replica " + std::to_string(i) + " did not get every change";
    if (auto f = differs("replica " + std::to_string(i), want.value, reps[i]->doc.get_deep_value()))
      return f;
  }
  // A few more edits of replica 1 that replica 0 gets only now, so that it
  // often ends with several heads.
  for (int k = 0, n = int(ch.below(3)); k < n; ++k) random_edit(reps[1]->doc, ch);
  reps[1]->doc.commit();
  if (auto f = deliver(*reps[0], *reps[1], ch, true)) return f;

  KesuDoc& a = reps[0]->doc;
  const Reading latest = read_of(a);
  const Frontiers heads = a.oplog_frontiers();
  std::vector<std::pair<std::string, ExportMode>> modes = {
      {"Snapshot", ExportMode::snapshot()},
      {"Updates", ExportMode::updates({})},
      {"ShallowSnapshot", ExportMode::shallow_snapshot(heads)},
      {"StateOnly", ExportMode::state_only()},
  };
  {
    std::vector<IdSpan> spans;
    for (const auto& [p, end] : latest.vv.entries()) spans.push_back(IdSpan{p, {0, end}});
    modes.emplace_back("UpdatesInRange", ExportMode::updates_in_range(std::move(spans)));
  }
  std::vector<Bytes> exported;
  std::unique_ptr<KesuDoc> shallow_copy;
  for (const auto& [name, mode] : modes) {
    auto blob = a.export_blob(mode);
    if (!blob.ok()) return name + ": export failed: " + blob.error().message();
    if (auto f = check_import(name, *blob, latest.value, &latest.vv,
                              name == "ShallowSnapshot" ? &shallow_copy : nullptr))
      return *f + " (heads " + frontiers_debug(heads) + ")";
    exported.push_back(std::move(blob).value());
  }
  // A document imported from a shallow snapshot exports again, in every
  // snapshot form, to the same reading.
  if (shallow_copy) {
    for (const auto& [name, mode] :
         {std::pair<std::string, ExportMode>{"Snapshot", ExportMode::snapshot()},
          {"StateOnly", ExportMode::state_only()}}) {
      auto blob = shallow_copy->export_blob(mode);
      if (!blob.ok()) return "shallow copy, " + name + ": export failed: " + blob.error().message();
      if (auto f = check_import("shallow copy, " + name, *blob, latest.value, &latest.vv, nullptr))
        return f;
    }
  }
  // Past versions: a snapshot at the version and a state-only export of it
  // read as a checkout to it.
  for (int k = 0; k < 2 && !seen.empty(); ++k) {
    const Frontiers at = seen[ch.below(uint32_t(seen.size()))];
    if (auto r = a.checkout(at); !r.ok()) return "checkout: " + r.error().message();
    const KesuValue then = a.get_deep_value();
    if (auto r = a.checkout_to_latest(); !r.ok()) return "back to latest: " + r.error().message();
    for (const auto& [name, mode] :
         {std::pair<std::string, ExportMode>{"SnapshotAt", ExportMode::snapshot_at(at)},
          {"StateOnly at a past version", ExportMode::state_only(at)}}) {
      auto blob = a.export_blob(mode);
      if (!blob.ok()) return name + ": export failed: " + blob.error().message();
      if (auto f = check_import(name, *blob, then, nullptr, nullptr)) return f;
    }
    if (auto f = differs("the exporter after its exports", latest.value, a.get_deep_value()))
      return f;
  }
  // Damaged exports into a document that holds data of its own.
  KesuDoc& holder = reps[2]->doc;
  for (int k = 0, n = 1 + int(ch.below(4)); k < n; ++k) {
    const Bytes damaged = mutate(exported[ch.below(uint32_t(exported.size()))], ch);
    if (auto f = check_damaged_import(holder, damaged)) return f;
  }
  return std::nullopt;
}

}  // namespace kesu::replica_differential
