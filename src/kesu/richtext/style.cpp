/*
 * Keeps the style operations covering a position and works out the flags new operations carry.
 * Styles sorts keys by their text and each key's operations by Lamport and peer; insert, remove,
 * contains and intersect share one binary search and then confirm the match. Separately, a
 * configured code becomes an ExpandType, is adjusted if the operation removes a style, and ends as
 * a flag byte.
 */
#include "kesu/richtext/style.h"

#include <algorithm>

namespace kesu {

std::string TextStyleInfo::debug() const {
  std::string bin;
  uint8_t d = data;
  if (d == 0) bin = "0";
  // Low bits come out first, so each goes in front of the earlier ones: 6 yields 0, then 10, then
  // 110. Zero never enters the loop, hence its own case above.
  while (d) {
    bin.insert(bin.begin(), char('0' + (d & 1)));
    d >>= 1;
  }
  return "TextStyleInfo { data: 0b" + bin +
         ", expand_before: " + (expand_before() ? "true" : "false") +
         ", expand_after: " + (expand_after() ? "true" : "false") + " }";
}

std::string StyleOp::debug() const {
  return "StyleOp { lamport: " + std::to_string(lamport) + ", peer: " + std::to_string(peer) +
         ", cnt: " + std::to_string(cnt) + ", key: " + key.debug() + ", value: " + value.debug() +
         ", info: " + info.debug() + " }";
}

std::vector<Styles::Entry>::iterator Styles::find(const InternalString& key) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return e.first == key; });
}
std::vector<Styles::Entry>::const_iterator Styles::find(const InternalString& key) const {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return e.first == key; });
}

const Styles::Set* Styles::get(const InternalString& key) const {
  auto it = find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {
// Gives the first operation not ordered before op, which may be a later one or the end, so callers
// check both before taking it as a match.
auto lower(const Styles::Set& s, const StyleOp& op) {
  return std::lower_bound(s.begin(), s.end(), op, [](const StyleOpHandle& h, const StyleOp& o) {
    return style_op_less(*h, o);
  });
}
bool same_place(const StyleOp& a, const StyleOp& b) {
  return a.lamport == b.lamport && a.peer == b.peer;
}
}  // namespace

bool Styles::insert(const StyleOpHandle& op) {
  auto it = find(op->key);
  if (it == entries_.end()) {
    auto pos = std::lower_bound(
        entries_.begin(), entries_.end(), op->key,
        [](const Entry& e, const InternalString& k) { return e.first.as_str() < k.as_str(); });
    entries_.insert(pos, Entry{op->key, Set{op}});
    return true;
  }
  Set& s = it->second;
  auto p = lower(s, *op);
  // A match on Lamport and peer keeps the old operation even if the value or counter differs.
  if (p != s.end() && same_place(**p, *op)) return false;
  s.insert(p, op);
  return true;
}

bool Styles::remove(const StyleOp& op) {
  auto it = find(op.key);
  if (it == entries_.end()) return false;
  Set& s = it->second;
  auto p = lower(s, op);
  if (p == s.end() || !same_place(**p, op)) return false;
  s.erase(p);
  // empty() and size() count keys, so a key left with an empty set would make an unstyled run look
  // styled.
  if (s.empty()) entries_.erase(it);
  return true;
}

bool Styles::contains(const StyleOp& op) const {
  const Set* s = get(op.key);
  if (!s) return false;
  auto p = lower(*s, op);
  return p != s->end() && same_place(**p, op);
}

// Walking this object front to back carries its sort order over. With operations 1 and 2 under
// bold and 3 under link here, and only 2 under bold there, the result is bold with 2; link is
// dropped.
Styles Styles::intersect(const Styles& other) const {
  Styles out;
  for (const auto& [key, set] : entries_) {
    const Set* os = other.get(key);
    if (!os) continue;
    Set kept;
    for (const auto& h : set) {
      auto p = lower(*os, *h);
      if (p != os->end() && same_place(**p, *h)) kept.push_back(h);
    }
    if (!kept.empty()) out.entries_.emplace_back(key, std::move(kept));
  }
  return out;
}

// Keys are unique, so equal key counts plus a match for each key here rule out extra keys there.
bool Styles::operator==(const Styles& o) const {
  if (entries_.size() != o.entries_.size()) return false;
  for (const auto& [key, set] : entries_) {
    const Set* os = o.get(key);
    if (!os || os->size() != set.size()) return false;
    for (size_t i = 0; i < set.size(); ++i)
      if (!style_op_eq(set[i], (*os)[i])) return false;
  }
  return true;
}

std::string Styles::debug() const {
  std::string s = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += ", ";
    s += entries_[i].first.debug() + ": [";
    for (size_t j = 0; j < entries_[i].second.size(); ++j) {
      if (j) s += ", ";
      s += entries_[i].second[j]->debug();
    }
    s += "]";
  }
  return s + "}";
}

const Styles& empty_styles() {
  static const Styles kEmpty;
  return kEmpty;
}

StyleConfigMap StyleConfigMap::default_rich_text() {
  StyleConfigMap m;
  m.insert(InternalString("bold"), 1);
  m.insert(InternalString("italic"), 1);
  m.insert(InternalString("underline"), 1);
  m.insert(InternalString("link"), 3);
  m.insert(InternalString("highlight"), 3);
  m.insert(InternalString("comment"), 3);
  m.insert(InternalString("code"), 3);
  return m;
}

TextStyleInfo style_info_of(ExpandType expand) {
  switch (expand) {
    case ExpandType::Before:
      return TextStyleInfo{TextStyleInfo::kExpandBefore};
    case ExpandType::After:
      return TextStyleInfo{TextStyleInfo::kExpandAfter};
    case ExpandType::Both:
      return TextStyleInfo{TextStyleInfo::kExpandBefore | TextStyleInfo::kExpandAfter};
    case ExpandType::None:
      break;
  }
  return TextStyleInfo{0};
}

// Take bold, which grows After. Where an unbolded stretch starts, bold on its left claims typed
// text, so the removal must not grow before; where it ends, bold on its right does not, so the
// removal grows after. That is After again.
ExpandType for_removal(ExpandType expand) {
  switch (expand) {
    case ExpandType::Before:
    case ExpandType::After:
      return expand;
    case ExpandType::Both:
      return ExpandType::None;
    case ExpandType::None:
      break;
  }
  return ExpandType::Both;
}

std::optional<ExpandType> StyleConfigMap::expand_of(const InternalString& key) const {
  const uint8_t* code = get(key);
  if (!code) return std::nullopt;
  // Checked before the cast: code 7 reads as None, so setting the key carries no expand flag and
  // removing it carries both.
  return *code <= uint8_t(ExpandType::None) ? ExpandType(*code) : ExpandType::None;
}

std::optional<TextStyleInfo> StyleConfigMap::info_for(const InternalString& key,
                                                      bool removal) const {
  auto expand = expand_of(key);
  if (!expand) return std::nullopt;
  return style_info_of(removal ? for_removal(*expand) : *expand);
}

const TextStyleConfig& TextStyleConfig::builtin() {
  static const TextStyleConfig kBuiltin;
  return kBuiltin;
}

}  // namespace kesu
