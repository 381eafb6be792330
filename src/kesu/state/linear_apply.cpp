#include "kesu/state/linear_apply.h"

#include <atomic>
#include <unordered_map>

#include "kesu/shared_arena/shared_arena.h"
#include "kesu/state/container_state.h"
#include "kesu/state/doc_state.h"
#include "kesu/state/linear_text.h"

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

std::atomic<bool> g_build_texts_whole{true};
std::atomic<size_t> g_texts_built_whole{0};

IdFull op_id(const Change& c, const Op& op) {
  return IdFull{c.id.peer, Lamport(c.lamport + uint32_t(op.counter - c.id.counter)), op.counter};
}

// Whether the text holds no entity (a text the state has not met holds none);
// false when its state cannot be read (the op-by-op road reports that).
bool text_is_empty(DocState& state, ContainerIdx idx) {
  auto s = state.store().get_state(idx);
  if (!s.ok()) return false;
  const auto* t = *s ? std::get_if<TextState>(*s) : nullptr;
  return !*s || (t && t->len_entity() == 0);
}

// The texts of the run that start empty, built whole from their edits: the
// tree of each is built once, when something needs it, instead of taking
// every edit in turn. Empty when any of them fails (an edit the state would
// refuse, or too much work): then every op takes the op-by-op road, which
// gives the same answer and the same error as without this step.
std::unordered_map<ContainerIdx, std::vector<RichtextStateChunk>> build_empty_texts(
    DocState& state, const std::vector<Change>& added) {
  std::unordered_map<ContainerIdx, std::vector<RichtextStateChunk>> out;
  if (!g_build_texts_whole.load(std::memory_order_relaxed)) return out;
  std::unordered_map<ContainerIdx, size_t> edits;
  for (const Change& c : added)
    for (const Op& op : c.ops)
      if (op.container.type().kind() == Kind::Text) ++edits[op.container];
  std::unordered_map<ContainerIdx, LinearTextBuilder> builders;
  for (const auto& [idx, n] : edits)
    if (text_is_empty(state, idx)) builders.try_emplace(idx, n);
  if (builders.empty()) return out;
  for (const Change& c : added) {
    for (const Op& op : c.ops) {
      auto b = builders.find(op.container);
      if (b == builders.end()) continue;
      bool ok = false;
      if (const auto* t = std::get_if<TextInsertOp>(&op.content)) {
        ok = b->second.insert(t->pos, t->slice, op_id(c, op));
      } else if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
        ok = b->second.erase(d->pos, d->signed_len);
      }
      if (!ok) return out;
    }
  }
  for (auto& [idx, b] : builders) out.emplace(idx, std::move(b).finish());
  return out;
}

}  // namespace

void TEST_set_linear_texts_built_whole(bool on) {
  g_build_texts_whole.store(on, std::memory_order_relaxed);
}

size_t TEST_linear_texts_built_whole() {
  return g_texts_built_whole.load(std::memory_order_relaxed);
}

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
  auto built = build_empty_texts(state, added);
  for (const Change& c : added) {
    for (const Op& op : c.ops) {
      if (!built.empty() && built.contains(op.container)) continue;
      RawOp raw{op_id(c, op), op.container, op.content, {}};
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
          const int64_t start = d->start();
          const int64_t n = d->abs_len();
          if (start < 0 || n < 0 || uint64_t(start) + uint64_t(n) > *len)
            return Err(broken("list delete past the end"));
        }
      }
      if (auto r = state.apply_local_op(raw); !r.ok()) return r;
    }
  }
  for (auto& [idx, runs] : built) {
    auto s = state.store().get_state_mut(idx);
    if (!s.ok()) return Err(std::move(s).error());
    auto* t = std::get_if<TextState>(*s);
    if (!t) return Err(broken("text ops on a container that is not a text"));
    t->adopt_runs(std::move(runs));
    g_texts_built_whole.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

}  // namespace kesu
