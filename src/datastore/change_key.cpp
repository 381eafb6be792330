/*
 * Names an updates blob by the changes in it and compares such names by overlap. Block headers
 * become spans, spans become an "ids:" key, and the quarantine check takes keys apart again, so
 * the writer and the parser must keep to one format. A blob that yields no spans gets no key here.
 */
#include "datastore/change_key.h"

#include <charconv>
#include <vector>

#include "kesu/encoding/blob_spans.h"

namespace brenvik::datastore {

namespace change_key {

constexpr std::string_view kPrefix = "ids:";

struct Span {
  uint64_t peer = 0;
  int64_t start = 0, end = 0;
};

// The spans of a change-identity key; none for any other key.
std::optional<std::vector<Span>> parse(std::string_view key) {
  if (key.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  std::vector<Span> out;
  while (!key.empty()) {
    Span s;
    const char* p = key.data();
    const char* e = key.data() + key.size();
    auto r = std::from_chars(p, e, s.peer);
    // The end is tested before the separator is read, so a key cut short is never read past its
    // end. One bad or overflowing number rejects the whole key, not just its item.
    if (r.ec != std::errc() || r.ptr == e || *r.ptr != '.') return std::nullopt;
    r = std::from_chars(r.ptr + 1, e, s.start);
    if (r.ec != std::errc() || r.ptr == e || *r.ptr != '-') return std::nullopt;
    r = std::from_chars(r.ptr + 1, e, s.end);
    if (r.ec != std::errc()) return std::nullopt;
    out.push_back(s);
    key.remove_prefix(size_t(r.ptr - p));
    if (!key.empty()) {
      if (key.front() != ',') return std::nullopt;
      key.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace change_key

std::optional<std::vector<ChangeSpan>> read_change_spans(ByteView blob) {
  auto spans = kesu::updates_blob_spans(blob);
  if (!spans.ok()) return std::nullopt;
  std::vector<ChangeSpan> out;
  out.reserve(spans->size());
  for (const kesu::IdSpan& s : *spans)
    out.push_back(ChangeSpan{s.peer, s.counter.start, s.counter.end});
  return out;
}

std::optional<std::string> change_identity_key(ByteView blob) {
  auto spans = read_change_spans(blob);
  if (!spans) return std::nullopt;
  return change_identity_key(*spans);
}

std::optional<std::string> change_identity_key(const std::vector<ChangeSpan>& spans) {
  if (spans.empty()) return std::nullopt;
  // Built in place: every inbound blob is keyed, usually on one span.
  std::string key(change_key::kPrefix);
  key.reserve(key.size() + spans.size() * 44);
  // Room for the longest value: 20 characters, for the largest uint64_t or the smallest int64_t
  // with its sign.
  char digits[24];
  auto put = [&](auto v) {
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    key.append(digits, r.ptr);
  };
  // Spans {7, 0, 5} and {9, 2, 4} give "ids:7.0-5,9.2-4".
  for (size_t i = 0; i < spans.size(); ++i) {
    const ChangeSpan& s = spans[i];
    if (i) key += ',';
    put(s.peer);
    key += '.';
    put(s.start);
    key += '-';
    put(s.end);
  }
  return key;
}

bool quarantine_refuses(const SyncRecord& record, const std::string& key) {
  // The usual record quarantines nothing: no key is taken apart for it.
  if (record.quarantined.empty()) return false;
  if (is_quarantined(record, key)) return true;
  auto mine = change_key::parse(key);
  if (!mine) return false;
  for (const std::string& q : record.quarantined) {
    auto theirs = change_key::parse(q);
    // A byte fingerprint has no spans, so it can refuse a blob only through the exact match above.
    if (!theirs) continue;
    // Ends are exclusive: 0-5 and 4-9 of one peer share change 4 and refuse the blob, while 0-5
    // and 5-9 only touch and do not.
    for (const auto& a : *mine)
      for (const auto& b : *theirs)
        if (a.peer == b.peer && a.start < b.end && b.start < a.end) return true;
  }
  return false;
}

}  // namespace brenvik::datastore
