#include "kesu/diff/richtext_linear.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "kesu/common/internal_error.h"
#include "kesu/delta/delta_rope.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_tree.h"
#include "kesu/richtext/style.h"
#include "kesu/state/linear_text.h"
#include "kesu/state/text_raw_diff.h"

namespace kesu {

// RichtextLinearDiff::Impl holds a LinearTextDelta, so its types are named
// where the linker can see them; no other file uses them.
namespace richtext_linear_detail {

// The delta holds the elements a text state holds, so that the result
// needs no conversion: runs of text (joined while they continue each other,
// as a typed run does) and style anchors.
struct LinearTextOps {
  struct NoAttr {
    bool operator==(const NoAttr&) const = default;
  };
  using Value = RichtextStateChunk;
  using Attr = NoAttr;

  static size_t value_len(const Value& v) { return v.entity_len(); }
  static Value default_value() { return RichtextStateChunk::text(TextChunk::empty_run()); }
  static bool attr_is_default(const Attr&) { return true; }
  static void attr_merge(Attr&, const Attr&) {}
  static bool can_join(const Value& l, const Value& r) {
    return l.is_text() && r.is_text() && l.entity_len() > 0 && r.entity_len() > 0 &&
           l.as_text().can_append(r.as_text());
  }
  static void join_right(Value& l, Value&& r) { l.as_text().append(r.as_text()); }
  static void join_left(Value& r, Value&& l) { r.as_text().prepend(l.as_text()); }
  static bool insert_value(Value&, size_t, Value&) { return false; }
  static Value split_value(Value& v, size_t k) {
    // Anchors have length 1 and are never cut.
    if (!v.is_text()) invariant_failed(kMsgUnreachable);
    return RichtextStateChunk::text(v.as_text().split(k));
  }
  static bool value_eq(const Value& a, const Value& b) {
    if (a.is_text() != b.is_text()) return false;
    if (!a.is_text())
      return a.as_anchor().anchor_type == b.as_anchor().anchor_type &&
             style_op_eq(a.as_anchor().style, b.as_anchor().style);
    const TextChunk &x = a.as_text(), &y = b.as_text();
    return x.id == y.id && x.as_str() == y.as_str();
  }
  static std::string debug_value(const Value& v) {
    return v.is_text() ? std::string(v.as_text().as_str()) : std::string("<anchor>");
  }
  static std::string debug_attr(const Attr&) { return "()"; }
};

using LinearTextDelta = DeltaRope<LinearTextOps>;

}  // namespace richtext_linear_detail

using richtext_linear_detail::LinearTextDelta;
using richtext_linear_detail::LinearTextOps;

namespace {

std::atomic<bool> g_runs_first{true};
std::atomic<size_t> g_taken_from_runs{0};

// The edits a run buffer is first sized for: one keystroke's worth grows.
constexpr size_t kFirstEdits = 16;

}  // namespace

bool TEST_set_linear_texts_built_whole(bool on) {
  return g_runs_first.exchange(on, std::memory_order_relaxed);
}

size_t TEST_linear_texts_built_whole() {
  return g_taken_from_runs.load(std::memory_order_relaxed);
}

struct RichtextLinearDiff::Impl {
  // The prefix the ops typed so far, while every op stayed inside it (see
  // the header); none once the delta took over, or before the first op.
  std::optional<LinearTextBuilder> runs;
  bool composing = false;
  LinearTextDelta delta;
  // The latest style start and the end it named: its end op follows it in
  // the same change.
  std::optional<std::pair<StyleOpHandle, uint32_t>> last_style_start;

  void insert(size_t pos, RichtextStateChunk chunk) {
    size_t index = pos;
    delta.compose_items(chunk, LinearTextOps::NoAttr{}, 0, index);
  }

  // The run buffer, made on the first op; none when the delta composes.
  LinearTextBuilder* buffer() {
    if (composing) return nullptr;
    if (!runs) {
      if (!g_runs_first.load(std::memory_order_relaxed)) {
        composing = true;
        return nullptr;
      }
      runs.emplace(kFirstEdits);
    }
    runs->allow_edits(1);
    return &*runs;
  }

