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
// Shallow snapshots, state-only exports and snapshots at versions replica 0
// showed, and updates since and between those versions, go both into fresh
// documents and into documents that hold a part of the history. Every
// importer must read, at each remembered version it can check out, what
// replica 0 read there; saved and loaded again it reads as before; a
// refused import leaves it as it was. Empty documents, empty nested
// containers and style marks edited across are among the inputs.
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
    case 2: {  // map: set, erase, nested text and counter, a replaced child
      auto m = d.get_map("m");
      static const char* const kKeys[] = {"k1", "k2", "k3", "é"};
      switch (ch.below(5)) {
        case 4: {
          // A new child text (empty, or with a first piece) in place of the
          // one the key held: the old one lives on, detached.
          auto child = m.insert_container("child", ContainerType::Kind::Text);
          if (child.ok() && ch.one_in(2)) (void)d.text_of(*child).insert(0, piece_of_text(ch));
          break;
        }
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
    case 3: {  // list, empty nested containers among its values
      auto l = d.get_list("l");
      const size_t len = l.len();
      if (len > 0 && ch.one_in(3)) {
        (void)l.erase(ch.below(uint32_t(len)), 1);
      } else if (ch.one_in(4)) {
        static const ContainerType::Kind kKinds[] = {
            ContainerType::Kind::List, ContainerType::Kind::Map, ContainerType::Kind::Text};
        (void)l.insert_container(ch.below(uint32_t(len + 1)), kKinds[ch.below(3)]);
      } else {
        (void)l.insert(ch.below(uint32_t(len + 1)), small_value(ch));
      }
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

// A root's value that reads as nothing there: a checkout keeps the root
// containers a document has registered, empty where the version has none
// of their content, and a replica that has not met a root yet lists none.
inline bool reads_as_nothing(const KesuValue& v) {
  switch (v.type()) {
    case ValueType::String:
      return v.as_string().empty();
    case ValueType::List:
      return v.as_list().empty();
    case ValueType::Map:
      return v.as_map().empty();
    case ValueType::Double:
      return v.as_double() == 0.0;
    default:
      return false;
  }
}

// differs, but a root that one side lists empty and the other not at all
// reads the same.
inline Failure differs_at_version(const std::string& what, const KesuValue& want,
                                  const KesuValue& got) {
  if (want == got || want.type() != ValueType::Map || got.type() != ValueType::Map)
    return differs(what, want, got);
  for (const auto& [k, v] : want.as_map()) {
    const bool has = got.as_map().contains(k);
    if (has ? !(got.as_map().at(k) == v) : !reads_as_nothing(v)) return differs(what, want, got);
  }
  for (const auto& [k, v] : got.as_map())
    if (!want.as_map().contains(k) && !reads_as_nothing(v)) return differs(what, want, got);
  return std::nullopt;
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

// A version replica 0 showed, with what it read there.
struct Remembered {
  Frontiers f;
  VersionVector vv;
  KesuValue value;
};

inline std::vector<IdSpan> spans_between(const VersionVector& from, const VersionVector& to) {
  std::vector<IdSpan> spans;
  for (const auto& [p, end] : to.entries())
    if (from.get(p) < end) spans.push_back(IdSpan{p, {std::max<Counter>(0, from.get(p)), end}});
  return spans;
}

// What every importer must do: read, at a few remembered versions it can
// check out, what replica 0 read there, and come back to its own reading;
// saved and loaded again, read the same.
inline Failure check_importer(const std::string& what, KesuDoc& d,
                              const std::vector<Remembered>& seen, Chooser& ch) {
  const Reading now = read_of(d);
  const VersionVector start = d.shallow_root_version();
  for (int k = 0; k < 2 && !seen.empty(); ++k) {
    const Remembered& r = seen[ch.below(uint32_t(seen.size()))];
    if (!vv_includes(now.vv, r.vv) || !vv_includes(r.vv, start)) continue;
    auto c = d.checkout(r.f);
    if (!c.ok()) {
      if (c.error().kind() == KesuErrorKind::SwitchToVersionBeforeShallowRoot) continue;
      return what + ": a checkout to " + frontiers_debug(r.f) + " refused: " + c.error().message();
    }
    auto f = differs_at_version(what + " checked out at " + frontiers_debug(r.f), r.value,
                                d.get_deep_value());
    auto back = d.checkout_to_latest();
    if (f) return f;
    if (!back.ok()) return what + ": back to latest refused: " + back.error().message();
    if (auto g = differs(what + " back at latest", now.value, d.get_deep_value())) return g;
  }
  auto saved = d.export_snapshot();
  if (!saved.ok()) return what + ": its snapshot failed: " + saved.error().message();
  KesuDoc loaded(DocOptions{PeerID(902)});
  auto r = loaded.import(*saved);
  if (!r.ok()) return what + ": its snapshot is refused: " + r.error().message();
  if (!(loaded.oplog_vv() == now.vv)) return what + ": its snapshot loads another version";
  return differs(what + " saved and loaded", now.value, loaded.get_deep_value());
}

// `blob` imported into a document that holds the history up to `part` (a
// remembered version) of replica 0. Refused, the document is as it was.
// Taken, it reads as replica 0 at a remembered version when it holds
// exactly that version (`want`, when given, is the one it must hold), and
// passes check_importer.
inline Failure check_partial_import(const std::string& what, KesuDoc& a, const Remembered& part,
                                    const Bytes& blob, const Remembered* want,
                                    const std::vector<Remembered>& seen, Chooser& ch) {
  KesuDoc p(DocOptions{PeerID(903)});
  auto base = a.export_blob(ExportMode::updates_in_range(spans_between({}, part.vv)));
  if (!base.ok()) return what + ": export failed: " + base.error().message();
  if (auto r = p.import(*base); !r.ok())
    return what + ": the history up to a version refused: " + r.error().message();
  if (auto f = differs_at_version(what + ", the part it holds", part.value, p.get_deep_value()))
    return f;
  const Reading before = read_of(p);
  auto r = p.import(blob);
  const Reading after = read_of(p);
  if (!r.ok()) {
    if (want) return what + ": import refused: " + r.error().message();
    if (auto f = differs(what + ", refused", before.value, after.value)) return f;
    if (!(after.vv == before.vv)) return what + ": a refused import moved the version";
    return std::nullopt;
  }
  if (want && !(after.vv == want->vv))
    return what + ": version " + vv_text(after.vv) + ", the exporter had " + vv_text(want->vv);
  for (const Remembered& s : seen)
    if (after.vv == s.vv) {
      if (auto f = differs_at_version(what, s.value, after.value)) return f;
      break;
    }
  auto again = p.import(blob);
  if (!again.ok()) return what + ": a second import refused: " + again.error().message();
  if (auto f = differs(what + " imported twice", after.value, p.get_deep_value())) return f;
  return check_importer(what, p, seen, ch);
}

// The whole check; `rounds` bounds the edit and delivery rounds.
inline Failure run(Chooser& ch, int rounds) {
  std::vector<std::unique_ptr<Replica>> reps;
  for (PeerID p : {PeerID(11), PeerID(5), PeerID(1) << 40})
    reps.push_back(std::make_unique<Replica>(p));
  // Versions replica 0 showed, for the checks of past versions.
  std::vector<Remembered> seen;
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
    if (&r == reps[0].get() && !r.doc.oplog_frontiers().empty() &&
        (seen.empty() || !(seen.back().f == r.doc.oplog_frontiers())))
      seen.push_back({r.doc.oplog_frontiers(), r.doc.oplog_vv(), r.doc.get_deep_value()});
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
  // The importers' checkouts may go to any version replica 0 showed, or to
  // where it stands now.
  std::vector<Remembered> versions = seen;
  versions.push_back({heads, latest.vv, latest.value});
  std::vector<std::pair<std::string, ExportMode>> modes = {
      {"Snapshot", ExportMode::snapshot()},
      {"Updates", ExportMode::updates({})},
      {"ShallowSnapshot", ExportMode::shallow_snapshot(heads)},
      {"StateOnly", ExportMode::state_only()},
  };
  modes.emplace_back("UpdatesInRange", ExportMode::updates_in_range(spans_between({}, latest.vv)));
  std::vector<Bytes> exported;
  std::unique_ptr<KesuDoc> shallow_copy;
  for (const auto& [name, mode] : modes) {
    auto blob = a.export_blob(mode);
    if (!blob.ok()) return name + ": export failed: " + blob.error().message();
    std::unique_ptr<KesuDoc> kept;
    if (auto f = check_import(name, *blob, latest.value, &latest.vv, &kept))
      return *f + " (heads " + frontiers_debug(heads) + ")";
    if (auto f = check_importer(name, *kept, versions, ch))
      return *f + " (heads " + frontiers_debug(heads) + ")";
    if (name == "ShallowSnapshot") shallow_copy = std::move(kept);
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
  // Past versions: replica 0 checked out there reads what it read then; a
  // snapshot at the version and a state-only export of it read so too, and
  // a shallow snapshot from it reads as the latest version.
  for (int k = 0; k < 2 && !seen.empty(); ++k) {
    const Remembered& at = seen[ch.below(uint32_t(seen.size()))];
    if (auto r = a.checkout(at.f); !r.ok()) return "checkout: " + r.error().message();
    const KesuValue then = a.get_deep_value();
    if (auto r = a.checkout_to_latest(); !r.ok()) return "back to latest: " + r.error().message();
    if (auto f =
            differs_at_version("replica 0 checked out at " + frontiers_debug(at.f), at.value, then))
      return f;
    struct PastMode {
      std::string name;
      ExportMode mode;
      const Remembered* want;
    };
    const Remembered now{heads, latest.vv, latest.value};
    // The exports at the version hold the containers replica 0 holds there.
    const Remembered checked_out{at.f, at.vv, then};
    for (const PastMode& m :
         {PastMode{"SnapshotAt", ExportMode::snapshot_at(at.f), &checked_out},
          PastMode{"StateOnly at a past version", ExportMode::state_only(at.f), &checked_out},
          PastMode{"ShallowSnapshot at a past version", ExportMode::shallow_snapshot(at.f),
                   &now}}) {
      auto blob = a.export_blob(m.mode);
      if (!blob.ok()) return m.name + ": export failed: " + blob.error().message();
      std::unique_ptr<KesuDoc> kept;
      const VersionVector* want_vv = m.want == &now ? &latest.vv : nullptr;
      if (auto f = check_import(m.name, *blob, m.want->value, want_vv, &kept))
        return *f + " (at " + frontiers_debug(at.f) + ")";
      if (auto f = check_importer(m.name, *kept, versions, ch))
        return *f + " (at " + frontiers_debug(at.f) + ")";
    }
    if (auto f = differs("the exporter after its exports", latest.value, a.get_deep_value()))
      return f;
  }
  // Documents that hold the history up to a remembered version take the
  // rest: updates since that version or up to a later one, snapshots, and
  // shallow and state-only exports (which such a document may refuse, as
  // they can lack what it needs, but then stays as it was).
  for (int k = 0; k < 2 && !seen.empty(); ++k) {
    const size_t i = ch.below(uint32_t(seen.size()));
    const size_t j = i + ch.below(uint32_t(versions.size() - i));
    const Remembered& part = seen[i];
    const Remembered& later = versions[j];
    struct PartMode {
      std::string name;
      ExportMode mode;
      const Remembered* want;
    };
    const Remembered& whole = versions.back();
    const PartMode m = [&]() -> PartMode {
      switch (ch.below(6)) {
        case 0:
          return {"Snapshot into a part", ExportMode::snapshot(), &whole};
        case 1:
          return {"Updates since a part", ExportMode::updates(part.vv), &whole};
        case 2:
          return {"UpdatesInRange after a part",
                  ExportMode::updates_in_range(spans_between(part.vv, later.vv)), &later};
        case 3:
          return {"SnapshotAt into a part", ExportMode::snapshot_at(later.f), &later};
        case 4:
          return {"ShallowSnapshot into a part", ExportMode::shallow_snapshot(later.f), nullptr};
        default:
          return {"StateOnly into a part", ExportMode::state_only(later.f), nullptr};
      }
    }();
    auto blob = a.export_blob(m.mode);
    if (!blob.ok()) return m.name + ": export failed: " + blob.error().message();
    if (auto f = check_partial_import(m.name, a, part, *blob, m.want, versions, ch))
      return *f + " (holding " + frontiers_debug(part.f) + ", up to " + frontiers_debug(later.f) +
             ")";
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
