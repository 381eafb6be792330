/*
 * Splits an encoded message into BLE frames that carry its id, an index and the fragment count,
 * and joins such frames again on receipt. Sending computes a plan first, and the cutting functions
 * rely on the limits it checked. Receiving goes through accept, which drops idle assemblies,
 * parses the frame, finds or opens the assembly for its peer and id, stores the payload and hands
 * out the joined message once no index is missing. The table, the per-peer counts and the
 * remembered last entry change together: removing an entry also lowers its peer's count and
 * invalidates last_.
 */
#include "transport/ble_fragment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "transport/assembly_eviction.h"
#include "transport/message_codec.h"
#include "util/log.h"
#include "util/utf8.h"

namespace brenvik {

namespace {

constexpr std::string_view kFragmentLogTarget = "brenvik_protocol_transport::ble";
// The largest slot table a completed message's entry keeps for the next.
constexpr size_t kSpareSlotCapacity = 256;

TransportError other(std::string text) {
  return TransportError::other(std::move(text));
}

// Puts a monotonic reading into the type the eviction score takes. The score uses only the
// difference of two such values, so the origin does not matter.
WallTime as_time_point(MonoTime t) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(t.since_origin));
}

}  // namespace

// The chunk is what a frame has left after the header and the id, and the count is rounded up.
// With a 36-byte id and 182-byte frames the chunk is 182 - 46 = 136, so 300 bytes need 3
// fragments.
Result<FragmentPlan, TransportError> plan_fragments(size_t id_len, size_t total,
                                                    size_t fragment_size) {
  if (id_len >= 256) return Err(other("Message ID too long"));
  if (fragment_size <= id_len + kFragmentFixedHeader) {
    return Err(other("MTU too small for fragment header"));
  }
  const size_t chunk = fragment_size - (id_len + kFragmentFixedHeader);
  const size_t count = total / chunk + (total % chunk != 0 ? 1 : 0);
  if (count == 0) return Err(other("Empty message"));
  if (count > kMaxFragmentsPerMessage) {
    return Err(other("Message would require too many BLE fragments"));
  }
  // The length field has two bytes. A larger chunk is still accepted when the whole message is
  // shorter than that limit.
  if (std::min(chunk, total) > 0xFFFF) return Err(other("Fragment payload too large"));
  return FragmentPlan{chunk, count};
}

// Every fragment but the last is full: 300 bytes in chunks of 136 give payloads of 136, 136 and
// 28. Requires i < plan.count, since the unsigned subtraction would otherwise wrap.
size_t cut_fragment_size(std::string_view id, ByteView encoded, const FragmentPlan& plan,
                         size_t i) {
  return kFragmentFixedHeader + id.size() + std::min(plan.chunk, encoded.size() - i * plan.chunk);
}

// Writes exactly cut_fragment_size bytes, so `p` must have that much room. The id length is stored
// in one byte and the multi-byte fields low byte first; plan_fragments has already refused ids and
// payloads too long for their fields.
void cut_fragment_into(uint8_t* p, std::string_view id, ByteView encoded, const FragmentPlan& plan,
                       size_t i) {
  const size_t id_len = id.size();
  const size_t begin = i * plan.chunk;
  const size_t len = std::min(plan.chunk, encoded.size() - begin);
  p[0] = 'B';
  p[1] = 'V';
  p[2] = kFragmentVersion;
  p[3] = uint8_t(id_len);
  std::memcpy(p + 4, id.data(), id_len);
  p += 4 + id_len;
  p[0] = uint8_t(i);
  p[1] = uint8_t(i >> 8);
  p[2] = uint8_t(plan.count);
  p[3] = uint8_t(plan.count >> 8);
  p[4] = uint8_t(len);
  p[5] = uint8_t(len >> 8);
  std::memcpy(p + 6, encoded.data() + begin, len);
}

Bytes cut_fragment(std::string_view id, ByteView encoded, const FragmentPlan& plan, size_t i) {
  Bytes f(cut_fragment_size(id, encoded, plan, i));
  cut_fragment_into(f.data(), id, encoded, plan, i);
  return f;
}

Result<std::vector<Bytes>, TransportError> fragment_encoded(std::string_view id, ByteView encoded,
                                                            size_t fragment_size) {
  BRENVIK_TRY(FragmentPlan plan, plan_fragments(id.size(), encoded.size(), fragment_size));
  std::vector<Bytes> frames;
  frames.reserve(plan.count);
  for (size_t i = 0; i < plan.count; ++i) frames.push_back(cut_fragment(id, encoded, plan, i));
  return frames;
}

Result<std::vector<Bytes>, TransportError> fragment_message(const Message& message,
                                                            size_t fragment_size) {
  BRENVIK_TRY(Bytes encoded, encode_message_for_transport(message));
  return fragment_encoded(display_message_id(message.id), encoded, fragment_size);
}