  // From now on the delta composes: the prefix typed so far goes in first.
  void compose_from_here() {
    if (composing) return;
    composing = true;
    if (!runs) return;
    size_t at = 0;
    for (auto& run : std::move(*runs).finish()) {
      const size_t n = run.entity_len();
      insert(at, std::move(run));
      at += n;
    }
    runs.reset();
  }
};

RichtextLinearDiff::RichtextLinearDiff() : impl_(std::make_unique<Impl>()) {}
RichtextLinearDiff::~RichtextLinearDiff() = default;
RichtextLinearDiff::RichtextLinearDiff(RichtextLinearDiff&&) noexcept = default;
RichtextLinearDiff& RichtextLinearDiff::operator=(RichtextLinearDiff&&) noexcept = default;

void RichtextLinearDiff::apply(OpLog& log, const Change& c, const Op& op) {
  Impl& m = *impl_;
  const Lamport lamport = Lamport(c.lamport + uint32_t(op.counter - c.id.counter));
  if (const auto* t = std::get_if<TextInsertOp>(&op.content)) {
    if (t->unicode_len == 0) return;
    if (LinearTextBuilder* b = m.buffer();
        b && b->insert(t->pos, t->slice, IdFull{c.id.peer, lamport, op.counter}))
      return;
    m.compose_from_here();
    m.insert(t->pos, RichtextStateChunk::text(TextChunk::make_trusted(
                         t->slice, IdFull{c.id.peer, lamport, op.counter})));
  } else if (const auto* d = std::get_if<DeleteOp>(&op.content)) {
    const int64_t start = d->start(), n = d->abs_len();
    if (n == 0) return;
    if (start < 0) throw InternalError("a text delete starts before the text");
    if (LinearTextBuilder* b = m.buffer(); b && b->erase(d->pos, d->signed_len)) return;
    m.compose_from_here();
    size_t index = size_t(start);
    m.delta.compose_items(LinearTextOps::default_value(), LinearTextOps::NoAttr{}, size_t(n),
                          index);
  } else if (const auto* st = std::get_if<StyleStartOp>(&op.content)) {
    m.compose_from_here();
    auto style = std::make_shared<const StyleOp>(
        StyleOp{lamport, c.id.peer, op.counter, st->key, st->value, TextStyleInfo{st->info}});
    m.last_style_start = std::pair(style, st->end);
    m.insert(st->start, RichtextStateChunk::anchor(std::move(style), AnchorType::Start));
  } else if (std::holds_alternative<StyleEndOp>(op.content)) {
    m.compose_from_here();
    if (!m.last_style_start) {
      // The start came in an earlier calculation: the history holds it.
      auto found = log.style_op_of_end(op, c.id.peer, 0);
      if (!found) throw InternalError("Unhandled checkout case");
      m.last_style_start =
          std::pair(std::make_shared<const StyleOp>(std::move(found->first)), found->second);
    }
    auto [style, end] = *m.last_style_start;
    if (style->peer != c.id.peer || style->cnt + 1 != op.counter)
      throw InternalError(kMsgUnreachable);
    m.insert(size_t(end) + 1, RichtextStateChunk::anchor(std::move(style), AnchorType::End));
    m.last_style_start.reset();
  } else {
    throw InternalError(kMsgUnreachable);
  }
}

std::shared_ptr<const TextRawDiff> RichtextLinearDiff::take() {
  Impl& m = *impl_;
  if (m.runs) {
    // Every op stayed inside the prefix: the runs go in at the start.
    auto out = std::make_shared<TextRawDiff>();
    auto runs = std::move(*m.runs).finish();
    m.runs.reset();
    m.composing = false;
    m.last_style_start.reset();
    if (runs.empty()) return nullptr;
    out->items.reserve(runs.size());
    for (auto& run : runs) out->items.push_back(TextRawItem{0, std::move(run), 0});
    g_taken_from_runs.fetch_add(1, std::memory_order_relaxed);
    return out;
  }
  m.delta.trim_trailing_retains();
  auto out = std::make_shared<TextRawDiff>();
  out->items.reserve(m.delta.tree().root_cache().delta_len > 0 ? 4 : 0);
  for (const auto& item : m.delta) {
    if (item.is_retain()) {
      out->items.push_back(TextRawItem{item.as_retain().len, std::nullopt, 0});
      continue;
    }
    const auto& r = item.as_replace();
    TextRawItem it{0, std::nullopt, r.del};
    if (r.value.entity_len() > 0) it.value = r.value;
    out->items.push_back(std::move(it));
  }
  m.delta = LinearTextDelta();
  m.last_style_start.reset();
  m.composing = false;
  if (out->items.empty()) return nullptr;
  return out;
}

bool RichtextLinearDiff::empty() const {
  if (impl_->runs) return impl_->runs->len() == 0;
  return impl_->delta.is_empty();
}

}  // namespace kesu
