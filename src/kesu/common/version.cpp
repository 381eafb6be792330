#include "kesu/common/version.h"

#include <algorithm>
#include <optional>

#include "kesu/common/compact.h"

namespace kesu {

std::vector<IdSpan> VersionVector::diff_iter(const VersionVector& other) const {
  std::vector<IdSpan> out;
  for (const auto& [peer, to] : map_) {
    Counter from = std::max<Counter>(other.get(peer), 0);
    if (from < to) out.push_back({peer, {from, to}});
  }
  return out;
}

bool VersionVector::operator==(const VersionVector& o) const {
  for (const auto& [p, c] : map_)
    if (std::max<Counter>(c, 0) != std::max<Counter>(o.get(p), 0)) return false;
  for (const auto& [p, c] : o.map_)
    if (std::max<Counter>(c, 0) != std::max<Counter>(get(p), 0)) return false;
  return true;
}

Frontiers::Few& Frontiers::few_mut() {
  auto& b = std::get<2>(v_);
  if (b.use_count() != 1) b = std::make_shared<Few>(*b);
  return *b;
}

void Frontiers::push(ID id) {
  switch (v_.index()) {
    case 0:
      v_ = id;
      return;
    case 1: {
      ID cur = std::get<ID>(v_);
      if (cur.peer == id.peer) {
        if (id.counter > cur.counter) v_ = id;
        return;
      }
      auto b = std::make_shared<Few>();
      b->n = 2;
      b->ids[0] = cur.peer < id.peer ? cur : id;
      b->ids[1] = cur.peer < id.peer ? id : cur;
      v_ = std::move(b);
      return;
    }
    case 2: {
      const Few& b = *std::get<2>(v_);
      uint32_t i = 0;
      while (i < b.n && b.ids[i].peer < id.peer) ++i;
      if (i < b.n && b.ids[i].peer == id.peer) {
        if (b.ids[i].counter < id.counter) few_mut().ids[i].counter = id.counter;
        return;
      }
      if (b.n < kFew) {
        Few& w = few_mut();
        for (uint32_t j = w.n; j > i; --j) w.ids[j] = w.ids[j - 1];
        w.ids[i] = id;
        ++w.n;
        return;
      }
      auto m = std::make_shared<Map>();
      m->reserve(kFew + 1);
      for (uint32_t j = 0; j < b.n; ++j) m->emplace(b.ids[j].peer, b.ids[j].counter);
      m->emplace(id.peer, id.counter);
      v_ = std::move(m);
      return;
    }
    default: {
      auto& m = std::get<3>(v_);
      auto it = m->find(id.peer);
      if (it != m->end() && it->second >= id.counter) return;
      if (m.use_count() != 1) m = std::make_shared<Map>(*m);
      (*m)[id.peer] = id.counter;
    }
  }
}

void Frontiers::remove(ID id) {
  switch (v_.index()) {
    case 0:
      return;
    case 1:
      if (std::get<ID>(v_) == id) v_ = std::monostate();
      return;
    case 2: {
      const Few& b = *std::get<2>(v_);
      uint32_t i = 0;
      while (i < b.n && !(b.ids[i] == id)) ++i;
      if (i == b.n) return;
      if (b.n == 2) {
        const ID rest = b.ids[1 - i];  // copied: the assignment frees the block
        v_ = rest;
        return;
      }
      Few& w = few_mut();
      for (uint32_t j = i; j + 1 < w.n; ++j) w.ids[j] = w.ids[j + 1];
      --w.n;
      return;
    }
    default: {
      auto& m = std::get<3>(v_);
      auto it = m->find(id.peer);
      if (it == m->end() || it->second != id.counter) return;
      if (m->size() == kFew + 1) {
        auto b = std::make_shared<Few>();
        for (const auto& [p, c] : *m)
          if (p != id.peer) b->ids[b->n++] = ID{p, c};
        std::sort(b->ids, b->ids + b->n);
        v_ = std::move(b);
        return;
      }
      if (m.use_count() != 1) m = std::make_shared<Map>(*m);
      m->erase(id.peer);
    }
  }
}

size_t Frontiers::size() const {
  switch (v_.index()) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return std::get<2>(v_)->n;
    default:
      return std::get<3>(v_)->size();
  }
}

bool Frontiers::contains(ID id) const {
  switch (v_.index()) {
    case 0:
      return false;
    case 1:
      return std::get<ID>(v_) == id;
    case 2: {
      const Few& b = *std::get<2>(v_);
      for (uint32_t i = 0; i < b.n; ++i)
        if (b.ids[i] == id) return true;
      return false;
    }
    default: {
      auto& m = *std::get<3>(v_);
      auto it = m.find(id.peer);
      return it != m.end() && it->second == id.counter;
    }
  }
}

std::vector<ID> Frontiers::to_sorted_vec() const {
  switch (v_.index()) {
    case 0:
      return {};
    case 1:
      return {std::get<ID>(v_)};
    case 2: {
      const Few& b = *std::get<2>(v_);
      return std::vector<ID>(b.ids, b.ids + b.n);
    }
    default: {
      const Map& m = *std::get<3>(v_);
      std::vector<ID> out;
      out.reserve(m.size());
      for (const auto& [p, c] : m) out.push_back({p, c});
      std::sort(out.begin(), out.end());
      return out;
    }
  }
}

bool Frontiers::operator==(const Frontiers& o) const {
  // One form per size: sets in different forms differ.
  if (v_.index() != o.v_.index()) return false;
  switch (v_.index()) {
    case 0:
      return true;
    case 1:
      return std::get<ID>(v_) == std::get<ID>(o.v_);
    case 2: {
      const auto& a = std::get<2>(v_);
      const auto& b = std::get<2>(o.v_);
      if (a == b) return true;
      return a->n == b->n && std::equal(a->ids, a->ids + a->n, b->ids);
    }
    default: {
      const auto& a = std::get<3>(v_);
      const auto& b = std::get<3>(o.v_);
      if (a == b) return true;
      if (a->size() != b->size()) return false;
      for (const auto& [p, c] : *a) {
        auto it = b->find(p);
        if (it == b->end() || it->second != c) return false;
      }
      return true;
    }
  }
}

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
  for (ID id : *ids) f.push(id);
  return f;
}

}  // namespace kesu
