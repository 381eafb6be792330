#include "kesu/oplog/oplog.h"

#include <algorithm>
#include <limits>

#include "kesu/common/internal_error.h"
#include "kesu/richtext/richtext_state.h"

namespace kesu {

namespace {

bool is_list_or_tree(const Op& op) {
  uint32_t code = op.container.raw() >> 27;
  return code == 1 || code == 3;  // List, Tree; bit 31 (unknown) never matches
}

bool has_list_or_tree_op(const Change& c) {
  return std::any_of(c.ops.begin(), c.ops.end(), is_list_or_tree);
}

}  // namespace

OpLog::OpLog(SharedArena arena, std::shared_ptr<std::atomic<int64_t>> merge_interval)
    : arena_(arena),
      merge_interval_(merge_interval ? std::move(merge_interval)
                                     : std::make_shared<std::atomic<int64_t>>(1000)),
      store_(arena, merge_interval_),
      dag_(std::make_unique<AppDag>(store_)),
      history_(std::make_unique<brenvik::Mutex<HistoryCache>>(HistoryCache(store_))),
      op_count_(std::make_shared<std::atomic<int64_t>>(0)) {}

int64_t OpLog::count_ops() const {
  int64_t a = vv_counter_sum(dag_->vv());
  int64_t b = vv_counter_sum(dag_->shallow_start_vv());
  return a - b;
}

void OpLog::insert_new_change_from(Change* owned, const Change& change, uint32_t len,
                                   bool from_local, std::vector<Op>* spare_ops) {
  BlockBackup* backup = batch_open_ ? &batch_->block_backup : nullptr;
  dag_->handle_new_change(change, len, from_local);
  if (from_local && len > 0)
    note_named_truly(
        IdSpan{change.id.peer,
               {change.id.counter,
                Counter(std::min<int64_t>(int64_t(change.id.counter) + len, INT32_MAX))}});
  for (const Op& op : change.ops)
    if (may_create_container(op)) register_created_containers(op);
  if (history_used_) {
    auto cache = lock_engine(*history_);
    cache->insert_by_new_change(change, true, true);
  }
  auto r = owned ? store_.insert_change(std::move(*owned), true, from_local, backup, spare_ops, len)
                 : store_.insert_change(change, true, from_local, backup, len);
  // The graph accepted the change, so the store must too: a refusal means
  // the two disagree about the history.
  if (!r) throw InternalError("change store refused a change the graph accepted");
  // A change outside an import batch is a batch of its own.
  if (!batch_open_) store_.release_sealed();
  // The change adds exactly its ops to the count. An imported one adds them
  // to the version here; a local one moved the version while its transaction
  // ran, from the peer's end (where the transaction starts) by exactly `len`
  // (the graph checked that end above), and nothing else entered the history
  // meanwhile (an import refuses to run beside an open transaction's node).
  op_count_->fetch_add(len, std::memory_order_acq_rel);
}

void OpLog::register_created_containers(const Op& op) {
  visit_created_containers(op, arena_, [&](const ContainerID& child) {
    ContainerIdx idx = arena_.register_container(child);
    arena_.set_parent(idx, op.container);
  });
}

std::optional<BlockOpRef> OpLog::get_op_at(ID id) {
  auto r = store_.get_block(id);
  if (!r) return std::nullopt;
  const Change& c = r->change();
  if (c.ctr_end() <= id.counter || c.ops.empty()) return std::nullopt;
  return BlockOpRef{r->block, r->index, op_index_at(c, id.counter)};
}

bool OpLog::holds_list_element(ContainerIdx container, IdLp elem) {
  auto id = store_.idlp_to_id(elem.peer, elem.lamport);
  if (!id) return false;
  auto at = get_op_at(*id);
  if (!at) return false;
  const Op& op = at->op();
  return op.container == container && std::holds_alternative<ListInsertOp>(op.content);
}

std::optional<std::pair<StyleOp, uint32_t>> OpLog::style_op_of_end(const Op& op, PeerID peer,
                                                                   uint32_t slice_start) {
  // The start op sits right before its end op.
  const int64_t c = int64_t(op.counter) + int64_t(slice_start) - 1;
  const ID target{peer, Counter(std::max<int64_t>(c, std::numeric_limits<Counter>::min()))};
  if (auto at = get_op_at(target)) {
    const auto* st = std::get_if<StyleStartOp>(&at->op().content);
    if (!st) throw InternalError("a style end does not follow its style start");
    const Change& ch = at->change();
    StyleOp style{Lamport(ch.lamport + uint32_t(target.counter - ch.id.counter)),
                  target.peer,
                  target.counter,
                  st->key,
                  st->value,
                  TextStyleInfo{st->info}};
    return std::pair{std::move(style), st->end};
  }
  // A start op trimmed away with the history before a shallow root: the
  // root's text holds the style's anchors.
  if (!root_text_) return std::nullopt;
  const RichtextState* text = root_text_(op.container);
  if (!text) return std::nullopt;
  size_t entities = 0;
  for (const auto& e : text->chunks()) {
    if (!e.is_text() && e.as_anchor().anchor_type == AnchorType::End && e.as_anchor().style &&
        e.as_anchor().style->peer == target.peer && e.as_anchor().style->cnt == target.counter)
      return std::pair{*e.as_anchor().style, uint32_t(entities == 0 ? 0 : entities - 1)};
    entities += e.entity_len();
  }
  return std::nullopt;
}

KesuResult<LocalTxnStart> OpLog::local_txn_start(const Frontiers& f, PeerID peer,
                                                 bool check_same_peer) {
  LocalTxnStart out;
  out.counter = dag_->vv().get(peer);
  // The start is the largest over the frontiers, whatever their order: they
  // are read in place. A broken frontier is looked for again in sorted
  // order, so that the error names the same one every time.
  bool broken = false;
  f.for_each([&](ID id) {
    auto n = dag_->get_node(id);
    if (!n || id.counter < n->cnt) {
      broken = true;
      return;
    }
    out.lamport = std::max(out.lamport, Lamport(uint32_t(id.counter - n->cnt) + n->lamport + 1));
  });
  if (broken)
    for (ID id : f.to_sorted_vec()) {
      auto n = dag_->get_node(id);
      if (!n) throw InternalError("a state frontier has no node: " + id.to_string());
      if (id.counter < n->cnt) throw InternalError("assertion failed: id.counter >= x.cnt");
    }
  out.latest_timestamp = latest_timestamp_at(f);
  if (out.counter > 0 && check_same_peer) {
    int64_t last = -1;
    for (ID id : f.to_sorted_vec()) {
      auto v = dag_->get_vv(id);
      if (!v) return brenvik::Err(KesuError::with_id(KesuErrorKind::FrontiersNotFound, id));
      last = std::max<int64_t>(last, int64_t(v->get(peer)) - 1);
    }
    if (int64_t(out.counter) != last + 1)
      return brenvik::Err(
          KesuError::concurrent_ops_with_same_peer(peer, Counter(last), out.counter));
  }
  return out;
}

void OpLog::reset(const ArenaCheckpoint& checkpoint) {
  arena_.restore_checkpoint(checkpoint);
  store_ = ChangeStore(arena_, merge_interval_);
  history_ = std::make_unique<brenvik::Mutex<HistoryCache>>(HistoryCache(store_));
  history_used_ = false;
  dag_ = std::make_unique<AppDag>(store_);
  pending_ = PendingChanges();
  batch_.reset();
  batch_open_ = false;
  op_count_->store(0, std::memory_order_release);
  true_spans_.clear();
  true_last_ = nullptr;
}

bool OpLog::names_truly(ID id) const {
  auto it = true_spans_.find(id.peer);
  if (it == true_spans_.end()) return false;
  const auto& spans = it->second;
  auto after = std::upper_bound(spans.begin(), spans.end(), id.counter,
                                [](Counter c, const auto& s) { return c < s.first; });
  return after != spans.begin() && id.counter < std::prev(after)->second;
}

void OpLog::note_named_truly_slow(const IdSpan& span) {
  Counter lo = span.counter.start, hi = span.counter.end;
  if (lo >= hi) return;
  auto& spans = true_spans_[span.peer];
  true_last_peer_ = span.peer;
  true_last_ = &spans;
  // Mostly the next ops of the peer: the last range grows.
  if (!spans.empty() && spans.back().first <= lo) {
    if (spans.back().second >= lo) {
      spans.back().second = std::max(spans.back().second, hi);
      return;
    }
    spans.emplace_back(lo, hi);
    return;
  }
  // Joins every range that touches [lo, hi).
  auto first = std::lower_bound(spans.begin(), spans.end(), lo,
                                [](const auto& s, Counter c) { return s.second < c; });
  auto last = first;
  while (last != spans.end() && last->first <= hi) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, last->second);
    ++last;
  }
  first = spans.erase(first, last);
  spans.insert(first, {lo, hi});
}

