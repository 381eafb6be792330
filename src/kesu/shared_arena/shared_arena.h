// SharedArena: a document's registry of containers, its list of inserted
// list values and its text arena, shared by the history, the state and the
// handlers of one document (copies of the handle share one arena).
//
// Locks: the registry behind a reader-writer lock ("rwlock"), the values and
// the text arena behind a mutex each ("mutex"). The arena's own operations
// never hold two of them at once, so callers may hold any one of their own
// locks around these calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kesu/common/bytes_slice.h"
#include "kesu/common/container_id.h"
#include "kesu/common/error.h"
#include "kesu/common/value.h"
#include "kesu/shared_arena/container_idx.h"
#include "util/sync.h"

namespace kesu {

// The lengths an arena had at one moment; restore_checkpoint brings it back.
struct ArenaCheckpoint {
  size_t text_bytes = 0;
  size_t text_index = 0;  // entries of the text position index
  uint64_t text_unicode = 0;
  size_t ids = 0;
  size_t root_named = 0;
  size_t roots = 0;
  size_t values = 0;
};

// Text appended to the arena: its bytes and the range of Unicode scalar
// values it takes in the arena's running count.
struct ArenaText {
  BytesSlice bytes;
  uint32_t unicode_start = 0;
  uint32_t unicode_len = 0;
};

// The container table of a decoded change block: the bytes it came from
// (keys, container rows and, when a row names a peer, the peer table), the
// keys and ids they decode to, and the index each id got when the block
// registered it (none: the block had no op on it).
struct DecodedBlockTable {
  Bytes key_bytes;
  Bytes cid_bytes;
  bool uses_peers = false;
  std::vector<PeerID> peers;
  std::vector<InternalString> keys;
  std::vector<ContainerID> ids;
  std::vector<std::optional<ContainerIdx>> idx;
};

class SharedArena {
 public:
  // Maps a container to its parent's id, or to nothing when unknown.
  using ParentResolver = std::function<std::optional<ContainerID>(const ContainerID&)>;

  SharedArena();

  // The index of the id, registering it first when it is new (a mergeable
  // child registers its parent map too).
  ContainerIdx register_container(const ContainerID& id);
  std::optional<ContainerIdx> id_to_idx(const ContainerID& id) const;
  // The id in the index's slot (type bits ignored); nothing past the end.
  std::optional<ContainerID> idx_to_id(ContainerIdx idx) const;
  std::vector<ContainerIdx> root_containers() const;
  // Every root id registered, mergeable children included, in order.
  std::vector<ContainerIdx> root_list() const;
  // Records the parent of a child (none: the child is a root).
  void set_parent(ContainerIdx child, std::optional<ContainerIdx> parent);
  // The parent of a container: none for a root. A parent not recorded yet
  // is asked of the resolver (a loaded document names the parent of each
  // container in its stored entry) and recorded. A container whose parent
  // nobody knows (a container no change placed, or a stored entry that
  // names none) is an error of the caller's input, not of the registry.
  KesuResult<std::optional<ContainerIdx>> get_parent(ContainerIdx child) const;
  // What the registry has recorded, asking nobody: nothing when unknown.
  // For the bookkeeping that decides whether to record a parent.
  std::optional<std::optional<ContainerIdx>> recorded_parent(ContainerIdx child) const;
  // 0 = undetermined, 1 = root, else the parent's depth + 1 (16-bit wrap).
  uint16_t get_depth(ContainerIdx idx);
  void set_parent_resolver(ParentResolver r);
  // Forgets where each normal container `pred` picks sits (its parent and
  // depth), keeping its index: handlers that hold the index stay valid,
  // while nothing finds the container in the tree until a change places it
  // again. For containers whose creating change the history refused.
  void forget_placement_of(const std::function<bool(const ContainerID&)>& pred);
  size_t container_count() const;
  // No list value and no text byte was ever stored. Registered containers
  // do not count: naming a container stores nothing of its content.
  bool is_empty() const;

  // Appends values; returns their range [start, end) in the value list.
  std::pair<uint32_t, uint32_t> alloc_values(std::vector<KesuValue> values);
  std::optional<KesuValue> get_value(size_t i) const;
  // Copies of [start, end); a range past the list is an internal error.
  std::vector<KesuValue> get_values(uint32_t start, uint32_t end) const;

