#include "kesu/state/linear_apply.h"

#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/container_state.h"
#include "kesu/state/doc_state.h"

namespace kesu {

namespace {

using Kind = ContainerType::Kind;

bool linear_op(const Op& op) {
  const Kind k = op.container.type().kind();
  if (std::holds_alternative<TextInsertOp>(op.content)) return k == Kind::Text;
  if (std::holds_alternative<ListInsertOp>(op.content)) return k == Kind::List;
  if (std::holds_alternative<DeleteOp>(op.content)) return k == Kind::Text || k == Kind::List;
  if (std::holds_alternative<MapSetOp>(op.content)) return k == Kind::Map;
  if (std::holds_alternative<CounterOp>(op.content)) return k == Kind::Counter;
  return false;
}

KesuError broken(const char* what) {
  return KesuError::unknown(std::string("linear import: ") + what);
}

// The list's length, or 0 for a list the state has not met yet.
KesuResult<size_t> list_len(DocState& state, ContainerIdx idx) {
  auto s = state.store().get_state(idx);
  if (!s.ok()) return Err(std::move(s).error());
  const auto* l = *s ? std::get_if<ListState>(*s) : nullptr;
  return l ? l->len() : size_t(0);
}

}  // namespace

bool is_linear_extension(const Frontiers& from, const std::vector<Change>& added) {
  if (added.empty()) return false;
  const Frontiers* at = &from;
  Frontiers last;
  for (const Change& c : added) {
    if (c.ops.empty() || !(c.deps == *at)) return false;
    for (const Op& op : c.ops)
      if (!linear_op(op)) return false;
    last = Frontiers(c.id_last());
    at = &last;
  }
  return true;
}

KesuResult<void> apply_linear_extension(DocState& state, const SharedArena& arena,
                                        const std::vector<Change>& added) {
  for (const Change& c : added) {
    for (const Op& op : c.ops) {
      RawOp raw{
          IdFull{c.id.peer, Lamport(c.lamport + uint32_t(op.counter - c.id.counter)), op.counter},
          op.container,
          op.content,
          {}};
      if (op.container.type().kind() == Kind::List) {
        // The list state trusts its positions; peer data is checked here.
        auto len = list_len(state, op.container);
        if (!len.ok()) return Err(std::move(len).error());
        if (const auto* li = std::get_if<ListInsertOp>(&op.content)) {
          if (li->pos > *len) return Err(broken("list insert past the end"));
          if (li->end <= li->start) return Err(broken("empty list insert"));
          raw.values = arena.get_values(li->start, li->end);
          if (raw.values.size() != size_t(li->end - li->start))
            return Err(broken("list insert of values the arena lacks"));
        } else if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
          const int64_t start = d->signed_len > 0 ? d->pos : d->pos + d->signed_len + 1;
          const int64_t n = d->signed_len > 0 ? d->signed_len : -d->signed_len;
          if (start < 0 || n < 0 || uint64_t(start) + uint64_t(n) > *len)
            return Err(broken("list delete past the end"));
        }
      }
      if (auto r = state.apply_local_op(raw); !r.ok()) return r;
    }
  }
  return {};
}

}  // namespace kesu