// Rounds to the nearest whole percent, so 100 does not prove completeness: 199 of 200 is 99.5 and
// gives 100. The cap keeps the narrowing cast in range.
uint8_t fragment_completion_percent(uint64_t received, uint64_t expected) {
  if (expected == 0) return 0;
  float pct = std::round(float(received) * 100.0f / float(expected));
  return pct >= 100.0f ? 100 : uint8_t(pct);
}

Result<FragmentHeader, TransportError> parse_fragment(ByteView f) {
  if (f.size() < kFragmentFixedHeader) return Err(other("Fragment too short"));
  if (f[0] != 'B' || f[1] != 'V') return Err(other("Invalid fragment magic"));
  if (f[2] != kFragmentVersion) {
    return Err(other("Unsupported fragment version " + std::to_string(f[2])));
  }
  const size_t id_len = f[3];
  // Checked before the id is sliced out and the six bytes behind it are read; the earlier size
  // check covers only a frame with an empty id.
  if (f.size() < id_len + kFragmentFixedHeader) return Err(other("Fragment truncated (id)"));
  ByteView id_bytes = f.subspan(4, id_len);
  if (!validate_utf8(id_bytes).ok()) return Err(other("Invalid UTF-8 in message ID"));
  const uint8_t* p = f.data() + 4 + id_len;
  FragmentHeader h;
  h.message_id = as_chars(id_bytes);
  h.index = load_u16_le(p);
  h.count = load_u16_le(p + 2);
  const size_t len = load_u16_le(p + 4);
  if (f.size() < id_len + kFragmentFixedHeader + len) {
    return Err(other("Fragment truncated (data)"));
  }
  if (h.count > kMaxFragmentsPerMessage) return Err(other("Fragment count exceeds maximum"));
  // This also refuses a count of 0, so callers may rely on at least one fragment and on an index
  // below the count.
  if (h.index >= h.count) return Err(other("Fragment index out of range"));
  h.payload = f.subspan(id_len + kFragmentFixedHeader, len);
  return h;
}

// Builds the key in the caller's string, whose capacity can be reused. Peer "ab" with id "c" and
// peer "a" with id "bc" share the tail "abc" but differ in the prefix, 2 against 1.
void FragmentReassembler::key_of(std::string_view peer, std::string_view id, std::string& k) {
  // Length-prefixed so that no (peer, id) pair can collide with another.
  const uint32_t n = uint32_t(peer.size());
  k.resize(4 + peer.size() + id.size());
  char* p = k.data();
  p[0] = char(n);
  p[1] = char(n >> 8);
  p[2] = char(n >> 16);
  p[3] = char(n >> 24);
  if (!peer.empty()) std::memcpy(p + 4, peer.data(), peer.size());
  if (!id.empty()) std::memcpy(p + 4 + peer.size(), id.data(), id.size());
}

uint64_t FragmentReassembler::held_bytes() const {
  uint64_t total = 0;
  for (const auto& [k, a] : assemblies_) total += a.total_bytes;
  return total;
}

// Unlike held_bytes, this includes the stale bytes that repeated fragments have left in the
// arenas.
uint64_t FragmentReassembler::buffered_bytes() const {
  uint64_t total = 0;
  for (const auto& [k, a] : assemblies_) total += a.arena.size();
  return total;
}

size_t FragmentReassembler::assemblies_of(std::string_view peer_id) const {
  auto it = per_peer_.find(std::string(peer_id));
  return it == per_peer_.end() ? 0 : it->second;
}

// last_ must not be used once its entry is gone, so the flag falls with the table.
void FragmentReassembler::clear() {
  last_valid_ = false;
  assemblies_.clear();
  per_peer_.clear();
  spare_ = {};
}

// Removes assemblies idle for strictly longer than the timeout and reports their ids. The id and
// the peer count are dealt with before the erase because `a` refers into the entry. Any removal
// forgets last_, which costs at most one extra table search.
void FragmentReassembler::purge_idle(MonoTime now, Step& step) {
  for (auto it = assemblies_.begin(); it != assemblies_.end();) {
    const Assembly& a = it->second;
    if (a.last_fragment_at < now && now - a.last_fragment_at > kAssemblyIdleTimeout) {
      BRENVIK_LOG(LogLevel::Debug, kFragmentLogTarget,
                  {"message", "Dropped expired BLE fragment assembly"},
                  {"message_id", a.message_id});
      step.expired.push_back(a.message_id);
      if (--per_peer_[a.peer_id] == 0) per_peer_.erase(a.peer_id);
      last_valid_ = false;
      it = assemblies_.erase(it);
    } else {
      ++it;
    }
  }
}

