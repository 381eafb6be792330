/*
 * Posts a batch to the collector, turns the answer into an outcome and keeps the state that
 * decides when to try again. The caller first uses send, which classifies the answer and notes its
 * error text but leaves the backoff alone, and then hands the outcome to apply, which updates the
 * attempt count, the next attempt time and the halt flag. A Retry-After value passes through
 * parse_retry_after into the outcome, and retry_delay_ms prefers it to the computed backoff.
 */
#include "telemetry/uploader.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>
#include "util/json_reader.h"
#include "util/log.h"

namespace brenvik::telemetry {
namespace {

// Dividing first detects the overflow without causing it; the test for zero protects the division.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Takes digits alone, with no sign or blanks. The limit of nine digits keeps the result, at most
// 999999999, within int.
std::optional<int> parse_int(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// RFC 2822 date-time, e.g. "Fri, 11 Dec 2026 18:00:00 GMT" or "... +0100";
// returns Unix milliseconds.
std::optional<int64_t> parse_rfc2822(std::string_view text) {
  std::vector<std::string_view> tok;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) tok.push_back(text.substr(i, j - i));
    i = j;
  }
  size_t k = 0;
  // The weekday is recognised by its comma and skipped; it is not compared with the date.
  if (!tok.empty() && tok[0].size() >= 4 && tok[0].back() == ',') ++k;  // day of week
  if (tok.size() < k + 4) return std::nullopt;
  auto day = parse_int(tok[k]);
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (tok[k + 1] == kMonths[m]) month = m;
  auto year = parse_int(tok[k + 2]);
  if (!day || month < 0 || !year || *day < 1 || *day > 31) return std::nullopt;
  int y = *year;
  // Two-digit years turn at 50: 49 means 2049 and 50 means 1950.
  if (tok[k + 2].size() == 2) y += y < 50 ? 2000 : 1900;
  std::string_view clock = tok[k + 3];
  int hh = 0, mm = 0, ss = 0;
  if (clock.size() == 8 && clock[2] == ':' && clock[5] == ':') {
    auto h = parse_int(clock.substr(0, 2)), m = parse_int(clock.substr(3, 2)),
         s = parse_int(clock.substr(6, 2));
    if (!h || !m || !s) return std::nullopt;
    hh = *h, mm = *m, ss = *s;
  } else if (clock.size() == 5 && clock[2] == ':') {
    auto h = parse_int(clock.substr(0, 2)), m = parse_int(clock.substr(3, 2));
    if (!h || !m) return std::nullopt;
    hh = *h, mm = *m;
  } else {
    return std::nullopt;
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  int64_t offset_s = 0;
  if (tok.size() > k + 4) {
    std::string_view z = tok[k + 4];
    if (z == "GMT" || z == "UT" || z == "UTC" || z == "Z") {
      offset_s = 0;
    } else if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
      auto h = parse_int(z.substr(1, 2)), m = parse_int(z.substr(3, 2));
      if (!h || !m) return std::nullopt;
      offset_s = (*h * 3600 + *m * 60) * (z[0] == '-' ? -1 : 1);
    } else if (z == "EST" || z == "EDT" || z == "CST" || z == "CDT" || z == "MST" || z == "MDT" ||
               z == "PST" || z == "PDT") {
      static constexpr std::pair<std::string_view, int> kZones[] = {
          {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
          {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
      for (auto [n, h] : kZones)
        if (z == n) offset_s = int64_t(h) * 3600;
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC whatever the host's time zone, so subtracting the offset gives
  // the instant: 18:00:00 +0100 becomes 17:00:00 UTC.
  const int64_t t = int64_t(timegm(&tm));
  return (t - offset_s) * 1000;
}

std::string ingest_error(uint16_t status) {
  return "ingest responded " + std::to_string(status);
}

}  // namespace

std::string UploadOutcome::debug_text() const {
  auto opt = [](const std::optional<uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  switch (kind) {
    case Kind::Ok:
      return "Ok { accepted: " + opt(accepted) + " }";
    case Kind::Retry:
      return "Retry { after_ms: " + opt(after_ms) + " }";
    case Kind::Drop:
      return "Drop";
    case Kind::AuthHalt:
      return "AuthHalt";
    case Kind::Disabled:
      return "Disabled";
  }
  return "Drop";
}

std::optional<uint64_t> parse_retry_after(std::string_view value, int64_t now_ms) {
  std::string_view v = trim(value);
  std::string_view digits = v;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Without digits the value goes to the date parser, which returns none if it finds no date. Long
  // runs of digits saturate instead of wrapping, so a huge delay cannot turn into a short one; 120
  // gives 120000.
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t secs = 0;
    for (char c : digits) {
      secs = sat_mul(secs, 10);
      const uint64_t d = uint64_t(c - '0');
      secs = secs > UINT64_MAX - d ? UINT64_MAX : secs + d;
    }
    return sat_mul(secs, 1000);
  }
  auto at = parse_rfc2822(v);
  if (!at) return std::nullopt;
  // Compared before subtracting, since a date in the past would give a negative difference and
  // wrap to a huge unsigned delay.
  return *at > now_ms ? uint64_t(*at - now_ms) : 0;
}

Classified classify_answer(const Result<HttpResponse, std::string>& answer, int64_t now_ms) {
  using K = UploadOutcome::Kind;
  if (!answer.ok()) return {UploadOutcome{K::Retry, {}, {}}, answer.error()};
  const HttpResponse& r = answer.value();
  const uint16_t s = r.status;
  if (s >= 200 && s <= 299) {
    UploadOutcome o{K::Ok, {}, {}};
    // A 2xx is Ok whatever the body holds; the body just supplies the count. A non-negative
    // integer in accepted wins over deduplicated, and with neither the count stays empty.
    auto body = parse_json(r.body);
    if (body.ok() && body.value().is_object()) {
      const nlohmann::json& j = body.value();
      auto acc = j.find("accepted");
      // nlohmann also reports unsigned numbers as integers, so this test comes first and keeps
      // counts above INT64_MAX intact.
      if (acc != j.end() && acc->is_number_unsigned()) {
        o.accepted = acc->get<uint64_t>();
      } else if (acc != j.end() && acc->is_number_integer() && acc->get<int64_t>() >= 0) {
        o.accepted = uint64_t(acc->get<int64_t>());
      } else if (auto d = j.find("deduplicated");
                 d != j.end() && d->is_boolean() && d->get<bool>()) {
        o.accepted = 0;
      }
    }
    return {o, std::nullopt};
  }
  if (s == 401) return {UploadOutcome{K::AuthHalt, {}, {}}, ingest_error(s)};
  // The exact error string telemetry_disabled separates Disabled from AuthHalt; a body that does
  // not parse counts as AuthHalt. Both halt the uploader in apply, but Disabled also clears the
  // backoff.
  if (s == 403) {
    auto body = parse_json(r.body);
    if (body.ok() && body.value().is_object()) {
      auto e = body.value().find("error");
      if (e != body.value().end() && e->is_string() &&
          e->get<std::string>() == "telemetry_disabled")
        return {UploadOutcome{K::Disabled, {}, {}}, "ingest responded 403 (telemetry_disabled)"};
    }
    return {UploadOutcome{K::AuthHalt, {}, {}}, ingest_error(s)};
  }
  if (s == 408 || (s >= 500 && s <= 599)) return {UploadOutcome{K::Retry, {}, {}}, ingest_error(s)};
  if (s == 429) {
    std::optional<uint64_t> after;
    // An unreadable header leaves after empty, and retry_delay_ms then uses its own backoff.
    if (r.retry_after) after = parse_retry_after(*r.retry_after, now_ms);
    return {UploadOutcome{K::Retry, {}, after}, ingest_error(s)};
  }
  return {UploadOutcome{K::Drop, {}, {}}, ingest_error(s)};
}

Uploader::Uploader(std::string api_key, std::string app_id, uint8_t os, uint16_t os_major,
                   std::unique_ptr<HttpTransport> transport, RandomSource& random, std::string url)
    : authorization_("Bearer " + api_key),
      app_id_(std::move(app_id)),
      user_agent_("brenvik-protocol-sdk/" + std::string(kSdkVersion) + " (" +
                  std::string(os_name(os)) + "/" + std::to_string(os_major) + ")"),
      url_(std::move(url)),
      transport_(std::move(transport)),
      random_(random) {}

// The batch id doubles as the idempotency key, so a resend of the same batch carries the same key.
HttpHeaders Uploader::headers_for(const QueuedBatch& batch) const {
  return {{"Authorization", authorization_},
          {"X-Mesh-Analytics-App-Id", app_id_},
          {"Content-Type", "application/json"},
          {"Idempotency-Key", uuid_text(batch.batch_id)},
          {"User-Agent", user_agent_}};
}

UploadOutcome Uploader::send(const QueuedBatch& batch, int64_t now_ms) {
  auto answer = transport_->post(url_, headers_for(batch), batch.document);
  Classified c = classify_answer(answer, now_ms);
  // A success leaves the old error in place until apply handles the Ok.
  if (c.last_error) last_error_ = c.last_error;
  return c.outcome;
}

uint64_t Uploader::retry_delay_ms(std::optional<uint64_t> after_ms) const {
  if (after_ms) return std::min(*after_ms, kMaxDelayMs);
  // The exponent cap keeps the shift within 64 bits. With 0 attempts the base is 1000 ms, with 9
  // it is 512000, and with 10 it would be 1024000 and is cut to 900000. Jitter is added after the
  // cut, so the longest computed delay is 900999.
  const uint32_t exp = std::min<uint32_t>(attempts_, 20);
  const uint64_t base = std::min<uint64_t>(1000ull << exp, kMaxDelayMs);
  uint8_t raw[8];
  uint64_t jitter = 0;
  if (auto r = random_.fill(raw); r.ok()) {
    uint64_t v = 0;
    for (uint8_t b : raw) v = (v << 8) | b;
    jitter = v % 1000;
  } else {
    BRENVIK_LOG(LogLevel::Debug, kPipeLogTarget,
                {"message", "telemetry backoff jitter unavailable; retrying without it"},
                {"error", r.error()});
  }
  return base + jitter;
}

void Uploader::apply(const UploadOutcome& o, int64_t now_ms) {
  using K = UploadOutcome::Kind;
  switch (o.kind) {
    case K::Ok:
      attempts_ = 0;
      next_attempt_ms_.reset();
      last_error_.reset();
      break;
    case K::Drop:
      attempts_ = 0;
      next_attempt_ms_.reset();
      break;
    case K::Retry: {
      // The delay is computed before the count goes up, so the first failure waits 1000 ms plus
      // jitter.
      const uint64_t delay = retry_delay_ms(o.after_ms);
      if (attempts_ != UINT32_MAX) ++attempts_;
      next_attempt_ms_ = now_ms + int64_t(delay);
      break;
    }
    case K::AuthHalt:
      // No method of this class sets halted_ back to false, so a halt lasts as long as the
      // uploader.
      halted_ = true;
      break;
    case K::Disabled:
      attempts_ = 0;
      next_attempt_ms_.reset();
      halted_ = true;
      break;
  }
}

}  // namespace brenvik::telemetry
