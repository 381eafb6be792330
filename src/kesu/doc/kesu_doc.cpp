
#include "kesu/doc/kesu_doc.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "kesu/arena/invariant.h"
#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "kesu/state/linear_apply.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

// ---- KesuDoc -------------------------------------------------------------------------

KesuDoc::KesuDoc(DocOptions options) : inner_(std::make_shared<DocInner>(std::move(options))) {}

PeerID KesuDoc::peer_id() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->peer;
}

KesuResult<void> KesuDoc::set_peer_id(PeerID peer) {
  if (peer == UINT64_MAX)
    return Err(KesuError::with_text(KesuErrorKind::InvalidPeerID, "Invalid peer id"));
  ID next;
  {
    brenvik::MutexLock g(inner_->mu);
    if (inner_->committing || (inner_->txn && !inner_->txn->ops.empty()))
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "Cannot change peer id during transaction"));
    if (inner_->txn) {
      inner_->state->set_in_txn(false);
      inner_->txn.reset();
    }
    inner_->peer = peer;
    next = ID{peer, inner_->oplog->dag().vv().get(peer)};
  }
  inner_->peer_change_subs.emit(next);
  return {};
}

KesuResult<void> KesuDoc::renew_peer_id() {
  // The open transaction is committed under the old peer first.
  commit();
  PeerID fresh = random_peer();
  return set_peer_id(fresh);
}

namespace {
template <typename H>
H make_handler(const std::shared_ptr<DocInner>& d, const ContainerID& id) {
  brenvik::MutexLock g(d->mu);
  ContainerIdx idx = d->container(id);
  return H(d, id, idx);
}
}  // namespace

Handler Handler::new_attached(ContainerID id, KesuDoc doc) {
  std::shared_ptr<DocInner> d = std::move(doc.inner_);
  ContainerIdx idx;
  {
    brenvik::MutexLock g(d->mu);
    idx = d->container(id);
  }
  return Handler(std::move(d), std::move(id), idx);
}

ValueOrHandler ValueOrHandler::from_value(KesuValue value, const KesuDoc& doc) {
  if (value.type() != ValueType::Container) return ValueOrHandler(std::move(value));
  return ValueOrHandler(Handler::new_attached(value.as_container(), doc));
}

KesuValue ValueOrHandler::to_value() const {
  if (const Handler* h = handler()) return KesuValue(h->id());
  return *value();
}

MapHandler KesuDoc::get_map(std::string_view name) {
  return map_of(ContainerID::root(name, ContainerType::Kind::Map));
}
ListHandler KesuDoc::get_list(std::string_view name) {
  return list_of(ContainerID::root(name, ContainerType::Kind::List));
}
TextHandler KesuDoc::get_text(std::string_view name) {
  return text_of(ContainerID::root(name, ContainerType::Kind::Text));
}
CounterHandler KesuDoc::get_counter(std::string_view name) {
  return counter_of(ContainerID::root(name, ContainerType::Kind::Counter));
}
MapHandler KesuDoc::map_of(const ContainerID& id) {
  return make_handler<MapHandler>(inner_, id);
}
ListHandler KesuDoc::list_of(const ContainerID& id) {
  return make_handler<ListHandler>(inner_, id);
}
TextHandler KesuDoc::text_of(const ContainerID& id) {
  return make_handler<TextHandler>(inner_, id);
}
CounterHandler KesuDoc::counter_of(const ContainerID& id) {
  return make_handler<CounterHandler>(inner_, id);
}
MovableListHandler KesuDoc::get_movable_list(std::string_view name) {
  return movable_list_of(ContainerID::root(name, ContainerType::Kind::MovableList));
}
TreeHandler KesuDoc::get_tree(std::string_view name) {
  return tree_of(ContainerID::root(name, ContainerType::Kind::Tree));
}
MovableListHandler KesuDoc::movable_list_of(const ContainerID& id) {
  return make_handler<MovableListHandler>(inner_, id);
}
TreeHandler KesuDoc::tree_of(const ContainerID& id) {
  return make_handler<TreeHandler>(inner_, id);
}

