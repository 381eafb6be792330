#include "protocol/mls_state/held_mls_writes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "crypto/secret.h"
#include "util/log.h"

namespace brenvik {
namespace {
constexpr std::string_view kTarget = "brenvik::protocol::mls_state";
// The storages this thread is opening a message of (several devices may
// share a thread in one process).
thread_local std::vector<const HeldMlsWrites*> t_opening;

// The unit open on this thread for one storage.
struct UnitFrame {
  const HeldMlsWrites* w;
  uint64_t id;
  int depth;
};
thread_local std::vector<UnitFrame> t_units;

UnitFrame* frame_of(const HeldMlsWrites* w) {
  for (UnitFrame& f : t_units)
    if (f.w == w) return &f;
  return nullptr;
}

// The journal's value: a version byte, then a u32 count of writes, each a
// u32-length type, a u32-length key, a presence byte and, when present, a
// u32-length value; all lengths big-endian, nothing after the last.
constexpr uint8_t kJournalVersion = 1;

void put_u32(Bytes& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t((n >> shift) & 0xff));
}
void put_field(Bytes& out, ByteView bytes) {
  put_u32(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

struct JournalReader {
  ByteView in;
  size_t at = 0;
  std::optional<uint32_t> u32() {
    if (in.size() - at < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | in[at + size_t(i)];
    at += 4;
    return n;
  }
  std::optional<ByteView> field() {
    auto n = u32();
    if (!n || in.size() - at < *n) return std::nullopt;
    ByteView out = in.subspan(at, *n);
    at += *n;
    return out;
  }
};
}  // namespace

Bytes HeldMlsWrites::encode_journal(const std::vector<JournalWrite>& writes) {
  size_t size = 5;
  for (const JournalWrite& w : writes)
    size += 13 + w.type.size() + w.key.size() + (w.value ? w.value->size() : 0);
  Bytes out;
  out.reserve(size);
  out.push_back(kJournalVersion);
  put_u32(out, writes.size());
  for (const JournalWrite& w : writes) {
    put_field(out, as_bytes(w.type));
    put_field(out, as_bytes(w.key));
    out.push_back(w.value ? 1 : 0);
    if (w.value) put_field(out, *w.value);
  }
  return out;
}

std::optional<std::vector<HeldMlsWrites::JournalWrite>> HeldMlsWrites::decode_journal(
    ByteView bytes) {
  JournalReader r{bytes};
  if (bytes.empty() || bytes[0] != kJournalVersion) return std::nullopt;
  r.at = 1;
  auto count = r.u32();
  // Each write takes at least 9 bytes: a count beyond that is a lie.
  if (!count || *count > (bytes.size() - r.at) / 9) return std::nullopt;
  std::vector<JournalWrite> out;
  out.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto type = r.field();
    auto key = r.field();
    if (!type || !key || type->empty() || r.at >= bytes.size()) return std::nullopt;
    const uint8_t present = bytes[r.at++];
    if (present > 1) return std::nullopt;
    JournalWrite w{std::string(type->begin(), type->end()), std::string(key->begin(), key->end()),
                   std::nullopt};
    if (present) {
      auto value = r.field();
      if (!value) return std::nullopt;
      w.value = Bytes(value->begin(), value->end());
    }
    out.push_back(std::move(w));
  }
  if (r.at != bytes.size()) return std::nullopt;
  return out;
}

HeldMlsWrites::Unit::Unit(HeldMlsWrites* w) : w_(w) {
  if (w_) w_->open_unit();
}

HeldMlsWrites::Unit::~Unit() {
  if (w_) (void)w_->close_unit();
}

Result<void, mls::MlsStorageError> HeldMlsWrites::Unit::close() {
  HeldMlsWrites* w = std::exchange(w_, nullptr);
  return w ? w->close_unit() : Result<void, mls::MlsStorageError>();
}

uint64_t HeldMlsWrites::current_unit() const {
  const UnitFrame* f = frame_of(this);
  return f ? f->id : 0;
}

void HeldMlsWrites::open_unit() {
  if (UnitFrame* f = frame_of(this)) {
    ++f->depth;
    return;
  }
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_unit_;
    open_units_.push_back(id);
  }
  t_units.push_back(UnitFrame{this, id, 1});
}

Result<void, mls::MlsStorageError> HeldMlsWrites::close_unit() {
  UnitFrame* f = frame_of(this);
  if (!f || --f->depth > 0) return {};
  const uint64_t id = f->id;
  t_units.erase(t_units.begin() + (f - t_units.data()));
  size_t mine = 0;
  bool pass_lands_them = false;
  {
    std::lock_guard lock(mu_);
    std::erase(open_units_, id);
    for (const Write& w : waiting_) {
      if (w.unit != id) continue;
      ++mine;
      pass_lands_them = pass_lands_them || w.held;
    }
  }
  // Writes an opening made under a pass wait for the pass's flush; the
  // rest land before the operation returns, as single writes always did
  // (a frame sent after it may rely on them).
  if (mine == 0 || pass_lands_them) return {};
  Result<void, mls::MlsStorageError> landed = flush_for_write(id);
  if (landed.ok()) return landed;
  // The unit is kept once any of it is on the disk: its journal (which a
  // launch lands again) or one of its records. The operation then stands,
  // and what did not land waits for the next flush. Otherwise nothing of
  // it is kept: its writes go, so that the operation's failure is true
  // (a commit whose caller hears it failed, and does not send it, must not
  // move this device to its epoch later).
  std::lock_guard lock(mu_);
  size_t still = 0;
  bool journal_landed = false;
  for (const Write& w : waiting_) {
    if (w.unit != id) continue;
    ++still;
    journal_landed = journal_landed || w.journaled;
  }
  if (still < mine || journal_landed) {
    BRENVIK_LOG(LogLevel::Warn, kTarget,
                {"message", "Part of an MLS operation's writes failed to land; the rest waits"},
                {"waiting", uint64_t(still)}, {"error", landed.error().message()});
    return {};
  }
  for (Write& w : waiting_)
    if (w.unit == id) wipe(w);
  std::erase_if(waiting_, [id](const Write& w) { return w.unit == id; });
  return landed;
}

Result<void, mls::MlsStorageError> HeldMlsWrites::recover() {
  BRENVIK_TRY(std::optional<Bytes> stored, inner_->load(kJournalType, kJournalKey));
  if (!stored) return {};
  auto writes = decode_journal(*stored);
  crypto::secure_wipe(stored->data(), stored->size());
  if (!writes) {
    BRENVIK_LOG(LogLevel::Error, kTarget,
                {"message", "Dropping an MLS write journal that does not read"},
                {"size", uint64_t(stored->size())});
    return inner_->delete_(kJournalType, kJournalKey);
  }
  BRENVIK_LOG(LogLevel::Info, kTarget,
              {"message", "Landing the MLS writes a stopped process left in its journal"},
              {"writes", uint64_t(writes->size())});
  Result<void, mls::MlsStorageError> result;
  for (JournalWrite& w : *writes) {
    if (result.ok())
      result = w.value ? inner_->store(w.type, w.key, *w.value) : inner_->delete_(w.type, w.key);
    if (w.value) crypto::secure_wipe(w.value->data(), w.value->size());
  }
  if (!result.ok()) return result;
  return inner_->delete_(kJournalType, kJournalKey);
}

void HeldMlsWrites::hold() {
  if (holding_.fetch_add(1) == 0) holder_.store(std::this_thread::get_id());
}

void HeldMlsWrites::unhold() {
  uint32_t n = holding_.load();
  while (n > 0 && !holding_.compare_exchange_weak(n, n - 1)) {
  }
}

HeldMlsWrites::Opening::Opening(HeldMlsWrites* w) : w_(w), unit_(w) {
  if (w_) t_opening.push_back(w_);
}

HeldMlsWrites::Opening::~Opening() {
  if (!w_) return;
  auto it = std::find(t_opening.rbegin(), t_opening.rend(), w_);
  if (it != t_opening.rend()) t_opening.erase(std::next(it).base());
}

bool HeldMlsWrites::holder() const {
  return holding_.load() > 0 && holder_.load() == std::this_thread::get_id();
}

bool HeldMlsWrites::held() const {
  return holder() && std::find(t_opening.begin(), t_opening.end(), this) != t_opening.end();
}

void HeldMlsWrites::supersede(std::string_view type, std::string_view key) {
  std::erase_if(waiting_, [&](Write& w) {
    if (w.type != type || w.key != key) return false;
    wipe(w);
    return true;
  });
}

HeldMlsWrites::~HeldMlsWrites() {
  // Writes still waiting here never landed: the process is going away as a
  // kill would have taken it. Their key material is wiped all the same.
  for (Write& w : waiting_) wipe(w);
}

void HeldMlsWrites::wipe(Write& w) {
  if (w.value) crypto::secure_wipe(w.value->data(), w.value->size());
}

void HeldMlsWrites::set_before_flush(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  before_flush_ = std::move(hook);
}

size_t HeldMlsWrites::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

const HeldMlsWrites::Write* HeldMlsWrites::newest(std::string_view type,
                                                  std::string_view key) const {
  for (auto it = waiting_.rbegin(); it != waiting_.rend(); ++it)
    if (it->type == type && it->key == key) return &*it;
  return nullptr;
}

Result<void, mls::MlsStorageError> HeldMlsWrites::land_unit(size_t from, size_t to,
                                                            size_t* landed) {
  // A record written twice in the unit lands once, with its last value.
  std::vector<size_t> last;
  for (size_t i = from; i < to; ++i) {
    std::erase_if(last, [&](size_t j) {
      return waiting_[j].type == waiting_[i].type && waiting_[j].key == waiting_[i].key;
    });
    last.push_back(i);
  }
  bool journaled = last.size() > 2;
  for (size_t i : last) journaled = journaled || waiting_[i].journaled;
  if (journaled) {
    std::vector<JournalWrite> writes;
    writes.reserve(last.size());
    for (size_t i : last) writes.push_back({waiting_[i].type, waiting_[i].key, waiting_[i].value});
    Bytes journal = encode_journal(writes);
    for (JournalWrite& w : writes)
      if (w.value) crypto::secure_wipe(w.value->data(), w.value->size());
    auto r = inner_->store(kJournalType, kJournalKey, journal);
    crypto::secure_wipe(journal.data(), journal.size());
    if (!r.ok()) return r;
  }
  for (size_t n = 0; n < last.size(); ++n) {
    Write& w = waiting_[last[n]];
    auto r = w.value ? inner_->store(w.type, w.key, *w.value) : inner_->delete_(w.type, w.key);
    if (!r.ok()) {
      // Those that landed leave the queue, and the earlier values they
      // superseded with them. The rest lands under a journal of its own
      // when it is tried again (the stored journal still holds the whole
      // unit meanwhile).
      *landed = n == 0 ? 0 : last[n - 1] + 1 - from;
      if (journaled)
        for (size_t i = from + *landed; i < to; ++i) waiting_[i].journaled = true;
      return r;
    }
  }
  *landed = to - from;
  if (journaled) {
    if (auto r = inner_->delete_(kJournalType, kJournalKey); !r.ok()) {
      journal_left_ = true;
      return r;
    }
  }
  return {};
}

Result<void, mls::MlsStorageError> HeldMlsWrites::land_waiting() {
  Result<void, mls::MlsStorageError> result;
  if (journal_left_) {
    result = inner_->delete_(kJournalType, kJournalKey);
    if (!result.ok()) return result;
    journal_left_ = false;
  }
  size_t at = 0;
  while (at < waiting_.size()) {
    const uint64_t unit = waiting_[at].unit;
    if (unit != 0 && std::find(open_units_.begin(), open_units_.end(), unit) != open_units_.end())
      break;  // still being made: it and what follows wait
    size_t end = at + 1;
    if (unit != 0)
      while (end < waiting_.size() && waiting_[end].unit == unit) ++end;
    size_t landed = 0;
    result = land_unit(at, end, &landed);
    for (size_t i = at; i < at + landed; ++i) wipe(waiting_[i]);
    if (!result.ok()) {
      at += landed;
      // All of the unit may have landed with only its journal left behind
      // (deleted before anything else lands).
      BRENVIK_LOG(LogLevel::Warn, kTarget,
                  {"message", "An MLS write held for a received message failed to land; kept"},
                  {"type", at < waiting_.size() ? waiting_[at].type : std::string(kJournalType)},
                  {"waiting", uint64_t(waiting_.size() - at)},
                  {"error", result.error().message()});
      break;
    }
    at = end;
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(at));
  return result;
}

Result<void, mls::MlsStorageError> HeldMlsWrites::flush_for_write(uint64_t own_unit) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    bool others = false;
    for (const Write& w : waiting_) others = others || w.unit == 0 || w.unit != own_unit;
    if (waiting_.empty() && !journal_left_) return {};
    if (others) hook = before_flush_;
  }
  if (hook && !in_hook_) {
    in_hook_ = true;
    try {
      hook();
    } catch (...) {
      in_hook_ = false;
      throw;
    }
    in_hook_ = false;
  }
  std::lock_guard lock(mu_);
  return land_waiting();
}

