#include <gtest/gtest.h>

#include <functional>

#include "columnar_test_util.h"
#include "kesu/columnar/column_set.h"

namespace kesu {
namespace columnar_rle_test {
using test::hx;
using test::Rng;
using test::to_hex;

TEST(KesuColumns, EncodingVectors) {
  EXPECT_EQ(to_hex(encode_any_rle<uint64_t>({5, 5, 5, 7, 8, 9, 9})), "06050307080409");
  EXPECT_EQ(to_hex(encode_any_rle<uint8_t>({5, 5, 5, 7, 8, 9, 9})), "06050307080409");
  EXPECT_EQ(to_hex(encode_any_rle<uint64_t>({42})), "012a");
  EXPECT_EQ(to_hex(encode_any_rle<uint64_t>({})), "");
  // Differences 100, 1, 1, 1, -53: the last one is 50 - 103, zigzag 105 (0x69).
  EXPECT_EQ(to_hex(encode_delta_rle<int64_t>({100, 101, 102, 103, 50})), "01c80106020169");
  EXPECT_EQ(to_hex(encode_bool_rle({false, false, true, true, true, false})), "020301");
  EXPECT_EQ(to_hex(encode_bool_rle({true})), "0001");
  EXPECT_EQ(to_hex(encode_bool_rle({true, true})), "0002");
  EXPECT_EQ(to_hex(encode_bool_rle({})), "");
  EXPECT_EQ(to_hex(*encode_delta_of_delta({10, 12, 14, 17})), "011403a0a800");
  EXPECT_EQ(to_hex(*encode_delta_of_delta({7})), "010e00");
  EXPECT_EQ(to_hex(*encode_delta_of_delta({})), "0000");
}

// Columns narrower than 64 bits take their differences in 64-bit
// arithmetic; the bytes must be those of the 128-bit differences that a
// 64-bit column of the same values writes, extremes included (a jump from
// the smallest to the largest 32-bit value does not fit 32 bits).
TEST(KesuColumns, NarrowDeltaColumnsWriteTheWideBytes) {
  const std::vector<std::vector<int64_t>> cases = {
      {INT32_MIN, INT32_MAX, INT32_MIN, 0, 0, 0, -1},
      {0, 1, 2, 3, 100, 99, 98},
      {INT32_MAX, INT32_MAX, INT32_MIN},
  };
  for (const auto& wide : cases) {
    std::vector<int32_t> s(wide.begin(), wide.end());
    std::vector<uint32_t> u;
    std::vector<int64_t> u_wide;
    for (int64_t v : wide) {
      u.push_back(uint32_t(v));
      u_wide.push_back(int64_t(uint32_t(v)));
    }
    EXPECT_EQ(to_hex(encode_delta_rle(s)), to_hex(encode_delta_rle(wide)));
    EXPECT_EQ(to_hex(encode_delta_rle(u)), to_hex(encode_delta_rle(u_wide)));
    EXPECT_EQ(*DeltaRleDecoder<int32_t>(encode_delta_rle(s)).decode_all(10), s);
    EXPECT_EQ(*DeltaRleDecoder<uint32_t>(encode_delta_rle(u)).decode_all(10), u);
  }
}

TEST(KesuColumns, DecodingVectors) {
  auto any = AnyRleDecoder<uint64_t>(hx("06050307080409")).decode_all(100);
  EXPECT_EQ(*any, (std::vector<uint64_t>{5, 5, 5, 7, 8, 9, 9}));
  auto delta = DeltaRleDecoder<int64_t>(hx("01c80106020169")).decode_all(100);
  EXPECT_EQ(*delta, (std::vector<int64_t>{100, 101, 102, 103, 50}));
  auto b = BoolRleDecoder(hx("020301")).decode_all(100);
  EXPECT_EQ(*b, (std::vector<bool>{false, false, true, true, true, false}));
  // Zero runs only flip the value.
  auto z = BoolRleDecoder(hx("01 00 02")).decode_all(100);
  EXPECT_EQ(*z, (std::vector<bool>{false, false, false}));
  Bytes dod = hx("011403a0a800");
  auto d = DeltaOfDeltaDecoder::open(dod);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d->decode_all<int64_t>(100), (std::vector<int64_t>{10, 12, 14, 17}));
  Bytes dod_empty = hx("0000");
  auto empty = DeltaOfDeltaDecoder::open(dod_empty);
  EXPECT_TRUE(empty->decode_all<int64_t>(100)->empty());
}

TEST(KesuColumns, RunCountLimits) {
  struct Case {
    int64_t count;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, "`Invalid count` during rle decoding"},
      {1'000'000'001, "`decode Rle count is too large : 1000000001` during rle decoding"},
      {-1'000'000'001, "`decode Rle count is too large : -1000000001` during rle decoding"},
      {int64_t(1) << 60,
       "`decode Rle count is too large : 1152921504606846976` during rle decoding"},
      {1'000'000'000, nullptr},
      {-1'000'000'000, nullptr},
  };
  for (const auto& c : cases) {
    Bytes b;
    write_ivarint(b, c.count);
    b.push_back(7);
    AnyRleDecoder<uint8_t> d(b);
    auto v = d.next();
    if (c.error) {
      ASSERT_FALSE(v.ok()) << c.count;
      EXPECT_EQ(v.error().message(), c.error);
    } else {
      ASSERT_TRUE(v.ok()) << c.count;
      EXPECT_EQ(**v, 7);
    }
  }
  Bytes big;
  write_uvarint(big, 1'000'000'001);
  auto bv = BoolRleDecoder(big).next();
  ASSERT_FALSE(bv.ok());
  EXPECT_EQ(bv.error().kind(), ColumnarErrorKind::RleDecodeError);
}

// A run that stands for a billion values must not be materialised beyond
// the caller's limit: the decode fails fast with bounded memory.
TEST(KesuColumns, HugeRunsRespectTheValueLimit) {
  Bytes b;
  write_ivarint(b, 1'000'000'000);
  b.push_back(1);
  auto any = AnyRleDecoder<uint64_t>(b).decode_all(1 << 16);
  ASSERT_FALSE(any.ok());
  EXPECT_EQ(any.error().kind(), ColumnarErrorKind::RleDecodeError);
  auto delta = DeltaRleDecoder<int64_t>(b).decode_all(1 << 16);
  EXPECT_FALSE(delta.ok());
  Bytes bools;
  write_uvarint(bools, 0);
  write_uvarint(bools, 1'000'000'000);
  EXPECT_FALSE(BoolRleDecoder(bools).decode_all(1 << 16).ok());
  // A literal stretch is held to the same limit, value by value.
  Bytes literals = hx("09 01 02 03 04 05");  // literal of 5
  auto at_limit = AnyRleDecoder<uint64_t>(literals).decode_all(5);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(*at_limit, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  auto past_limit = AnyRleDecoder<uint64_t>(literals).decode_all(4);
  ASSERT_FALSE(past_limit.ok());
  EXPECT_EQ(past_limit.error().kind(), ColumnarErrorKind::RleDecodeError);
  // take() reserves a bounded amount, then reports the shortfall.
  Bytes short_run = hx("0201");
  AnyRleDecoder<uint64_t> t(short_run);
  auto taken = t.take(size_t(1) << 40);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(),
            "`The elements of decoder is less than n(1099511627776)` during rle decoding");
}

TEST(KesuColumns, CleanEndAndTruncation) {
  // A column ending inside a count's varint reads as its end.
  auto a = AnyRleDecoder<uint64_t>(hx("04 05 80")).decode_all(10);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (std::vector<uint64_t>{5, 5}));
  auto b = BoolRleDecoder(hx("04 80")).decode_all(10);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 4u);
  // A column ending inside a value is a serializer error.
  auto c = AnyRleDecoder<uint64_t>(hx("7f")).decode_all(10);  // literal of 64, no values
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ColumnarErrorKind::SerializeError);
  EXPECT_EQ(c.error().serde().kind, SerdeErrorKind::UnexpectedEnd);
  // take() of an unframed stream returns the following bytes.
  Bytes stream = hx("04 09 ff ee");
  AnyRleDecoder<uint64_t> d(stream);
  auto two = d.take(2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(to_hex(d.rest()), "ffee");
}

TEST(KesuColumns, DeltaConversionFailures) {
  // u64 field whose running sum goes negative.
  auto neg = DeltaRleDecoder<uint64_t>(encode_delta_rle<int64_t>({5, -1})).decode_all(10);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().message(), "`-1 cannot be safely converted from i128` during rle decoding");
  auto wide =
      DeltaRleDecoder<int32_t>(encode_delta_rle<int64_t>({int64_t(1) << 40})).decode_all(10);
  EXPECT_FALSE(wide.ok());
  // Saturation keeps hostile 128-bit sums from overflowing.
  Bytes b;
  write_ivarint(b, -2);
  i128 max = ~(i128(1) << 127);
  write_ivarint128(b, max);
  write_ivarint128(b, max);
  auto sat = DeltaRleDecoder<int64_t>(b).decode_all(10);
  EXPECT_FALSE(sat.ok());
}

TEST(KesuColumns, DeltaOfDeltaFaults) {
  auto e1 = encode_delta_of_delta({INT64_MIN, 0});
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().message(), "`delta overflow 64 bits` during rle encoding");
  auto e2 = encode_delta_of_delta({0, INT64_MAX, -1});
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().message(), "`delta of delta overflow 64 bits` during rle encoding");

  struct Case {
    const char* hex;
    ColumnarErrorKind kind;
  };
  const Case open_cases[] = {
      {"", ColumnarErrorKind::SerializeError},          // empty input
      {"02", ColumnarErrorKind::SerializeError},        // bad option tag
      {"0114", ColumnarErrorKind::RleDecodeError},      // no last-bits byte
      {"011409ff", ColumnarErrorKind::RleDecodeError},  // last bits above 8
      {"0114ff", ColumnarErrorKind::RleDecodeError},
  };
  for (const auto& c : open_cases) {
    auto d = DeltaOfDeltaDecoder::open(hx(c.hex));
    ASSERT_FALSE(d.ok()) << c.hex;
    EXPECT_EQ(d.error().kind(), c.kind) << c.hex;
  }
  // Bits that run out inside a payload end the decode with an error.
  Bytes cut_bytes = hx("011408a0");
  auto cut = DeltaOfDeltaDecoder::open(cut_bytes);
  ASSERT_TRUE(cut.ok());
  auto all = cut->decode_all<int64_t>(10);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().kind(), ColumnarErrorKind::RleDecodeError);
  // take() beyond the stream.
  Bytes few_bytes = hx("011403a0a800");
  auto few = DeltaOfDeltaDecoder::open(few_bytes);
  auto t = few->take<int64_t>(5);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(),
            "`The elements of decoder is less than n (5)` during rle decoding");
  // Conversion to a narrower type.
  Bytes wide = *encode_delta_of_delta({0, int64_t(1) << 40});
  auto narrow = DeltaOfDeltaDecoder::open(wide);
  EXPECT_FALSE(narrow->decode_all<int32_t>(10).ok());
}

