// KesuDoc: one replicated document. Local edits go through container
// handlers into the open transaction and become one change per commit;
// changes travel between replicas as update blobs; the state can be moved to
// any version of the history (checkout) and back; subscribers are told of
// every change of the state.
//
// The document is a handle: copies share one document, and so does every
// attached handler. When the last of these handles goes, the open
// transaction is committed (subscribers hear of it) and the document is
// dropped; a Transaction does not hold it. That commit runs while the going
// handle still holds the document, so its subscribers may reach the document
// through that handle (a reference to the KesuDoc being released, say): a
// handler or a copy they make is one more handle, which keeps the document
// alive; the last of them commits again when it goes, and the document is
// freed once. A subscriber that holds a handler or a KesuDoc of its own
// document keeps that document alive until its subscription is removed: an
// app that drops its last handle while such a subscription stays leaks the
// document, and an edit not yet committed is never committed. A subscriber
// avoids the cycle by holding no handle of its own document, or by being
// removed (unsubscribe, or a false result where that removes it) before the
// app's last handle goes; removing itself through the handle it holds is
// safe, and that handle, the last one then, commits when it goes. Every call
// takes the document's lock for its duration; subscriber callbacks run after
// the lock has been released, so they may edit, commit or import. A call
// that fails (throws) while it holds the lock poisons the document: from
// then on no operation goes on past its lock, as the history and the state
// may disagree ("poisoned KesuMutex": an error result, or, for a call that
// has none, such as a read or a commit, a std::runtime_error).
//
// Subscribers hear the document in one order, that of its versions: every
// batch of events, every local update and every peer-id change reaches each
// subscriber it concerns once, in the order the document made them, whatever
// thread made them (a subscriber added later hears from then on). One thread
// at a time tells them: the thread whose call made the next one, or the one
// telling already. A call that made one returns once its own and every
// earlier one were told to every subscriber (so an export that commits on its
// way holds what the subscribers answered). A commit that makes none, having
// found nothing of its own to commit (it had no edit, or another thread's
// commit took its edits), returns likewise once every one made before it
// looked was told, the one holding its edits included; one that meets
// another thread's commit while that commit asks its pre-commit or
// first-commit subscribers first waits for that commit's notice to be made
// (outside every callback: inside one it goes on at once). The exceptions:
//  - a commit (or import, checkout, peer change) made inside a callback on
//    the thread that is telling is told after the one being told, to every
//    subscriber, and the call returns at once;
//  - a call made inside a callback, on a thread whose wait for the telling
//    thread would close a cycle of waits (the telling thread waits, through
//    documents whose callbacks commit to each other, for this one), returns
//    at once: the telling thread tells it in its turn. Waits that callbacks
//    make of their own (a lock, a future, a sleep) are not seen: a callback
//    that waits for a commit on another thread to return may wait for the
//    commit that called it;
//  - once its own notice was told, a telling thread goes on with those left
//    to it (the two cases above) only while no other thread waits to tell
//    its own: a call outside every callback never waits for the notices of
//    later commits unless nobody else would tell them.
// A callback that throws does not keep a notice from the other subscribers,
// nor the later notices from anyone; the first exception is rethrown to the
// thread that was telling, once its call is done (the commit itself stands).
// Nor does it cost a call a step: a call that tells on its way (an import,
// checkout or peer renewal telling the commit it makes first,
// checkout_to_latest telling its events before it renews the peer id under
// detached editing) does every step it owes, and rethrows the first
// exception once they all ran.
// Pre-commit and first-commit notices are asked by the committing thread
// before its change is stored: a commit goes on with what its pre-commit
// subscribers amend; another commit of the document meanwhile commits
// nothing (the running one takes the transaction; see above for when it
// returns), and an export of the state asked meanwhile from inside a
// callback is refused, as while an explicit transaction holds edits.
//
// A subscriber's callback, and everything its closure owns, is destroyed
// once it was removed and its last call has ended, on whichever thread that
// is. A subscriber whose state another thread may free (a view closed from
// inside a callback) owns that state through its closure (a shared_ptr it
// captures) rather than pointing at the host's: unsubscribe() from inside a
// callback does not wait for a call running on another thread, which may
// still read that state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kesu/common/container_id.h"
#include "kesu/common/error.h"
#include "kesu/common/id.h"
#include "kesu/common/value.h"
#include "kesu/common/version.h"
#include "kesu/doc/export_mode.h"
#include "kesu/shared_arena/container_idx.h"