void OpLog::restore_graph_from_store() {
  // Every peer the store holds is in the graph's version: the graph took
  // each change before the store did.
  const VersionVector start = dag_->shallow_start_vv();
  VersionVector held;
  for (const auto& [peer, end] : dag_->vv().entries()) {
    (void)end;
    Counter c = start.get(peer);
    if (auto nodes = store_.get_last_dag_nodes_for_peer(peer))
      for (const DagNodeInfo& n : *nodes)
        c = std::max<Counter>(c, Counter(int64_t(n.cnt) + int64_t(n.len)));
    if (c > 0) held.set(peer, c);
  }
  StoredHistoryInfo info;
  info.vv = held;
  if (!dag_->shallow_root_frontiers().empty())
    info.shallow_start.emplace(start, dag_->shallow_root_frontiers());
  // The heads follow from the version; a graph over the same store reads
  // them (its nodes load from the store on demand).
  {
    AppDag probe(store_);
    probe.set_loaded_state(info);
    info.frontiers = probe.vv_to_frontiers(held);
  }
  dag_ = std::make_unique<AppDag>(store_);
  dag_->set_loaded_state(info);
  history_ = std::make_unique<brenvik::Mutex<HistoryCache>>(HistoryCache(store_));
  history_used_ = false;
  op_count_->store(count_ops(), std::memory_order_release);
}