// Regular columns are decoded a stretch at a time (a run of equal
// differences, a series of unchanged slopes); a limit or a narrower type
// that is crossed inside such a stretch must stop at the exact value.
template <typename T>
std::pair<std::vector<int64_t>, std::string> decode_both(const Bytes& b, bool dod, size_t max) {
  auto out = [](auto r) -> std::pair<std::vector<int64_t>, std::string> {
    if (!r.ok()) return {{}, r.error().message()};
    return {std::vector<int64_t>(r->begin(), r->end()), ""};
  };
  if (!dod) return out(DeltaRleDecoder<T>(b).decode_all(max));
  auto d = DeltaOfDeltaDecoder::open(b);
  if (!d.ok()) return {{}, d.error().message()};
  return out(d->template decode_all<T>(max));
}

TEST(KesuColumns, StretchesStopAtTheExactValue) {
  std::vector<int64_t> rising, falling, ramp(1000);
  for (int64_t i = 0; i < 10; ++i) rising.push_back(int64_t(INT32_MAX) - 5 + i);
  for (int64_t i = 0; i < 10; ++i) falling.push_back(10 - 3 * i);
  // Longer than one 64-bit window of unchanged slopes, with one bump.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int64_t(i) * 1000 + (i == 500 ? 7 : 0);
  enum class As { I64, I32, U32 };
  struct Case {
    const char* what;
    const std::vector<int64_t>& values;
    As as;
    size_t max_values;
    const char* error;  // nullptr: decodes to the values
  };
  const Case cases[] = {
      {"fits", rising, As::I64, 10, nullptr},
      {"limit at the end", rising, As::I64, 10, nullptr},
      {"long ramp", ramp, As::I64, 1000, nullptr},
      {"leaves int32 at the top", rising, As::I32, 10,
       "`2147483648 cannot be safely converted from i128` during rle decoding"},
      {"leaves uint32 below zero", falling, As::U32, 10,
       "`-2 cannot be safely converted from i128` during rle decoding"},
      {"limit inside the stretch", rising, As::I64, 7,
       "`column holds more than 7 values` during rle decoding"},
      {"limit inside a long ramp", ramp, As::I64, 300,
       "`column holds more than 300 values` during rle decoding"},
  };
  for (const auto& c : cases) {
    for (bool dod : {false, true}) {
      Bytes b = dod ? *encode_delta_of_delta(c.values) : encode_delta_rle(c.values);
      auto [got, msg] = c.as == As::I64   ? decode_both<int64_t>(b, dod, c.max_values)
                        : c.as == As::I32 ? decode_both<int32_t>(b, dod, c.max_values)
                                          : decode_both<uint32_t>(b, dod, c.max_values);
      if (c.error)
        EXPECT_EQ(msg, c.error) << c.what << (dod ? " (delta of delta)" : " (delta)");
      else
        EXPECT_EQ(got, c.values) << c.what << (dod ? " (delta of delta)" : " (delta)") << msg;
    }
  }
}