namespace kesu {

struct DocEvent;
struct ContainerEvent;
class KesuDoc;
class TextStyleConfig;

struct DocOptions {
  // None: drawn from the operating system's random source.
  std::optional<PeerID> peer;
  // When set, a commit without an explicit timestamp is stamped from this
  // clock (milliseconds since the Unix epoch), rounded to whole seconds.
  std::function<uint64_t()> clock_ms{};
  // Changes of a peer committed within this many seconds may be stored as one.
  int64_t merge_window_s = 1000;
  // Parked changes (waiting for a dependency) kept at most.
  size_t max_parked_changes = 1 << 16;
  // The document's value leaves out root containers whose value is empty.
  bool hide_empty_roots = false;
  // Style key -> how marks of that key grow when text is typed at their
  // edges. Shared: whoever holds the handle may change it, and the next mark
  // follows. None: the built-in table (TextStyleConfig::builtin).
  std::shared_ptr<TextStyleConfig> text_style_config{};
};

struct CommitOptions {
  std::string origin;
  std::optional<std::string> message;
  std::optional<int64_t> timestamp;  // seconds
};

// The options a caller puts on a transaction (Transaction::set_options,
// KesuDoc::renew_txn_if_auto_commit). `renew_at_once` is not stored.
struct CommitSettings {
  std::optional<int64_t> timestamp;  // seconds
  std::optional<std::string> origin;
  std::optional<std::string> message;
  bool renew_at_once = false;
};

// Settings every holder of the document sees at once; each may be changed
// at any time, from any thread.
class DocConfig {
 public:
  // The cells it shares with the document's history and state; fresh ones
  // when none are given.
  DocConfig(std::shared_ptr<std::atomic<int64_t>> merge_window = nullptr,
            std::shared_ptr<std::atomic<bool>> hide_empty_roots = nullptr)
      : merge_window_(merge_window ? std::move(merge_window)
                                   : std::make_shared<std::atomic<int64_t>>(1000)),
        hide_empty_roots_(hide_empty_roots ? std::move(hide_empty_roots)
                                           : std::make_shared<std::atomic<bool>>(false)) {}
  // A checked-out document accepts edits; they branch from the version
  // checked out, and checkout_to_latest then continues under a fresh peer id.
  void set_detached_editing(bool on) { detached_editing_.store(on, std::memory_order_release); }
  bool detached_editing() const { return detached_editing_.load(std::memory_order_acquire); }
  // A commit without an explicit timestamp is stamped with the wall clock
  // (DocOptions::clock_ms when given), in seconds; off: with 0. A document
  // created with a clock stamps whatever this says.
  void set_stamp_commits(bool on) { stamp_commits_.store(on, std::memory_order_release); }
  bool stamp_commits() const { return stamp_commits_.load(std::memory_order_acquire); }
  // Local changes of a peer committed within this many seconds of the one
  // before may be stored as one (DocOptions::merge_window_s); the next
  // commit follows a change.
  void set_merge_window(int64_t seconds) {
    merge_window_->store(seconds, std::memory_order_release);
  }
  int64_t merge_window() const { return merge_window_->load(std::memory_order_acquire); }
  // The document's value leaves out root containers whose value is empty
  // (DocOptions::hide_empty_roots); the next read follows a change.
  void set_hide_empty_roots(bool on) { hide_empty_roots_->store(on, std::memory_order_release); }
  bool hide_empty_roots() const { return hide_empty_roots_->load(std::memory_order_acquire); }

 private:
  std::atomic<bool> detached_editing_{false};
  std::atomic<bool> stamp_commits_{false};
  std::shared_ptr<std::atomic<int64_t>> merge_window_;
  std::shared_ptr<std::atomic<bool>> hide_empty_roots_;
};

// Per peer, a counter range [start, end). Several runs of one peer are
// covered by one entry: the smallest start and the largest end.
using CounterRanges = std::map<PeerID, std::pair<Counter, Counter>>;

// What an import did: the counter ranges added to the history (parked
// changes it released included), the spans parked because a dependency is
// missing (with the first missing dependency), and changes refused because
// the parking place was full.
struct ImportStatus {
  CounterRanges imported;
  std::vector<std::pair<IdSpan, ID>> parked;
  size_t dropped = 0;
  // The counter ranges of this import's own changes that were parked; none
  // when none was.
  std::optional<CounterRanges> pending;
};

using ExportResult = brenvik::Result<Bytes, KesuEncodeError>;

// The unit of a text position: UTF-8 bytes, code points, UTF-16 code
// units, event positions (counted as code points) or entities (code points
// plus one per style anchor, the text state's own address).
enum class TextUnit : uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3, Entity = 4 };

