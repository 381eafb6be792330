/*
 * Frames a body as an export blob and takes one apart again. Writing goes header first, then the
 * body through the caller's writer, then the checksum, which needs the finished bytes. Reading
 * checks length, magic and mode before it splits the blob into views, and hashes only when asked,
 * with the digest the mode calls for. Both sides share the offsets: checksum in bytes 4 to 19,
 * mode at 20, body from 22.
 */
#include "kesu/encoding/export_blob.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace kesu {

namespace {

constexpr uint8_t kMagic[4] = {'k', 'e', 's', 'u'};
// "KESU" read as a little-endian u32.
constexpr uint32_t kChecksumSeed =
    uint32_t('K') | uint32_t('E') << 8 | uint32_t('S') << 16 | uint32_t('U') << 24;

KesuError auto_mode_error() {
  return KesuError::decode("Invalid import mode `Auto` in encoded blob");
}

}  // namespace

const char* encode_mode_name(EncodeMode m) {
  switch (m) {
    case EncodeMode::OutdatedRle:
      return "OutdatedRle";
    case EncodeMode::OutdatedSnapshot:
      return "OutdatedSnapshot";
    case EncodeMode::FastSnapshot:
      return "FastSnapshot";
    case EncodeMode::FastUpdates:
      return "FastUpdates";
    case EncodeMode::Auto:
      return "Auto";
  }
  return "Auto";
}

uint32_t export_checksum(ByteView checksum_body) {
  return XXH32(checksum_body.data(), checksum_body.size(), kChecksumSeed);
}

KesuResult<Bytes> write_export_blob(EncodeMode mode, size_t initial_capacity,
                                    const BodyWriter& body) {
  // Most blobs are small exchanges of a few changes: they are written into a
  // buffer the thread keeps and copied out at their size, one allocation
  // instead of one per doubling. Large ones are written in their own buffer.
  constexpr size_t kKeptBytes = 64 * 1024;
  thread_local Bytes kept;
  // Set while a write on this thread fills the kept buffer: a body writer that itself exports gets
  // its own buffer instead of clearing the outer one's bytes.
  thread_local bool kept_busy = false;
  const bool use_kept = !kept_busy && initial_capacity <= kKeptBytes;
  Bytes own;
  Bytes& out = use_kept ? kept : own;
  // Frees the kept buffer on every way out, a failing body writer included.
  struct Release {
    bool active;
    ~Release() {
      if (active) kept_busy = false;
    }
  } release{use_kept};
  if (use_kept) {
    kept_busy = true;
    kept.clear();
  }
  out.reserve(std::max(initial_capacity, kExportHeaderSize));
  // The magic, twelve unused bytes, the checksum's place and the mode, in
  // one append.
  uint8_t header[kExportHeaderSize] = {};
  std::memcpy(header, kMagic, 4);
  header[21] = uint8_t(mode);
  out.insert(out.end(), header, header + kExportHeaderSize);
  if (auto r = body(out); !r.ok()) return Err(std::move(r).error());
  const uint32_t sum = export_checksum(ByteView(out).subspan(20));
  for (int i = 0; i < 4; ++i) out[16 + i] = uint8_t(sum >> (8 * i));
  // A kept buffer that outgrew the limit is moved out, so the thread does not hold on to a large
  // one; a smaller one is copied and keeps its capacity for the next blob.
  if (!use_kept || out.size() > kKeptBytes) return std::move(out);
  return Bytes(out.begin(), out.end());
}

KesuResult<ExportHeader> parse_export_header(ByteView blob, bool verify) {
  if (blob.size() < kExportHeaderSize) return Err(KesuError::decode("Invalid import data"));
  if (std::memcmp(blob.data(), kMagic, 4) != 0)
    return Err(KesuError::decode("Invalid magic bytes"));
  // Both bytes count: 0, 4 is FastUpdates, while 1, 4 is 260 and refused as a future encoding.
  const uint16_t code = uint16_t(blob[20]) << 8 | blob[21];
  ExportHeader h;
  switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
      h.mode = EncodeMode(code);
      break;
    case 255:
      return Err(auto_mode_error());
    default:
      return Err(KesuError::incompatible_future_encoding(code));
  }
  h.checksum = blob.subspan(4, 16);
  h.checksum_body = blob.subspan(20);
  h.body = blob.subspan(kExportHeaderSize);
  if (verify) {
    if (auto r = verify_export_checksum(h); !r.ok()) return Err(std::move(r).error());
  }
  return h;
}

KesuResult<void> verify_export_checksum(const ExportHeader& h) {
  switch (h.mode) {
    case EncodeMode::FastSnapshot:
    case EncodeMode::FastUpdates: {
      uint32_t stored = 0;
      // The fast modes keep their hash in the last four of the sixteen checksum bytes, blob bytes
      // 16 to 19.
      for (int i = 0; i < 4; ++i) stored |= uint32_t(h.checksum[12 + i]) << (8 * i);
      if (stored != export_checksum(h.checksum_body))
        return Err(KesuError::of(KesuErrorKind::DecodeChecksumMismatchError));
      return {};
    }
    case EncodeMode::OutdatedRle:
    case EncodeMode::OutdatedSnapshot: {
      // The legacy modes fill all sixteen bytes with an MD5 digest; one that cannot be computed
      // counts as a mismatch.
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      if (EVP_Digest(h.checksum_body.data(), h.checksum_body.size(), md, &n, EVP_md5(), nullptr) !=
              1 ||
          n != 16 || std::memcmp(md, h.checksum.data(), 16) != 0)
        return Err(KesuError::of(KesuErrorKind::DecodeChecksumMismatchError));
      return {};
    }
    case EncodeMode::Auto:
      break;
  }
  return Err(auto_mode_error());
}

}  // namespace kesu