// take() reads stretches of unchanged slopes a window at a time: it must
// hand out the values, the conversion error and the reading position that
// one value at a time (next()) gives, also when it stops inside a stretch.
TEST(KesuColumns, DeltaOfDeltaTakeReadsStretchesAsNextDoes) {
  std::vector<int64_t> ramp(1000), steps, rising;
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = int64_t(i) * 3 + (i == 500 ? 7 : 0);
  // Stretches of every length around a window's 64 bits, between bumps.
  for (int len : {1, 2, 63, 64, 65, 130})
    for (int i = 0; i < len; ++i) steps.push_back(steps.empty() ? 0 : steps.back() + len);
  for (int64_t i = 0; i < 200; ++i) rising.push_back(int64_t(INT32_MAX) - 150 + i);
  struct Case {
    const char* what;
    const std::vector<int64_t>& values;
    size_t n;
    bool as_i32;
  } cases[] = {
      {"whole ramp", ramp, 1000, false},
      {"ramp cut inside a stretch", ramp, 300, false},
      {"stretches around 64", steps, 0, false},
      {"first value alone", ramp, 1, false},
      {"leaves int32 inside a stretch", rising, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = *encode_delta_of_delta(c.values);
    b.push_back(0xEE);
    const size_t n = c.n ? c.n : c.values.size();
    auto by_take = DeltaOfDeltaDecoder::open(b);
    auto by_next = DeltaOfDeltaDecoder::open(b);
    ASSERT_TRUE(by_take.ok() && by_next.ok());
    std::vector<int64_t> taken, stepped;
    std::string take_error, next_error;
    auto r = c.as_i32 ? by_take->take_each<int32_t>(n, [&](int32_t v) { taken.push_back(v); })
                      : by_take->take_each<int64_t>(n, [&](int64_t v) { taken.push_back(v); });
    if (!r.ok()) take_error = r.error().message();
    for (size_t i = 0; i < n; ++i) {
      auto v = by_next->next();
      ASSERT_TRUE(v.ok() && v->has_value());
      if (c.as_i32 && (**v > INT32_MAX || **v < INT32_MIN)) {
        next_error = "`" + std::to_string(**v) + " cannot be safely converted from i128`" +
                     " during rle decoding";
        break;
      }
      stepped.push_back(**v);
    }
    EXPECT_EQ(taken, stepped);
    EXPECT_EQ(take_error, next_error);
    if (next_error.empty()) {
      EXPECT_EQ(to_hex(by_take->rest()), to_hex(by_next->rest()));
    }
  }
}

TEST(KesuColumns, DeltaOfDeltaTakeLeavesFollowingBytes) {
  Bytes b = *encode_delta_of_delta({10, 12, 14, 17});
  b.push_back(0xEE);
  auto d = DeltaOfDeltaDecoder::open(b);
  auto v = d->take<int64_t>(4);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_hex(d->rest()), "ee");
}