// Style keys and values that text asked to carry some attributes lacks where
// it was typed: a null value where the attributes drop a style.
using TextStyleOverrides = std::vector<std::pair<std::string, KesuValue>>;

// The seconds a commit records for a wall clock reading in milliseconds:
// rounded to the nearest second.
int64_t stamp_seconds_from_millis(uint64_t ms);

// ---- handles -----------------------------------------------------------------------

struct DocInner;

// A reference to a document's record that counts as one of its handles (a
// KesuDoc or an attached handler holds one). The record's memory is shared
// with whatever else holds it for a while; the handles decide when the
// document is released: the reference that takes the count to zero commits
// the open transaction while it still holds the record (so a handle made
// meanwhile keeps the record alive), and only then lets go of it.
class CountedDocRef {
 public:
  CountedDocRef() = default;
  // One more handle on `d` (none when null).
  explicit CountedDocRef(std::shared_ptr<DocInner> d);
  CountedDocRef(const CountedDocRef& o);
  // The handle moves with the reference: `o` is left empty.
  CountedDocRef(CountedDocRef&& o) noexcept = default;
  CountedDocRef& operator=(const CountedDocRef& o);
  CountedDocRef& operator=(CountedDocRef&& o) noexcept;
  ~CountedDocRef() { release(); }

  DocInner* get() const { return d_.get(); }
  DocInner& operator*() const { return *d_; }
  DocInner* operator->() const { return d_.get(); }
  explicit operator bool() const { return d_ != nullptr; }
  // The record as a plain shared reference (a Transaction keeps it weakly).
  const std::shared_ptr<DocInner>& shared() const { return d_; }
  // Gives up this handle now (the last one commits first, while this still
  // holds the record); leaves this empty.
  void reset() noexcept { release(); }

 private:
  // Gives up this handle; the last one commits first. Leaves this empty.
  void release() noexcept;
  std::shared_ptr<DocInner> d_;
};

// ---- handlers ----------------------------------------------------------------------

struct DetachedValue;
class Transaction;
class ValueOrHandler;

// A handler is attached (it edits a container of a document) or detached: it
// holds a value of its own (a text with its marks, a list, movable list, map,
// counter or tree), which its edits change, until the value is placed into a
// document as a new child container (MapHandler::insert_detached,
// ListHandler::insert_detached).
// Copies of a handler share its document or its value. An attached handler
// is a handle on its document, as a KesuDoc is (see above).
class Handler {
 public:
  // An attached handler of the container `id` in `doc` (registered in the
  // document when new; a second handler of the id gets the same index).
  static Handler new_attached(ContainerID id, KesuDoc doc);
  // The container's id. A detached handler has none of its own and gives
  // the placeholder Normal {peer all ones, counter 0, its kind}.
  const ContainerID& id() const { return id_; }
  ContainerType kind() const { return id_.container_type(); }
  ContainerIdx idx() const { return idx_; }
  bool is_attached() const { return static_cast<bool>(doc_); }
  // The container's value with its child containers' values nested.
  KesuResult<KesuValue> get_deep_value() const;
  // For diagnostics: the kind's name and the container id ("MapHandler
  // cid:root-m:Map", "TextHandler(cid:...)"), or for a detached handler its
  // kind's name and "Detached" ("TextHandler(Unattached)"; a detached
  // movable list shows its placeholder id).
  std::string debug() const;

 public:
  // Handlers come from the document (KesuDoc::get_map and the like).
  Handler(CountedDocRef doc, ContainerID id, ContainerIdx idx)
      : doc_(std::move(doc)), id_(std::move(id)), idx_(idx) {}
  Handler(const Handler&) = default;
  Handler(Handler&&) = default;
  // The handler is wholly the new one (document, id, index) before the
  // document it held is given up: when that was the document's last handle,
  // its commit's subscribers may read this handler.
  Handler& operator=(const Handler& o);
  Handler& operator=(Handler&& o) noexcept;
  // The document is given up first: when this is its last handle, the
  // commit that runs then may reach the document through this handler
  // (copy it, read its id), so every other member must still be alive.
  ~Handler() { doc_.reset(); }

 protected:
  explicit Handler(std::shared_ptr<DetachedValue> local);
  CountedDocRef doc_;  // attached handlers only
  ContainerID id_;
  ContainerIdx idx_;
  std::shared_ptr<DetachedValue> local_;  // detached handlers only
  friend class KesuDoc;
  friend struct DetachedAccess;
  friend struct TxnAccess;
};

