/*
 * Keeps a document's containers, list values and text in three stores behind one shared handle,
 * each under its own lock. Public methods take the lock and leave the work to static helpers that
 * expect it to be held already. Containers get dense slots into parallel vectors of ids and
 * depths; a parent or depth that is not known at registration is filled in later, through
 * set_parent or the resolver. Text goes into append-only chunks, with a sparse index that turns
 * Unicode positions into byte offsets. A checkpoint records the lengths of all three stores, and
 * restoring it cuts them back.
 */
#include "kesu/shared_arena/shared_arena.h"

#include <algorithm>

#include "kesu/common/internal_error.h"
#include "kesu/shared_arena/engine_lock.h"
#include "util/utf8.h"

namespace kesu {

namespace {
// Room reserved for each text chunk; larger texts get a chunk of their own size.
constexpr size_t kTextChunkBytes = 64 * 1024;
// Least distance in bytes between index entries within a chunk: a smaller value shortens the walk
// of a lookup and costs more entries.
constexpr size_t kIndexStride = 256;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so C3 A9 counts once, for C3.
// The result is right only for valid UTF-8.
uint32_t count_scalars(std::string_view s) {
  uint32_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A mergeable child has a root id too, but its name leads to a parent, so it must not be treated
// as the top of the tree.
bool is_plain_root(const ContainerID& id) {
  return id.is_root() && !id.is_mergeable_child();
}
}  // namespace

SharedArena::SharedArena() : inner_(std::make_shared<Inner>()) {}

// Needs the write lock. With a new mergeable child M of a new plain root R and n ids registered, M
// takes slot n and R slot n + 1; the linking loop then gives M the parent R and depth 2.
ContainerIdx SharedArena::insert_locked(Registry& r, const ContainerID& id) {
  // Mostly the id is known already (every imported block names its
  // containers again): one lookup, no copy of the id.
  if (auto it = r.id_map.find(id); it != r.id_map.end()) return it->second;
  // A mergeable child names its parent, which may name its own: walk the
  // chain without recursion, registering from the child upwards so that the
  // child takes the lower slot.
  std::vector<ContainerIdx> chain;
  ContainerID cur = id;
  for (;;) {
    // A known ancestor ends the walk: it was linked when it was registered itself. Its depth may
    // still be 0.
    if (auto it = r.id_map.find(cur); it != r.id_map.end()) {
      chain.push_back(it->second);
      break;
    }
    uint32_t slot = uint32_t(r.ids.size());
    // ContainerIdx::make masks the slot to 27 bits, so a larger one would silently alias an
    // earlier container.
    if (slot > ContainerIdx::kSlotMask) throw InternalError("container registry is full");
    ContainerIdx idx = ContainerIdx::make(slot, cur.container_type());
    r.ids.push_back(cur);
    r.id_map.emplace(cur, idx);
    // The id of a normal container does not name its parent. It stays without a parent record, at
    // depth 0, until set_parent or the resolver places it.
    if (cur.is_normal()) {
      r.depths.push_back(0);
      chain.push_back(idx);
      break;
    }
    r.root_named.push_back(idx);
    auto parent = cur.parse_mergeable_child();
    if (!parent) {
      r.roots.push_back(idx);
      r.parents[idx] = std::nullopt;
      r.depths.push_back(1);
      chain.push_back(idx);
      break;
    }
    // A placeholder that keeps depths as long as ids; the linking loop sets the real value once
    // the parent is registered.
    r.depths.push_back(0);
    chain.push_back(idx);
    cur = parent->first;
  }
  // Link each registered mergeable child to the container after it.
  for (size_t i = chain.size(); i-- > 1;) {
    // Runs from the top of the chain down, so the parent's depth is settled before the child's is
    // derived from it.
    ContainerIdx child = chain[i - 1], parent = chain[i];
    r.parents[child] = parent;
    uint16_t pd = r.depths[parent.slot()];
    // An undetermined parent leaves the child undetermined; a parent at 65535 wraps the child to
    // 0, which reads the same.
    r.depths[child.slot()] = pd == 0 ? 0 : uint16_t(pd + 1);
  }
  return chain.front();
}

ContainerIdx SharedArena::register_container(const ContainerID& id) {
  auto g = write_engine(inner_->registry);
  return insert_locked(*g, id);
}

std::optional<ContainerIdx> SharedArena::id_to_idx(const ContainerID& id) const {
  auto g = read_engine(inner_->registry);
  if (g->id_map.empty()) return std::nullopt;
  auto it = g->id_map.find(id);
  if (it == g->id_map.end()) return std::nullopt;
  return it->second;
}

std::optional<ContainerID> SharedArena::idx_to_id(ContainerIdx idx) const {
  auto g = read_engine(inner_->registry);
  if (idx.slot() >= g->ids.size()) return std::nullopt;
  return g->ids[idx.slot()];
}

std::vector<ContainerIdx> SharedArena::root_containers() const {
  auto g = read_engine(inner_->registry);
  return g->roots;
}

std::vector<ContainerIdx> SharedArena::root_list() const {
  auto g = read_engine(inner_->registry);
  return g->root_named;
}

size_t SharedArena::container_count() const {
  auto g = read_engine(inner_->registry);
  return g->ids.size();
}

bool SharedArena::is_empty() const {
  {
    auto g = lock_engine(inner_->values);
    if (!g->empty()) return false;
  }
  auto g = lock_engine(inner_->text);
  // chunk_base counts the bytes of earlier chunks, so it must be checked along with the current
  // one. A chunk can exist with no bytes after an empty text was appended.
  return g->chunk_base == 0 && (!g->chunk || g->chunk->size() == 0);
}

// Needs the write lock. No parent means a root at depth 1; a parent at depth 3 gives 4; a parent
// at 0 leaves the child at 0 for depth_locked to work out on demand.
void SharedArena::set_parent_locked(Registry& r, ContainerIdx child,
                                    std::optional<ContainerIdx> parent) {
  if (child.slot() >= r.depths.size()) throw InternalError("container index out of range");
  r.parents[child] = parent;
  if (!parent) {
    r.depths[child.slot()] = 1;
    return;
  }
  if (parent->slot() >= r.depths.size()) throw InternalError("container index out of range");
  uint16_t pd = r.depths[parent->slot()];
  r.depths[child.slot()] = pd == 0 ? 0 : uint16_t(pd + 1);
}

void SharedArena::set_parent(ContainerIdx child, std::optional<ContainerIdx> parent) {
  auto g = write_engine(inner_->registry);
  set_parent_locked(*g, child, parent);
}

// The outer optional tells whether there is a record, the inner one whether that record names a
// parent or marks a root.
std::optional<std::optional<ContainerIdx>> SharedArena::recorded_parent(ContainerIdx child) const {
  auto g = read_engine(inner_->registry);
  auto it = g->parents.find(child);
  if (it == g->parents.end()) return std::nullopt;
  return it->second;
}

KesuResult<std::optional<ContainerIdx>> SharedArena::get_parent(ContainerIdx child) const {
  std::shared_ptr<ParentResolver> resolver;
  ContainerID id;
  {
    auto g = read_engine(inner_->registry);
    if (child.slot() >= g->ids.size()) throw InternalError("container index out of range");
    const ContainerID& known = g->ids[child.slot()];
    if (is_plain_root(known)) return std::optional<ContainerIdx>();
    if (auto it = g->parents.find(child); it != g->parents.end()) return it->second;
    // Both are copied because the lock is dropped before they are used: set_parent_resolver may
    // swap the resolver meanwhile, and a new registration may move the ids.
    resolver = g->resolver;
    id = known;
  }
  // The resolver may read the arena: it runs with no lock of it held.
  std::optional<ContainerID> parent;
  if (resolver) parent = (*resolver)(id);
  if (!parent)
    return Err(KesuError::with_text(KesuErrorKind::NotFoundError,
                                    "Parent is not registered: " + id.to_string()));
  auto g = write_engine(inner_->registry);
  // Another caller may have placed it meanwhile: its record stands.
  if (auto it = g->parents.find(child); it != g->parents.end()) return it->second;
  // The parent may be new to the registry. insert_locked is used since register_container would
  // ask for the lock already held here.
  const ContainerIdx p = insert_locked(*g, *parent);
  set_parent_locked(*g, child, p);
  return std::optional<ContainerIdx>(p);
}

// `pred` runs under the registry's write lock, so it must not call back into the registry.
void SharedArena::forget_placement_of(const std::function<bool(const ContainerID&)>& pred) {
  auto g = write_engine(inner_->registry);
  for (size_t slot = 0; slot < g->ids.size(); ++slot) {
    const ContainerID& id = g->ids[slot];
    if (!id.is_normal() || !pred(id)) continue;
    // Parent records are keyed by the whole index, type bits included, so the key is rebuilt from
    // slot and type.
    g->parents.erase(ContainerIdx::make(uint32_t(slot), id.container_type()));
    g->depths[slot] = 0;
  }
}

void SharedArena::set_parent_resolver(ParentResolver r) {
  auto g = write_engine(inner_->registry);
  // An empty function is stored as null, so a test of the pointer is enough before calling it.
  g->resolver = r ? std::make_shared<ParentResolver>(std::move(r)) : nullptr;
}

uint16_t SharedArena::depth_locked(Registry& r, ContainerIdx start, int /*guard*/) {
  // Walk up to the first container whose depth is known (or cannot be
  // found), then assign depths on the way back down. Iterative: a chain can
  // be as long as the depth range.
  std::vector<ContainerIdx> path;
  ContainerIdx idx = start;
  uint16_t base = 0;
  for (;;) {
    if (idx.slot() >= r.depths.size()) throw InternalError("container index out of range");
    if (uint16_t d = r.depths[idx.slot()]; d != 0) {
      base = d;
      break;
    }
    if (path.size() > 0x10000) return 0;  // a cycle in the resolver's answers
    path.push_back(idx);
    if (auto it = r.parents.find(idx); it != r.parents.end()) {
      // A recorded root gets its depth here and leaves the path, or the way back down would count
      // it twice.
      if (!it->second) {
        base = 0;
        r.depths[idx.slot()] = 1;
        path.pop_back();
        base = 1;
        break;
      }
      idx = *it->second;
      continue;
    }
    // A copy, because insert_locked below may grow r.ids and move its elements.
    const ContainerID id = r.ids[idx.slot()];
    if (is_plain_root(id)) {
      r.depths[idx.slot()] = 1;
      path.pop_back();
      base = 1;
      break;
    }
    // Depths on the path stay 0, so a later call tries again once a resolver or a parent is there.
    if (!r.resolver) return 0;
    auto parent = (*r.resolver)(id);
    if (!parent) return 0;
    ContainerIdx p;
    if (auto it = r.id_map.find(*parent); it != r.id_map.end()) {
      p = it->second;
      if (is_plain_root(*parent)) {
        r.parents.try_emplace(p, std::nullopt);
        if (r.depths[p.slot()] == 0) r.depths[p.slot()] = 1;
      }
    } else {
      p = insert_locked(r, *parent);
    }
    // Recorded as get_parent would: the walk and the parent map agree.
    r.parents.try_emplace(idx, p);
    idx = p;
  }
  // With path [C, B] below a root at depth 1, B gets 2 and C gets 3. An empty path returns the
  // base itself. On wrap-around the rest of the path stays undetermined.
  uint16_t d = base;
  for (size_t i = path.size(); i-- > 0;) {
    d = uint16_t(d + 1);
    if (d == 0) return 0;
    r.depths[path[i].slot()] = d;
  }
  return d;
}

uint16_t SharedArena::get_depth(ContainerIdx idx) {
  auto g = write_engine(inner_->registry);
  return depth_locked(*g, idx, 0);
}

// Adding 3 values to a list of 5 returns {5, 8}; adding none returns {5, 5}.
std::pair<uint32_t, uint32_t> SharedArena::alloc_values(std::vector<KesuValue> values) {
  auto g = lock_engine(inner_->values);
  uint32_t start = uint32_t(g->size());
  for (auto& v : values) g->push_back(std::move(v));
  return {start, uint32_t(g->size())};
}

std::optional<KesuValue> SharedArena::get_value(size_t i) const {
  auto g = lock_engine(inner_->values);
  if (i >= g->size()) return std::nullopt;
  return (*g)[i];
}

std::vector<KesuValue> SharedArena::get_values(uint32_t start, uint32_t end) const {
  auto g = lock_engine(inner_->values);
  if (start > end || end > g->size()) throw InternalError("value range outside the arena");
  return std::vector<KesuValue>(g->begin() + start, g->begin() + end);
}

// Once per chunk: kept out of the inlined append, whose registers it would
// otherwise claim on every call.
[[gnu::noinline]] void SharedArena::open_chunk(TextArena& t, size_t n) {
  // Advances by the bytes used, not the capacity, so arena offsets have no gaps: a chunk at base 0
  // closed with 65530 bytes puts the next at 65530.
  if (t.chunk) t.chunk_base += t.chunk->size();
  t.chunk = SharedBuffer::with_capacity(std::max(kTextChunkBytes, n));
  t.chunks.emplace_back(t.chunk_base, t.chunk);
  t.index.push_back({t.chunk_base, t.unicode});
}

// Inlined in both callers: a typed character is the hot case.
inline ArenaText SharedArena::append_text(TextArena& t, std::string_view text) {
  // A text that does not fit goes whole into a new chunk and the room left over stays unused. This
  // keeps each text contiguous and the chunk from reallocating under slices already handed out.
  if (!t.chunk || t.chunk->capacity() - t.chunk->size() < text.size()) [[unlikely]]
    open_chunk(t, text.size());
  size_t from = t.chunk->size();
  // Must come before the bytes and the count are added, so the entry marks the start of this text.
  // After an entry at byte 1000, a text at 1255 adds none and one at 1256 does.
  if (t.chunk_base + from - t.index.back().byte >= kIndexStride)
    t.index.push_back({t.chunk_base + from, t.unicode});
  // A typed character is mostly one byte.
  if (text.size() == 1)
    t.chunk->push_back(uint8_t(text[0]));
  else
    t.chunk->insert(t.chunk->end(), text.begin(), text.end());
  const uint32_t unicode_len =
      text.size() == 1 ? uint32_t((uint8_t(text[0]) & 0xC0) != 0x80) : count_scalars(text);
  const uint32_t unicode_start = uint32_t(t.unicode);
  t.unicode += unicode_len;
  return ArenaText{BytesSlice::from_shared(t.chunk, from, t.chunk->size()), unicode_start,
                   unicode_len};
}

// Flattened: the one-character append is the hot path of typing and of
// decoding, and is cheapest with no call left in it.
[[gnu::flatten]] ArenaText SharedArena::alloc_str(std::string_view text) {
  auto g = lock_engine(inner_->text);
  return append_text(*g, text);
}

// Appends under the guard held since the first text; going through SharedArena::alloc_str would
// lock the same mutex again.
[[gnu::flatten]] ArenaText SharedArena::TextAppender::alloc_str(std::string_view text) {
  if (!guard_) guard_.emplace(lock_engine(arena_.inner_->text));
  return append_text(**guard_, text);
}

// The pointer leads into t.chunks, so it holds only while the text lock does. u may equal the
// total, which gives the end of the text.
std::optional<std::pair<const SharedBuffer*, size_t>> SharedArena::locate_unicode(
    const TextArena& t, uint64_t u) {
  if (u > t.unicode || t.index.empty()) return std::nullopt;
  // Finds the last entry at or before u. With entries at Unicode positions 0, 200 and 450, u = 300
  // starts from 200 and walks 100 characters.
  auto e = std::upper_bound(t.index.begin(), t.index.end(), u,
                            [](uint64_t v, const TextArena::PosEntry& p) { return v < p.unicode; });
  if (e == t.index.begin()) return std::nullopt;
  --e;
  // Several entries may share a Unicode position (empty texts, a chunk
  // opened at a text boundary): the last one lies in the newest chunk.
  auto c = std::upper_bound(t.chunks.begin(), t.chunks.end(), e->byte,
                            [](uint64_t b, const auto& ch) { return b < ch.first; });
  if (c == t.chunks.begin()) throw InternalError("text index entry before the first chunk");
  --c;
  const Bytes& bytes = *c->second;
  size_t off = size_t(e->byte - c->first);
  for (uint64_t k = e->unicode; k < u; ++k) {
    if (off >= bytes.size()) return std::nullopt;
    uint8_t b = bytes[off];
    // The lead byte gives the length of the character. This works because entries sit at the start
    // of a text, hence on a character boundary.
    off += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  if (off > bytes.size()) return std::nullopt;
  return std::make_pair(&c->second, off);
}

std::optional<BytesSlice> SharedArena::slice_str_by_unicode(uint32_t start, uint32_t end) const {
  if (start > end) return std::nullopt;
  auto g = lock_engine(inner_->text);
  auto a = locate_unicode(*g, start);
  if (!a) return std::nullopt;
  const Bytes& bytes = **a->first;
  size_t off = a->second;
  // The end is walked to from the start, not located on its own: where a chunk ends exactly at
  // `end`, locate_unicode would answer with the next chunk.
  for (uint32_t k = start; k < end; ++k) {
    if (off >= bytes.size()) return std::nullopt;  // runs into the next chunk
    uint8_t b = bytes[off];
    off += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  if (off > bytes.size()) return std::nullopt;
  return BytesSlice::from_shared(*a->first).slice(a->second, off);
}

std::optional<uint64_t> SharedArena::unicode_to_byte(uint64_t u) const {
  auto g = lock_engine(inner_->text);
  auto a = locate_unicode(*g, u);
  if (!a) return std::nullopt;
  // locate_unicode returns the address of the chunk's entry, which is matched here to recover its
  // base: base 65530 and offset 10 give 65540.
  for (const auto& [base, chunk] : g->chunks)
    if (&chunk == a->first) return uint64_t(base + a->second);
  return std::nullopt;
}

std::shared_ptr<const DecodedBlockTable> SharedArena::find_block_table(
    ByteView key_bytes, ByteView cid_bytes, std::span<const PeerID> peers) const {
  auto g = read_engine(inner_->registry);
  const auto& t = g->block_table;
  // Peers are compared only when a container row names one, so blocks with different peer tables
  // can still share a table.
  if (!t || !std::ranges::equal(t->cid_bytes, cid_bytes) ||
      !std::ranges::equal(t->key_bytes, key_bytes) ||
      (t->uses_peers && !std::ranges::equal(t->peers, peers)))
    return nullptr;
  return t;
}

void SharedArena::keep_block_table(std::shared_ptr<const DecodedBlockTable> table) {
  auto g = write_engine(inner_->registry);
  g->block_table = std::move(table);
}

// The locks are taken one after another, so the lengths belong to one moment only if nobody writes
// to the arena meanwhile.
ArenaCheckpoint SharedArena::checkpoint() const {
  ArenaCheckpoint cp;
  {
    auto g = read_engine(inner_->registry);
    cp.ids = g->ids.size();
    cp.root_named = g->root_named.size();
    cp.roots = g->roots.size();
  }
  {
    auto g = lock_engine(inner_->values);
    cp.values = g->size();
  }
  auto g = lock_engine(inner_->text);
  cp.text_bytes = g->chunk_base + (g->chunk ? g->chunk->size() : 0);
  cp.text_unicode = g->unicode;
  cp.text_index = g->index.size();
  return cp;
}

void SharedArena::restore_checkpoint(const ArenaCheckpoint& cp) {
  {
    auto g = write_engine(inner_->registry);
    Registry& r = *g;
    if (cp.ids > r.ids.size()) throw InternalError("checkpoint is ahead of the arena");
    r.block_table.reset();
    // Must run before ids is cut, since the removed ids are the keys to erase.
    for (size_t i = cp.ids; i < r.ids.size(); ++i) r.id_map.erase(r.ids[i]);
    r.ids.resize(cp.ids);
    r.depths.resize(cp.ids);
    r.root_named.resize(std::min(cp.root_named, r.root_named.size()));
    r.roots.resize(std::min(cp.roots, r.roots.size()));
    // Records pointing at a removed parent go as well: its slot will be given to another
    // container.
    std::erase_if(r.parents, [&](const auto& e) {
      return e.first.slot() >= cp.ids || (e.second && e.second->slot() >= cp.ids);
    });
  }
  {
    auto g = lock_engine(inner_->values);
    if (g->size() > cp.values) g->resize(cp.values);
  }
  auto g = lock_engine(inner_->text);
  TextArena& t = *g;
  size_t now = t.chunk_base + (t.chunk ? t.chunk->size() : 0);
  if (cp.text_bytes == 0) {
    t = TextArena{};
    return;
  }
  if (now > cp.text_bytes) {
    // A fresh chunk holding the kept tail of the current one: slices handed
    // out from the old chunk keep their bytes, and later text never
    // overwrites them.
    auto fresh = SharedBuffer::with_capacity(kTextChunkBytes);
    if (t.index.size() > cp.text_index) t.index.resize(cp.text_index);
    // The checkpoint lies inside the current chunk. With base 65530 and 65600 bytes to keep, the
    // first 70 are copied; the base is unchanged, so the remaining index entries still fit.
    if (t.chunk && cp.text_bytes > t.chunk_base) {
      size_t keep = cp.text_bytes - t.chunk_base;
      fresh->insert(fresh->end(), t.chunk->begin(), t.chunk->begin() + ptrdiff_t(keep));
      t.chunks.back().second = fresh;
    } else {
      // The checkpoint lies at or before the start of the current chunk. An empty chunk starts at
      // the checkpoint, while earlier chunks stay for the text before it.
      t.chunk_base = cp.text_bytes;
      std::erase_if(t.chunks, [&](const auto& c) { return c.first >= cp.text_bytes; });
      t.chunks.emplace_back(t.chunk_base, fresh);
      // Gives the new chunk its own first entry, so lookups from the checkpoint on land in it and
      // not in stale bytes of an older chunk.
      t.index.push_back({t.chunk_base, cp.text_unicode});
    }
    t.chunk = std::move(fresh);
  }
  t.unicode = cp.text_unicode;
}

}  // namespace kesu
