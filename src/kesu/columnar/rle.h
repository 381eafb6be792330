// Run-length column strategies: AnyRle (runs of equal values and literal
// stretches), DeltaRle (AnyRle of 128-bit differences) and BoolRle (lengths of
// alternating runs starting with false).
//
// Readers bound every run count to 1,000,000,000 either way, never reserve
// memory from a count they have not checked, and materialise whole columns
// only up to a limit the caller states (a run is cheap to write and can stand
// for a billion values).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kesu/columnar/columnar_error.h"
#include "kesu/columnar/varint.h"

namespace kesu {

// Largest run or literal stretch a reader accepts, and the longest a writer emits.
constexpr uint64_t kMaxRleCount = 1'000'000'000;

// How a value of a column type is written inside a run-length column.
template <typename T>
struct RleValue;
template <>
struct RleValue<uint8_t> {
  static void write(Bytes& o, uint8_t v) { o.push_back(v); }
  static SerdeResult<uint8_t> read(ByteReader& r) { return r.read_u8(); }
  // The value a one-byte encoding `b` reads as; false when `b` does not
  // encode a whole value (the read needs more bytes).
  static bool one_byte(uint8_t b, uint8_t& v) {
    v = b;
    return true;
  }
};
template <>
struct RleValue<uint32_t> {
  static void write(Bytes& o, uint32_t v) { write_uvarint32(o, v); }
  static SerdeResult<uint32_t> read(ByteReader& r) { return r.read_uvarint32(); }
  static bool one_byte(uint8_t b, uint32_t& v) {
    v = b;
    return b < 0x80;
  }
};
template <>
struct RleValue<uint64_t> {
  static void write(Bytes& o, uint64_t v) { write_uvarint(o, v); }
  static SerdeResult<uint64_t> read(ByteReader& r) { return r.read_uvarint(); }
  static bool one_byte(uint8_t b, uint64_t& v) {
    v = b;
    return b < 0x80;
  }
};
template <>
struct RleValue<int32_t> {
  static void write(Bytes& o, int32_t v) { write_ivarint32(o, v); }
  static SerdeResult<int32_t> read(ByteReader& r) { return r.read_ivarint32(); }
  static bool one_byte(uint8_t b, int32_t& v) {
    v = unzigzag32(b);
    return b < 0x80;
  }
};
template <>
struct RleValue<int64_t> {
  static void write(Bytes& o, int64_t v) { write_ivarint(o, v); }
  static SerdeResult<int64_t> read(ByteReader& r) { return r.read_ivarint(); }
  static bool one_byte(uint8_t b, int64_t& v) {
    v = brenvik::zigzag_decode(b);
    return b < 0x80;
  }
};
template <>
struct RleValue<i128> {
  static void write(Bytes& o, i128 v) { write_ivarint128(o, v); }
  static SerdeResult<i128> read(ByteReader& r) { return r.read_ivarint128(); }
  static bool one_byte(uint8_t b, i128& v) {
    v = unzigzag128(b);
    return b < 0x80;
  }
};

inline ColumnarError too_few_values(size_t n) {
  return ColumnarError::rle_decode("The elements of decoder is less than n(" + std::to_string(n) +
                                   ")");
}
inline ColumnarError too_many_values(size_t max) {
  return ColumnarError::too_many_values(max);
}

// Appends `src` to `dst` and empties `src`, keeping its storage.
inline void drain_into(Bytes& dst, Bytes& src) {
  dst.insert(dst.end(), src.begin(), src.end());
  src.clear();
}

// ---- AnyRle ----------------------------------------------------------------

// What a column of `n` values is first given room for: a few bytes a value
// for short columns (written with one allocation), a bounded start for long
// ones, which grow as they are written.
constexpr size_t short_column_bytes(size_t n) {
  return 8 + 4 * (n < 64 ? n : 64);
}

template <typename T>
class AnyRleEncoder {
 public:
  // Room for `bytes` of output, so that a short column grows once.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  void append(const T& y) {
    switch (state_) {
      case State::Empty:
        last_ = y;
        state_ = State::Lone;
        return;
      case State::Lone:
        if (y == last_) {
          run_ = 2;
          state_ = State::Run;
        } else {
          literal_.push_back(last_);
          last_ = y;
          state_ = State::Literal;
        }
        return;
      case State::Run:
        if (y == last_) {
          ++run_;
        } else {
          write_run(out_, last_, run_);
          last_ = y;
          state_ = State::Lone;
        }
        return;
      case State::Literal:
        if (y == last_) {
          write_literal(out_);
          run_ = 2;
          state_ = State::Run;
        } else {
          literal_.push_back(last_);
          last_ = y;
        }
        return;
    }
  }