TEST(KesuColumns, FramedColumnSets) {
  std::vector<int64_t> a{5, 5}, b{1, 2};
  auto bytes = encode_columns<DeltaRleColumn<int64_t>, DeltaRleColumn<int64_t>>(a, b);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(to_hex(*bytes),
            "02"
            "03030a00"
            "020402");
  ByteReader r(*bytes);
  auto back = decode_columns<DeltaRleColumn<int64_t>, DeltaRleColumn<int64_t>>(r, 100);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<0>(*back), a);
  EXPECT_EQ(std::get<1>(*back), b);

  // Fewer columns than fields.
  Bytes one = hx("01 02 0105");
  ByteReader r1(one);
  auto bad = decode_columns<AnyRleColumn<uint64_t>, AnyRleColumn<uint64_t>>(r1, 100);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, SerdeErrorKind::CustomDeserialize);

  // Columns of 3 and 5 values give 3 records.
  auto uneven = encode_columns<AnyRleColumn<uint64_t>, PlainColumn<uint64_t>>(
      std::vector<uint64_t>{1, 2, 3}, std::vector<uint64_t>{4, 5, 6, 7, 8});
  ByteReader r2(*uneven);
  auto cut = decode_columns<AnyRleColumn<uint64_t>, PlainColumn<uint64_t>>(r2, 100);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(std::get<1>(*cut), (std::vector<uint64_t>{4, 5, 6}));

  // A column error becomes CustomDeserialize carrying the display text.
  Bytes broken = hx("01 02 0005");
  ByteReader r3(broken);
  auto err = decode_columns<AnyRleColumn<uint64_t>>(r3, 100);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().kind, SerdeErrorKind::CustomDeserialize);
  EXPECT_EQ(err.error().detail, "`Invalid count` during rle decoding");
}

