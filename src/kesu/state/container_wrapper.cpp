/*
 * Brings a container entry from stored bytes towards a usable state in steps, doing only what a
 * query asks for. The header gives the kind, depth, parent and the offset of the value section;
 * that section is decoded into value_, and the state section is then decoded against it. Once
 * state_ is set it answers the queries and value_ is dropped. The bytes stay beside the decoded
 * parts, so encode can still hand them back.
 */
#include "kesu/state/container_wrapper.h"

#include "kesu/slot_arena/invariant.h"

namespace kesu {

// kind_ is declared before state_ and so is initialized first, which lets it read s before s is
// moved from.
ContainerWrapper::ContainerWrapper(ContainerState s, uint64_t depth,
                                   std::optional<ContainerID> parent)
    : kind_(state_idx(s).type()), depth_(depth), parent_(std::move(parent)), state_(std::move(s)) {}

KesuResult<ContainerWrapper> ContainerWrapper::from_bytes(SharedBytes bytes) {
  auto h = parse_entry_header(bytes.view());
  if (!h.ok()) return Err(std::move(h).error());
  ContainerWrapper w;
  w.kind_ = h->kind;
  w.depth_ = h->depth;
  w.parent_ = std::move(h->parent);
  w.value_offset_ = h->value_offset;
  w.bytes_ = std::move(bytes);
  w.flushed_ = true;
  return w;
}

KesuResult<void> ContainerWrapper::ensure_value_decoded(ContainerIdx idx) {
  if (state_ || value_) return {};
  // With neither a state nor bytes there is nothing to decode, so a default value stands in for
  // value queries. decode_state still stops on the missing bytes.
  if (!bytes_) {
    LazyValue v;
    v.value = KesuValue();
    value_ = std::move(v);
    state_offset_ = 0;
    return {};
  }
  ByteView rest = bytes_->view().subspan(value_offset_);
  // A tree goes straight to its state and leaves value_ empty, so a caller has to test state_
  // again after this call before it reads value_.
  if (kind_.kind() == ContainerType::Kind::Tree) {
    auto t = decode_tree_state(idx, rest);
    if (!t.ok()) return Err(std::move(t).error());
    state_ = ContainerState(std::move(t).value());
    return {};
  }
  size_t used = 0;
  auto v = decode_value_section(kind_, rest, used);
  if (!v.ok()) return Err(std::move(v).error());
  value_ = std::move(v).value();
  // The stored offset counts from the start of the entry: a value section at 10 that used 25 bytes
  // puts the state section at 35.
  state_offset_ = value_offset_ + used;
  return {};
}

KesuResult<void> ContainerWrapper::decode_state(ContainerIdx idx) {
  if (state_) return {};
  if (auto r = ensure_value_decoded(idx); !r.ok()) return r;
  if (state_) return {};
  if (!bytes_ || !state_offset_) invariant_failed("lazy container has no bytes");
  // Works on a copy so that a failed decode leaves value_ as it was. Map entries are passed on in
  // their own form; other forms are filled in through whole() first.
  LazyValue whole = *value_;
  if (whole.form != LazyValue::Form::MapEntries) whole.value = value_->whole();
  auto s = decode_state_section(idx, whole, bytes_->view().subspan(*state_offset_));
  if (!s.ok()) return Err(std::move(s).error());
  state_ = std::move(s).value();
  if (auto* u = std::get_if<UnknownState>(&*state_); u && kind_.is_unknown())
    u->code = kind_.unknown_code();
  value_.reset();
  return {};
}

KesuResult<KesuValue> ContainerWrapper::get_value(ContainerIdx idx) {
  if (state_) return state_value(*state_);
  if (auto r = ensure_value_decoded(idx); !r.ok()) return Err(std::move(r).error());
  if (state_) return state_value(*state_);
  // The whole map is built on the first request only; map_built lets later calls return the stored
  // result.
  if (value_->form == LazyValue::Form::MapEntries && !value_->map_built) {
    value_->value = value_->whole();
    value_->map_built = true;
  }
  return value_->value;
}

KesuResult<KesuValue> ContainerWrapper::peek_value(ContainerIdx idx) const {
  if (state_) return state_value(*state_);
  if (value_) return value_->whole();
  if (!bytes_) return KesuValue();
  // Parses the kept bytes again into a temporary wrapper, so whatever get_value decodes goes away
  // with it and this const object stays unchanged.
  auto tmp = from_bytes(*bytes_);
  if (!tmp.ok()) return Err(std::move(tmp).error());
  return tmp->get_value(idx);
}

KesuResult<std::optional<KesuValue>> ContainerWrapper::map_get(ContainerIdx idx,
                                                               std::string_view key) {
  if (state_) {
    const auto* m = std::get_if<MapState>(&*state_);
    if (!m) invariant_failed(kMsgUnreachable);
    const KesuValue* v = m->get(key);
    return v ? std::optional<KesuValue>(*v) : std::nullopt;
  }
  if (auto r = ensure_value_decoded(idx); !r.ok()) return Err(std::move(r).error());
  const KesuValue* v = value_->map_get(key);
  return v ? std::optional<KesuValue>(*v) : std::nullopt;
}

KesuResult<uint64_t> ContainerWrapper::list_len(ContainerIdx idx) {
  if (state_) {
    if (const auto* l = std::get_if<ListState>(&*state_)) return uint64_t(l->len());
    if (const auto* m = std::get_if<MovableListState>(&*state_)) return uint64_t(m->len());
    return uint64_t(0);
  }
  if (auto r = ensure_value_decoded(idx); !r.ok()) return Err(std::move(r).error());
  if (value_->value.type() != ValueType::List) return uint64_t(0);
  return uint64_t(value_->value.as_list().size());
}

KesuResult<std::optional<uint64_t>> ContainerWrapper::text_len(ContainerIdx idx, TextLenUnit unit) {
  if (state_) {
    const auto* t = std::get_if<TextState>(&*state_);
    if (!t) invariant_failed(kMsgUnreachable);
    switch (unit) {
      case TextLenUnit::Utf8:
        return std::optional<uint64_t>(t->len_utf8());
      case TextLenUnit::Unicode:
        return std::optional<uint64_t>(t->len_unicode());
      case TextLenUnit::Utf16:
        return std::optional<uint64_t>(t->len_utf16());
    }
  }
  if (auto r = ensure_value_decoded(idx); !r.ok()) return Err(std::move(r).error());
  if (value_->form != LazyValue::Form::Text) return std::optional<uint64_t>();
  switch (unit) {
    case TextLenUnit::Utf8:
      // The string's size is its UTF-8 byte count; the other two units come from counts kept with
      // the value. For "é" the three answers are 2, 1 and 1.
      return std::optional<uint64_t>(value_->value.as_string().size());
    case TextLenUnit::Unicode:
      return std::optional<uint64_t>(value_->unicode_len);
    case TextLenUnit::Utf16:
      return std::optional<uint64_t>(value_->utf16_len);
  }
  return std::optional<uint64_t>();
}

void ContainerWrapper::state_missing() {
  invariant_failed(
      "internal error: entered unreachable code: ContainerWrapper state should be decoded");
}

SharedBytes ContainerWrapper::encode() const {
  // Kept bytes win even when a state is decoded. This is right only as long as every change to the
  // state goes with touch(), which drops them.
  if (bytes_) return *bytes_;
  if (!state_) invariant_failed("lazy container should be flushed");
  return SharedBytes::from_vector(encode_entry(*state_, depth_, parent_));
}

}  // namespace kesu