  // Flushes the pending state and returns the column's bytes; the encoder is
  // empty afterwards.
  Bytes finish() {
    flush_into(out_);
    return std::move(out_);
  }

  // Appends the bytes finish() would return to `dst`. The encoder is empty
  // afterwards and keeps its storage, so that one encoder writes column
  // after column without allocating. The pending group is written straight
  // into `dst`: a short column is often nothing else.
  void finish_into(Bytes& dst) {
    if (!out_.empty()) drain_into(dst, out_);
    flush_into(dst);
  }
  // The same, as one column of a column set: the LEB128 length first. One
  // byte is set aside for it, and moved over in the rare column of 128
  // bytes or more.
  void finish_counted_into(Bytes& dst) {
    const size_t at = dst.size();
    dst.push_back(0);
    finish_into(dst);
    const size_t n = dst.size() - at - 1;
    if (n < 0x80) {
      dst[at] = uint8_t(n);
      return;
    }
    uint8_t len[10];
    const size_t k = size_t(brenvik::leb128_store_unsigned(len, uint64_t(n)) - len);
    dst.insert(dst.begin() + ptrdiff_t(at) + 1, len + 1, len + k);
    dst[at] = len[0];
  }

 private:
  enum class State { Empty, Lone, Run, Literal };
  void flush_into(Bytes& o) {
    switch (state_) {
      case State::Empty:
        break;
      case State::Lone:
        write_ivarint(o, -1);
        RleValue<T>::write(o, last_);
        break;
      case State::Run:
        write_run(o, last_, run_);
        break;
      case State::Literal:
        literal_.push_back(last_);
        write_literal(o);
        break;
    }
    state_ = State::Empty;
  }
  // Runs longer than a reader accepts are split into several groups.
  static void write_run(Bytes& o, const T& x, uint64_t n) {
    while (n > 0) {
      uint64_t part = std::min(n, kMaxRleCount);
      write_ivarint(o, int64_t(part));
      RleValue<T>::write(o, x);
      n -= part;
    }
  }
  void write_literal(Bytes& o) {
    size_t i = 0;
    while (i < literal_.size()) {
      size_t part = size_t(std::min<uint64_t>(literal_.size() - i, kMaxRleCount));
      write_ivarint(o, -int64_t(part));
      for (size_t k = 0; k < part; ++k) RleValue<T>::write(o, literal_[i + k]);
      i += part;
    }
    literal_.clear();
  }

  State state_ = State::Empty;
  T last_{};
  uint64_t run_ = 0;
  std::vector<T> literal_;
  Bytes out_;
};

template <typename T>
Bytes encode_any_rle(const std::vector<T>& values) {
  AnyRleEncoder<T> e;
  e.reserve(short_column_bytes(values.size()));
  for (const T& v : values) e.append(v);
  return e.finish();
}

template <typename T>
class AnyRleDecoder {
 public:
  explicit AnyRleDecoder(ByteView bytes) : r_(bytes) {}

  // The next value; nullopt at the clean end of the column (the input ends
  // where a count is expected, or inside the count's varint).
  ColumnarResult<std::optional<T>> next() {
    // Inside a run or a literal stretch no count is read: the same steps as
    // next_run takes there, without its out-parameters.
    if (remaining_ > 0) {
      if (!literal_) {
        --remaining_;
        return std::optional<T>(run_value_);
      }
      auto lv = RleValue<T>::read(r_);
      if (!lv.ok()) return Err(ColumnarError::serialize(std::move(lv).error()));
      --remaining_;
      return std::optional<T>(*lv);
    }
    T v{};
    uint64_t n = 0;
    auto st = next_run(v, n, 1, /*for_take=*/false);
    if (!st.ok()) return Err(std::move(st).error());
    if (n == 0) return std::optional<T>();
    return std::optional<T>(v);
  }