TEST(KesuColumns, RandomRoundTrips) {
  Rng rng(7);
  for (int iter = 0; iter < 200; ++iter) {
    size_t n = rng.below(300);
    std::vector<uint64_t> u;
    std::vector<int64_t> s;
    std::vector<bool> bs;
    int64_t cur = int64_t(rng.below(1000));
    for (size_t i = 0; i < n; ++i) {
      // Mix runs, small steps and wide jumps.
      uint64_t mode = rng.below(4);
      u.push_back(mode == 0 && !u.empty() ? u.back() : rng.below(mode == 3 ? UINT64_MAX : 50));
      cur = mode == 3 ? int64_t(rng.next() >> 4) - (int64_t(1) << 59)
                      : cur + int64_t(rng.below(7)) - 3;
      s.push_back(cur);
      bs.push_back(rng.below(3) == 0);
    }
    EXPECT_EQ(*AnyRleDecoder<uint64_t>(encode_any_rle(u)).decode_all(n), u);
    EXPECT_EQ(*DeltaRleDecoder<int64_t>(encode_delta_rle(s)).decode_all(n), s);
    EXPECT_EQ(*BoolRleDecoder(encode_bool_rle(bs)).decode_all(n), bs);
    auto dod = encode_delta_of_delta(s);
    ASSERT_TRUE(dod.ok());
    EXPECT_EQ(*DeltaOfDeltaDecoder::open(*dod)->decode_all<int64_t>(n), s);
    // next() sees the same values as decode_all().
    Bytes u_bytes = encode_any_rle(u);
    AnyRleDecoder<uint64_t> it(u_bytes);
    for (uint64_t x : u) EXPECT_EQ(**it.next(), x);
    EXPECT_FALSE(it.next()->has_value());
  }
}

// Random bytes fed to every column decoder give values or errors only: no
// over-read (checked by the sanitizers) and no crash.
TEST(KesuColumns, FuzzDecodersGiveErrorsOnly) {
  Rng rng(99);
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b(rng.below(24));
    for (auto& x : b) x = uint8_t(rng.next());
    if (!b.empty() && rng.below(2)) b[0] &= 0x81;  // favour plausible option tags
    (void)AnyRleDecoder<uint64_t>(b).decode_all(4096);
    (void)AnyRleDecoder<int32_t>(b).take(rng.below(64));
    (void)DeltaRleDecoder<uint32_t>(b).decode_all(4096);
    (void)BoolRleDecoder(b).decode_all(4096);
    auto d = DeltaOfDeltaDecoder::open(b);
    if (d.ok()) (void)d->decode_all<int64_t>(4096);
    ByteReader r(b);
    (void)decode_columns<AnyRleColumn<uint64_t>, DeltaRleColumn<int64_t>, BoolRleColumn,
                         DeltaOfDeltaColumn<int64_t>, PlainColumn<uint64_t>>(r, 4096);
  }
}