class MapHandler : public Handler {
 public:
  static MapHandler new_detached();
  // A new child container under the key holding the detached handler's
  // value (nested detached containers included); its id is returned. A
  // detached map keeps the child detached, shared with its handler, under a
  // placeholder id of its own (get names it, get_value_or_container gives
  // its handler) until the map is placed into a document; a child that
  // holds this map is refused (ArgErr).
  KesuResult<ContainerID> insert_detached(std::string_view key, const Handler& detached);
  KesuResult<void> insert(std::string_view key, KesuValue value);
  // A new child container under the key; its id is returned.
  KesuResult<ContainerID> insert_container(std::string_view key, ContainerType::Kind kind);
  KesuResult<void> erase(std::string_view key);
  // The key's value; the marker of this map's mergeable child reads as
  // that child container.
  std::optional<KesuValue> get(std::string_view key) const;
  // The entry, a container value as an attached handler of that container.
  std::optional<ValueOrHandler> get_value_or_container(std::string_view key) const;
  size_t len() const;
  // The same edits in the explicit transaction `txn` (of this handler's
  // document: else UnmatchedContext; a detached handler:
  // MisuseDetachedContainer).
  KesuResult<void> insert_with_txn(Transaction& txn, std::string_view key, KesuValue value);
  KesuResult<ContainerID> insert_container_with_txn(Transaction& txn, std::string_view key,
                                                    ContainerType::Kind kind);
  KesuResult<void> erase_with_txn(Transaction& txn, std::string_view key);
  // The mergeable child of `kind` under the key: its id follows from this
  // map, the key and the kind alone, so that peers that create it at the
  // same time name one container. Writes the child's marker under the key
  // unless it is there already, and returns the child's id. A detached map
  // or an unknown kind is refused.
  KesuResult<ContainerID> ensure_mergeable(std::string_view key, ContainerType::Kind kind);
  using Handler::Handler;
};

class ListHandler : public Handler {
 public:
  static ListHandler new_detached();
  // As MapHandler::insert_detached, at a position.
  KesuResult<ContainerID> insert_detached(size_t pos, const Handler& detached);
  KesuResult<void> insert(size_t pos, KesuValue value);
  KesuResult<ContainerID> insert_container(size_t pos, ContainerType::Kind kind);
  // A count of 0 succeeds wherever `pos` is (a detached list still checks
  // `pos`).
  KesuResult<void> erase(size_t pos, size_t len);
  std::optional<KesuValue> get(size_t pos) const;
  size_t len() const;
  // The same edits in the explicit transaction `txn` (as MapHandler's).
  KesuResult<void> insert_with_txn(Transaction& txn, size_t pos, KesuValue value);
  KesuResult<void> push_with_txn(Transaction& txn, KesuValue value);
  KesuResult<ContainerID> insert_container_with_txn(Transaction& txn, size_t pos,
                                                    ContainerType::Kind kind);
  KesuResult<void> erase_with_txn(Transaction& txn, size_t pos, size_t len);
  using Handler::Handler;
};

// One run of a text with the style attributes that cover it.
struct TextSpan {
  std::string text;
  std::map<std::string, KesuValue> attributes;
  bool operator==(const TextSpan&) const = default;
};