bool HeldMlsWrites::queue(std::string_view type, std::string_view key, std::optional<Bytes> value) {
  const bool in_held_opening = held();
  const uint64_t unit = current_unit();
  if (!in_held_opening && unit == 0) return false;
  std::lock_guard lock(mu_);
  waiting_.push_back(
      Write{std::string(type), std::string(key), std::move(value), unit, in_held_opening});
  return true;
}

bool HeldMlsWrites::flush() {
  return flush_for_write().ok();
}

Result<void, mls::MlsStorageError> HeldMlsWrites::store(std::string_view type, std::string_view key,
                                                        ByteView value) {
  if ((held() || current_unit() != 0) && queue(type, key, Bytes(value.begin(), value.end())))
    return {};
  if (holding_.load() > 0 && !holder()) {
    std::lock_guard lock(mu_);
    supersede(type, key);
    return inner_->store(type, key, value);
  }
  BRENVIK_TRY_VOID(flush_for_write());
  return inner_->store(type, key, value);
}

Result<void, mls::MlsStorageError> HeldMlsWrites::delete_(std::string_view type,
                                                          std::string_view key) {
  if (queue(type, key, std::nullopt)) return {};
  if (holding_.load() > 0 && !holder()) {
    std::lock_guard lock(mu_);
    supersede(type, key);
    return inner_->delete_(type, key);
  }
  BRENVIK_TRY_VOID(flush_for_write());
  return inner_->delete_(type, key);
}