void FragmentReassembler::evict_one(MonoTime now, std::string_view peer_id, bool only_peer,
                                    Step& step) {
  // A flood of frames under made-up ids (or claiming a real peer) opens
  // assemblies that never grow, at one frame each, while a genuine message
  // keeps receiving fragments. Ranking by completion alone would let the
  // flood's barely opened ones (a count of 2 is half complete at once)
  // outrank a long message under way, so the order is: assemblies that never
  // got a second fragment first, then the longest idle, and only then the
  // completion score (which also settles ties).
  const WallTime now_tp = as_time_point(now);
  auto victim = assemblies_.end();
  bool victim_single = false;
  MonoTime victim_last{};
  float victim_score = 0;
  for (auto it = assemblies_.begin(); it != assemblies_.end(); ++it) {
    const Assembly& a = it->second;
    if (only_peer && a.peer_id != peer_id) continue;
    const bool single = a.received <= 1;
    float s = assembly_eviction_score(
        AssemblyProgress{as_time_point(a.created_at), a.received, a.expected_count}, now_tp);
    // The first candidate is taken unconditionally. Between 1 of 2 fragments (completion 0.5) and
    // 40 of 200 (0.2), the former goes, because it is single. On a full tie the entry visited
    // first stays the victim.
    bool better;
    if (victim == assemblies_.end())
      better = true;
    else if (single != victim_single)
      better = single;
    else if (a.last_fragment_at != victim_last)
      better = a.last_fragment_at < victim_last;
    else
      better = s < victim_score;
    if (better) {
      victim = it;
      victim_single = single;
      victim_last = a.last_fragment_at;
      victim_score = s;
    }
  }
  if (victim == assemblies_.end()) return;
  Assembly& a = victim->second;
  // Filled in before the erase, which ends the life of what `a` refers to.
  EvictedAssembly ev{a.peer_id, a.message_id,
                     fragment_completion_percent(a.received, a.expected_count)};
  BRENVIK_LOG(LogLevel::Debug, kFragmentLogTarget,
              {"message", "Evicting fragment assembly to make room (priority-based)"},
              {"message_id", ev.message_id}, {"completion_percent", ev.completion_percent});
  if (--per_peer_[a.peer_id] == 0) per_peer_.erase(a.peer_id);
  last_valid_ = false;
  assemblies_.erase(victim);
  step.evicted = std::move(ev);
}

// Rebuilds the arena from the present slots only, in index order, and points each slot at its new
// place. Afterwards the arena holds exactly total_bytes, so the caller must have updated that sum
// first.
void FragmentReassembler::compact(Assembly& a) {
  Bytes fresh;
  fresh.reserve(size_t(a.total_bytes));
  for (Slot& s : a.slots) {
    if (!s.present) continue;
    uint32_t off = uint32_t(fresh.size());
    fresh.insert(fresh.end(), a.arena.begin() + s.offset, a.arena.begin() + s.offset + s.length);
    s.offset = off;
  }
  a.arena = std::move(fresh);
}

