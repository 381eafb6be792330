// Versions of a document: version vectors (how far each peer's operations are
// included) and frontiers (the latest operations, heads of the change graph).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>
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
  // The peer's entry to read and change in place; null when absent. Valid
  // until the vector next gains an entry.
  Counter* find_mut(PeerID p) {
    auto it = map_.find(p);
    return it == map_.end() ? nullptr : &it->second;
  }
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

// A set of IDs, at most one per peer. Held empty, as one or two IDs inline
// (two sorted by peer), as a small block of up to kFew IDs sorted by peer,
// or as a hash map above that; a block or map is shared between copies and
// copied before it changes. Every size has exactly one form (a set that
// shrinks to two goes back inline, one that shrinks to kFew goes back to a
// block), so equal sets are held in equal forms.
class Frontiers {
 public:
  // Most sets of heads name a few concurrent peers: one allocation, kept
  // sorted, holds them and is read without sorting or hashing.
  static constexpr size_t kFew = 4;

  Frontiers() = default;
  explicit Frontiers(ID id) : first_(id), n_(1) {}
  Frontiers(const Frontiers& o)
      : second_peer_(o.second_peer_), second_counter_(o.second_counter_), n_(o.n_) {
    if (n_ == kShared) {
      many_ = o.many_;
      many_->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
      first_ = o.first_;
    }
  }
  Frontiers(Frontiers&& o) noexcept
      : second_peer_(o.second_peer_), second_counter_(o.second_counter_), n_(o.n_) {
    if (n_ == kShared)
      many_ = o.many_;
    else
      first_ = o.first_;
    o.n_ = 0;
  }
  Frontiers& operator=(const Frontiers& o) {
    if (this == &o) return *this;
    if (o.n_ == kShared) o.many_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    copy_fields(o);
    return *this;
  }
  Frontiers& operator=(Frontiers&& o) noexcept {
    if (this == &o) return *this;
    release();
    copy_fields(o);
    o.n_ = 0;
    return *this;
  }
  ~Frontiers() { release(); }

  // Empty -> single; same peer -> larger counter; other peer -> two inline,
  // then a block (or map).
  void push(ID id);
  // Makes the set exactly {id}; in place when it holds one id already.
  void set_single(ID id) {
    release();
    first_ = id;
    n_ = 1;
  }
  // Removes exactly `id` when it is a member; a set left with one entry
  // becomes that single ID.
  void remove(ID id);
  size_t size() const;
  bool empty() const { return n_ == 0; }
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
        return pred(first_);
      case Form::Pair:
        return pred(first_) || pred(second());
      case Form::Few: {
        const Many& b = *many_;
        for (uint32_t i = 0; i < b.n; ++i)
          if (pred(b.ids[i])) return true;
        return false;
      }
      case Form::Map:
        for (const auto& [p, c] : *many_->map)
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
  // True when the set holds more than one ID (two inline, a shared block
  // or a map).
  bool is_map_form() const { return n_ >= 2; }
  // The one ID of a single-entry set; none for an empty set or a larger one.
  const ID* as_single() const { return n_ == 1 ? &first_ : nullptr; }

  bool operator==(const Frontiers& o) const;

  // Sorted IDs as a compact sequence (LEB128 count, then each ID).
  Bytes encode() const;
  // DecodeError("Decode Frontiers error") on a malformed sequence.
  static KesuResult<Frontiers> decode(ByteView b);

 private:
  using Map = std::unordered_map<PeerID, Counter>;
  // More than two IDs: up to kFew of them sorted by peer in `ids`, or,
  // above kFew, all of them in `map` (then `n` and `ids` are unused).
  // Counted by the sets that share it.
  struct Many {
    std::atomic<uint32_t> refs{1};
    uint32_t n = 0;
    ID ids[kFew];
    std::unique_ptr<Map> map;
  };
  static_assert(kFew >= 3, "a set of three ids goes from inline to a block");
  // n_ of a set held in a shared block or map.
  static constexpr uint8_t kShared = 3;
  enum class Form : uint8_t { Empty, Single, Pair, Few, Map };
  Form form() const {
    if (n_ < kShared) return Form(n_);
    return many_->map ? Form::Map : Form::Few;
  }
  ID second() const { return ID{second_peer_, second_counter_}; }
  // The block or map, copied first when another set shares it.
  Many& many_mut();
  // Lets go of this set's share of its block or map (none inline); the
  // set is left empty.
  void release() {
    if (n_ == kShared) drop_share();
    n_ = 0;
  }
  // The rest of release() for a shared block, kept out of line so that
  // releasing an inline set stays one comparison: one share less, the
  // block freed with the last.
  void drop_share();
  // Takes o's fields as they are (a shared block's count is the caller's).
  void copy_fields(const Frontiers& o) {
    if (o.n_ == kShared)
      many_ = o.many_;
    else
      first_ = o.first_;
    second_peer_ = o.second_peer_;
    second_counter_ = o.second_counter_;
    n_ = o.n_;
  }

  // Two IDs and the form fit in 32 bytes: the first as an ID (as_single
  // hands out its address), the second as its peer and counter apart, so
  // that its counter and the form share the last eight bytes. Most merges
  // depend on two heads: they need no allocation.
  union {
    ID first_{};  // n_ is 1 or 2
    Many* many_;  // n_ is kShared
  };
  PeerID second_peer_ = 0;  // n_ is 2
  Counter second_counter_ = 0;
  uint8_t n_ = 0;  // IDs held inline (0, 1 or 2), or kShared
};
// Every change and graph node holds one: keep it from growing unseen.
static_assert(sizeof(void*) != 8 || sizeof(Frontiers) == 32);

}  // namespace kesu