class TextHandler : public Handler {
 public:
  // A detached text keeps its marks (by the built-in style table) and
  // brings them along when it is placed into a document.
  static TextHandler new_detached();
  KesuResult<void> insert(size_t pos, std::string_view text, TextUnit unit = TextUnit::Unicode);
  // Inserts as insert() and tells how `attrs` differ from the styles the
  // text takes there (style_overrides); the text is inserted all the same,
  // the caller marks it with the overrides it wants. An empty text succeeds
  // with no overrides and no check.
  KesuResult<TextStyleOverrides> insert_with_attr(size_t pos, std::string_view text,
                                                  const std::map<std::string, KesuValue>& attrs,
                                                  TextUnit unit = TextUnit::Unicode);
  KesuResult<void> erase(size_t pos, size_t len, TextUnit unit = TextUnit::Unicode);
  // The same edits in the explicit transaction `txn`. An empty text succeeds
  // with nothing checked; without `attrs` the override list is empty.
  KesuResult<void> insert_with_txn(Transaction& txn, size_t pos, std::string_view text,
                                   TextUnit unit = TextUnit::Unicode);
  KesuResult<TextStyleOverrides> insert_with_txn_and_attr(
      Transaction& txn, size_t pos, std::string_view text,
      const std::optional<std::map<std::string, KesuValue>>& attrs,
      TextUnit unit = TextUnit::Unicode);
  KesuResult<void> erase_with_txn(Transaction& txn, size_t pos, size_t len,
                                  TextUnit unit = TextUnit::Unicode);
  // Gives [start, end) the style `key` = `value`. Text typed later at an
  // edge of the range takes the style as the document's style configuration
  // says for the key; a key it lacks is refused (StyleConfigMissing). A null
  // value removes the style (unmark).
  KesuResult<void> mark(size_t start, size_t end, std::string_view key, KesuValue value,
                        TextUnit unit = TextUnit::Unicode);
  KesuResult<void> unmark(size_t start, size_t end, std::string_view key,
                          TextUnit unit = TextUnit::Unicode);
  // The text in runs of uniform style (a null-valued style counts as absent).
  std::vector<TextSpan> get_richtext() const;
  std::string to_string() const;
  size_t len(TextUnit unit = TextUnit::Unicode) const;
  size_t len_utf8() const { return len(TextUnit::Bytes); }
  size_t len_utf16() const { return len(TextUnit::Utf16); }
  // An index in one unit as an index in another (see text_translate_pos):
  // none for Entity on either side or an index past the end.
  std::optional<size_t> translate_pos(size_t index, TextUnit from, TextUnit to) const;
  // UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint for a Bytes / Utf16
  // position inside a character; anything else passes.
  KesuResult<void> check_char_boundary(size_t pos, TextUnit unit) const;
  using Handler::Handler;

 private:
  // The attached insert under one hold of the document's lock; `styles`,
  // when given, gets the styles the inserted text takes there.
  KesuResult<void> insert_attached(size_t pos, std::string_view text, TextUnit unit,
                                   std::map<std::string, KesuValue>* styles);
};

class CounterHandler : public Handler {
 public:
  static CounterHandler new_detached();
  KesuResult<void> increment(double delta);
  double value() const;
  KesuResult<void> increment_with_txn(Transaction& txn, double delta);
  using Handler::Handler;
};

// A list whose elements can also be moved and overwritten in place.
// Positions count the elements (user indices).
class MovableListHandler : public Handler {
 public:
  // A list of values of its own; placed into a document by insert_detached
  // of a map or a list. insert_container needs a document.
  static MovableListHandler new_detached();
  KesuResult<void> insert(size_t pos, KesuValue value);
  KesuResult<ContainerID> insert_container(size_t pos, ContainerType::Kind kind);
  KesuResult<void> erase(size_t pos, size_t len);
  // Moves the element at `from` so that it ends at index `to`.
  KesuResult<void> move(size_t from, size_t to);
  // Overwrites the value of the element at `pos`; an equal value records
  // nothing.
  KesuResult<void> set(size_t pos, KesuValue value);
  std::optional<KesuValue> get(size_t pos) const;
  size_t len() const;
  // The same edits in the explicit transaction `txn` (as MapHandler's).
  KesuResult<void> insert_with_txn(Transaction& txn, size_t pos, KesuValue value);
  KesuResult<void> erase_with_txn(Transaction& txn, size_t pos, size_t len);
  KesuResult<void> move_with_txn(Transaction& txn, size_t from, size_t to);
  KesuResult<void> set_with_txn(Transaction& txn, size_t pos, KesuValue value);
  using Handler::Handler;
};

// A movable tree. Nodes are named by the id of the operation that created
// them; a node's parent is another node or none (the top level). Sibling
// order is by a fractional index chosen from the requested child index.
class TreeHandler : public Handler {
 public:
  // A tree of its own (nodes named by the placeholder peer, with metadata
  // maps), rebuilt node by node when placed into a document: the nodes get
  // new ids there.
  static TreeHandler new_detached();
  // A new node under `parent` at child index `index` (none: after the last
  // child).
  KesuResult<TreeID> create(std::optional<TreeID> parent,
                            std::optional<size_t> index = std::nullopt);
  // Moves a live node; a move under itself or a descendant is refused.
  KesuResult<void> move(TreeID target, std::optional<TreeID> parent,
                        std::optional<size_t> index = std::nullopt);
  KesuResult<void> erase(TreeID target);
  // The node's metadata map (a map container tied to the node).
  KesuResult<MapHandler> meta(TreeID node);
  // The live children of `parent` (none: the top level), in sibling order.
  std::vector<TreeID> children(std::optional<TreeID> parent) const;
  // The parent of a live node (an inner none: the top level); none when the
  // node is missing or deleted.
  std::optional<std::optional<TreeID>> parent(TreeID node) const;
  bool contains(TreeID node) const;
  // The same edits in the explicit transaction `txn` (as MapHandler's).
  KesuResult<TreeID> create_with_txn(Transaction& txn, std::optional<TreeID> parent,
                                     std::optional<size_t> index = std::nullopt);
  KesuResult<void> move_with_txn(Transaction& txn, TreeID target, std::optional<TreeID> parent,
                                 std::optional<size_t> index = std::nullopt);
  KesuResult<void> erase_with_txn(Transaction& txn, TreeID target);
  using Handler::Handler;
};

