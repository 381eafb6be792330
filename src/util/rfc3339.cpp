/*
 * Converts between second counts since 1970 and RFC 3339 text, using day-number arithmetic that
 * needs no time zone data or C library calendar. Formatting clamps the time, splits it into days
 * and seconds of the day, then writes fixed-width fields. Parsing checks the grammar from left to
 * right, then the field ranges, and finally removes the offset to reach UTC.
 */
#include "util/rfc3339.h"

namespace brenvik {

// H. Hinnant's civil calendar algorithms.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too: -1 gives -400 / 400 = -1, which keeps yoe
  // in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Days since 1 March: March gives 2 / 5 = 0, April 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For 1970-01-01,
  // era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing. The last term matters on the era's final day: 146096
  // - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = int64_t(yoe) + era * 400 + (m <= 2);
}

UnixTime UnixTime::from_ms(int64_t ms) {
  int64_t s = ms / 1000, r = ms % 1000;
  // Division truncates toward zero, so a negative remainder borrows a second: -1 ms becomes -1 s
  // and 999'000'000 ns.
  if (r < 0) {
    r += 1000;
    --s;
  }
  return UnixTime{s, uint32_t(r) * 1'000'000u};
}

std::string_view rfc3339_error_message(Rfc3339Error e) {
  switch (e) {
    case Rfc3339Error::Malformed:
      return "input is not an RFC 3339 date-time";
    case Rfc3339Error::OutOfRange:
      return "input is out of range";
  }
  return "invalid date-time";
}

namespace {

// The low `width` decimal digits of `v` at `p`; the end of them.
char* put_digits(char* p, uint64_t v, int width) {
  // Fills from the right, which pads with zeros: 7 at width 2 is "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = char('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, as it indexes the table.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

size_t format_rfc3339_into(char (&out)[kRfc3339MaxSize], UnixTime t, int fraction_digits) {
  // Four-digit years only: times outside are written as the nearest end.
  static const int64_t kMin = days_from_civil(0, 1, 1) * 86400;
  static const int64_t kMax = days_from_civil(9999, 12, 31) * 86400 + 86399;
  if (t.seconds < kMin) t = UnixTime{kMin, 0};
  if (t.seconds > kMax) t = UnixTime{kMax, 999'999'999};
  // A larger value would not fit nine digits and would lose its leading one.
  if (t.nanos > 999'999'999) t.nanos = 999'999'999;
  int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
  // Second -1 becomes day -1 and 86399, that is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char* p = out;
  p = put_digits(p, uint64_t(y), 4);
  *p++ = '-';
  p = put_digits(p, m, 2);
  *p++ = '-';
  p = put_digits(p, d, 2);
  *p++ = 'T';
  p = put_digits(p, uint64_t(secs / 3600), 2);
  *p++ = ':';
  p = put_digits(p, uint64_t(secs / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, uint64_t(secs % 60), 2);
  const int digits = fraction_digits >= 9   ? 9
                     : fraction_digits >= 6 ? 6
                     : fraction_digits >= 3 ? 3
                                            : 0;
  if (digits) {
    *p++ = '.';
    uint64_t frac = t.nanos;
    // Cuts off instead of rounding: 123456789 at three digits is 123, so no carry can reach the
    // seconds.
    for (int i = digits; i < 9; ++i) frac /= 10;
    p = put_digits(p, frac, digits);
  }
  *p++ = 'Z';
  // No terminating zero is written; the length is the only end mark.
  return size_t(p - out);
}

std::string format_rfc3339(UnixTime t, int fraction_digits) {
  char out[kRfc3339MaxSize];
  return std::string(out, format_rfc3339_into(out, t, fraction_digits));
}

Result<UnixTime, Rfc3339Error> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  auto num = [&](int width, unsigned& out) -> bool {
    // pos never exceeds s.size(), so the subtraction cannot wrap. A failed read leaves pos and out
    // unchanged.
    if (s.size() - pos < size_t(width)) return false;
    unsigned v = 0;
    for (int i = 0; i < width; ++i) {
      const char c = s[pos + size_t(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + unsigned(c - '0');
    }
    out = v;
    pos += size_t(width);
    return true;
  };
  auto lit = [&](auto pred) -> bool {
    if (pos >= s.size() || !pred(s[pos])) return false;
    ++pos;
    return true;
  };
  unsigned year, month, day, hour, minute, second;
  if (!num(4, year) || !lit([](char c) { return c == '-'; }) || !num(2, month) ||
      !lit([](char c) { return c == '-'; }) || !num(2, day) ||
      !lit([](char c) { return c == 'T' || c == 't'; }) || !num(2, hour) ||
      !lit([](char c) { return c == ':'; }) || !num(2, minute) ||
      !lit([](char c) { return c == ':'; }) || !num(2, second))
    return Err(Rfc3339Error::Malformed);
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return Err(Rfc3339Error::Malformed);
      nanos = nanos * 10 + uint32_t(s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return Err(Rfc3339Error::Malformed);
    // Scales to nanoseconds: ".5" becomes 500'000'000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    unsigned oh, om;
    if (!num(2, oh) || !lit([](char c) { return c == ':'; }) || !num(2, om))
      return Err(Rfc3339Error::Malformed);
    if (oh > 23 || om > 59) return Err(Rfc3339Error::OutOfRange);
    offset_s = int64_t(oh) * 3600 + int64_t(om) * 60;
    if (neg) offset_s = -offset_s;
  } else {
    return Err(Rfc3339Error::Malformed);
  }
  // Text after the zone is refused.
  if (pos != s.size()) return Err(Rfc3339Error::Malformed);
  // The month is tested before days_in_month uses it. As this follows the grammar checks, month 13
  // with no zone is Malformed, not OutOfRange.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return Err(Rfc3339Error::OutOfRange);
  const int64_t days = days_from_civil(year, month, day);
  const int64_t secs = days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
  // Local time is UTC plus the offset, so it is subtracted: 01:00+02:00 is 23:00 the day before.
  return UnixTime{secs - offset_s, nanos};
}

}  // namespace brenvik