void KesuDoc::commit(const CommitOptions& options) {
  DocInner& d = *inner_;
  if (!d.ever_subscribed.load(std::memory_order_acquire)) {
    std::optional<std::vector<DocEvent>> events;
    {
      brenvik::MutexLock g(d.mu);
      if (d.committing) return;
      d.commit(options, nullptr);
      if (d.state->is_recording()) events = d.take_events();
    }
    if (events && !events->empty()) d.emit(std::move(*events), {});
    return;
  }
  std::optional<PreCommitPayload> pre;
  std::optional<PeerID> first;
  {
    brenvik::MutexLock g(d.mu);
    // A commit asked for by a pre-commit subscriber: the running commit
    // takes the transaction.
    if (d.committing) return;
    if (d.txn && !d.txn->ops.empty()) {
      if (std::exchange(d.txn->first_edit_of_peer, false) && !d.first_commit_subs.empty())
        first = d.txn->peer;
      if (!d.pre_commit_subs.empty())
        pre = PreCommitPayload{d.summarize(options), options.origin,
                               std::make_shared<ChangeAmendment>()};
      d.committing = first || pre;
    }
  }
  // The notices run with no lock held; edits are refused meanwhile.
  if (first) d.first_commit_subs.emit(*first);
  if (pre) d.pre_commit_subs.emit(*pre);
  std::vector<DocEvent> events;
  std::vector<Bytes> updates;
  bool want = d.wants_updates();
  {
    brenvik::MutexLock g(d.mu);
    d.committing = false;
    d.commit(options, want ? &updates : nullptr, pre ? pre->amend.get() : nullptr);
    events = d.take_events();
  }
  d.emit(std::move(events), std::move(updates));
}

KesuResult<Bytes> KesuDoc::export_updates(const VersionVector& from) {
  commit();
  brenvik::MutexLock g(inner_->mu);
  return write_export_blob(EncodeMode::FastUpdates, kExportHeaderSize,
                           [&](Bytes& out)
                               REQUIRES(inner_->mu) { return inner_->write_updates(out, from); });
}

KesuResult<Bytes> KesuDoc::export_updates_range(const VersionVector& from,
                                                const VersionVector& to) {
  commit();
  brenvik::MutexLock g(inner_->mu);
  return write_export_blob(
      EncodeMode::FastUpdates, kExportHeaderSize,
      [&](Bytes& out) REQUIRES(inner_->mu) { return inner_->write_updates(out, from, &to); });
}

KesuResult<Bytes> KesuDoc::export_snapshot() {
  auto r = export_blob(ExportMode::snapshot());
  if (!r.ok()) return Err(KesuError::unknown(r.error().message()));
  return std::move(r).value();
}

ExportResult KesuDoc::export_blob(const ExportMode& mode) {
  commit();
  brenvik::MutexLock g(inner_->mu);
  return inner_->export_blob(mode);
}

KesuResult<ImportStatus> KesuDoc::import(ByteView blob) {
  // With nobody ever subscribed, no commit notice runs unlocked: the open
  // transaction commits under the import's own lock.
  const bool quiet = !inner_->ever_subscribed.load(std::memory_order_acquire);
  if (!quiet) commit();
  std::vector<DocEvent> events;
  std::optional<ID> renewed;
  // Built in place and handed back as built: the status is not moved.
  KesuResult<ImportStatus> result = [&] {
    brenvik::MutexLock g(inner_->mu);
    static const CommitOptions kPlain;
    if (quiet && !inner_->committing) inner_->commit(kPlain, nullptr);
    KesuResult<ImportStatus> r = inner_->import_blob(blob);
    events = inner_->take_events();
    renewed = std::exchange(inner_->renewed_peer, std::nullopt);
    return r;
  }();
  if (renewed) inner_->peer_change_subs.emit(*renewed);
  // As after a commit: with nobody ever subscribed, no queue waits.
  if (!events.empty() || inner_->ever_subscribed.load(std::memory_order_acquire))
    inner_->emit(std::move(events), {});
  return result;
}