// A handler of a container of a kind this engine does not know: it only
// names the container.
class UnknownHandler : public Handler {
 public:
  using Handler::Handler;
};

// A value read from a document where a container value stands for the
// container itself: a plain value, or an attached handler of the container.
class ValueOrHandler {
 public:
  // A container value becomes a handler of that container in `doc`; any
  // other value stays a value.
  static ValueOrHandler from_value(KesuValue value, const KesuDoc& doc);
  // A value that is no container value, as it is.
  static ValueOrHandler plain(KesuValue value) { return ValueOrHandler(std::move(value)); }
  static ValueOrHandler of_handler(Handler h) { return ValueOrHandler(std::move(h)); }
  // A value as it is; a handler as the container value of its id.
  KesuValue to_value() const;
  bool is_handler() const { return std::holds_alternative<Handler>(v_); }
  // The handler, or null for a plain value.
  const Handler* handler() const { return std::get_if<Handler>(&v_); }
  // The plain value, or null for a handler.
  const KesuValue* value() const { return std::get_if<KesuValue>(&v_); }

 private:
  explicit ValueOrHandler(std::variant<KesuValue, Handler> v) : v_(std::move(v)) {}
  std::variant<KesuValue, Handler> v_;
};

// ---- the document --------------------------------------------------------------------

using SubscriptionId = uint64_t;

// What one subscriber is told of one batch: the container it subscribed to
// (none: the whole document), the events of that container and of the
// containers below it, and the whole batch. Valid for the call only.
struct SubscriberEvent {
  std::optional<ContainerID> target;
  std::vector<const ContainerEvent*> events;
  const DocEvent* batch = nullptr;
};

// Document-event subscribers stay until unsubscribed: the result is not a
// request to stop.
using DocEventCallback = std::function<bool(const SubscriberEvent&)>;
using LocalUpdateCallback = std::function<bool(const Bytes&)>;

// What pre-commit subscribers are shown of the change about to be stored.
struct ChangeSummary {
  ID id;
  Lamport lamport = 0;
  int64_t timestamp = 0;  // before any amendment
  std::optional<std::string> message;
  Frontiers deps;
  uint32_t len = 0;  // atoms of the change
};

// What pre-commit subscribers may change: a message replaces the change's
// message, a timestamp its timestamp (as it is: not raised to the floor
// earlier changes set).
struct ChangeAmendment {
  std::optional<std::string> message;
  std::optional<int64_t> timestamp;
};

// Pre-commit: the change, the commit's origin and the amendment. The
// document refuses edits while these run. Return false to stop receiving.
using PreCommitCallback =
    std::function<bool(const ChangeSummary&, const std::string& origin, ChangeAmendment&)>;
// A peer's first change in this document is about to be committed.
using FirstCommitCallback = std::function<bool(PeerID)>;
// The document's peer id changed: the new peer and the counter its next
// change takes.
using PeerIdChangeCallback = std::function<bool(ID)>;

// An explicit transaction of a document (KesuDoc::txn_with_origin): the
// `_with_txn` edits of the handlers go into it, and it becomes one change
// when committed. While it is open the document takes no other edits
// (DuplicatedTransactionError). Only its own commit, dropping it, or the
// release of the document's last handle commits it: the document's commit (KesuDoc::commit, and the
// one an export, import, checkout or peer renewal makes on its way) leaves it open. Meanwhile an
// import or a checkout is refused (the state holds its edits), so is a
// snapshot-kind export once it holds edits (an updates export carries the
// committed changes), and so is a change of the peer id.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept
      : doc_(std::move(o.doc_)), serial_(o.serial_), finished_(std::exchange(o.finished_, true)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Origin, message and timestamp of the commit to come; an absent one
  // clears what was set before (an absent origin is the empty origin).
  // Throws std::runtime_error ("poisoned KesuMutex") on a poisoned document.
  void set_options(const CommitSettings& settings);
  // Commits the transaction (nothing when it has no operations, is
  // finished, or its document is gone). Throws std::runtime_error
  // ("poisoned KesuMutex") when its edits could not be committed: the
  // document was poisoned, or this commit failed inside and poisoned it.
  // The transaction is finished either way.
  void commit();
  // Committed, here or by a document-wide commit.
  bool is_finished() const;

 private:
  friend class KesuDoc;
  friend struct TxnAccess;
  Transaction(std::weak_ptr<struct DocInner> doc, uint64_t serial)
      : doc_(std::move(doc)), serial_(serial) {}
  std::weak_ptr<struct DocInner> doc_;
  uint64_t serial_ = 0;
  bool finished_ = false;
};

