// KesuDoc: one replicated document. Local edits go through container
// handlers into the open transaction and become one change per commit;
// changes travel between replicas as update blobs; the state can be moved to
// any version of the history (checkout) and back; subscribers are told of
// every change of the state.
//
// The document is a handle: copies share one document. Every call takes the
// document's lock for its duration; subscriber callbacks run after the lock
// has been released, so they may edit, commit or import.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
};

struct CommitOptions {
  std::string origin;
  std::optional<std::string> message;
  std::optional<int64_t> timestamp;  // seconds
};

// What an import did: the id spans added to the history, the spans parked
// because a dependency is missing (with the first missing dependency), and
// changes refused because the parking place was full.
struct ImportStatus {
  VersionVector imported;  // the history's gain, as ends per peer
  std::vector<std::pair<IdSpan, ID>> parked;
  size_t dropped = 0;
  // The counter ranges (start, end) per peer of this import's own changes
  // that were parked; none when none was.
  std::optional<std::map<PeerID, std::pair<Counter, Counter>>> pending;
};

using ExportResult = brenvik::Result<Bytes, KesuEncodeError>;

enum class TextUnit : uint8_t { Bytes = 0, Unicode = 1, Utf16 = 2, Event = 3 };

// The seconds a commit records for a wall clock reading in milliseconds:
// rounded to the nearest second.
int64_t stamp_seconds_from_millis(uint64_t ms);

// ---- handlers ----------------------------------------------------------------------

class Handler {
 public:
  const ContainerID& id() const { return id_; }
  ContainerIdx idx() const { return idx_; }
  // The container's value with its child containers' values nested.
  KesuResult<KesuValue> get_deep_value() const;

 public:
  // Handlers come from the document (KesuDoc::get_map and the like).
  Handler(std::shared_ptr<struct DocInner> doc, ContainerID id, ContainerIdx idx)
      : doc_(std::move(doc)), id_(std::move(id)), idx_(idx) {}

 protected:
  std::shared_ptr<struct DocInner> doc_;
  ContainerID id_;
  ContainerIdx idx_;
  friend class KesuDoc;
};

class MapHandler : public Handler {
 public:
  KesuResult<void> insert(std::string_view key, KesuValue value);
  // A new child container under the key; its id is returned.
  KesuResult<ContainerID> insert_container(std::string_view key, ContainerType::Kind kind);
  KesuResult<void> erase(std::string_view key);
  std::optional<KesuValue> get(std::string_view key) const;
  size_t len() const;
  using Handler::Handler;
};

class ListHandler : public Handler {
 public:
  KesuResult<void> insert(size_t pos, KesuValue value);
  KesuResult<ContainerID> insert_container(size_t pos, ContainerType::Kind kind);
  KesuResult<void> erase(size_t pos, size_t len);
  std::optional<KesuValue> get(size_t pos) const;
  size_t len() const;
  using Handler::Handler;
};

class TextHandler : public Handler {
 public:
  KesuResult<void> insert(size_t pos, std::string_view text, TextUnit unit = TextUnit::Unicode);
  KesuResult<void> erase(size_t pos, size_t len, TextUnit unit = TextUnit::Unicode);
  std::string to_string() const;
  size_t len(TextUnit unit = TextUnit::Unicode) const;
  using Handler::Handler;
};

class CounterHandler : public Handler {
 public:
  KesuResult<void> increment(double delta);
  double value() const;
  using Handler::Handler;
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

// Return false to stop receiving.
using DocEventCallback = std::function<bool(const SubscriberEvent&)>;
using LocalUpdateCallback = std::function<bool(const Bytes&)>;

class KesuDoc {
 public:
  explicit KesuDoc(DocOptions options = {});

  PeerID peer_id() const;
  // Refused while the open transaction holds operations.
  KesuResult<void> set_peer_id(PeerID peer);

  MapHandler get_map(std::string_view name);
  ListHandler get_list(std::string_view name);
  TextHandler get_text(std::string_view name);
  CounterHandler get_counter(std::string_view name);
  // A handler of a child container (an id from insert_container or a value).
  MapHandler map_of(const ContainerID& id);
  ListHandler list_of(const ContainerID& id);
  TextHandler text_of(const ContainerID& id);
  CounterHandler counter_of(const ContainerID& id);

  // Commits the open transaction (nothing happens when it has no ops).
  void commit(const CommitOptions& options = {});

  // Changes the history holds beyond `from` (empty: everything).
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

  SubscriptionId subscribe_root(DocEventCallback cb);
  SubscriptionId subscribe(const ContainerID& target, DocEventCallback cb);
  SubscriptionId subscribe_local_update(LocalUpdateCallback cb);
  void unsubscribe(SubscriptionId id);

 private:
  std::shared_ptr<DocInner> inner_;
};

}  // namespace kesu
