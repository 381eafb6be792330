/*
 * Compares version vectors as per-peer counters and keeps a frontier as a set of ids with one
 * counter per peer. The set's size picks its form: up to two ids sit in the object, a few more in
 * a sorted array in a reference-counted block, and larger sets in a map in such a block. push and
 * remove move between the forms as the size crosses a limit, and equality relies on that. Changes
 * to a block in place go through many_mut, which first takes a private copy if the block is
 * shared.
 */
#include "kesu/common/version.h"

#include <algorithm>
#include <optional>

#include "kesu/common/compact.h"

namespace kesu {

// Yields, for each peer where this vector is ahead, the half-open range other lacks: with 5 here
// and 2 there, the span is {2, 5}. Peers where other is level or ahead give nothing, and a
// negative start is raised to 0. Spans follow the map's iteration order.
std::vector<IdSpan> VersionVector::diff_iter(const VersionVector& other) const {
  std::vector<IdSpan> out;
  for (const auto& [peer, to] : map_) {
    Counter from = std::max<Counter>(other.get(peer), 0);
    if (from < to) out.push_back({peer, {from, to}});
  }
  return out;
}

// Negative counters compare as 0. Both maps are walked because a peer held only by o would not be
// met in the first loop.
bool VersionVector::operator==(const VersionVector& o) const {
  for (const auto& [p, c] : map_)
    if (std::max<Counter>(c, 0) != std::max<Counter>(o.get(p), 0)) return false;
  for (const auto& [p, c] : o.map_)
    if (std::max<Counter>(c, 0) != std::max<Counter>(get(p), 0)) return false;
  return true;
}

// The acquire-release decrement makes other holders' earlier accesses happen before the delete by
// whoever drops the last reference.
void Frontiers::drop_share() {
  if (many_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete many_;
}

// References into the old block must not be used after this call, since the block may be replaced
// and freed. Callers therefore work out positions first and then write through the returned
// reference.
Frontiers::Many& Frontiers::many_mut() {
  if (many_->refs.load(std::memory_order_acquire) != 1) {
    auto* c = new Many();
    c->n = many_->n;
    std::copy(many_->ids, many_->ids + many_->n, c->ids);
    if (many_->map) c->map = std::make_unique<Map>(*many_->map);
    // Gives up the old block only once its contents are copied, as another holder may have let go
    // in the meantime.
    release();
    many_ = c;
    n_ = kShared;
  }
  return *many_;
}

// Adds an id, or raises the counter if the peer is already held; a lower or equal counter changes
// nothing. Pushing (4, 7) onto (4, 9) leaves (4, 9).
void Frontiers::push(ID id) {
  switch (form()) {
    case Form::Empty:
      first_ = id;
      n_ = 1;
      return;
    case Form::Single: {
      if (first_.peer == id.peer) {
        if (id.counter > first_.counter) first_.counter = id.counter;
        return;
      }
      // The lower peer goes first, so equal pairs match field by field whatever order they were
      // pushed in.
      ID low = first_, high = id;
      if (high.peer < low.peer) std::swap(low, high);
      first_ = low;
      second_peer_ = high.peer;
      second_counter_ = high.counter;
      n_ = 2;
      return;
    }
    case Form::Pair: {
      if (first_.peer == id.peer) {
        if (id.counter > first_.counter) first_.counter = id.counter;
        return;
      }
      if (second_peer_ == id.peer) {
        if (id.counter > second_counter_) second_counter_ = id.counter;
        return;
      }
      auto* b = new Many();
      b->n = 3;
      b->ids[0] = first_;
      b->ids[1] = second();
      b->ids[2] = id;
      std::sort(b->ids, b->ids + 3);
      many_ = b;
      second_peer_ = 0;
      second_counter_ = 0;
      n_ = kShared;
      return;
    }
    case Form::Few: {
      const Many& b = *many_;
      uint32_t i = 0;
      while (i < b.n && b.ids[i].peer < id.peer) ++i;
      if (i < b.n && b.ids[i].peer == id.peer) {
        if (b.ids[i].counter < id.counter) many_mut().ids[i].counter = id.counter;
        return;
      }
      if (b.n < kFew) {
        Many& w = many_mut();
        // Shifts from the end so that no id is overwritten before it moves. With peers 2, 5, 9 and
        // a new 7, i is 2: 9 moves to slot 3 and 7 takes slot 2.
        for (uint32_t j = w.n; j > i; --j) w.ids[j] = w.ids[j - 1];
        w.ids[i] = id;
        ++w.n;
        return;
      }
      // The array is full, so its ids and the new one go into a map, filled before release()
      // because b refers to the old block.
      auto m = std::make_unique<Map>();
      m->reserve(kFew + 1);
      for (uint32_t j = 0; j < b.n; ++j) m->emplace(b.ids[j].peer, b.ids[j].counter);
      m->emplace(id.peer, id.counter);
      auto* w = new Many();
      w->map = std::move(m);
      release();
      many_ = w;
      n_ = kShared;
      return;
    }
    case Form::Map: {
      const Map& m = *many_->map;
      auto it = m.find(id.peer);
      // Returns before many_mut, so a push that changes nothing never copies a shared block.
      if (it != m.end() && it->second >= id.counter) return;
      (*many_mut().map)[id.peer] = id.counter;
      return;
    }
  }
}

// Removes only an exact match: the same peer with another counter stays.
void Frontiers::remove(ID id) {
  switch (form()) {
    case Form::Empty:
      return;
    case Form::Single:
      if (first_ == id) {
        first_ = ID{};
        n_ = 0;
      }
      return;
    case Form::Pair:
      if (first_ == id)
        first_ = second();
      else if (!(second() == id))
        return;
      second_peer_ = 0;
      second_counter_ = 0;
      n_ = 1;
      return;
    case Form::Few: {
      const Many& b = *many_;
      uint32_t i = 0;
      while (i < b.n && !(b.ids[i] == id)) ++i;
      if (i == b.n) return;
      if (b.n == 3) {
        // The other two go inline (copied first: releasing may free the block).
        const ID low = b.ids[i == 0 ? 1 : 0], high = b.ids[i == 2 ? 1 : 2];
        release();
        first_ = low;
        second_peer_ = high.peer;
        second_counter_ = high.counter;
        n_ = 2;
        return;
      }
      Many& w = many_mut();
      for (uint32_t j = i; j + 1 < w.n; ++j) w.ids[j] = w.ids[j + 1];
      --w.n;
      return;
    }
    case Form::Map: {
      const Map& m = *many_->map;
      auto it = m.find(id.peer);
      if (it == m.end() || it->second != id.counter) return;
      // One removal brings the map down to kFew entries, which belong in the array form. Staying a
      // map would make this set unequal to the same ids built by push.
      if (m.size() == kFew + 1) {
        auto* b = new Many();
        for (const auto& [p, c] : m)
          if (p != id.peer) b->ids[b->n++] = ID{p, c};
        // The map gives no sorted order, while push's scan and equality need the array sorted.
        std::sort(b->ids, b->ids + b->n);
        release();
        many_ = b;
        n_ = kShared;
        return;
      }
      many_mut().map->erase(id.peer);
      return;
    }
  }
}

size_t Frontiers::size() const {
  switch (form()) {
    case Form::Empty:
      return 0;
    case Form::Single:
      return 1;
    case Form::Pair:
      return 2;
    case Form::Few:
      return many_->n;
    case Form::Map:
      return many_->map->size();
  }
  return 0;
}

bool Frontiers::contains(ID id) const {
  switch (form()) {
    case Form::Empty:
      return false;
    case Form::Single:
      return first_ == id;
    case Form::Pair:
      return first_ == id || second() == id;
    case Form::Few: {
      const Many& b = *many_;
      for (uint32_t i = 0; i < b.n; ++i)
        if (b.ids[i] == id) return true;
      return false;
    }
    case Form::Map: {
      const Map& m = *many_->map;
      auto it = m.find(id.peer);
      return it != m.end() && it->second == id.counter;
    }
  }
  return false;
}

std::vector<ID> Frontiers::to_sorted_vec() const {
  switch (form()) {
    case Form::Empty:
      return {};
    case Form::Single:
      return {first_};
    case Form::Pair:
      return {first_, second()};
    case Form::Few: {
      const Many& b = *many_;
      return std::vector<ID>(b.ids, b.ids + b.n);
    }
    case Form::Map: {
      const Map& m = *many_->map;
      std::vector<ID> out;
      out.reserve(m.size());
      for (const auto& [p, c] : m) out.push_back({p, c});
      std::sort(out.begin(), out.end());
      return out;
    }
  }
  return {};
}

bool Frontiers::operator==(const Frontiers& o) const {
  // One form per size: sets in different forms differ.
  const Form f = form();
  if (f != o.form()) return false;
  switch (f) {
    case Form::Empty:
      return true;
    case Form::Single:
      return first_ == o.first_;
    case Form::Pair:
      return first_ == o.first_ && second() == o.second();
    case Form::Few: {
      const Many* a = many_;
      const Many* b = o.many_;
      if (a == b) return true;
      // Both arrays are sorted, so equal sets match position by position.
      return a->n == b->n && std::equal(a->ids, a->ids + a->n, b->ids);
    }
    case Form::Map: {
      const Map& a = *many_->map;
      const Map& b = *o.many_->map;
      if (&a == &b) return true;
      if (a.size() != b.size()) return false;
      // With equal sizes and unique peers, finding each entry of a in b is enough; b needs no walk
      // of its own.
      for (const auto& [p, c] : a) {
        auto it = b.find(p);
        if (it == b.end() || it->second != c) return false;
      }
      return true;
    }
  }
  return false;
}

// Ids are written in sorted order, so the order of pushes does not affect the output.
Bytes Frontiers::encode() const {
  Bytes out;
  write_ids(out, to_sorted_vec());
  return out;
}

KesuResult<Frontiers> Frontiers::decode(ByteView b) {
  ByteReader r(b);
  auto ids = read_ids(r);
  if (!ids.ok()) return brenvik::Err(KesuError::decode("Decode Frontiers error"));
  Frontiers f;
  // Going through push restores the form and order whatever the input's order, and repeated peers
  // collapse to their highest counter.
  for (ID id : *ids) f.push(id);
  return f;
}

}  // namespace kesu
