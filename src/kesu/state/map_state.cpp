#include "kesu/state/map_state.h"

#include <algorithm>

#include "kesu/arena/invariant.h"

namespace kesu {

namespace {

bool newer(const MapValue& a, const MapValue& b) {
  return std::pair(a.lamport, a.peer) > std::pair(b.lamport, b.peer);
}

bool is_container(const std::optional<KesuValue>& v) {
  return v && v->type() == ValueType::Container;
}

}  // namespace

const MapValue* MapState::entry(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

const KesuValue* MapState::get(std::string_view key) const {
  const MapValue* e = entry(key);
  return e && e->value ? &*e->value : nullptr;
}

std::optional<MapValue> MapState::insert(const InternalString& key, MapValue v) {
  std::optional<MapValue> old;
  auto it = map_.find(key);
  if (it != map_.end()) old = std::move(it->second);
  if (old && is_container(old->value) &&
      !(is_container(v.value) && v.value->as_container() == old->value->as_container()))
    child_.erase(old->value->as_container());
  if (is_container(v.value)) child_.insert_or_assign(v.value->as_container(), key);
  bool new_present = v.value.has_value();
  if (it != map_.end()) {
    it->second = std::move(v);
  } else {
    map_.emplace(key, std::move(v));
  }
  bool old_present = old && old->value.has_value();
  if (!old_present && new_present) ++size_;
  if (old_present && !new_present) --size_;
  return old;
}

std::optional<MapValue> MapState::remove(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  MapValue old = std::move(it->second);
  map_.erase(it);
  if (old.value) {
    --size_;
    if (is_container(old.value)) child_.erase(old.value->as_container());
  }
  return old;
}

std::vector<ContainerID> MapState::apply_local_op(const RawOp& op) {
  const auto* set = std::get_if<MapSetOp>(&op.content);
  if (!set) invariant_failed(kMsgUnreachable);
  auto old = insert(set->key, MapValue{set->value, op.id.lamport, op.id.peer});
  std::vector<ContainerID> deleted;
  if (old && is_container(old->value)) deleted.push_back(old->value->as_container());
  return deleted;
}

MapDelta MapState::apply_diff_and_convert(InternalMapDelta d, DiffMode mode) {
  MapDelta out;
  for (auto& [key, incoming] : d.updated) {
    if (!incoming) {
      if (mode != DiffMode::Checkout)
        invariant_failed("assertion failed: uncreate outside checkout");
      remove(key.as_str());
      out.updated.insert_or_assign(key, MapValue{std::nullopt, UINT32_MAX, 0});
      continue;
    }
    if (mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates) {
      const MapValue* cur = entry(key.as_str());
      if (cur && newer(*cur, *incoming)) continue;
    }
    out.updated.insert_or_assign(key, *incoming);
    insert(key, std::move(*incoming));
  }
  return out;
}

std::vector<std::pair<InternalString, MapValue>> MapState::sorted_entries() const {
  std::vector<std::pair<InternalString, MapValue>> v(map_.begin(), map_.end());
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

MapDelta MapState::to_diff() const {
  MapDelta out;
  for (const auto& [k, v] : map_) out.updated.emplace(k, v);
  return out;
}

KesuValue MapState::get_value() const {
  std::vector<std::pair<std::string, KesuValue>> pairs;
  pairs.reserve(size_);
  for (auto& [k, v] : sorted_entries())
    if (v.value) pairs.emplace_back(std::string(k.as_str()), *v.value);
  return KesuValue::map_from_pairs(std::move(pairs));
}

std::optional<InternalString> MapState::key_of_child(const ContainerID& child) const {
  auto it = child_.find(child);
  if (it == child_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kesu
