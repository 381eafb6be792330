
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

#include "kesu/change_store/block_encode.h"
#include "kesu/common/internal_error.h"
#include "kesu/common/small_vector.h"
#include "kesu/dag/version_ops.h"
#include "kesu/diff/diff_calculator.h"
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/first_exception.h"
#include "kesu/doc/subscriber_queue.h"
#include "kesu/doc/text_ops.h"
#include "kesu/encoding/export_blob.h"
#include "kesu/encoding/fast_body.h"
#include "kesu/encoding/value_checks.h"
#include "kesu/kv_store/mem_store.h"
#include "kesu/oplog/history_cache.h"
#include "kesu/oplog/oplog.h"
#include "kesu/richtext/richtext_state.h"
#include "kesu/slot_arena/invariant.h"
#include "kesu/state/container_state.h"
#include "kesu/state/container_wrapper.h"
#include "kesu/state/doc_state.h"
#include "util/log.h"
#include "util/thread_annotations.h"
#include "util/utf8.h"

namespace kesu {

// ---- KesuDoc -------------------------------------------------------------------------

namespace {

// What the release of a document's last handle does (a KesuDoc or an
// attached handler: each holds the record). The open transaction is
// committed, an explicit one too: with no handle left nobody could commit or
// read its edits, and subscribers hear of them as of any commit.
void commit_on_last_release(DocInner& d) noexcept {
  try {
    uint64_t serial = 0;
    {
      DocLock g(d);
      if (d.txn && d.txn->is_explicit) serial = d.txn->serial;
    }
    d.commit_entry(CommitOptions{}, serial);
  } catch (...) {
    // A destructor may not throw; an internal failure poisoned the
    // document already.
  }
}

}  // namespace

CountedDocRef::CountedDocRef(std::shared_ptr<DocInner> d) : d_(std::move(d)) {
  if (d_) d_->handles.fetch_add(1, std::memory_order_relaxed);
}

CountedDocRef::CountedDocRef(const CountedDocRef& o) : d_(o.d_) {
  if (d_) d_->handles.fetch_add(1, std::memory_order_relaxed);
}

CountedDocRef& CountedDocRef::operator=(const CountedDocRef& o) {
  if (this != &o) *this = CountedDocRef(o);
  return *this;
}

CountedDocRef& CountedDocRef::operator=(CountedDocRef&& o) noexcept {
  if (this != &o) {
    // The handle given up is released after this one holds its new record:
    // the release's subscribers may read this reference.
    CountedDocRef going(std::move(*this));
    d_ = std::move(o.d_);
  }
  return *this;
}

void CountedDocRef::release() noexcept {
  if (!d_) return;
  // The commit runs while d_ still holds the record: a subscriber that makes
  // a handle from this reference raises the count again and keeps the record
  // alive; that handle's own release commits what it edited and the record
  // goes with the last shared reference, once.
  if (d_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) commit_on_last_release(*d_);
  d_.reset();
}

KesuDoc::KesuDoc(DocOptions options)
    : inner_(std::shared_ptr<DocInner>(new DocInner(std::move(options)))) {}

KesuDoc::KesuDoc(CountedDocRef inner) : inner_(std::move(inner)) {}

DocConfig& KesuDoc::config() const {
  return *inner_->config;
}

bool KesuDoc::can_edit() const {
  DocLock g(*inner_);
  return !inner_->detached || inner_->config->detached_editing();
}

namespace {
// clang-format off
constexpr const char* kReadonlyDetached = "KesuDoc is in readonly detached mode. To make it writable in detached mode, call `set_detached_editing(true)`.";
// clang-format on

// The edits of an open explicit transaction, or of the auto-commit one while
// a commit asks its subscribers about it, are in the state and the causal
// graph but in no change yet: a snapshot-kind export then would carry a
// state or a version its own history lacks. An updates export reads the
// change store alone and carries the committed changes.
constexpr const char* kExportInTxn = "Cannot export while the doc is in a transaction";

// A checkout moves the state while it holds the transaction slot: no
// transaction holds operations and none is being committed. The commit a
// checkout makes on its way frees the slot, except while a commit is telling
// its subscribers (one of which asked for the checkout): that commit still
// owns its transaction, and the state must stay where the transaction's
// operations were made. Refused before anything changes.
KesuResult<void> check_checkout_holds_txn_slot(const DocInner& d) REQUIRES(d.mu) {
  // An explicit transaction is not the document's to commit: its edits are
  // in the state, which no diff may move under them.
  if (d.txn && d.txn->is_explicit)
    return Err(KesuError::with_text(KesuErrorKind::TransactionError, kMsgDiffInTxn));
  if (d.committing || (d.txn && !d.txn->ops.empty()))
    return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                    "checkout requires the transaction mutex to be held"));
  return {};
}
}  // namespace