Result<std::optional<Bytes>, mls::MlsStorageError> HeldMlsWrites::load(std::string_view type,
                                                                       std::string_view key) {
  {
    std::lock_guard lock(mu_);
    if (const Write* w = newest(type, key)) return w->value;
  }
  return inner_->load(type, key);
}

Result<rfc9420::ComparedLoad, mls::MlsStorageError> HeldMlsWrites::load_compared(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected,
    bool secret) {
  {
    std::lock_guard lock(mu_);
    if (const Write* w = newest(type, key))
      return rfc9420::compare_loaded(Result<std::optional<Bytes>, mls::MlsStorageError>(w->value),
                                     expected, secret);
  }
  return inner_->load_compared(type, key, expected, secret);
}

Result<rfc9420::ComparedLoad, mls::MlsStorageError> HeldMlsWrites::load_stamped(
    std::string_view type, std::string_view key, const std::optional<Bytes>& expected, bool secret,
    uint64_t stamp) {
  {
    std::lock_guard lock(mu_);
    // A waiting value carries no stamp: the caller compares it.
    if (const Write* w = newest(type, key))
      return rfc9420::compare_loaded(Result<std::optional<Bytes>, mls::MlsStorageError>(w->value),
                                     expected, secret);
  }
  return inner_->load_stamped(type, key, expected, secret, stamp);
}

Result<std::vector<std::string>, mls::MlsStorageError> HeldMlsWrites::list_keys(
    std::string_view type) {
  BRENVIK_TRY(std::vector<std::string> keys, inner_->list_keys(type));
  std::lock_guard lock(mu_);
  bool touched = false;
  for (const Write& w : waiting_) touched = touched || w.type == type;
  if (!touched) return keys;
  std::set<std::string> merged(keys.begin(), keys.end());
  for (const Write& w : waiting_) {
    if (w.type != type) continue;
    if (w.value)
      merged.insert(w.key);
    else
      merged.erase(w.key);
  }
  return std::vector<std::string>(merged.begin(), merged.end());
}

}  // namespace brenvik
