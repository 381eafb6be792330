// Detached handlers: values of their own, edited without a document, and
// placed into a document as a new child container filled with that value.
#include "kesu/doc/detached_value.h"
#include "kesu/doc/position_error.h"
#include "kesu/encoding/value_checks.h"
#include "util/utf8.h"

namespace kesu {

namespace detached {

namespace {

// Units a character of `lead` byte takes.
size_t units_of(unsigned char lead, TextUnit unit) {
  const size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  switch (unit) {
    case TextUnit::Bytes:
      return bytes;
    case TextUnit::Utf16:
      return bytes == 4 ? 2 : 1;
    case TextUnit::Unicode:
    case TextUnit::Event:
      break;
  }
  return 1;
}

size_t char_bytes(unsigned char lead) {
  return units_of(lead, TextUnit::Bytes);
}

// The byte offset of position `pos` in `unit`; none past the end or inside
// a character.
std::optional<size_t> byte_offset(const std::string& s, size_t pos, TextUnit unit) {
  size_t at = 0, units = 0;
  while (units < pos) {
    if (at >= s.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[at]);
    units += units_of(lead, unit);
    at += char_bytes(lead);
  }
  if (units != pos) return std::nullopt;
  return at;
}

KesuError inside_char(TextUnit unit, size_t pos) {
  return KesuError::in_code_point(unit == TextUnit::Bytes ? KesuErrorKind::UTF8InUnicodeCodePoint
                                                          : KesuErrorKind::UTF16InUnicodeCodePoint,
                                  pos);
}

}  // namespace

KesuError misuse() {
  return KesuError::with_text(KesuErrorKind::MisuseDetachedContainer, "inner_state");
}

KesuResult<void> map_insert(DetachedValue& d, std::string_view key, KesuValue value) {
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  brenvik::MutexLock g(d.mu);
  std::get<2>(d.v).insert_or_assign(std::string(key), std::move(value));
  return {};
}

void map_erase(DetachedValue& d, std::string_view key) {
  brenvik::MutexLock g(d.mu);
  std::get<2>(d.v).erase(std::string(key));
}

std::optional<KesuValue> map_get(DetachedValue& d, std::string_view key) {
  brenvik::MutexLock g(d.mu);
  const auto& m = std::get<2>(d.v);
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

size_t map_len(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<2>(d.v).size();
}

KesuResult<void> list_insert(DetachedValue& d, size_t pos, KesuValue value) {
  if (auto r = ensure_no_container_value(value); !r.ok()) return r;
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  if (pos > l.size()) return Err(out_of_bound_at(pos, l.size()));
  l.insert(l.begin() + ptrdiff_t(pos), std::move(value));
  return {};
}

KesuResult<void> list_erase(DetachedValue& d, size_t pos, size_t n) {
  brenvik::MutexLock g(d.mu);
  auto& l = std::get<1>(d.v);
  const size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > l.size()) return Err(out_of_bound_at(end, l.size()));
  l.erase(l.begin() + ptrdiff_t(pos), l.begin() + ptrdiff_t(end));
  return {};
}

std::optional<KesuValue> list_get(DetachedValue& d, size_t pos) {
  brenvik::MutexLock g(d.mu);
  const auto& l = std::get<1>(d.v);
  if (pos >= l.size()) return std::nullopt;
  return l[pos];
}

size_t list_len(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<1>(d.v).size();
}

size_t text_len_locked(const std::string& s, TextUnit unit) {
  size_t n = 0;
  for (size_t at = 0; at < s.size();) {
    const auto lead = static_cast<unsigned char>(s[at]);
    n += units_of(lead, unit);
    at += char_bytes(lead);
  }
  return n;
}

KesuResult<void> text_insert(DetachedValue& d, size_t pos, std::string_view text, TextUnit unit) {
  if (!brenvik::is_valid_utf8(text))
    return Err(KesuError::with_text(KesuErrorKind::ArgErr, "text is not UTF-8"));
  brenvik::MutexLock g(d.mu);
  auto& s = std::get<0>(d.v);
  const size_t len = text_len_locked(s, unit);
  if (pos > len) return Err(out_of_bound_at(pos, len));
  auto at = byte_offset(s, pos, unit);
  if (!at) return Err(inside_char(unit, pos));
  s.insert(*at, text);
  return {};
}

KesuResult<void> text_erase(DetachedValue& d, size_t pos, size_t n, TextUnit unit) {
  if (n == 0) return {};
  brenvik::MutexLock g(d.mu);
  auto& s = std::get<0>(d.v);
  const size_t len = text_len_locked(s, unit);
  const size_t end = pos + n < pos ? SIZE_MAX : pos + n;
  if (end > len) return Err(out_of_bound_at(end, len));
  auto from = byte_offset(s, pos, unit);
  if (!from) return Err(inside_char(unit, pos));
  auto to = byte_offset(s, end, unit);
  if (!to) return Err(inside_char(unit, end));
  s.erase(*from, *to - *from);
  return {};
}

std::string text_string(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<0>(d.v);
}

size_t text_len(DetachedValue& d, TextUnit unit) {
  brenvik::MutexLock g(d.mu);
  return text_len_locked(std::get<0>(d.v), unit);
}

void counter_add(DetachedValue& d, double delta) {
  brenvik::MutexLock g(d.mu);
  std::get<3>(d.v) += delta;
}

double counter_value(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  return std::get<3>(d.v);
}

KesuValue value(DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  switch (d.v.index()) {
    case 0:
      return KesuValue::string(std::get<0>(d.v));
    case 1: {
      const auto& items = std::get<1>(d.v);
      KesuValue out = KesuValue::list_with_room(items.size());
      for (const auto& x : items) out.list_mut().push_back(x);
      return out;
    }
    case 2: {
      std::vector<std::pair<std::string, KesuValue>> kv(std::get<2>(d.v).begin(),
                                                        std::get<2>(d.v).end());
      return KesuValue::map_from_pairs(std::move(kv));
    }
    default:
      return KesuValue(std::get<3>(d.v));
  }
}

}  // namespace detached

namespace detached_fill {

std::shared_ptr<DetachedValue> make(size_t kind) {
  auto d = std::make_shared<DetachedValue>();
  brenvik::MutexLock g(d->mu);  // not shared yet; taken for the analysis
  switch (kind) {
    case 0:
      d->v.emplace<0>();
      break;
    case 1:
      d->v.emplace<1>();
      break;
    case 2:
      d->v.emplace<2>();
      break;
    default:
      d->v.emplace<3>(0.0);
      break;
  }
  return d;
}

// The kind of container a detached value becomes.
ContainerType::Kind kind_of(const DetachedValue& d) {
  brenvik::MutexLock g(d.mu);
  switch (d.v.index()) {
    case 0:
      return ContainerType::Kind::Text;
    case 1:
      return ContainerType::Kind::List;
    case 2:
      return ContainerType::Kind::Map;
    default:
      return ContainerType::Kind::Counter;
  }
}

// Writes a detached value into the new, empty container `child`.
KesuResult<void> fill(KesuDoc& doc, const ContainerID& child, DetachedValue& d) {
  decltype(d.v) copy;
  {
    brenvik::MutexLock g(d.mu);
    copy = d.v;
  }
  switch (copy.index()) {
    case 0:
      return doc.text_of(child).insert(0, std::get<0>(copy));
    case 1: {
      auto l = doc.list_of(child);
      size_t i = 0;
      for (auto& v : std::get<1>(copy))
        if (auto r = l.insert(i++, std::move(v)); !r.ok()) return r;
      return {};
    }
    case 2: {
      auto m = doc.map_of(child);
      for (auto& [k, v] : std::get<2>(copy))
        if (auto r = m.insert(k, std::move(v)); !r.ok()) return r;
      return {};
    }
    default:
      if (std::get<3>(copy) == 0) return {};
      return doc.counter_of(child).increment(std::get<3>(copy));
  }
}

}  // namespace detached_fill

// Nothing names a detached container yet: its id is the placeholder that
// no document assigns (peer all ones).
Handler::Handler(std::shared_ptr<DetachedValue> local)
    : id_(ContainerID::normal(UINT64_MAX, 0, detached_fill::kind_of(*local))),
      local_(std::move(local)) {}

MapHandler MapHandler::new_detached() {
  return MapHandler(detached_fill::make(2));
}
ListHandler ListHandler::new_detached() {
  return ListHandler(detached_fill::make(1));
}
TextHandler TextHandler::new_detached() {
  return TextHandler(detached_fill::make(0));
}
CounterHandler CounterHandler::new_detached() {
  return CounterHandler(detached_fill::make(3));
}

KesuResult<ContainerID> MapHandler::insert_detached(std::string_view key, const Handler& detached) {
  const auto& local = DetachedAccess::local(detached);
  if (!doc_ || !local) return Err(detached::misuse());
  auto child = insert_container(key, detached_fill::kind_of(*local));
  if (!child.ok()) return child;
  KesuDoc doc = KesuDoc::from_inner(doc_);
  if (auto r = detached_fill::fill(doc, *child, *local); !r.ok()) return Err(std::move(r).error());
  return child;
}

KesuResult<ContainerID> ListHandler::insert_detached(size_t pos, const Handler& detached) {
  const auto& local = DetachedAccess::local(detached);
  if (!doc_ || !local) return Err(detached::misuse());
  auto child = insert_container(pos, detached_fill::kind_of(*local));
  if (!child.ok()) return child;
  KesuDoc doc = KesuDoc::from_inner(doc_);
  if (auto r = detached_fill::fill(doc, *child, *local); !r.ok()) return Err(std::move(r).error());
  return child;
}

}  // namespace kesu