KesuResult<Transaction> KesuDoc::txn_with_origin(std::string_view origin) {
  DocInner& d = *inner_;
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  if (d.detached && !d.config->detached_editing())
    return Err(KesuError::with_text(KesuErrorKind::TransactionError, kReadonlyDetached));
  // Any open transaction holds the document, the auto-commit one too even
  // while it holds no edit: it is committed, not pushed aside.
  if (d.committing || d.txn) return Err(KesuError::of(KesuErrorKind::DuplicatedTransactionError));
  // Options kept for the next auto-commit transaction are not this one's.
  d.txn.drop_kept_settings();
  // The origin only closes the recorded events that a batch of another
  // origin cannot join; it is no option of the transaction: its commit's
  // events and pre-commit subscribers carry the origin set on it, if any.
  if (auto r = d.open_new_txn(InternalString(origin), true); !r.ok())
    return Err(std::move(r).error());
  return Transaction(inner_.shared(), d.txn->serial);
}

void KesuDoc::start_auto_commit() {
  DocInner& d = *inner_;
  d.auto_commit.store(true, std::memory_order_release);
  // A poisoned document opens no transaction: the call stops (DocPoisoned).
  DocLock g(d);
  if (d.txn || d.committing) return;
  if (d.detached && !d.config->detached_editing()) return;
  if (auto r = d.open_new_txn(InternalString(), false); !r.ok())
    throw InternalError("auto-commit should be able to create a transaction");
}

void KesuDoc::renew_txn_if_auto_commit(std::optional<CommitSettings> settings) {
  DocInner& d = *inner_;
  if (!d.auto_commit.load(std::memory_order_acquire)) return;
  DocLock g(d);  // a poisoned document stops the call (DocPoisoned)
  if (d.detached && !d.config->detached_editing()) return;
  if (d.txn || d.committing) return;
  if (auto r = d.open_new_txn(InternalString(), false); !r.ok())
    throw InternalError("auto-commit should be able to renew a transaction");
  if (settings) set_txn_options(*d.txn, *settings);
}

void KesuDoc::TEST_set_linear_text_diffs(bool on) {
  DocLock g(*inner_);
  inner_->calc.TEST_set_linear_text_diffs(on);
}

void KesuDoc::release_diff_trackers() {
  DocLock g(*inner_);
  inner_->calc.reset();
}

void KesuDoc::TEST_drop_parsed_history() {
  DocLock g(*inner_);
  inner_->oplog->change_store().TEST_drop_parsed_copies();
}

void KesuDoc::TEST_fail_next_commit(CommitFault where) {
  DocLock g(*inner_);
  inner_->TEST_fail_next_commit = where;
}

void KesuDoc::TEST_fail_under_lock() {
  DocLock g(*inner_);
  throw InternalError("injected failure under the document's lock");
}

PeerID KesuDoc::peer_id() const {
  DocLock g(*inner_);
  return inner_->peer;
}