// Where an injected commit failure strikes (tests only).
enum class CommitFault : uint8_t { None, BeforeGraph, AfterGraph, MissingNote };

class KesuDoc {
 public:
  explicit KesuDoc(DocOptions options = {});

  // The document's shared settings.
  DocConfig& config() const;
  // Not checked out, or detached editing is on.
  bool can_edit() const;

  // Opens an explicit transaction. `origin` only closes the events recorded
  // before it when they have another origin; the commit's events and
  // pre-commit subscribers carry the origin set on the transaction
  // (set_options) or given to its commit, none by default. Refused on a
  // checked-out document without detached editing (TransactionError), and
  // while any other transaction is open, an auto-commit one with no edit
  // yet included (DuplicatedTransactionError).
  KesuResult<Transaction> txn_with_origin(std::string_view origin);
  // Turns auto-commit on and opens its transaction unless one is open or the
  // document is checked out without detached editing. Edits through the
  // handlers' plain forms start it themselves. Throws std::runtime_error
  // ("poisoned KesuMutex") on a poisoned document.
  void start_auto_commit();
  // After a commit: opens the next auto-commit transaction with `settings`
  // (none when auto-commit is off, a transaction is open, or the document
  // cannot be edited). A call that commits on its way (export, import,
  // checkout, peer renewal) keeps the options of an auto-commit transaction
  // that held no edit for the next one; a plain commit drops them. With
  // auto-commit on, a poisoned document makes it throw std::runtime_error
  // ("poisoned KesuMutex").
  void renew_txn_if_auto_commit(std::optional<CommitSettings> settings = std::nullopt);

  PeerID peer_id() const;
  // Refused while the open transaction holds operations, and while an
  // explicit transaction is open ("Cannot change peer id during
  // transaction"). Peer-id-change subscribers are told of the new id.
  KesuResult<void> set_peer_id(PeerID peer);
  // A fresh random peer id (never the reserved largest value), as
  // set_peer_id; the open auto-commit transaction is committed first.
  KesuResult<void> renew_peer_id();

  MapHandler get_map(std::string_view name);
  ListHandler get_list(std::string_view name);
  TextHandler get_text(std::string_view name);
  CounterHandler get_counter(std::string_view name);
  MovableListHandler get_movable_list(std::string_view name);
  TreeHandler get_tree(std::string_view name);
  // A handler of a child container (an id from insert_container or a value).
  MapHandler map_of(const ContainerID& id);
  ListHandler list_of(const ContainerID& id);
  TextHandler text_of(const ContainerID& id);
  CounterHandler counter_of(const ContainerID& id);
  MovableListHandler movable_list_of(const ContainerID& id);
  TreeHandler tree_of(const ContainerID& id);

  // Commits the open auto-commit transaction (nothing happens when it has no
  // ops); an explicit transaction is left to its caller.
  void commit(const CommitOptions& options);
  // The same with no options (the commit after every keystroke builds none).
  void commit();

  // Changes the history holds beyond `from` (empty: everything): the
  // committed ones (the edits of an open explicit transaction are in none
  // yet).
  KesuResult<Bytes> export_updates(const VersionVector& from = {});
  // The changes of each peer p from from[p] up to to[p] (exclusive).
  KesuResult<Bytes> export_updates_range(const VersionVector& from, const VersionVector& to);
  // The whole history and the current state.
  KesuResult<Bytes> export_snapshot();
  // Any export mode (see ExportMode); the open transaction is committed
  // first. The three methods above are shorthands for Updates and Snapshot.
  ExportResult export_blob(const ExportMode& mode);
  // Takes in an update blob or a snapshot. Changes whose dependencies are
  // missing are parked until they arrive. A failing import leaves the
  // history as it was.
  KesuResult<ImportStatus> import(ByteView blob);