// next_fast reads inside a run or a one-byte literal without a result
// object, and at_clean_end tells the end of a column read to its last byte:
// a column read with them wherever they answer (next() elsewhere) must give
// exactly the values, clean end and error of a column read with next().
template <template <typename> class D, typename T>
std::string read_column(ByteView b, bool fast) {
  D<T> d(b);
  std::string out;
  for (int i = 0; i < 300; ++i) {
    T v{};
    if (fast && d.next_fast(v)) {
      out += std::to_string(int64_t(v)) + ",";
      continue;
    }
    if (fast && d.at_clean_end()) return out + "end";
    auto r = d.next();
    if (!r.ok()) return out + "error " + r.error().message();
    if (!r->has_value()) return out + "end";
    out += std::to_string(int64_t(**r)) + ",";
  }
  return out;
}

template <template <typename> class D, typename T>
void expect_fast_reads_match(ByteView b) {
  EXPECT_EQ((read_column<D, T>(b, true)), (read_column<D, T>(b, false))) << to_hex(b);
}

TEST(KesuColumns, FastReadsMatchTheGeneralReader) {
  Rng rng(7);
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes b;
    if (iter % 2) {
      // A well-formed column with runs, literals and values of every width,
      // sometimes cut or damaged.
      std::vector<int64_t> vals;
      for (size_t n = rng.below(40); n > 0; --n) {
        const int64_t pick[] = {0, 1, 63, 64, -65, 300, INT32_MAX, INT32_MIN, int64_t(rng.next())};
        const int64_t x = pick[rng.below(9)];
        for (size_t k = 1 + rng.below(3); k > 0; --k) vals.push_back(x);
      }
      b = rng.below(2) ? encode_delta_rle(vals) : encode_any_rle(vals);
      if (!b.empty() && rng.below(3) == 0) b.resize(rng.below(b.size()));
      if (!b.empty() && rng.below(3) == 0) b[rng.below(b.size())] ^= uint8_t(rng.next());
    } else {
      b.resize(rng.below(20));
      for (auto& x : b) x = uint8_t(rng.next() & (rng.below(2) ? 0x7f : 0xff));
    }
    expect_fast_reads_match<AnyRleDecoder, uint8_t>(b);
    expect_fast_reads_match<AnyRleDecoder, uint32_t>(b);
    expect_fast_reads_match<AnyRleDecoder, uint64_t>(b);
    expect_fast_reads_match<AnyRleDecoder, int32_t>(b);
    expect_fast_reads_match<DeltaRleDecoder, uint32_t>(b);
    expect_fast_reads_match<DeltaRleDecoder, int32_t>(b);
    expect_fast_reads_match<DeltaRleDecoder, uint64_t>(b);
    expect_fast_reads_match<DeltaRleDecoder, int64_t>(b);
  }
}

// A delta-of-delta column opens from its first bytes directly when they are
// short; the long and the faulty forms take the reader. Both must agree.
TEST(KesuColumns, DeltaOfDeltaOpensAlikeOnBothRoads) {
  auto values = [](const Bytes& b) -> std::string {
    auto d = DeltaOfDeltaDecoder::open(b);
    if (!d.ok()) return "error " + d.error().message();
    auto v = d->decode_all<int64_t>(64);
    if (!v.ok()) return "error " + v.error().message();
    std::string s;
    for (int64_t x : *v) s += std::to_string(x) + ",";
    return s;
  };
  struct Case {
    const char* short_form;
    const char* long_form;  // the same column with an overlong first value
  };
  const Case cases[] = {
      {"011403a0a800", "01940003a0a800"},  // 10, 12, 14, 17
      {"010e00",
       "018e8000"
       "00"},  // 7
  };
  for (const Case& c : cases) EXPECT_EQ(values(hx(c.short_form)), values(hx(c.long_form)));
  EXPECT_EQ(values(hx("011403a0a800")), "10,12,14,17,");
  EXPECT_EQ(values(hx("0000")), "");  // empty
  EXPECT_EQ(values(hx("0009")),
            "error `Invalid DeltaOfDelta input: last bits 9 above 8` during rle decoding");
  EXPECT_EQ(values(hx("0102")), "error `Invalid DeltaOfDelta input` during rle decoding");
  EXPECT_EQ(values(hx("02")), values(hx("0200")));  // a bad tag, on either road

  // A first value of any width, one to ten bytes (ten take the reader),
  // opens to the column written; cut before its last-bits byte or inside
  // the value, it is refused.
  const int64_t firsts[] = {-64,
                            1000,
                            -70000,
                            int64_t(1) << 27,
                            int64_t(1) << 40,
                            -(int64_t(1) << 48),
                            int64_t(1) << 55,
                            (int64_t(1) << 62) - 1,
                            INT64_MAX,
                            INT64_MIN};
  for (int64_t first : firsts) {
    SCOPED_TRACE(first);
    const std::vector<int64_t> column = {first, first / 2, first / 2 + 3, first / 2 + 3};
    auto b = encode_delta_of_delta(column);
    ASSERT_TRUE(b.ok());
    std::string want;
    for (int64_t x : column) want += std::to_string(x) + ",";
    EXPECT_EQ(values(*b), want);
    size_t value_end = 1;
    while ((*b)[value_end] & 0x80) ++value_end;
    const Bytes no_last_bits(b->begin(), b->begin() + ptrdiff_t(value_end + 1));
    EXPECT_EQ(values(no_last_bits), "error `Invalid DeltaOfDelta input` during rle decoding");
    const Bytes cut_value(b->begin(), b->begin() + ptrdiff_t(value_end));
    EXPECT_EQ(values(cut_value).rfind("error ", 0), 0u) << values(cut_value);
  }
}