int64_t OpLog::latest_timestamp_at(const Frontiers& f, bool known) {
  // The maximum does not depend on the order: the set is walked in place,
  // with no sorted copy (a transaction opens on it each time).
  std::optional<ID> missing;  // the least ID no stored change holds
  int64_t best = store_.latest_timestamp(f, &missing);
  if (missing && !known) throw InternalError("no stored change holds " + missing->to_string());
  return best;
}

KesuResult<void> OpLog::load_from_change_store(const SharedBytes& bytes) {
  auto info = store_.import_all(bytes);
  if (!info) return brenvik::Err(info.error());
  dag_->set_loaded_state(*info);
  op_count_->store(count_ops(), std::memory_order_release);
  return {};
}

Lamport OpLog::max_lamport_at_frontiers(const Frontiers& f) {
  Lamport best = 0;
  if (f.empty()) return UINT32_MAX;
  f.for_each([&](ID id) { best = std::max(best, store_.last_op_lamport(id)); });
  return best;
}

Lamport OpLog::min_lamport_at_frontiers(const Frontiers& f) {
  if (f.empty()) return 0;
  Lamport best = UINT32_MAX;
  f.for_each([&](ID id) {
    auto b = store_.get_block(id);
    best = std::min<Lamport>(best, b ? b->change().lamport : 0);
  });
  return best;
}

// ---------------------------------------------------------------- batches

void OpLog::begin_import(ArenaCheckpoint checkpoint) {
  // The batch record keeps its storage from batch to batch: the start
  // version is copied into the last batch's copy, the saved blocks' list
  // reuses its room.
  if (!batch_) batch_.emplace();
  batch_->block_backup.vv = dag_->vv();
  batch_->block_backup.blocks.clear();
  batch_->arena_checkpoint = std::move(checkpoint);
  batch_open_ = true;
  // The graph reads the same start version for as long as the batch runs.
  dag_->begin_import_batch(batch_->block_backup.vv);
  pending_.open_journal();
}

void OpLog::finish_import() {
  dag_->finish_import_batch();
  if (batch_open_) {
    // Saved blocks hold bytes that the store's blocks share: let go of
    // them now, keeping the list's room.
    batch_->block_backup.blocks.clear();
    batch_open_ = false;
  }
  pending_.commit_journal();
  // The batch can no longer be undone: the blocks it closed are sealed.
  store_.release_sealed();
}

void OpLog::abort_import() {
  if (!batch_open_) return;
  batch_open_ = false;
  ImportBatch& b = *batch_;
  store_.restore_backup(b.block_backup);
  // The graph goes back to the start version the batch still holds.
  dag_->abort_import_batch();
  pending_.rollback_journal();
  arena_.restore_checkpoint(b.arena_checkpoint);
  // The ops of the batch are gone; others may come under their ids.
  for (auto& [peer, spans] : true_spans_) {
    const Counter end = b.block_backup.vv.get(peer);
    while (!spans.empty() && spans.back().first >= end) spans.pop_back();
    if (!spans.empty() && spans.back().second > end) spans.back().second = end;
  }
  b.block_backup.blocks.clear();
  // The cache may hold ops of the batch; it is rebuilt on its next use.
  history_ = std::make_unique<brenvik::Mutex<HistoryCache>>(HistoryCache(store_));
  history_used_ = false;
  op_count_->store(count_ops());
}

bool OpLog::park_pending_change(Change change) {
  PeerID p = change.id.peer;
  ID wait = change.id;
  // Parked under the first dependency the history lacks.
  for (ID d : change.deps.to_sorted_vec())
    if (dag_->vv().get(d.peer) <= d.counter) {
      wait = d;
      break;
    }
  if (wait == change.id) wait = ID{p, Counter(change.id.counter - 1)};
  return pending_.park(wait.peer, wait.counter, std::move(change));
}