  // Exactly n values, or an error when the column holds fewer. rest() gives
  // the bytes after the last byte consumed.
  ColumnarResult<std::vector<T>> take(size_t n) {
    std::vector<T> out;
    out.reserve(std::min<size_t>(n, kMaxReserveBytes / sizeof(T)));
    while (out.size() < n) {
      T v{};
      uint64_t k = 0;
      auto st = next_run(v, k, n - out.size(), /*for_take=*/true);
      if (!st.ok()) return Err(std::move(st).error());
      if (k == 0) return Err(too_few_values(n));
      out.insert(out.end(), size_t(k), v);
    }
    return out;
  }

  // Every value of the column; fails when it holds more than max_values.
  ColumnarResult<std::vector<T>> decode_all(size_t max_values) {
    std::vector<T> out;
    for (;;) {
      // A literal stretch is read value by value right here: the same reads
      // and checks in the same order as next_run, without its per-value
      // bookkeeping, which cost more than the value itself.
      while (literal_ && remaining_ > 0) {
        auto lv = RleValue<T>::read(r_);
        if (!lv.ok()) return Err(ColumnarError::serialize(std::move(lv).error()));
        if (out.size() >= max_values) return Err(too_many_values(max_values));
        out.push_back(*lv);
        --remaining_;
      }
      T v{};
      uint64_t k = 0;
      auto st = next_run(v, k, std::numeric_limits<uint64_t>::max(), false);
      if (!st.ok()) return Err(std::move(st).error());
      if (k == 0) return out;
      if (k > max_values - out.size()) return Err(too_many_values(max_values));
      out.insert(out.end(), size_t(k), v);
    }
  }

  ByteView rest() const { return r_.rest(); }
  // True when next() would give the clean end at once: no value is left in
  // a group and no byte is left for another. False says nothing.
  bool at_clean_end() const { return remaining_ == 0 && r_.remaining() == 0; }

  // Opens the next group when its count takes one byte and (for a run) its
  // value one byte: the reads and checks of next_run, without result
  // objects. Leaves everything else (and every error) to next_run.
  void open_small_group() {
    ByteView in = r_.rest();
    if (in.empty() || in[0] >= 0x80) return;
    const int64_t count = brenvik::zigzag_decode(in[0]);  // |count| <= 64
    if (count < 0) {
      literal_ = true;
      remaining_ = uint64_t(-count);
      r_.skip_to(r_.position() + 1);
    } else if (T v; count > 0 && in.size() >= 2 && RleValue<T>::one_byte(in[1], v)) {
      run_value_ = v;
      literal_ = false;
      remaining_ = uint64_t(count);
      r_.skip_to(r_.position() + 2);
    }
  }

  // The next value when reading it needs no count and no value of more than
  // one byte (inside a run, or a one-byte value of a literal stretch): the
  // value next() would give, without a result object. Between groups, a
  // group whose header is small is opened first, exactly as next() would
  // open it, so that a column of short runs stays on this path. False, with
  // no value consumed, when next() must be called instead.
  bool next_fast(T& out) {
    if (!open_and_peek_fast(out)) return false;
    skip_fast();
    return true;
  }
  // next_fast in two steps: the value, then (only after a true
  // open_and_peek_fast or peek_fast) consuming it. peek_fast opens no group.
  bool open_and_peek_fast(T& out) {
    if (remaining_ == 0) open_small_group();
    return peek_fast(out);
  }
  bool peek_fast(T& out) const {
    if (remaining_ == 0) return false;
    if (!literal_) {
      out = run_value_;
      return true;
    }
    uint8_t b;
    return r_.peek_u8(b) && RleValue<T>::one_byte(b, out);
  }
  void skip_fast() {
    --remaining_;
    if (literal_) r_.skip_to(r_.position() + 1);
  }