  // Moves the state to `version` (the history stays); the document is then
  // read-only until checkout_to_latest.
  KesuResult<void> checkout(const Frontiers& version);
  KesuResult<void> checkout_to_latest();
  bool is_detached() const;

  VersionVector oplog_vv() const;
  // Asked of the operation log's version without copying it.
  bool oplog_vv_equals(const VersionVector& v) const;
  Counter oplog_vv_get(PeerID peer) const;
  Frontiers oplog_frontiers() const;
  // The version at which the retained history begins; empty when the
  // document keeps its whole history.
  VersionVector shallow_root_version() const;
  Frontiers state_frontiers() const;
  // The timestamp (seconds) of the change holding `id`.
  std::optional<int64_t> change_timestamp(ID id) const;
  // Number of changes parked, waiting for a missing dependency.
  size_t parked_changes() const;
  // Root name -> deep value.
  KesuValue get_deep_value() const;
  // The state alone, encoded (compare replicas by bytes).
  Bytes export_state_bytes() const;

  // Gives a root container a state entry (an empty one when it has none),
  // so that the document's deep value lists it from then on.
  KesuResult<void> ensure_root_container(const ContainerID& id);
  // Whether the container was ever created here: a root always is; a child
  // once the history or the state knows it, deleted or not, and whatever
  // version is checked out.
  bool has_container(const ContainerID& id) const;
  // Whether the container is part of the state now: each container above
  // it, up to a root, still holds it as a child.
  bool is_reachable(const ContainerID& id) const;

  SubscriptionId subscribe_root(DocEventCallback cb);
  SubscriptionId subscribe(const ContainerID& target, DocEventCallback cb);
  SubscriptionId subscribe_local_update(LocalUpdateCallback cb);
  SubscriptionId subscribe_pre_commit(PreCommitCallback cb);
  SubscriptionId subscribe_first_commit_from_peer(FirstCommitCallback cb);
  SubscriptionId subscribe_peer_id_change(PeerIdChangeCallback cb);
  // Removes the subscription, whichever set holds it: once this returns, its
  // callback is never started again, on any thread. Called outside every
  // subscriber callback, it also waits for a call already running on another
  // thread to end, so that what the callback points to may be freed then;
  // the caller must not hold anything that callback waits for. Called from
  // inside a callback (the callback itself, or another one on this thread,
  // of any document), it does not wait: a call already running on another
  // thread may still run after it returns, as that thread may be waiting for
  // this one. What such a call reads must then be owned by the callback's
  // closure, which is destroyed only after that call ends (see above).
  void unsubscribe(SubscriptionId id);

  // Makes the next commit fail inside, as an internal error would: the
  // document is poisoned then. `where`: before the causal graph takes the
  // change, or after it took it (as when the store refuses it).
  void TEST_fail_next_commit(CommitFault where = CommitFault::BeforeGraph);
  // Fails (throws InternalError) while holding the document's lock, as any
  // call that breaks an invariant half way would: the document is poisoned.
  void TEST_fail_under_lock();
  // Whether this document's `Linear` imports compose a text's ops into its
  // diff (on unless turned off) or replay them in its tracker; benchmarks
  // weigh the two roads with it.
  void TEST_set_linear_text_diffs(bool on);
  // Lets go of the trackers the diff calculator keeps for checkouts and
  // imports, leaving the document as one fresh from storage. After a merge
  // (imports of edits made beside this replica's own) they hold every
  // sequence's whole history once more, about as much as the rest of the
  // document; they pay off only while such imports keep coming. A caller
  // that has merged calls this once; the next diff that needs a tracker
  // rebuilds it (a short concurrent walk starts one at the common ancestor,
  // a long one replays the history). Calling it after every import makes
  // each long walk replay the history again.
  void release_diff_trackers();
  // Lets go of the parsed copies of the history's blocks that hold their
  // bytes, as the store does to save memory; a later read parses them again.
  void TEST_drop_parsed_history();

 private:
  friend class Handler;
  friend class MapHandler;
  friend class ListHandler;
  // Another handle on an existing document.
  static KesuDoc from_inner(CountedDocRef inner) { return KesuDoc(std::move(inner)); }
  explicit KesuDoc(CountedDocRef inner);
  // Shared by the document's handles: its copies and its attached handlers.
  // When the last one goes, the open transaction is committed and the
  // record goes with it.
  CountedDocRef inner_;
};

// Test hook: whether an import folds each run of one peer's changes into
// one change before the diff reads them (on unless turned off); the setter
// returns the previous setting.
bool TEST_set_fold_imported_runs(bool on);

}  // namespace kesu