std::vector<Change> OpLog::take_ready_pending(PeerID peer, Counter counter_end) {
  return pending_.take_ready(peer, counter_end);
}

ImportCheck OpLog::check_import(const std::vector<Change>& changes) const {
  ImportCheck r;
  if (changes.empty()) return r;
  bool parked_list_or_tree = false;
  pending_.visit([&](const Change& c) { parked_list_or_tree |= has_list_or_tree_op(c); });
  bool ready_list_or_tree = false;
  const VersionVector& vv = dag_->vv();
  for (const Change& c : changes) {
    int64_t end = int64_t(c.id.counter) + c.atom_len();
    bool known =
        vv.size() != 0 && vv.entries().count(c.id.peer) ? vv.get(c.id.peer) >= end : end <= 0;
    if (known) continue;
    if (dag_->is_on_trimmed_history(c.deps)) {
      r.depends_on_trimmed_history = true;
    } else if (dag_->frontiers_to_next_lamport(c.deps)) {
      r.has_ready_change = true;
      ready_list_or_tree |= has_list_or_tree_op(c);
    }
  }
  r.touches_list_or_tree = ready_list_or_tree || (r.has_ready_change && parked_list_or_tree);
  return r;
}

// ---------------------------------------------------------------- causal iteration

std::tuple<VersionVector, DiffMode, CausalChangesIter> OpLog::iter_changes_causally(
    const VersionVector& from_vv, const Frontiers& from, const VersionVector& to_vv,
    const Frontiers& to) {
  VersionVector merged = from_vv;
  vv_merge(merged, to_vv);
  Frontiers common;
  DiffMode mode = DiffMode::Checkout;
  if (!to.empty()) std::tie(common, mode) = dag_->find_common_ancestors(from, to);
  if (mode == DiffMode::Checkout && vv_partial_cmp(to_vv, from_vv) == VvOrder::Greater)
    mode = DiffMode::Import;
  auto cvv = dag_->frontiers_to_vv(common);
  if (!cvv) throw InternalError("common ancestors are not in the dag");
  VersionVector common_vv = std::move(*cvv);
  VersionVector shallow = dag_->shallow_start_vv();
  auto o = vv_partial_cmp(common_vv, shallow);
  if (o == VvOrder::Less || o == VvOrder::Concurrent) {
    common = dag_->shallow_root_frontiers();
    auto v = dag_->frontiers_to_vv(common);
    common_vv = v ? std::move(*v) : shallow;
  }
  CausalChangesIter it(store_, *dag_, dag_->iter_causal(common, common_vv, merged));
  return {std::move(common_vv), mode, std::move(it)};
}

bool CausalChangeItem::whole() const {
  const Change& c = change.change();
  return start <= c.id.counter && end >= c.ctr_end();
}

Change CausalChangeItem::piece() const {
  const Change& c = change.change();
  const int64_t from = std::max<int64_t>(start, c.id.counter) - c.id.counter;
  const int64_t to = std::min<int64_t>(end, c.ctr_end()) - c.id.counter;
  if (from == 0 && to == c.atom_len()) return c;
  return c.slice(uint32_t(from), uint32_t(to));
}

CausalChangesIter::CausalChangesIter(ChangeStore store, const AppDag& dag, DagCausalIter iter)
    : store_(std::move(store)),
      dag_(&dag),
      iter_(std::move(iter)),
      vv_(std::make_shared<VersionVector>()) {
  step_ = iter_.next();
}

std::optional<CausalChangeItem> CausalChangesIter::next() {
  if (!step_) return std::nullopt;
  const PeerID peer = step_->node->peer;
  // The version the node starts from; the peer's own entry is raised to
  // the change below.
  *vv_ = dag_->ensure_node_vv(step_->node).to_vv();
  const Counter start = std::max(step_->start, resume_);
  const Counter end = step_->end;
  std::optional<BlockChangeRef> ref;
  if (last_ && last_->block->peer() == peer && last_->index + 1 < last_->block->changes().size()) {
    const Change& neighbour = last_->block->changes()[last_->index + 1];
    if (neighbour.id.counter <= start && start < neighbour.ctr_end())
      ref = BlockChangeRef{last_->block, last_->index + 1};
  }
  if (!ref) ref = store_.get_block(ID{peer, start});
  if (!ref)
    throw InternalError("causal iteration: change store lacks " + ID{peer, start}.to_string());
  const Change& c = ref->change();
  if (c.ctr_end() < end) {
    resume_ = c.ctr_end();
  } else {
    step_ = iter_.next();
    resume_ = 0;
  }
  if (c.id.counter > 0 && vv_->get(peer) < c.id.counter) vv_->set(peer, c.id.counter);
  last_ = *ref;
  return CausalChangeItem{std::move(*ref), start, end, vv_};
}

}  // namespace kesu