FragmentReassembler::Step FragmentReassembler::accept(std::string_view peer_id, ByteView frame) {
  Step step;
  const MonoTime now = clock_->monotonic();
  // Runs before parsing, so even a malformed frame lets idle assemblies expire, and a late
  // fragment cannot revive one past its timeout.
  purge_idle(now, step);

  auto parsed = parse_fragment(frame);
  if (!parsed.ok()) {
    step.error = std::move(parsed).error();
    return step;
  }
  const FragmentHeader& h = parsed.value();
  // A message in one fragment needs no assembly: it skips the table and its limits, and latency_ms
  // is left unset.
  if (h.count == 1) {
    step.completed = Bytes(h.payload.begin(), h.payload.end());
    return step;
  }

  // The frames of one message mostly arrive back to back: the assembly the
  // last frame went to is checked before the table is searched.
  auto it = assemblies_.end();
  if (last_valid_ && last_->second.message_id == h.message_id && last_->second.peer_id == peer_id) {
    it = last_;
  } else {
    // On a miss key_ keeps this key, and the opening of a new assembly below uses it. The shortcut
    // above leaves key_ stale, but then an entry exists and none is opened.
    key_of(peer_id, h.message_id, key_);
    it = assemblies_.find(key_);
  }
  uint64_t new_total = h.payload.size();
  if (it != assemblies_.end()) {
    Assembly& a = it->second;
    if (a.expected_count != h.count) {
      step.error = other("Fragment count mismatch: expected " + std::to_string(a.expected_count) +
                         ", got " + std::to_string(h.count));
      return step;
    }
    // In range, because the parsed index is below h.count and that count equals the size of the
    // slot table.
    const Slot& s = a.slots[h.index];
    // A repeated index replaces its old payload in the sum: 300 held, with 100 in this slot and
    // 120 arriving, makes 320.
    new_total = a.total_bytes - (s.present ? s.length : 0) + h.payload.size();
  } else {
    std::string peer(peer_id);
    auto pc = per_peer_.find(peer);
    // The peer's own limit is tested first, so a peer that has reached it gives up one of its own
    // assemblies rather than another peer's.
    if (pc != per_peer_.end() && pc->second >= kMaxAssembliesPerPeer) {
      evict_one(now, peer_id, true, step);
    } else if (assemblies_.size() >= kMaxAssemblies) {
      evict_one(now, peer_id, false, step);
    }
  }

  if (new_total > kMaxAssembledBytes) {
    // An assembly that would outgrow the limit is dropped whole, not just the frame that tipped
    // it.
    if (it != assemblies_.end()) {
      last_valid_ = false;
      if (--per_peer_[it->second.peer_id] == 0) per_peer_.erase(it->second.peer_id);
      assemblies_.erase(it);
    }
    step.error = TransportError::message_too_large(new_total, kMaxAssembledBytes);
    return step;
  }

  if (it == assemblies_.end()) {
    if (spare_.empty()) {
      it = assemblies_.emplace(key_, Assembly{}).first;
    } else {
      // Reuses the entry of a completed message with its allocations. The key can be changed
      // because the node is outside the table, and the insert finds no duplicate since the search
      // above missed.
      spare_.key().assign(key_);
      it = assemblies_.insert(std::move(spare_)).position;
    }
    Assembly& a = it->second;
    // Every field is set afresh: the entry may be a completed one's.
    a.peer_id.assign(peer_id);
    a.message_id.assign(h.message_id);
    a.created_at = now;
    a.last_fragment_at = now;
    a.expected_count = h.count;
    a.received = 0;
    a.total_bytes = 0;
    a.slots.assign(h.count, Slot{});
    // Frames of one message are mostly equal in size: one reservation
    // avoids regrowing the buffer as they arrive.
    a.arena.reserve(std::min<uint64_t>(uint64_t(h.payload.size()) * h.count, kMaxAssembledBytes));
    ++per_peer_[a.peer_id];
  }

  last_ = it;
  last_valid_ = true;
  Assembly& a = it->second;
  Slot& s = a.slots[h.index];
  // Counts distinct indices, so it must look at `present` before the next line sets it. A repeat
  // leaves the count alone, and its newer payload wins.
  if (!s.present) ++a.received;
  s.present = true;
  s.offset = uint32_t(a.arena.size());
  s.length = uint32_t(h.payload.size());
  a.arena.insert(a.arena.end(), h.payload.begin(), h.payload.end());
  // Set before the test below and before compact, which both rely on the new sum.
  a.total_bytes = new_total;
  a.last_fragment_at = now;
  // Repeated indices leave stale bytes behind; keep the buffer within twice
  // what the assembly holds (plus one maximal frame payload).
  if (a.arena.size() > 2 * a.total_bytes + kMaxFramePayloadBytes) compact(a);

  if (a.received < a.expected_count) return step;

  // Frames that arrived once each and in order already lie joined in the
  // arena; otherwise the payloads are copied out in index order.
  bool in_order = a.arena.size() == a.total_bytes;
  // Equal sizes rule out stale bytes but not a shuffled arrival. Three 100-byte fragments arriving
  // as 0, 2, 1 get offsets 0, 200, 100 by index; slot 1 should start at 100 but has 200, so the
  // payloads are copied.
  for (uint64_t at = 0; const Slot& slot : a.slots) {
    if (!in_order) break;
    in_order = slot.offset == at;
    at += slot.length;
  }
  Bytes joined;
  if (in_order) {
    joined = std::move(a.arena);
  } else {
    joined.reserve(size_t(a.total_bytes));
    for (const Slot& slot : a.slots) {
      joined.insert(joined.end(), a.arena.begin() + slot.offset,
                    a.arena.begin() + slot.offset + slot.length);
    }
  }
  const Nanos elapsed = now - a.created_at;
  // Whole milliseconds, rounded down: 1,999,999 ns counts as 1. The next line saturates at the
  // 32-bit maximum.
  const int64_t ms = std::max<int64_t>(0, elapsed.count() / 1'000'000);
  step.latency_ms = ms > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(ms);
  if (--per_peer_[a.peer_id] == 0) per_peer_.erase(a.peer_id);
  last_valid_ = false;
  spare_ = assemblies_.extract(it);  // its payload has moved to `joined` or is dropped below
  // Opening an assembly from the spare does not clear the arena, so it has to be emptied here.
  spare_.mapped().arena = Bytes();
  // A message of many tiny frames leaves a large slot table: the spare
  // keeps only an ordinary one, so no peer can pin memory with it.
  if (spare_.mapped().slots.capacity() > kSpareSlotCapacity) spare_.mapped().slots = {};
  step.completed = std::move(joined);
  return step;
}

}  // namespace brenvik