KesuResult<void> KesuDoc::checkout(const Frontiers& version) {
  commit();
  std::vector<DocEvent> events;
  KesuResult<void> r;
  {
    DocInner& d = *inner_;
    brenvik::MutexLock g(d.mu);
    for (ID id : version.to_sorted_vec())
      if (id.counter < 0 || d.oplog->dag().vv().get(id.peer) <= id.counter)
        return Err(KesuError::with_id(KesuErrorKind::FrontiersNotFound, id));
    if (d.oplog->dag().is_before_shallow_root(version))
      return Err(KesuError::of(KesuErrorKind::SwitchToVersionBeforeShallowRoot));
    auto shrunk = d.oplog->dag().shrink_frontiers(version);
    if (!shrunk.ok()) return Err(std::move(shrunk).error());
    auto to_vv = d.oplog->dag().frontiers_to_vv(*shrunk);
    if (!to_vv)
      return Err(
          KesuError::with_text(KesuErrorKind::NotFoundError, "Cannot find the specified version"));
    r = d.move_state(*to_vv, *shrunk, TriggerKind::Checkout, "checkout");
    if (r.ok()) d.detached = !(*shrunk == d.oplog->dag().frontiers());
    events = d.take_events();
  }
  inner_->emit(std::move(events), {});
  return r;
}

KesuResult<void> KesuDoc::checkout_to_latest() {
  std::vector<DocEvent> events;
  KesuResult<void> r;
  {
    DocInner& d = *inner_;
    brenvik::MutexLock g(d.mu);
    r = d.move_state(d.oplog->dag().vv(), d.oplog->dag().frontiers(), TriggerKind::Checkout,
                     "checkout");
    if (r.ok()) d.detached = false;
    events = d.take_events();
  }
  inner_->emit(std::move(events), {});
  return r;
}

bool KesuDoc::is_detached() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->detached;
}

VersionVector KesuDoc::oplog_vv() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->oplog->dag().vv();
}

VersionVector KesuDoc::shallow_root_version() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->oplog->dag().shallow_start_vv();
}

Frontiers KesuDoc::oplog_frontiers() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->oplog->dag().frontiers();
}

Frontiers KesuDoc::state_frontiers() const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->state->frontiers();
}

std::optional<int64_t> KesuDoc::change_timestamp(ID id) const {
  brenvik::MutexLock g(inner_->mu);
  auto b = inner_->oplog->change_store().get_block(id);
  if (!b) return std::nullopt;
  return b->change().timestamp;
}

size_t KesuDoc::parked_changes() const {
  brenvik::MutexLock g(inner_->mu);
  size_t n = 0;
  inner_->oplog->pending_changes().visit([&](const Change&) { ++n; });
  return n;
}

KesuResult<void> KesuDoc::ensure_root_container(const ContainerID& id) {
  if (!id.is_root()) return {};
  brenvik::MutexLock g(inner_->mu);
  auto r = inner_->state->store().ensure_container(id);
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

bool KesuDoc::has_container(const ContainerID& id) const {
  if (id.is_root() && !id.is_mergeable_child()) return true;
  brenvik::MutexLock g(inner_->mu);
  return inner_->state->does_container_exist(id);
}

bool KesuDoc::is_reachable(const ContainerID& id) const {
  brenvik::MutexLock g(inner_->mu);
  return inner_->state->is_reachable(id);
}

KesuValue KesuDoc::get_deep_value() const {
  brenvik::MutexLock g(inner_->mu);
  auto v = inner_->state->get_deep_value();
  if (!v.ok()) throw InternalError("the state cannot be read: " + v.error().message());
  return std::move(v).value();
}

Bytes KesuDoc::export_state_bytes() const {
  brenvik::MutexLock g(inner_->mu);
  SharedBytes b = inner_->export_state();
  return Bytes(b.view().begin(), b.view().end());
}

}  // namespace kesu