  // The values left in the literal stretch being read (0 outside one), and
  // the next of them: the steps next_run takes there, for callers that walk
  // a literal stretch value by value.
  uint64_t literal_left() const { return literal_ ? remaining_ : 0; }
  ColumnarResult<T> next_literal() {
    auto v = RleValue<T>::read(r_);
    if (!v.ok()) return Err(ColumnarError::serialize(std::move(v).error()));
    --remaining_;
    return *v;
  }

  // Reads up to `want` (>= 1) equal values at once: returns the value and how
  // many were consumed in k (0 at the clean end). Exposed for the delta
  // column, which works on runs of differences.
  ColumnarResult<bool> next_run(T& value, uint64_t& k, uint64_t want, bool for_take) {
    if (remaining_ == 0) open_small_group();
    if (remaining_ == 0) {
      if (r_.at_end()) {
        k = 0;
        return true;
      }
      size_t before = r_.position();
      auto c = r_.read_ivarint();
      if (!c.ok()) {
        if (for_take || c.error().kind == SerdeErrorKind::UnexpectedEnd) {
          r_.skip_to(before);
          k = 0;
          return true;
        }
        return Err(ColumnarError::serialize(std::move(c).error()));
      }
      int64_t count = *c;
      if (count > int64_t(kMaxRleCount) || count < -int64_t(kMaxRleCount))
        return Err(
            ColumnarError::rle_decode("decode Rle count is too large : " + std::to_string(count)));
      if (count == 0) return Err(ColumnarError::rle_decode("Invalid count"));
      if (count > 0) {
        auto v = RleValue<T>::read(r_);
        if (!v.ok()) return Err(ColumnarError::serialize(std::move(v).error()));
        run_value_ = *v;
        literal_ = false;
        remaining_ = uint64_t(count);
      } else {
        literal_ = true;
        remaining_ = uint64_t(-count);
      }
    }
    if (literal_) {
      auto v = RleValue<T>::read(r_);
      if (!v.ok()) return Err(ColumnarError::serialize(std::move(v).error()));
      value = *v;
      k = 1;
      --remaining_;
      return true;
    }
    k = std::min(remaining_, want);
    value = run_value_;
    remaining_ -= k;
    return true;
  }

 private:
  ByteReader r_;
  uint64_t remaining_ = 0;
  bool literal_ = false;
  T run_value_{};
};

// ---- DeltaRle --------------------------------------------------------------

inline i128 saturating_add(i128 a, i128 b) {
  i128 r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<i128>::max() : std::numeric_limits<i128>::min();
  return r;
}
inline i128 saturating_sub(i128 a, i128 b) {
  i128 r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<i128>::max() : std::numeric_limits<i128>::min();
  return r;
}

template <typename T>
ColumnarResult<T> convert_from_i128(i128 v) {
  static_assert(std::is_integral_v<T>);
  if (v < i128(std::numeric_limits<T>::min()) || v > i128(std::numeric_limits<T>::max()))
    return Err(
        ColumnarError::rle_decode(i128_to_string(v) + " cannot be safely converted from i128"));
  return T(v);
}

template <typename T>
class DeltaRleEncoder {
  // The differences of a column narrower than 64 bits always fit in 64 bits,
  // and a 64-bit value's zigzag LEB128 form is the same as its 128-bit one:
  // such columns run on 64-bit arithmetic and write the same bytes.
  using Acc = std::conditional_t<(sizeof(T) < 8), int64_t, i128>;