// A block writer keeps one encoder per column and appends column after
// column to fields that already hold bytes. Whatever the column's length
// (a length byte that must grow at 128 and 16384 bytes, delta-of-delta
// columns on either side of the few words written on the stack), the bytes
// appended are those of a fresh encoder's finish(), behind their LEB128
// length for a counted column, and nothing of one column leaks into the next.
TEST(KesuColumns, ReusedWritersAppendWhatFinishGives) {
  Rng rng(11);
  AnyRleEncoder<uint64_t> any;
  DeltaRleEncoder<int32_t> delta;
  BoolRleEncoder flags;
  DeltaOfDeltaEncoder dod;
  std::vector<size_t> sizes;
  for (size_t n = 0; n < 300; ++n) sizes.push_back(n);
  for (size_t n : {1000, 8200, 16400, 20000}) sizes.push_back(n);
  for (size_t n : sizes) {
    std::vector<uint64_t> u;
    std::vector<int32_t> s;
    std::vector<bool> b;
    std::vector<int64_t> t;
    int64_t slope = 0;
    for (size_t i = 0; i < n; ++i) {
      // Mostly distinct neighbours (literal stretches), some runs.
      u.push_back(rng.below(4) == 0 && !u.empty() ? u.back() : rng.below(i % 3 ? 100 : 100000));
      s.push_back(int32_t(rng.below(2000)) - 1000);
      b.push_back(rng.below(3) == 0);
      slope += int64_t(rng.below(5)) - 2;
      t.push_back((t.empty() ? 1700000000 : t.back()) + slope * int64_t(rng.below(40)));
    }
    struct Case {
      const char* name;
      std::function<void(Bytes&)> write;  // appends the column to a field
      Bytes column;                       // what a fresh encoder finishes with
      bool counted;
    };
    auto feed = [](auto& encoder, const auto& values) {
      for (auto v : values) (void)encoder.append(v);
    };
    const Case cases[] = {
        {"any counted", [&](Bytes& d) { feed(any, u), any.finish_counted_into(d); },
         encode_any_rle(u), true},
        {"any", [&](Bytes& d) { feed(any, u), any.finish_into(d); }, encode_any_rle(u), false},
        {"delta counted", [&](Bytes& d) { feed(delta, s), delta.finish_counted_into(d); },
         encode_delta_rle(s), true},
        {"bool", [&](Bytes& d) { feed(flags, b), flags.finish_into(d); }, encode_bool_rle(b),
         false},
        {"delta of delta", [&](Bytes& d) { feed(dod, t), dod.finish_into(d); },
         *encode_delta_of_delta(t), false},
    };
    const Bytes prefix = {0xAA, 0xBB};
    for (const Case& c : cases) {
      Bytes want = prefix;
      if (c.counted) write_uvarint(want, c.column.size());
      want.insert(want.end(), c.column.begin(), c.column.end());
      Bytes got = prefix;
      c.write(got);
      EXPECT_EQ(to_hex(got), to_hex(want)) << c.name << ", n=" << n;
    }
  }
}

}  // namespace columnar_rle_test
}  // namespace kesu
