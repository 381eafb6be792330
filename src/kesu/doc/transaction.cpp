// Explicit transactions and the `_with_txn` forms of the handler edits. An
// edit through a transaction runs the handler's own edit with the
// transaction named for this thread: the document then puts the edit into
// that transaction and no other.
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
#include "kesu/doc/position_error.h"
#include "kesu/encoding/value_checks.h"
#include "util/log.h"

namespace kesu {

struct TxnAccess {
  static bool is_detached(const Handler& h) { return h.local_ != nullptr; }
  static DocInner* doc(const Handler& h) { return h.doc_.get(); }
  static std::shared_ptr<DocInner> doc(const Transaction& t) { return t.doc_.lock(); }
  static uint64_t serial(const Transaction& t) { return t.serial_; }
};

namespace {

PeerID peer_of(DocInner& d) {
  // The peer id is no part of the history or the state: a poisoned
  // document still names it.
  DocLock g(d, DocLock::kReportsPoison);
  return d.peer;
}

// Runs `edit` (a plain handler edit) inside `txn`. A transaction of another
// document is refused with UnmatchedContext where the edit would record its
// operation, after the edit's own checks (bounds, values, an unchanged
// value): `found` is this document's peer, `expected` the transaction's
// document's (or `found` when that is gone).
template <typename F>
auto in_txn(const Handler& h, Transaction& txn, F&& edit) -> decltype(edit()) {
  if (TxnAccess::is_detached(h)) return Err(detached::misuse());
  DocInner* d = TxnAccess::doc(h);
  std::shared_ptr<DocInner> owner = TxnAccess::doc(txn);
  TxnScope scope{d, TxnAccess::serial(txn)};
  if (owner.get() != d) {
    scope.foreign = true;
    scope.found = peer_of(*d);
    scope.expected = owner ? peer_of(*owner) : scope.found;
  }
  const TxnScope* outer = std::exchange(t_txn_scope, &scope);
  d->scoped_edits.fetch_add(1, std::memory_order_relaxed);
  struct Restore {
    DocInner* d;
    const TxnScope* outer;
    ~Restore() {
      t_txn_scope = outer;
      d->scoped_edits.fetch_sub(1, std::memory_order_relaxed);
    }
  } restore{d, outer};
  return edit();
}

// The end of a deletion of `n` from `pos`; the largest value when the sum
// overflows.
size_t end_of(size_t pos, size_t n) {
  return pos + n < pos ? SIZE_MAX : pos + n;
}

// A detached text's answer to a transaction form of an insert, in the
// order the checks are made on any text: an insert without attributes in
// code points is refused at once; any other checks the position's bound
// (in its unit; entity positions are not checked) and the character
// boundary first.
KesuError detached_text_insert(const TextHandler& t, size_t pos, bool attrs, TextUnit unit) {
  if (!attrs && unit == TextUnit::Unicode) return detached::misuse();
  if (unit != TextUnit::Entity)
    if (const size_t len = t.len(unit); pos > len) return out_of_bound_at(pos, len);
  if (auto r = t.check_char_boundary(pos, unit); !r.ok()) return std::move(r).error();
  return detached::misuse();
}

}  // namespace

Transaction::~Transaction() {
  if (finished_) return;
  // Dropping an uncommitted transaction commits it.
  BRENVIK_LOG(brenvik::LogLevel::Trace, "kesu_internal::txn", {"span", "drop"});
  try {
    commit();
  } catch (...) {
    // A destructor may not throw; an internal failure poisoned the document.
  }
}

void Transaction::set_options(const CommitSettings& settings) {
  auto d = doc_.lock();
  if (!d || finished_) return;
  // A poisoned document stops the call (DocPoisoned): the options would
  // go with a change that can no longer be committed.
  DocLock g(*d);
  if (d->txn && d->txn->serial == serial_) set_txn_options(*d->txn, settings);
}

void Transaction::commit() {
  if (std::exchange(finished_, true)) return;
  auto d = doc_.lock();
  if (!d) return;
  // Found poisoned, or poisoned by this very commit: the edits are in no
  // change, and the caller must not take the call for a commit.
  if (!d->commit_entry(CommitOptions{}, serial_)) throw DocPoisoned();
}

bool Transaction::is_finished() const {
  if (finished_) return true;
  auto d = doc_.lock();
  if (!d) return true;
  DocLock g(*d);
  return !d->txn || d->txn->serial != serial_;
}

KesuResult<void> MapHandler::insert_with_txn(Transaction& txn, std::string_view key,
                                             KesuValue value) {
  if (TxnAccess::is_detached(*this)) {
    // A value the key holds already is no edit, and needs no document.
    if (auto r = ensure_no_container_value(value); !r.ok()) return r;
    if (auto cur = get(key); cur && *cur == value) return {};
  }
  return in_txn(*this, txn, [&] { return insert(key, std::move(value)); });
}

KesuResult<ContainerID> MapHandler::insert_container_with_txn(Transaction& txn,
                                                              std::string_view key,
                                                              ContainerType::Kind kind) {
  return in_txn(*this, txn, [&] { return insert_container(key, kind); });
}

KesuResult<void> MapHandler::erase_with_txn(Transaction& txn, std::string_view key) {
  return in_txn(*this, txn, [&] { return erase(key); });
}

KesuResult<void> ListHandler::insert_with_txn(Transaction& txn, size_t pos, KesuValue value) {
  if (TxnAccess::is_detached(*this))
    if (const size_t n = len(); pos > n) return Err(out_of_bound_at(pos, n));
  return in_txn(*this, txn, [&] { return insert(pos, std::move(value)); });
}

KesuResult<void> ListHandler::push_with_txn(Transaction& txn, KesuValue value) {
  return in_txn(*this, txn, [&] { return insert(len(), std::move(value)); });
}

KesuResult<ContainerID> ListHandler::insert_container_with_txn(Transaction& txn, size_t pos,
                                                               ContainerType::Kind kind) {
  return in_txn(*this, txn, [&] { return insert_container(pos, kind); });
}

KesuResult<void> ListHandler::erase_with_txn(Transaction& txn, size_t pos, size_t n) {
  // Deleting nothing is no edit, wherever it is asked for.
  if (n == 0) return {};
  if (TxnAccess::is_detached(*this))
    if (const size_t end = end_of(pos, n), have = len(); end > have)
      return Err(out_of_bound_at(end, have));
  return in_txn(*this, txn, [&] { return erase(pos, n); });
}

KesuResult<void> TextHandler::insert_with_txn(Transaction& txn, size_t pos, std::string_view text,
                                              TextUnit unit) {
  if (text.empty()) return {};
  if (TxnAccess::is_detached(*this)) return Err(detached_text_insert(*this, pos, false, unit));
  return in_txn(*this, txn, [&] { return insert(pos, text, unit); });
}

KesuResult<TextStyleOverrides> TextHandler::insert_with_txn_and_attr(
    Transaction& txn, size_t pos, std::string_view text,
    const std::optional<std::map<std::string, KesuValue>>& attrs, TextUnit unit) {
  if (text.empty()) return TextStyleOverrides{};
  if (TxnAccess::is_detached(*this))
    return Err(detached_text_insert(*this, pos, attrs.has_value(), unit));
  if (!attrs)
    return in_txn(*this, txn, [&]() -> KesuResult<TextStyleOverrides> {
      if (auto r = insert(pos, text, unit); !r.ok()) return Err(std::move(r).error());
      return TextStyleOverrides{};
    });
  return in_txn(*this, txn, [&] { return insert_with_attr(pos, text, *attrs, unit); });
}

KesuResult<void> TextHandler::erase_with_txn(Transaction& txn, size_t pos, size_t n,
                                             TextUnit unit) {
  if (n == 0) return {};
  if (TxnAccess::is_detached(*this)) {
    // Length, bound and both boundaries come before the handler's form.
    const size_t end = end_of(pos, n), have = len(unit);
    if (end > have) return Err(out_of_bound_at(end, have));
    if (auto r = check_char_boundary(pos, unit); !r.ok()) return r;
    if (auto r = check_char_boundary(end, unit); !r.ok()) return r;
  }
  return in_txn(*this, txn, [&] { return erase(pos, n, unit); });
}

KesuResult<void> CounterHandler::increment_with_txn(Transaction& txn, double delta) {
  return in_txn(*this, txn, [&] { return increment(delta); });
}

KesuResult<void> MovableListHandler::insert_with_txn(Transaction& txn, size_t pos,
                                                     KesuValue value) {
  return in_txn(*this, txn, [&] { return insert(pos, std::move(value)); });
}

KesuResult<void> MovableListHandler::erase_with_txn(Transaction& txn, size_t pos, size_t n) {
  return in_txn(*this, txn, [&] { return erase(pos, n); });
}

KesuResult<void> MovableListHandler::move_with_txn(Transaction& txn, size_t from, size_t to) {
  return in_txn(*this, txn, [&] { return move(from, to); });
}

KesuResult<void> MovableListHandler::set_with_txn(Transaction& txn, size_t pos, KesuValue value) {
  return in_txn(*this, txn, [&] { return set(pos, std::move(value)); });
}

KesuResult<TreeID> TreeHandler::create_with_txn(Transaction& txn, std::optional<TreeID> parent,
                                                std::optional<size_t> index) {
  return in_txn(*this, txn, [&] { return create(parent, index); });
}

KesuResult<void> TreeHandler::move_with_txn(Transaction& txn, TreeID target,
                                            std::optional<TreeID> parent,
                                            std::optional<size_t> index) {
  return in_txn(*this, txn, [&] { return move(target, parent, index); });
}

KesuResult<void> TreeHandler::erase_with_txn(Transaction& txn, TreeID target) {
  return in_txn(*this, txn, [&] { return erase(target); });
}

}  // namespace kesu