 public:
  void append(T v) {
    Acc x = Acc(v);
    if constexpr (sizeof(T) < 8)
      inner_.append(x - acc_);
    else
      inner_.append(saturating_sub(x, acc_));
    acc_ = x;
  }
  // Like append, but a difference outside the 128-bit range (possible only
  // for 128-bit columns) is refused with OverflowError instead of clamped,
  // since a clamped difference decodes to a different value. The writer is
  // unchanged on failure.
  ColumnarResult<bool> try_append(T v) {
    Acc x = Acc(v);
    Acc d;
    if (__builtin_sub_overflow(x, acc_, &d)) return Err(ColumnarError::overflow());
    inner_.append(d);
    acc_ = x;
    return true;
  }
  Bytes finish() { return inner_.finish(); }
  // Appends the column's bytes to `dst` and starts a new column, keeping
  // the storage (AnyRleEncoder::finish_into).
  void finish_into(Bytes& dst) {
    inner_.finish_into(dst);
    acc_ = 0;
  }
  void finish_counted_into(Bytes& dst) {
    inner_.finish_counted_into(dst);
    acc_ = 0;
  }
  void reserve(size_t bytes) { inner_.reserve(bytes); }

 private:
  AnyRleEncoder<Acc> inner_;
  Acc acc_ = 0;
};

template <typename T>
Bytes encode_delta_rle(const std::vector<T>& values) {
  DeltaRleEncoder<T> e;
  e.reserve(short_column_bytes(values.size()));
  for (T v : values) e.append(v);
  return e.finish();
}

template <typename T>
class DeltaRleDecoder {
 public:
  explicit DeltaRleDecoder(ByteView bytes) : inner_(bytes) {}

  ColumnarResult<std::optional<T>> next() {
    auto d = inner_.next();
    if (!d.ok()) return Err(std::move(d).error());
    if (!d->has_value()) return std::optional<T>();
    acc_ = saturating_add(acc_, **d);
    auto v = convert_from_i128<T>(acc_);
    if (!v.ok()) return Err(std::move(v).error());
    return std::optional<T>(*v);
  }

  // See AnyRleDecoder::at_clean_end.
  bool at_clean_end() const { return inner_.at_clean_end(); }

  // next() without a result object where the difference is read fast
  // (see AnyRleDecoder::next_fast) and the sum fits T; false, with no
  // value consumed, when next() must be called (it then reports any error).
  bool next_fast(T& out) {
    i128 d;
    if (!inner_.open_and_peek_fast(d)) return false;
    const i128 acc = saturating_add(acc_, d);
    if (acc < i128(std::numeric_limits<T>::min()) || acc > i128(std::numeric_limits<T>::max()))
      return false;
    inner_.skip_fast();
    acc_ = acc;
    out = T(acc);
    return true;
  }

  ColumnarResult<std::vector<T>> take(size_t n) {
    std::vector<T> out;
    out.reserve(std::min<size_t>(n, kMaxReserveBytes / sizeof(T)));
    auto st = fill(out, n, true);
    if (!st.ok()) return Err(std::move(st).error());
    if (out.size() < n) return Err(too_few_values(n));
    return out;
  }

  ColumnarResult<std::vector<T>> decode_all(size_t max_values) {
    std::vector<T> out;
    auto st = fill(out, max_values, false);
    if (!st.ok()) return Err(std::move(st).error());
    if (out.size() == max_values) {
      // The column may hold more than allowed: one more value is an error.
      auto more = next();
      if (!more.ok()) return Err(std::move(more).error());
      if (more->has_value()) return Err(too_many_values(max_values));
    }
    return out;
  }

  ByteView rest() const { return inner_.rest(); }

 private:
  // Appends values until `limit` values are in out or the column ends.
  ColumnarResult<bool> fill(std::vector<T>& out, size_t limit, bool for_take) {
    while (out.size() < limit) {
      // Differences of a literal stretch are added one by one here, without
      // next_run's per-value bookkeeping (same reads, sums and errors).
      if (uint64_t n = std::min<uint64_t>(inner_.literal_left(), limit - out.size())) {
        for (; n > 0; --n) {
          auto d = inner_.next_literal();
          if (!d.ok()) return Err(std::move(d).error());
          acc_ = saturating_add(acc_, *d);
          auto v = convert_from_i128<T>(acc_);
          if (!v.ok()) return Err(std::move(v).error());
          out.push_back(*v);
        }
        continue;
      }
      i128 d = 0;
      uint64_t k = 0;
      auto st = inner_.next_run(d, k, limit - out.size(), for_take);
      if (!st.ok()) return Err(std::move(st).error());
      if (k == 0) return true;
      if (d == 0) {
        auto v = convert_from_i128<T>(acc_);
        if (!v.ok()) return Err(std::move(v).error());
        out.insert(out.end(), size_t(k), *v);
        continue;
      }
      if (k > 1 && fill_run(out, d, k)) continue;
      for (uint64_t i = 0; i < k; ++i) {
        acc_ = saturating_add(acc_, d);
        auto v = convert_from_i128<T>(acc_);
        if (!v.ok()) return Err(std::move(v).error());
        out.push_back(*v);
      }
    }
    return true;
  }

