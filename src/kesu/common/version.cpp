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

Frontiers::Many& Frontiers::many_mut() {
  auto& b = std::get<2>(v_);
  if (b.use_count() != 1) {
    auto c = std::make_shared<Many>();
    c->n = b->n;
    std::copy(b->ids, b->ids + b->n, c->ids);
    if (b->map) c->map = std::make_unique<Map>(*b->map);
    b = std::move(c);
  }
  return *b;
}

void Frontiers::push(ID id) {
  switch (form()) {
    case Form::Empty:
      v_ = id;
      return;
    case Form::Single: {
      ID cur = std::get<ID>(v_);
      if (cur.peer == id.peer) {
        if (id.counter > cur.counter) v_ = id;
        return;
      }
      auto b = std::make_shared<Many>();
      b->n = 2;
      b->ids[0] = cur.peer < id.peer ? cur : id;
      b->ids[1] = cur.peer < id.peer ? id : cur;
      v_ = std::move(b);
      return;
    }
    case Form::Few: {
      const Many& b = *std::get<2>(v_);
      uint32_t i = 0;
      while (i < b.n && b.ids[i].peer < id.peer) ++i;
      if (i < b.n && b.ids[i].peer == id.peer) {
        if (b.ids[i].counter < id.counter) many_mut().ids[i].counter = id.counter;
        return;
      }
      if (b.n < kFew) {
        Many& w = many_mut();
        for (uint32_t j = w.n; j > i; --j) w.ids[j] = w.ids[j - 1];
        w.ids[i] = id;
        ++w.n;
        return;
      }
      auto m = std::make_unique<Map>();
      m->reserve(kFew + 1);
      for (uint32_t j = 0; j < b.n; ++j) m->emplace(b.ids[j].peer, b.ids[j].counter);
      m->emplace(id.peer, id.counter);
      auto w = std::make_shared<Many>();
      w->map = std::move(m);
      v_ = std::move(w);
      return;
    }
    case Form::Map: {
      const Map& m = *std::get<2>(v_)->map;
      auto it = m.find(id.peer);
      if (it != m.end() && it->second >= id.counter) return;
      (*many_mut().map)[id.peer] = id.counter;
      return;
    }
  }
}

void Frontiers::remove(ID id) {
  switch (form()) {
    case Form::Empty:
      return;
    case Form::Single:
      if (std::get<ID>(v_) == id) v_ = std::monostate();
      return;
    case Form::Few: {
      const Many& b = *std::get<2>(v_);
      uint32_t i = 0;
      while (i < b.n && !(b.ids[i] == id)) ++i;
      if (i == b.n) return;
      if (b.n == 2) {
        const ID rest = b.ids[1 - i];  // copied: the assignment frees the block
        v_ = rest;
        return;
      }
      Many& w = many_mut();
      for (uint32_t j = i; j + 1 < w.n; ++j) w.ids[j] = w.ids[j + 1];
      --w.n;
      return;
    }
    case Form::Map: {
      const Map& m = *std::get<2>(v_)->map;
      auto it = m.find(id.peer);
      if (it == m.end() || it->second != id.counter) return;
      if (m.size() == kFew + 1) {
        auto b = std::make_shared<Many>();
        for (const auto& [p, c] : m)
          if (p != id.peer) b->ids[b->n++] = ID{p, c};
        std::sort(b->ids, b->ids + b->n);
        v_ = std::move(b);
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
    case Form::Few:
      return std::get<2>(v_)->n;
    case Form::Map:
      return std::get<2>(v_)->map->size();
  }
  return 0;
}

bool Frontiers::contains(ID id) const {
  switch (form()) {
    case Form::Empty:
      return false;
    case Form::Single:
      return std::get<ID>(v_) == id;
    case Form::Few: {
      const Many& b = *std::get<2>(v_);
      for (uint32_t i = 0; i < b.n; ++i)
        if (b.ids[i] == id) return true;
      return false;
    }
    case Form::Map: {
      const Map& m = *std::get<2>(v_)->map;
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
      return {std::get<ID>(v_)};
    case Form::Few: {
      const Many& b = *std::get<2>(v_);
      return std::vector<ID>(b.ids, b.ids + b.n);
    }
    case Form::Map: {
      const Map& m = *std::get<2>(v_)->map;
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
      return std::get<ID>(v_) == std::get<ID>(o.v_);
    case Form::Few: {
      const auto& a = std::get<2>(v_);
      const auto& b = std::get<2>(o.v_);
      if (a == b) return true;
      return a->n == b->n && std::equal(a->ids, a->ids + a->n, b->ids);
    }
    case Form::Map: {
      const auto& a = std::get<2>(v_);
      const auto& b = std::get<2>(o.v_);
      if (a == b) return true;
      if (a->map->size() != b->map->size()) return false;
      for (const auto& [p, c] : *a->map) {
        auto it = b->map->find(p);
        if (it == b->map->end() || it->second != c) return false;
      }
      return true;
    }
  }
  return false;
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