KesuResult<void> KesuDoc::set_peer_id(PeerID peer) {
  if (peer == UINT64_MAX)
    return Err(KesuError::with_text(KesuErrorKind::InvalidPeerID, "Invalid peer id"));
  ID next;
  std::optional<DocInner::Ticket> told;
  {
    DocLock g(*inner_, DocLock::kReportsPoison);
    if (g.poisoned()) [[unlikely]]
      return Err(poisoned_error());
    // An explicit transaction is its caller's to commit, even one that
    // holds no edit yet: it keeps the peer it was opened with.
    if (inner_->committing ||
        (inner_->txn && (inner_->txn->is_explicit || !inner_->txn->ops.empty())))
      return Err(KesuError::with_text(KesuErrorKind::TransactionError,
                                      "Cannot change peer id during transaction"));
    if (inner_->txn) {
      inner_->state->set_in_txn(false);
      inner_->txn.reset();
    }
    inner_->peer = peer;
    next = ID{peer, inner_->oplog->dag().vv().get(peer)};
    told = inner_->to_tell({}, {}, next);
  }
  inner_->tell_through(told);
  return {};
}

KesuResult<void> KesuDoc::renew_peer_id() {
  // The open transaction is committed under the old peer first; a callback
  // that throws there does not keep the peer as it was.
  FirstException threw;
  threw.run([&] { inner_->commit_on_the_way(); });
  KesuResult<void> r;
  threw.run([&] { r = set_peer_id(random_peer()); });
  threw.rethrow();
  return r;
}

namespace {
template <typename H>
H make_handler(const CountedDocRef& d, const ContainerID& id) {
  DocLock g(*d);
  ContainerIdx idx = d->container(id);
  return H(d, id, idx);
}
}  // namespace

Handler& Handler::operator=(const Handler& o) {
  if (this != &o) *this = Handler(o);
  return *this;
}

Handler& Handler::operator=(Handler&& o) noexcept {
  if (this != &o) {
    // The old value leaves into `going`, released when it goes out of scope,
    // after every member below holds the new value.
    Handler going(std::move(*this));
    doc_ = std::move(o.doc_);
    id_ = std::move(o.id_);
    idx_ = o.idx_;
    local_ = std::move(o.local_);
  }
  return *this;
}