  // Appends UTF-8 text (the caller has checked it) to the text arena.
  ArenaText alloc_str(std::string_view text);
  // Appends the texts of one decoded block under one lock: taken at the
  // first text, held until release() or the appender's end. No other lock
  // of the arena may be asked for while it is held (release() first).
  class TextAppender;
  // The text of Unicode positions [start, end) of the arena's running
  // count, found through the position index without copying; none when the
  // range lies past the text or across two separately appended chunks
  // (text of one alloc_str never is).
  std::optional<BytesSlice> slice_str_by_unicode(uint32_t start, uint32_t end) const;
  // The arena byte offset of Unicode position `u`; none past the text.
  std::optional<uint64_t> unicode_to_byte(uint64_t u) const;

  // The table kept last when it was decoded from these bytes, else null.
  // Blocks from one peer mostly carry the same table: the decoder takes it
  // instead of decoding and registering its containers again. Restoring a
  // checkpoint drops the table (its indices may be gone).
  std::shared_ptr<const DecodedBlockTable> find_block_table(ByteView key_bytes, ByteView cid_bytes,
                                                            std::span<const PeerID> peers) const;
  void keep_block_table(std::shared_ptr<const DecodedBlockTable> table);

  ArenaCheckpoint checkpoint() const;
  // Removes everything registered or appended since `cp` was taken. Slices
  // of text handed out before keep their bytes.
  void restore_checkpoint(const ArenaCheckpoint& cp);

  bool same_arena(const SharedArena& o) const { return inner_ == o.inner_; }

 private:
  struct Registry {
    std::vector<ContainerID> ids;
    std::vector<uint16_t> depths;
    std::vector<ContainerIdx> root_named;
    std::vector<ContainerIdx> roots;
    std::unordered_map<ContainerID, ContainerIdx> id_map;
    std::unordered_map<ContainerIdx, std::optional<ContainerIdx>> parents;
    std::shared_ptr<ParentResolver> resolver;
    std::shared_ptr<const DecodedBlockTable> block_table;
  };
  struct TextArena {
    // The chunk being appended to. Its capacity is reserved up front and
    // never exceeded, so bytes already handed out never move; a full chunk
    // is replaced by a new one.
    SharedBuffer chunk;
    size_t chunk_base = 0;  // arena byte offset of the chunk's first byte
    uint64_t unicode = 0;
    // Every chunk by its base offset (the arena keeps its text).
    std::vector<std::pair<size_t, SharedBuffer>> chunks;
    // Position index: (byte offset, Unicode position) pairs in increasing
    // order, one at the start of every chunk and then one per appended
    // text at least kIndexStride bytes after the previous entry, so that a
    // lookup walks at most that many bytes plus one text, inside one chunk.
    struct PosEntry {
      uint64_t byte = 0;
      uint64_t unicode = 0;
    };
    std::vector<PosEntry> index;
  };
  // (chunk, offset in it) of Unicode position u; nullopt past the text.
  static std::optional<std::pair<const SharedBuffer*, size_t>> locate_unicode(const TextArena& t,
                                                                              uint64_t u);
  struct Inner {
    brenvik::RwLock<Registry> registry;
    brenvik::Mutex<std::vector<KesuValue>> values;
    brenvik::Mutex<TextArena> text;
  };

  static ArenaText append_text(TextArena& t, std::string_view text);
  // Starts a new chunk with room for at least `n` bytes.
  static void open_chunk(TextArena& t, size_t n);
  static ContainerIdx insert_locked(Registry& r, const ContainerID& id);
  static void set_parent_locked(Registry& r, ContainerIdx child, std::optional<ContainerIdx> p);
  static uint16_t depth_locked(Registry& r, ContainerIdx idx, int guard);

  std::shared_ptr<Inner> inner_;
};

class SharedArena::TextAppender {
 public:
  explicit TextAppender(SharedArena& arena) : arena_(arena) {}
  // As SharedArena::alloc_str.
  ArenaText alloc_str(std::string_view text);
  void release() { guard_.reset(); }

 private:
  SharedArena& arena_;
  std::optional<brenvik::Mutex<TextArena>::Guard> guard_;
};

}  // namespace kesu
