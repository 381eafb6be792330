/*
 * Walks the buffer once with a single cursor, `at`, which starts past the flags byte and is moved
 * on by each section whose bit is set, so the sections must be read in the order
 * build_media_envelope wrote them. read_section hands back views into the caller's buffer, and the
 * JSON readers turn those into values. The first fault ends the parse with its text, and no
 * partial result is returned.
 */
#include "protocol/media/media_plaintext.h"

#include <cstdio>

#include "message_model/sub_records_json.h"
#include "protocol/media/media_transfer.h"
#include "util/utf8.h"

namespace brenvik {

namespace {

// The caller must have checked that four bytes remain at `at`. Bytes 00 01 00 00 give 256.
uint32_t read_u32(ByteView b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// A u32 LE length and that many bytes; `what` names the section in errors.
Result<ByteView, std::string> read_section(ByteView b, size_t& at, const std::string& what) {
  // `at` never passes b.size(), so this subtraction cannot wrap.
  if (b.size() - at < 4) return Err("unexpected end of data reading " + what + " length");
  const uint32_t len = read_u32(b, at);
  if (len > kMaxEnvelopeJsonLen)
    return Err(what + " length " + std::to_string(len) + " exceeds maximum " +
               std::to_string(kMaxEnvelopeJsonLen));
  at += 4;
  // An exact fit passes and leaves nothing for what follows.
  if (b.size() - at < len) return Err("unexpected end of data reading " + what);
  ByteView out = b.subspan(at, len);
  at += len;
  return out;
}

}  // namespace

Result<MediaChunkPlaintext, std::string> parse_media_chunk_plaintext(ByteView b) {
  if (b.empty()) return Err(std::string("empty media chunk plaintext"));
  const uint8_t flags = b[0];
  // Bits 4 to 7 name no section; ignoring one, as in 0x13, could let unknown data be taken for
  // chunk bytes.
  if (flags > 0x0F) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", unsigned(flags));
    return Err("unknown media chunk flags " + std::string(hex));
  }
  MediaChunkPlaintext out;
  size_t at = 1;
  if (flags & 0x01) {
    auto s = read_section(b, at, "metadata");
    if (!s.ok()) return Err(std::move(s).error());
    auto m = media_metadata_from_text(
        std::string_view(reinterpret_cast<const char*>(s->data()), s->size()));
    if (!m.ok()) return Err("invalid media metadata JSON: " + m.error().to_string());
    out.media_metadata = std::move(m).value();
  }
  if (flags & 0x02) {
    if (b.size() - at < 1)
      return Err(std::string("unexpected end of data reading content type length"));
    // One byte holds at most 255, so no separate maximum is needed.
    const size_t len = b[at++];
    if (b.size() - at < len) return Err(std::string("unexpected end of data reading content type"));
    ByteView name = b.subspan(at, len);
    at += len;
    if (auto u = validate_utf8(name); !u.ok())
      return Err("invalid content type UTF-8: " + u.error().message());
    out.content_type = content_type_from_name(
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  }
  if (flags & 0x04) {
    auto s = read_section(b, at, "rich extras");
    if (!s.ok()) return Err(std::move(s).error());
    auto x = read_rich_extras_json(*s);
    if (!x.ok()) return Err("invalid rich extras JSON: " + x.error().to_string());
    out.extras = std::move(x).value();
  }
  if (flags & 0x08) {
    auto s = read_section(b, at, "data purpose");
    if (!s.ok()) return Err(std::move(s).error());
    auto d = read_data_purpose_json(*s);
    if (!d.ok()) return Err("invalid data purpose JSON: " + d.error().to_string());
    out.data_purpose = std::move(d).value();
  }
  // With flags 0x02 and a 4-byte name, the chunk starts at 1 + 1 + 4 = 6. It may be empty.
  out.chunk.assign(b.begin() + std::ptrdiff_t(at), b.end());
  return out;
}

}  // namespace brenvik
