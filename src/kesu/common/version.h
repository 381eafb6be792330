// Versions of a document: version vectors (how far each peer's operations are
// included) and frontiers (the latest operations, heads of the change graph).
#pragma once

#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kesu/common/error.h"
#include "kesu/common/id.h"

namespace kesu {

// Peer -> exclusive end counter. A missing peer and any value <= 0 both mean
// that nothing of the peer is included.
class VersionVector {
 public:
  using Map = std::unordered_map<PeerID, Counter>;
  VersionVector() = default;
  explicit VersionVector(Map m) : map_(std::move(m)) {}
  VersionVector(std::initializer_list<std::pair<const PeerID, Counter>> l) : map_(l) {}

  // The end for a peer (0 when absent).
  Counter get(PeerID p) const {
    auto it = map_.find(p);
    return it == map_.end() ? 0 : it->second;
  }
  void set(PeerID p, Counter end) { map_[p] = end; }
  // set(p, end) when get(p) < end, with one lookup.
  void raise(PeerID p, Counter end) {
    auto it = map_.find(p);
    if (it == map_.end()) {
      if (end > 0) map_.emplace(p, end);
    } else if (it->second < end) {
      it->second = end;
    }
  }
  const Map& entries() const { return map_; }
  size_t size() const { return map_.size(); }

  // The operations self includes and `other` does not, one span per peer,
  // in this vector's iteration order.
  std::vector<IdSpan> diff_iter(const VersionVector& other) const;
  // Equal when max(value, 0) agrees for every peer of either side.
  bool operator==(const VersionVector& o) const;

 private:
  Map map_;
};

// A set of IDs, at most one per peer. Held empty, as one inline ID, as a
// small block of up to kFew IDs sorted by peer, or as a hash map above that;
// a block or map is shared between copies and copied before it changes.
// Every size has exactly one form (a set that shrinks to kFew goes back to
// a block), so equal sets are held in equal forms.
class Frontiers {
 public:
  // Most sets of heads name a few concurrent peers: one allocation, kept
  // sorted, holds them and is read without sorting or hashing.
  static constexpr size_t kFew = 4;

  Frontiers() = default;
  explicit Frontiers(ID id) : v_(id) {}

  // Empty -> single; same peer -> larger counter; other peer -> block (or map).
  void push(ID id);
  // Makes the set exactly {id}; in place when it holds one id already.
  void set_single(ID id) {
    if (ID* p = std::get_if<ID>(&v_))
      *p = id;
    else
      v_ = id;
  }
  // Removes exactly `id` when it is a member; a set left with one entry
  // becomes that single ID.
  void remove(ID id);
  size_t size() const;
  bool empty() const { return v_.index() == 0; }
  bool contains(ID id) const;
  // The IDs, sorted by peer then counter.
  std::vector<ID> to_sorted_vec() const;
  // Calls f(ID) on every member without copying the set: in peer order up
  // to kFew members, in no stated order above. For callers whose result
  // does not depend on the order.
  template <typename F>
  void for_each(F&& f) const {
    any_of([&](ID id) {
      f(id);
      return false;
    });
  }
  // Whether pred(ID) holds for some member (visited as for_each does,
  // stopping at the first that holds).
  template <typename P>
  bool any_of(P&& pred) const {
    switch (form()) {
      case Form::Empty:
        return false;
      case Form::Single:
        return pred(std::get<ID>(v_));
      case Form::Few: {
        const Many& b = *std::get<2>(v_);
        for (uint32_t i = 0; i < b.n; ++i)
          if (pred(b.ids[i])) return true;
        return false;
      }
      case Form::Map:
        for (const auto& [p, c] : *std::get<2>(v_)->map)
          if (pred(ID{p, c})) return true;
        return false;
    }
    return false;
  }
  // Whether f(ID) holds for every member (visited as for_each does,
  // stopping at the first that does not).
  template <typename F>
  bool all_of(F&& f) const {
    return !any_of([&](ID id) { return !f(id); });
  }
  // True when the set holds more than one ID (a shared block or map).
  bool is_map_form() const { return v_.index() == 2; }
  // The one ID of a single-entry set; none for an empty set or a larger one.
  const ID* as_single() const { return std::get_if<ID>(&v_); }

  bool operator==(const Frontiers& o) const;

  // Sorted IDs as a compact sequence (LEB128 count, then each ID).
  Bytes encode() const;
  // DecodeError("Decode Frontiers error") on a malformed sequence.
  static KesuResult<Frontiers> decode(ByteView b);

 private:
  using Map = std::unordered_map<PeerID, Counter>;
  // More than one ID: 2..kFew of them sorted by peer in `ids`, or, above
  // kFew, all of them in `map` (then `n` and `ids` are unused). One shared
  // type for both keeps the set's own copies and moves as cheap as those
  // of a three-way variant.
  struct Many {
    uint32_t n = 0;
    ID ids[kFew];
    std::unique_ptr<Map> map;
  };
  enum class Form : uint8_t { Empty, Single, Few, Map };
  Form form() const {
    if (v_.index() < 2) return Form(v_.index());
    return std::get<2>(v_)->map ? Form::Map : Form::Few;
  }
  // The block or map, copied first when another set shares it.
  Many& many_mut();
  std::variant<std::monostate, ID, std::shared_ptr<Many>> v_;
};

}  // namespace kesu
