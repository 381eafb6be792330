// The record of the document's transaction: what one transaction collects
// between two commits, the slot that holds it across transactions, and the
// options a caller may put on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kesu/change/change.h"
#include "kesu/common/error.h"
#include "kesu/common/id.h"
#include "kesu/common/version.h"
#include "kesu/doc/edit_note.h"
#include "kesu/doc/kesu_doc.h"

namespace kesu {

struct Txn {
  Txn() = default;
  // `base` and `ops` name parts of `change`.
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  PeerID peer = 0;
  Counter first_counter = 0, next_counter = 0;
  Lamport first_lamport = 0, next_lamport = 0;
  int64_t timestamp_floor = 0;
  // The change the commit hands to the history, filled while the
  // transaction runs (its deps are the base, its ops the ops; the commit
  // sets the rest), so that a commit moves this record on instead of
  // building one and destroying it.
  Change change;
  Frontiers& base = change.deps;
  std::vector<Op>& ops = change.ops;
  // What each op looked like to the user; the commit builds the events
  // from them.
  EditNotes notes;
  // Set by the first op when the history holds no change of this peer.
  bool first_edit_of_peer = false;
  // Names this transaction among all the document opens; an explicit one
  // (KesuDoc::txn_with_origin) takes only the edits made through it.
  uint64_t serial = 0;
  bool is_explicit = false;
  // Options put on the transaction (Transaction::set_options, renewal); a
  // commit's own options take precedence. `has_settings`: any is set.
  bool has_settings = false;
  std::string origin;
  std::optional<std::string> message;
  std::optional<int64_t> explicit_timestamp;
};

// The explicit transaction the running `_with_txn` edit of this thread goes
// into (set for the call only).
struct TxnScope {
  const struct DocInner* doc = nullptr;
  uint64_t serial = 0;
  // The transaction belongs to another document: the edit runs its own
  // checks on `doc` and is refused (UnmatchedContext, `expected` the
  // transaction's document's peer, `found` this one's) where it would
  // record its operation.
  bool foreign = false;
  uint64_t expected = 0, found = 0;
};
inline thread_local const TxnScope* t_txn_scope = nullptr;

// Puts commit options on a transaction: an absent value clears the one set
// before (an absent origin is the empty origin).
inline void set_txn_options(Txn& t, const CommitSettings& s) {
  t.origin = s.origin.value_or(std::string());
  t.message = s.message;
  t.explicit_timestamp = s.timestamp;
  t.has_settings = !t.origin.empty() || t.message || t.explicit_timestamp;
}

// The error of every edit once the local commit path failed inside.
inline KesuError poisoned_error() {
  return KesuError::with_text(KesuErrorKind::Unknown, "poisoned KesuMutex");
}

// The document's transaction record, open or not. It outlives its
// transactions: opening one clears the record in place, so that a
// transaction per keystroke builds and frees no record of its own. Reads
// like std::optional<Txn>; a closed record's contents are stale.
class TxnSlot {
 public:
  explicit operator bool() const { return open_; }
  Txn& operator*() { return t_; }
  const Txn& operator*() const { return t_; }
  Txn* operator->() { return &t_; }
  const Txn* operator->() const { return &t_; }
  // Opens a transaction on the cleared record. Its base, peer, counters,
  // Lamports and timestamp floor are the opener's to set.
  // Inlined: every keystroke after a commit opens one here.
  [[gnu::always_inline]] Txn& emplace() {
    // Mostly empty: the last commit handed its ops to the history.
    if (!t_.ops.empty()) t_.ops.clear();
    t_.notes.clear();
    t_.first_edit_of_peer = false;
    t_.is_explicit = false;
    // Options are rare; kept ones (carry_) come with options only.
    if (t_.has_settings) [[unlikely]]
      settle_settings();
    open_ = true;
    return t_;
  }
  void reset() { open_ = false; }
  // Closes an empty transaction whose options the next one takes: a call
  // that commits on its way (an export, an import) must not drop what the
  // caller put on the auto-commit transaction before editing.
  void close_keeping_settings() {
    open_ = false;
    carry_ = true;
  }
  // The next transaction is not the one the kept options were for (an
  // explicit one): it takes none of them.
  void drop_kept_settings() { carry_ = false; }

 private:
  // The options of the last transaction: kept for this one when they were
  // handed on, else cleared.
  [[gnu::noinline]] void settle_settings() {
    if (!carry_) {
      t_.has_settings = false;
      t_.origin.clear();
      t_.message.reset();
      t_.explicit_timestamp.reset();
    }
    carry_ = false;
  }

  Txn t_;
  bool open_ = false;
  // Set only on a closed record with options (close_keeping_settings);
  // cleared by the next opening.
  bool carry_ = false;
};

// Where a transaction of `peer` on the version {base} starts (a commit
// leaves the state at its change's last id).
struct TxnStart {
  PeerID peer = 0;
  ID base;
  Counter next_counter = 0;
  Lamport next_lamport = 0;
  int64_t timestamp_floor = 0;
};

}  // namespace kesu