  // A run of k equal differences is an arithmetic progression: when its
  // first and last sums fit T, so does every sum between them, and they are
  // written with plain 64-bit arithmetic. Returns false (nothing written)
  // when the run leaves T somewhere, so that the caller finds the exact sum
  // that does not fit.
  bool fill_run(std::vector<T>& out, i128 d, uint64_t k) {
    constexpr i128 lo = i128(std::numeric_limits<T>::min());
    constexpr i128 hi = i128(std::numeric_limits<T>::max());
    // acc_ always holds a sum already converted to T, so with |d| below
    // 2^64 and k at most 10^9 the products stay far inside 128 bits.
    if (d <= -(i128(1) << 64) || d >= (i128(1) << 64)) return false;
    i128 first = acc_ + d, last = acc_ + d * i128(k);
    if (first < lo || first > hi || last < lo || last > hi) return false;
    size_t at = out.size();
    out.resize(at + size_t(k));
    T* p = out.data() + at;
    uint64_t x = uint64_t(acc_), step = uint64_t(d);
    for (uint64_t i = 0; i < k; ++i) {
      x += step;  // wraps like T: every true sum fits T
      p[i] = T(x);
    }
    acc_ = last;
    return true;
  }

  AnyRleDecoder<i128> inner_;
  i128 acc_ = 0;
};

// ---- BoolRle ---------------------------------------------------------------

class BoolRleEncoder {
 public:
  void append(bool y) {
    if (y == current_) {
      ++count_;
    } else {
      write_count(out_, count_);
      current_ = y;
      count_ = 1;
    }
  }
  Bytes finish() {
    flush_into(out_);
    return std::move(out_);
  }
  // Appends the column's bytes to `dst` and starts a new column, keeping
  // the storage; the pending run goes straight into `dst`.
  void finish_into(Bytes& dst) {
    if (!out_.empty()) drain_into(dst, out_);
    flush_into(dst);
  }

 private:
  void flush_into(Bytes& o) {
    if (count_ != 0) write_count(o, count_);
    count_ = 0;
    current_ = false;
  }

  // A run longer than readers accept becomes max, 0, rest: the zero-length
  // run of the other value keeps the alternation.
  static void write_count(Bytes& o, uint64_t n) {
    while (n > kMaxRleCount) {
      write_uvarint(o, kMaxRleCount);
      write_uvarint(o, 0);
      n -= kMaxRleCount;
    }
    write_uvarint(o, n);
  }
  bool current_ = false;
  uint64_t count_ = 0;
  Bytes out_;
};

Bytes encode_bool_rle(const std::vector<bool>& values);

class BoolRleDecoder {
 public:
  explicit BoolRleDecoder(ByteView bytes) : r_(bytes) {}

  ColumnarResult<std::optional<bool>> next();
  ColumnarResult<std::vector<bool>> take(size_t n);
  ColumnarResult<std::vector<bool>> decode_all(size_t max_values);
  ByteView rest() const { return r_.rest(); }

  // Up to `want` equal values: the value and how many in k (0 at the end).
  ColumnarResult<bool> next_run(bool& value, uint64_t& k, uint64_t want, bool for_take);

 private:
  ByteReader r_;
  bool current_ = true;
  uint64_t remaining_ = 0;
};

}  // namespace kesu