Handler Handler::new_attached(ContainerID id, KesuDoc doc) {
  CountedDocRef d = std::move(doc.inner_);
  ContainerIdx idx;
  {
    DocLock g(*d);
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
  if (inner_->poisoned.load(std::memory_order_acquire)) throw DocPoisoned();
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu", {"span", "commit_internal"});
  inner_->commit_entry(options);
}

void KesuDoc::commit() {
  if (inner_->poisoned.load(std::memory_order_acquire)) throw DocPoisoned();
  inner_->commit_plain();
}

KesuResult<Bytes> KesuDoc::export_updates(const VersionVector& from) {
  inner_->commit_on_the_way();
  DocLock g(*inner_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  return write_export_blob(EncodeMode::FastUpdates, kExportHeaderSize,
                           [&](Bytes& out)
                               REQUIRES(inner_->mu) { return inner_->write_updates(out, from); });
}

KesuResult<Bytes> KesuDoc::export_updates_range(const VersionVector& from,
                                                const VersionVector& to) {
  inner_->commit_on_the_way();
  DocLock g(*inner_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  return write_export_blob(
      EncodeMode::FastUpdates, kExportHeaderSize,
      [&](Bytes& out) REQUIRES(inner_->mu) { return inner_->write_updates(out, from, &to); });
}

KesuResult<Bytes> KesuDoc::export_snapshot() {
  auto r = export_blob(ExportMode::snapshot());
  if (!r.ok()) return Err(KesuError::unknown(r.error().message()));
  return std::move(r).value();
}

namespace {
// Whether the mode writes the state (or versions the history cannot give
// yet while an explicit transaction holds edits), not only stored changes.
bool export_reads_state(ExportMode::Kind k) {
  using K = ExportMode::Kind;
  switch (k) {
    case K::Updates:
    case K::UpdatesInRange:
      return false;
    case K::Snapshot:
    case K::ShallowSnapshot:
    case K::StateOnly:
    case K::SnapshotAt:
      return true;
  }
  return true;
}

// The mode's name, as the export's trace records it.
const char* export_mode_name(ExportMode::Kind k) {
  using K = ExportMode::Kind;
  switch (k) {
    case K::Snapshot:
      return "Snapshot";
    case K::Updates:
      return "Updates";
    case K::UpdatesInRange:
      return "UpdatesInRange";
    case K::ShallowSnapshot:
      return "ShallowSnapshot";
    case K::StateOnly:
      return "StateOnly";
    case K::SnapshotAt:
      return "SnapshotAt";
  }
  return "?";
}
}  // namespace

ExportResult KesuDoc::export_blob(const ExportMode& mode) {
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu", {"span", "export"},
              {"mode", export_mode_name(mode.kind)});
  // The export runs under the same hold of the lock as the commit: no edit
  // of another thread comes between them, so the state exported never runs
  // ahead of the history exported.
  std::optional<ExportResult> out;
  DocInner& d = *inner_;
  const std::function<void()> then = [&]() NO_THREAD_SAFETY_ANALYSIS {
    if (export_reads_state(mode.kind) && d.txn_holds_edits()) {
      out.emplace(Err(KesuEncodeError::of(KesuEncodeErrorKind::InternalError, kExportInTxn)));
      return;
    }
    out.emplace(d.export_blob(mode));
  };
  inner_->commit_on_the_way(&then);
  // A poisoned document commits nothing and exports nothing.
  if (!out)
    return Err(KesuEncodeError::of(KesuEncodeErrorKind::InternalError, "poisoned KesuMutex"));
  return std::move(*out);
}

KesuResult<ImportStatus> KesuDoc::import(ByteView blob) {
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu", {"span", "_import_with"});
  // With nobody ever subscribed, no commit notice runs unlocked: the open
  // transaction commits under the import's own lock.
  const bool quiet = !inner_->ever_subscribed.load(std::memory_order_acquire);
  // A callback that throws while the commit on the way is told does not
  // keep the blob out.
  FirstException threw;
  if (!quiet) threw.run([&] { inner_->commit_on_the_way(); });
  std::optional<DocInner::Ticket> told;
  // Built in place and handed back as built: the status is not moved.
  KesuResult<ImportStatus> result = [&] {
    DocLock g(*inner_, DocLock::kReportsPoison);
    if (g.poisoned()) [[unlikely]]
      return KesuResult<ImportStatus>(Err(poisoned_error()));
    static const CommitOptions kPlain;
    if (quiet && !inner_->committing && !(inner_->txn && inner_->txn->is_explicit)) {
      // As commit_on_the_way, under this hold of the lock: the options put
      // on the transaction go with its change or wait for the next one.
      std::optional<CommitOptions> scratch;
      inner_->commit_locked(inner_->commit_options(kPlain, scratch), nullptr, nullptr, true);
    }
    KesuResult<ImportStatus> r = inner_->import_blob(blob);
    told = inner_->to_tell(inner_->take_events(), {},
                           std::exchange(inner_->renewed_peer, std::nullopt));
    return r;
  }();
  threw.run([&] { inner_->tell_through(told); });
  threw.rethrow();
  return result;
}

namespace {
// A checkout's move of the state to `version`, under the lock: its result,
// and the notice of its events in `told`.
KesuResult<void> checkout_locked(DocInner& d, const Frontiers& version,
                                 std::optional<DocInner::Ticket>& told) {
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  if (auto held = check_checkout_holds_txn_slot(d); !held.ok()) return held;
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
        KesuError::with_text(KesuErrorKind::NotFoundError,
                             "Cannot find the specified version " + frontiers_debug(*shrunk)));
  KesuResult<void> r = d.checkout_state(*to_vv, *shrunk);
  if (r.ok()) d.detached = !(*shrunk == d.oplog->dag().frontiers());
  told = d.to_tell(d.take_events());
  return r;
}

// checkout_to_latest's move of the state, under the lock: its result, the
// notice of its events in `told`, and in `renew` whether the document goes
// on under a fresh peer id (detached editing is on).
KesuResult<void> checkout_to_latest_locked(DocInner& d, std::optional<DocInner::Ticket>& told,
                                           bool& renew) {
  DocLock g(d, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::kesu", {"span", "CheckoutToLatest"},
              {"peer", d.peer});
  if (auto held = check_checkout_holds_txn_slot(d); !held.ok()) return held;
  KesuResult<void> r = d.checkout_state(d.oplog->dag().vv(), d.oplog->dag().frontiers());
  if (r.ok()) {
    renew = d.config->detached_editing();
    d.detached = false;
  }
  told = d.to_tell(d.take_events());
  return r;
}
}  // namespace

// Every step below runs whatever a callback throws while the step before
// it tells its subscribers; the first exception is rethrown once they ran.

KesuResult<void> KesuDoc::checkout(const Frontiers& version) {
  FirstException threw;
  threw.run([&] { inner_->commit_on_the_way(); });
  std::optional<DocInner::Ticket> told;
  KesuResult<void> r = checkout_locked(*inner_, version, told);
  threw.run([&] { inner_->tell_through(told); });
  threw.rethrow();
  return r;
}

KesuResult<void> KesuDoc::checkout_to_latest() {
  FirstException threw;
  // Edits made while checked out (detached editing) are committed first.
  threw.run([&] { inner_->commit_on_the_way(); });
  std::optional<DocInner::Ticket> told;
  bool renew = false;
  KesuResult<void> r = checkout_to_latest_locked(*inner_, told, renew);
  threw.run([&] { inner_->tell_through(told); });
  // Changes made while checked out used the current peer id on a branch of
  // their own: the document continues under a fresh one.
  if (renew) threw.run([&] { r = renew_peer_id(); });
  threw.rethrow();
  return r;
}

bool KesuDoc::is_detached() const {
  DocLock g(*inner_);
  return inner_->detached;
}

VersionVector KesuDoc::oplog_vv() const {
  DocLock g(*inner_);
  return inner_->oplog->dag().vv();
}

bool KesuDoc::oplog_vv_equals(const VersionVector& v) const {
  DocLock g(*inner_);
  return inner_->oplog->dag().vv() == v;
}

Counter KesuDoc::oplog_vv_get(PeerID peer) const {
  DocLock g(*inner_);
  return inner_->oplog->dag().vv().get(peer);
}

VersionVector KesuDoc::shallow_root_version() const {
  DocLock g(*inner_);
  return inner_->oplog->dag().shallow_start_vv();
}

Frontiers KesuDoc::oplog_frontiers() const {
  DocLock g(*inner_);
  return inner_->oplog->dag().frontiers();
}

Frontiers KesuDoc::state_frontiers() const {
  DocLock g(*inner_);
  return inner_->state->frontiers();
}

std::optional<int64_t> KesuDoc::change_timestamp(ID id) const {
  DocLock g(*inner_);
  auto b = inner_->oplog->change_store().get_block(id);
  if (!b) return std::nullopt;
  return b->change().timestamp;
}

size_t KesuDoc::parked_changes() const {
  DocLock g(*inner_);
  size_t n = 0;
  inner_->oplog->pending_changes().visit([&](const Change&) { ++n; });
  return n;
}

KesuResult<void> KesuDoc::ensure_root_container(const ContainerID& id) {
  if (!id.is_root()) return {};
  DocLock g(*inner_, DocLock::kReportsPoison);
  if (g.poisoned()) [[unlikely]]
    return Err(poisoned_error());
  auto r = inner_->state->store().ensure_container(id);
  if (!r.ok()) return Err(std::move(r).error());
  return {};
}

bool KesuDoc::has_container(const ContainerID& id) const {
  if (id.is_root() && !id.is_mergeable_child()) return true;
  DocLock g(*inner_);
  return inner_->state->does_container_exist(id);
}

bool KesuDoc::is_reachable(const ContainerID& id) const {
  DocLock g(*inner_);
  return inner_->state->is_reachable(id);
}

KesuValue KesuDoc::get_deep_value() const {
  DocLock g(*inner_);
  auto v = inner_->state->get_deep_value();
  if (!v.ok()) throw InternalError("the state cannot be read: " + v.error().message());
  return std::move(v).value();
}

Bytes KesuDoc::export_state_bytes() const {
  DocLock g(*inner_);
  SharedBytes b = inner_->export_state();
  return Bytes(b.view().begin(), b.view().end());
}

}  // namespace kesu
