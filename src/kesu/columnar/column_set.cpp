#include "kesu/columnar/column_set.h"

#include <chrono>
#include <cstdio>

#include "util/log.h"

namespace kesu {

namespace {

// Malformed columns come from peers and files, so a peer decides how often
// this fires: one line a second at most reaches standard error.
brenvik::LogRateLimiter& column_error_limiter() {
  static brenvik::LogRateLimiter limiter(brenvik::system_clock(), std::chrono::seconds(1), 1);
  return limiter;
}

}  // namespace

SerdeError column_deserialize_error(const ColumnarError& e) {
  if (column_error_limiter().check("column-deserialize").allowed) {
    const std::string line = "Column Deserialize Error: " + e.debug() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return SerdeError(SerdeErrorKind::CustomDeserialize, e.message());
}

SerdeError column_serialize_error(const ColumnarError& e) {
  return SerdeError(SerdeErrorKind::CustomSerialize, e.message());
}

void write_column_set(Bytes& out, const std::vector<Bytes>& columns) {
  write_uvarint(out, columns.size());
  for (const Bytes& c : columns) write_bytes(out, c);
}

SerdeResult<bool> read_column_set_into(ByteReader& r, std::span<ByteView> out) {
  const size_t declared = out.size();
  auto n = r.read_uvarint();
  if (!n.ok()) return Err(std::move(n).error());
  if (*n < declared)
    return Err(SerdeError(SerdeErrorKind::CustomDeserialize,
                          "column set holds " + std::to_string(*n) + " columns, expected " +
                              std::to_string(declared)));
  // Columns after the declared ones are left unread.
  for (size_t i = 0; i < declared; ++i) {
    auto b = r.read_bytes();
    if (!b.ok()) return Err(std::move(b).error());
    out[i] = *b;
  }
  return true;
}

SerdeResult<std::vector<ByteView>> read_column_set(ByteReader& r, size_t declared) {
  std::vector<ByteView> views(declared);
  auto st = read_column_set_into(r, views);
  if (!st.ok()) return Err(std::move(st).error());
  return views;
}

}  // namespace kesu
