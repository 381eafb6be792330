/*
 * Answers whether an id was seen before, either from an exact map or from a rotating bank of Bloom
 * filters; a value in bloom_ selects the second. In exact mode the map's nodes are also threaded
 * onto an age order and one of two eviction orders, so the map, its links and the presence filter
 * have to change together. In Bloom mode ids survive only as bits, and a separate deque holds the
 * persisted ones for export. SeenWindow is an independent, time-limited set whose index points
 * into its list nodes. Neither class takes a lock, so callers must serialise access.
 */
#include "reliability/deduplicator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/hash.h"
#include "util/log.h"
#include "util/saturate.h"

namespace brenvik {

namespace {

constexpr std::string_view kDedupLogTarget = "brenvik_protocol::reliability::dedup";
constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kDedupNsPerMs = 1'000'000;
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kDedupI64Max = std::numeric_limits<int64_t>::max();

// now - secs, saturating at the earliest representable time.
int64_t minus_seconds(int64_t now, uint64_t secs) {
  // Beyond 9,223,372,036 seconds the product below would overflow, so longer spans go straight to
  // the minimum, a cutoff that practically nothing is older than.
  if (secs > uint64_t(kDedupI64Max / kNsPerSec)) return kI64Min;
  const int64_t d = int64_t(secs) * kNsPerSec;
  return now < kI64Min + d ? kI64Min : now - d;
}

// Rounds toward minus infinity where plain division truncates toward zero: -1,500,000 ns over
// 1,000,000 gives -2, not -1. The divisor must be positive.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// A zero in any of these sizes selects the exact map instead. The Bloom code relies on this: zero
// bits would mean a modulo by zero, zero hashes would make every id look seen, and zero filters
// would leave no current slot.
bool is_bloom_config(const DedupConfig& c) {
  return c.use_bloom_filter && c.bloom_filter_count > 0 && c.bloom_hash_count > 0 &&
         c.bloom_filter_bits > 0 && c.bloom_rotation_secs > 0;
}

}  // namespace

BloomHashes bloom_hashes(std::string_view key) {
  // The odd step is never zero, and when the bit count is a power of two it shares no factor with
  // it, so the probes of one key do not repeat until they have covered the whole filter.
  return BloomHashes{fnv1a64(key), fnv1a64(key, 0x5f356495ull) | 1};
}

// Must walk the same positions as insert(). One clear bit proves the id is absent, while all set
// may also be the work of other ids.
bool Deduplicator::BloomSlot::contains(const BloomHashes& h) const {
  uint64_t x = h.h1;
  for (uint64_t i = 0; i < hash_count; ++i) {
    const uint64_t p = x % bits;
    if (!(words[p / 64] >> (p % 64) & 1)) return false;
    x += h.h2;
  }
  return true;
}

void Deduplicator::BloomSlot::insert(const BloomHashes& h) {
  uint64_t x = h.h1;
  for (uint64_t i = 0; i < hash_count; ++i) {
    const uint64_t p = x % bits;
    words[p / 64] |= uint64_t(1) << (p % 64);
    x += h.h2;
  }
}

Deduplicator::Deduplicator(DedupConfig config, const Clock& clock)
    : config_(config), clock_(clock) {
  if (is_bloom_config(config_)) {
    build_bank(clock_.wall_unix_ns());
  } else {
    // Reserves at most 65,536 buckets' worth up front, so a very large configured maximum costs
    // memory only as entries arrive.
    seen_.reserve(size_t(std::min<uint64_t>(config_.max_tracked_messages, 1u << 16)));
  }
}

Deduplicator::~Deduplicator() = default;

// Expects a configuration that passed is_bloom_config. All slots get the same bit and hash counts,
// which lets one BloomHashes value serve the whole bank.
void Deduplicator::build_bank(int64_t now) {
  uint64_t bits = config_.bloom_filter_bits;
  uint64_t hashes = config_.bloom_hash_count;
  uint64_t count = config_.bloom_filter_count;
  if (bits > kMaxBloomBits || hashes > kMaxBloomHashCount || count > kMaxBloomFilterCount) {
    BRENVIK_LOG(LogLevel::Warn, kDedupLogTarget,
                {"message", "Bloom filter configuration capped to supported sizes"}, {"bits", bits},
                {"hash_count", hashes}, {"filter_count", count});
    bits = std::min(bits, kMaxBloomBits);
    hashes = std::min(hashes, kMaxBloomHashCount);
    count = std::min(count, kMaxBloomFilterCount);
  }
  Bank bank;
  bank.slots.resize(size_t(count));
  for (BloomSlot& s : bank.slots) {
    // Rounds up to whole words: 100 bits need 2 words.
    s.words.assign(size_t((bits + 63) / 64), 0);
    s.bits = bits;
    s.hash_count = hashes;
  }
  bank.last_rotation = now;
  bloom_ = std::move(bank);
}

// Moves on to the next slot and empties it, which forgets the oldest ids. With 4 filters of 900 s
// and a steady clock, an id recorded just before a rotation lasts at least 2,700 s more. However
// long the gap since the last rotation, one call advances by one slot, and the next period counts
// from now.
void Deduplicator::rotate_if_due(int64_t now) {
  Bank& b = *bloom_;
  const __int128 elapsed = (__int128(now) - b.last_rotation) / kNsPerSec;
  if (elapsed < __int128(config_.bloom_rotation_secs)) return;
  b.current = (b.current + 1) % b.slots.size();
  BloomSlot& s = b.slots[b.current];
  std::fill(s.words.begin(), s.words.end(), 0);
  s.inserted = 0;
  b.last_rotation = now;
}

int64_t Deduplicator::retention_cutoff(int64_t now) const {
  return minus_seconds(now, config_.retention_time_secs);
}

// Expects n to be off this list, since its links are overwritten. Appending and prepending are
// immediate; otherwise it walks back from the tail, at a cost set by the number of later entries.
// With keys 10, 20, 30, a new 20 lands between the old 20 and 30.
void Deduplicator::insert_sorted(List& l, Node* n, bool age) {
  auto key = [age](Node* x) { return age ? x->second.first_seen : x->second.last_seen; };
  Link& ln = link(n, age);
  const int64_t k = key(n);
  if (!l.tail || key(l.tail) <= k) {
    ln.prev = l.tail;
    ln.next = nullptr;
    if (l.tail)
      link(l.tail, age).next = n;
    else
      l.head = n;
    l.tail = n;
    return;
  }
  if (k < key(l.head)) {
    ln.prev = nullptr;
    ln.next = l.head;
    link(l.head, age).prev = n;
    l.head = n;
    return;
  }
  Node* p = l.tail;
  while (key(p) > k) p = link(p, age).prev;  // stops: key(head) <= k
  ln.prev = p;
  ln.next = link(p, age).next;
  link(ln.next, age).prev = n;  // p is not the tail here
  link(p, age).next = n;
}

void Deduplicator::unlink(List& l, Node* n, bool age) {
  Link& ln = link(n, age);
  if (ln.prev)
    link(ln.prev, age).next = ln.next;
  else
    l.head = ln.next;
  if (ln.next)
    link(ln.next, age).prev = ln.prev;
  else
    l.tail = ln.prev;
  ln.prev = ln.next = nullptr;
}

// Expects n to be stored in the map. The links go first because they live inside the node that the
// last step frees, and the persist flag must still be the one the node was linked under.
void Deduplicator::erase(Node* n) {
  unlink(age_, n, true);
  unlink(evict_list(n->second.persist), n, false);
  filter_.remove(n->first.hash);
  seen_.erase(seen_.find(KeyView{n->first.text, n->first.hash}));
}

Deduplicator::Node* Deduplicator::insert_entry(std::string key, int64_t first_seen,
                                               int64_t last_seen, bool persist) {
  const size_t h = std::hash<std::string_view>{}(key);
  auto [it, inserted] =
      seen_.emplace(Key{std::move(key), h}, Entry{first_seen, last_seen, persist, {}, {}});
  // The address stays valid when the map rehashes, which is what allows the lists to hold raw node
  // pointers.
  Node* n = &*it;
  if (inserted) {
    filter_.add(h);
    link_new(n);
  }
  return n;
}

void Deduplicator::link_new(Node* n) {
  insert_sorted(age_, n, true);
  insert_sorted(evict_list(n->second.persist), n, false);
}

// The lists point into nodes that the map has just freed, so they must be emptied along with it.
void Deduplicator::clear_exact() {
  seen_.clear();
  filter_.clear();
  age_ = {};
  evict_plain_ = {};
  evict_persist_ = {};
}

// In Bloom mode true can be a false positive, but an id whose slot has not been cleared since it
// was recorded is always found.
bool Deduplicator::is_duplicate(std::string_view id) const {
  if (!bloom_) return find(view_of(id)) != seen_.end();
  const BloomHashes h = bloom_hashes(id);
  for (const BloomSlot& s : bloom_->slots) {
    if (s.contains(h)) return true;
  }
  return false;
}

bool Deduplicator::check_and_record(std::string_view id, bool persist) {
  const int64_t now = clock_.wall_unix_ns();
  if (bloom_) {
    // Rotates before looking, so that an id held only in the slot now due for clearing counts as
    // new.
    rotate_if_due(now);
    const BloomHashes h = bloom_hashes(id);
    for (const BloomSlot& s : bloom_->slots) {
      if (s.contains(h)) return false;
    }
    rotate_if_due(clock_.wall_unix_ns());
    BloomSlot& cur = bloom_->slots[bloom_->current];
    cur.insert(h);
    ++cur.inserted;
    if (persist) note_bloom_persisted(id, now);
    return true;
  }
  const KeyView key = view_of(id);
  if (find(key) != seen_.end()) return false;
  if (seen_.size() >= config_.max_tracked_messages) {
    expire();
    // The emptiness test matters for a maximum of 0: the first id is still inserted below, and
    // each later one replaces it, so the map holds one entry.
    if (seen_.size() >= config_.max_tracked_messages && !seen_.empty()) {
      // The evicted entry's node (and its key's buffer) takes the new id, so
      // a full map inserts without allocating.
      Node* victim = evict_plain_.head ? evict_plain_.head : evict_persist_.head;
      // Both unlinks must come before the entry is overwritten, as that resets the links and the
      // persist flag that selects the list.
      unlink(age_, victim, true);
      unlink(evict_list(victim->second.persist), victim, false);
      // Extraction makes the key writable; changing it inside the map would leave the node in the
      // wrong bucket.
      auto node = seen_.extract(seen_.find(KeyView{victim->first.text, victim->first.hash}));
      filter_.remove(node.key().hash);
      node.key().text.assign(id);
      node.key().hash = key.hash;
      filter_.add(key.hash);
      node.mapped() = Entry{now, now, persist, {}, {}};
      // The id was found absent above, so this insert succeeds and position refers to the reused
      // node.
      link_new(&*seen_.insert(std::move(node)).position);
      return true;
    }
  }
  insert_entry(std::string(id), now, now, persist);
  return true;
}

bool Deduplicator::touch(std::string_view id) {
  const int64_t now = clock_.wall_unix_ns();
  if (bloom_) {
    rotate_if_due(now);
    return is_duplicate(id);
  }
  auto it = find(view_of(id));
  if (it == seen_.end()) return false;
  Node* n = &*it;
  List& l = evict_list(n->second.persist);
  // last_seen is the sort key of this list, so the node leaves before the change and is placed
  // anew after it. The age order stays as it is: a touch puts off eviction, not expiry.
  unlink(l, n, false);
  n->second.last_seen = now;
  insert_sorted(l, n, false);
  return true;
}

bool Deduplicator::forget(std::string_view id) {
  // Bits are shared between ids, so clearing one id's bits could forget others.
  if (bloom_) return false;
  auto it = find(view_of(id));
  if (it == seen_.end()) return false;
  erase(&*it);
  return true;
}

size_t Deduplicator::expire() {
  if (bloom_) return 0;
  const int64_t cutoff = retention_cutoff(clock_.wall_unix_ns());
  size_t removed = 0;
  // The age order lets the loop stop at the first younger entry. An entry aged exactly the
  // retention time is removed.
  while (age_.head && age_.head->second.first_seen <= cutoff) {
    erase(age_.head);
    ++removed;
  }
  return removed;
}

void Deduplicator::note_bloom_persisted(std::string_view id, int64_t now_ns) {
  bloom_persisted_.push_back(SeenId{std::string(id), floor_div(now_ns, kDedupNsPerMs)});
  // Keeps at least the latest id even when the configured maximum is 0.
  while (bloom_persisted_.size() > std::max<uint64_t>(config_.max_tracked_messages, 1))
    bloom_persisted_.pop_front();
}

std::vector<SeenId> Deduplicator::export_seen(size_t limit) const {
  std::vector<SeenId> out;
  if (bloom_) {
    // Newest first, as the exact set writes them.
    for (auto it = bloom_persisted_.rbegin(); it != bloom_persisted_.rend() && out.size() < limit;
         ++it)
      out.push_back(*it);
    return out;
  }
  // This list is ordered by last sighting, which touch() changes, so all entries are collected and
  // sorted by first sighting before the limit cuts them.
  for (Node* n = evict_persist_.head; n; n = n->second.evict.next) {
    out.push_back(SeenId{n->first.text, floor_div(n->second.first_seen, kDedupNsPerMs)});
  }
  std::sort(out.begin(), out.end(), [](const SeenId& a, const SeenId& b) {
    if (a.seen_at_ms != b.seen_at_ms) return a.seen_at_ms > b.seen_at_ms;
    return a.id < b.id;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

size_t Deduplicator::restore_seen(const std::vector<SeenId>& list, int64_t now) {
  if (bloom_) {
    // What the filters together remember: count x rotation.
    const __int128 window_ms =
        __int128(config_.bloom_rotation_secs) * __int128(config_.bloom_filter_count) * 1000;
    const __int128 now_ms = floor_div(now, kDedupNsPerMs);
    size_t restored = 0;
    // Oldest first, so that the newest stay within the bound.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      // With 4 filters of 900 s the window is 3,600,000 ms; an id that old or older is not brought
      // back.
      if (__int128(it->seen_at_ms) <= now_ms - window_ms) continue;
      if (is_duplicate(it->id)) continue;
      BloomSlot& cur = bloom_->slots[bloom_->current];
      // Restored ids enter the current slot whatever their age, so they last as long there as
      // newly recorded ones.
      cur.insert(bloom_hashes(it->id));
      ++cur.inserted;
      bloom_persisted_.push_back(*it);
      ++restored;
    }
    while (bloom_persisted_.size() > std::max<uint64_t>(config_.max_tracked_messages, 1))
      bloom_persisted_.pop_front();
    return restored;
  }
  const int64_t cutoff = retention_cutoff(now);
  size_t restored = 0;
  for (const SeenId& s : list) {
    if (seen_.size() >= config_.max_tracked_messages) break;
    // Milliseconds beyond about 9.2 trillion either way would overflow when turned into
    // nanoseconds, so such entries are skipped.
    if (s.seen_at_ms > kDedupI64Max / kDedupNsPerMs || s.seen_at_ms < kI64Min / kDedupNsPerMs)
      continue;
    const int64_t t = s.seen_at_ms * kDedupNsPerMs;
    if (t <= cutoff || find(view_of(s.id)) != seen_.end()) continue;
    // The export carries only the first sighting, so it also serves as the last one. Marking the
    // entry persisted keeps it in the next export.
    insert_entry(s.id, t, t, true);
    ++restored;
  }
  return restored;
}

void Deduplicator::update_config(const DedupConfig& next) {
  const int64_t now = clock_.wall_unix_ns();
  // Has to be read before bloom_ is reset, since the reset makes every mode look exact.
  const bool was_exact = !bloom_;
  struct Kept {
    std::string key;
    int64_t first_seen, last_seen;
    bool persist;
  };
  std::vector<Kept> kept;
  config_ = next;
  bloom_.reset();
  bloom_persisted_.clear();
  if (is_bloom_config(config_)) {
    clear_exact();
    build_bank(now);
    return;
  }
  if (was_exact) {
    const int64_t cutoff = retention_cutoff(now);
    // Copies are taken because clear_exact() frees the nodes. Any change into, out of or within
    // Bloom mode starts empty.
    for (auto& [k, e] : seen_) {
      if (e.first_seen > cutoff) kept.push_back(Kept{k.text, e.first_seen, e.last_seen, e.persist});
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      if (a.first_seen != b.first_seen) return a.first_seen > b.first_seen;
      return a.key < b.key;
    });
    if (kept.size() > config_.max_tracked_messages) kept.resize(config_.max_tracked_messages);
  }
  clear_exact();
  for (Kept& k : kept) insert_entry(std::move(k.key), k.first_seen, k.last_seen, k.persist);
}

DedupStats Deduplicator::stats() const {
  DedupStats st;
  if (!bloom_) {
    st.strategy = "HashMap";
    st.tracked = seen_.size();
    const int64_t cutoff = minus_seconds(clock_.wall_unix_ns(), 60);
    // Walks back from the newest entry and stops at the first one at least 60 s old, so the cost
    // follows the recent entries, not the map size.
    for (Node* n = age_.tail; n && n->second.first_seen > cutoff; n = n->second.age.prev) {
      ++st.recent;
    }
    const float pct = config_.max_tracked_messages == 0
                          ? 0.0f
                          : float(st.tracked) / float(config_.max_tracked_messages) * 100.0f;
    st.usage_percent = saturate_float<uint8_t>(pct);
    return st;
  }
  st.strategy = "BloomFilter";
  st.bloom = true;
  double fp = 0;
  for (const BloomSlot& s : bloom_->slots) {
    st.tracked += s.inserted;
    if (s.inserted > 0) {
      const double k = double(s.hash_count);
      // Standard estimate (1 - e^(-kn/m))^k: 100,000 inserts into 1,048,576 bits with 7 hashes
      // give about 0.0065.
      fp += std::pow(1.0 - std::exp(-k * double(s.inserted) / double(s.bits)), k);
    }
  }
  st.recent = st.tracked;
  st.false_positive_rate = bloom_->slots.empty() ? 0.0 : fp / double(bloom_->slots.size());
  // The hash count cannot be 0 in a built bank. Fewer bits than hashes give a capacity of 0,
  // reported as 100 percent.
  const uint64_t capacity =
      bloom_->slots.empty() ? 0 : bloom_->slots[0].bits / bloom_->slots[0].hash_count;
  const float pct =
      capacity == 0 ? 100.0f : std::min(100.0f, float(st.tracked) / float(capacity) * 100.0f);
  st.usage_percent = saturate_float<uint8_t>(pct);
  return st;
}

SeenWindow::SeenWindow(size_t max_entries, Nanos window, const Clock& clock)
    : max_entries_(std::max<size_t>(max_entries, 1)),
      window_(window),
      clock_(clock),
      filter_(kFilterSlots, 0) {
  entries_.reserve(std::min<size_t>(max_entries_, 1024));
}

SeenWindow::Index::const_iterator SeenWindow::find(const Probe& p) const {
  return filter_[filter_slot(p.hash)] == 0 ? entries_.end() : entries_.find(p);
}

void SeenWindow::erase(Index::const_iterator it) {
  uint8_t& c = filter_[filter_slot(it->first.hash)];
  // A count at the ceiling may stand for more keys than it shows, so lowering it could reach zero
  // while one is still stored.
  if (c != kFilterSticky && c != 0) --c;
  const Order::iterator node = it->second;
  entries_.erase(it);  // the index key views the node's text: erased first
  order_.erase(node);
}

// Relies on insertion times not decreasing from front to back, so callers should pass times that
// do not run backwards. A key exactly as old as the window goes.
void SeenWindow::prune_expired(MonoTime now) {
  while (!order_.empty() && !(now - order_.front().inserted_at < window_)) pop_oldest();
}

std::optional<std::string> SeenWindow::pop_oldest() {
  if (order_.empty()) return std::nullopt;
  Item& oldest = order_.front();
  // Copied first, because erase() destroys the node that owns the text.
  std::string key = oldest.key;
  erase(entries_.find(Probe{oldest.key, oldest.hash}));
  return key;
}

bool SeenWindow::check_and_insert(std::string_view key) {
  return check_and_insert(key, clock_.monotonic());
}

bool SeenWindow::check_and_insert(std::string_view key, MonoTime now) {
  // Expired keys must go before the lookup, or an old key would still be reported as a duplicate.
  prune_expired(now);
  const Probe p = probe_of(key);
  if (find(p) != entries_.end()) return true;
  while (entries_.size() >= max_entries_) {
    const Item& oldest = order_.front();
    erase(entries_.find(Probe{oldest.key, oldest.hash}));
    if (capacity_evictions_ != UINT64_MAX) ++capacity_evictions_;
  }
  order_.push_back(Item{std::string(key), now, p.hash});
  const Order::iterator node = std::prev(order_.end());
  // The index key views the text in the list node, not the caller's argument, which may not
  // outlive this call.
  entries_.emplace(Probe{node->key, p.hash}, node);
  uint8_t& c = filter_[filter_slot(p.hash)];
  if (c != kFilterSticky) ++c;
  return false;
}

bool SeenWindow::contains(std::string_view key) const {
  return contains(key, clock_.monotonic());
}

bool SeenWindow::contains(std::string_view key, MonoTime now) const {
  auto it = find(probe_of(key));
  // A const lookup cannot prune, so an expired key may still be stored and its age has to be
  // checked here.
  return it != entries_.end() && now - it->second->inserted_at < window_;
}

void SeenWindow::remove(std::string_view key) {
  auto it = find(probe_of(key));
  if (it != entries_.end()) erase(it);
}

}  // namespace brenvik
