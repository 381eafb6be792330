// Explicit transactions and the `_with_txn` forms of the handler edits. An
// edit through a transaction runs the handler's own edit with the
// transaction named for this thread: the document then puts the edit into
// that transaction and no other.
#include "kesu/doc/detached_value.h"
#include "kesu/doc/doc_inner.h"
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
  brenvik::MutexLock g(d.mu);
  return d.peer;
}

// Runs `edit` (a plain handler edit) inside `txn`. A transaction of another
// document is refused with UnmatchedContext: `found` is this document's peer,
// `expected` the transaction's document's (or `found` when that is gone).
template <typename F>
auto in_txn(const Handler& h, Transaction& txn, F&& edit) -> decltype(edit()) {
  if (TxnAccess::is_detached(h)) return Err(detached::misuse());
  DocInner* d = TxnAccess::doc(h);
  std::shared_ptr<DocInner> owner = TxnAccess::doc(txn);
  if (owner.get() != d) {
    const PeerID found = peer_of(*d);
    const PeerID expected = owner ? peer_of(*owner) : found;
    return Err(KesuError::unmatched_context(expected, found));
  }
  const TxnScope scope{d, TxnAccess::serial(txn)};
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
  brenvik::MutexLock g(d->mu);
  if (d->txn && d->txn->serial == serial_) set_txn_options(*d->txn, settings);
}

void Transaction::commit() {
  if (std::exchange(finished_, true)) return;
  if (auto d = doc_.lock()) d->commit_entry(CommitOptions{}, serial_);
}

bool Transaction::is_finished() const {
  if (finished_) return true;
  auto d = doc_.lock();
  if (!d) return true;
  brenvik::MutexLock g(d->mu);
  return !d->txn || d->txn->serial != serial_;
}

KesuResult<void> MapHandler::insert_with_txn(Transaction& txn, std::string_view key,
                                             KesuValue value) {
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
  return in_txn(*this, txn, [&] { return erase(pos, n); });
}

KesuResult<void> TextHandler::insert_with_txn(Transaction& txn, size_t pos, std::string_view text,
                                              TextUnit unit) {
  if (text.empty()) return {};
  return in_txn(*this, txn, [&] { return insert(pos, text, unit); });
}

KesuResult<TextStyleOverrides> TextHandler::insert_with_txn_and_attr(
    Transaction& txn, size_t pos, std::string_view text,
    const std::optional<std::map<std::string, KesuValue>>& attrs, TextUnit unit) {
  if (text.empty()) return TextStyleOverrides{};
  if (!attrs)
    return in_txn(*this, txn, [&]() -> KesuResult<TextStyleOverrides> {
      if (auto r = insert(pos, text, unit); !r.ok()) return Err(std::move(r).error());
      return TextStyleOverrides{};
    });
  return in_txn(*this, txn, [&] { return insert_with_attr(pos, text, *attrs, unit); });
}

KesuResult<void> TextHandler::erase_with_txn(Transaction& txn, size_t pos, size_t n,
                                             TextUnit unit) {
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
