// The export blob: every byte string a document leaves a device as. A
// 22-byte header (magic "kesu", twelve unused bytes, a checksum, the encode
// mode) followed by the body whose layout the mode fixes (fast_body.h).
//
//   offset  size  field
//   0       4     "kesu"
//   4       12    zero (legacy modes: bytes 4..19 are an MD5 digest)
//   16      4     xxHash32 of bytes 20.. with the seed "KESU", little-endian
//   20      2     encode mode, big-endian
//   22      ..    body
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "kesu/common/error.h"
#include "util/bytes.h"
#include "util/thread_annotations.h"

namespace kesu {

using brenvik::Bytes;
using brenvik::ByteView;

enum class EncodeMode : uint8_t {
  OutdatedRle = 1,       // recognised, never written, refused by importers
  OutdatedSnapshot = 2,  // recognised, never written, refused by importers
  FastSnapshot = 3,
  FastUpdates = 4,
  Auto = 255,  // in memory only; never valid in a blob
};

// The debug name ("FastUpdates", ...).
const char* encode_mode_name(EncodeMode m);

inline constexpr size_t kExportHeaderSize = 22;

// A split blob: views into the caller's bytes, valid as long as they are.
struct ExportHeader {
  ByteView checksum;       // bytes 4..19
  ByteView checksum_body;  // bytes 20.. (mode and body)
  EncodeMode mode = EncodeMode::Auto;
  ByteView body;  // bytes 22..
};

// Appends the body to `out` (which already holds the header); may fail.
// A reference to the caller's callable, which must outlive the call it is
// passed to: nothing is copied or allocated per export.
class BodyWriter {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BodyWriter> &&
           std::is_invocable_r_v<KesuResult<void>, F&, Bytes&>)
      BodyWriter(F&& f)  // NOLINT: implicit by design
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&call<std::remove_reference_t<F>>) {}

  KesuResult<void> operator()(Bytes& out) const { return call_(callable_, out); }

 private:
  // The callers' writers require the document's lock, which they hold
  // around write_export_blob; the analysis cannot follow them through here.
  template <typename F>
  static KesuResult<void> call(void* f, Bytes& out) NO_THREAD_SAFETY_ANALYSIS {
    return (*static_cast<F*>(f))(out);
  }

  void* callable_;
  KesuResult<void> (*call_)(void*, Bytes&);
};

// REQUIRES: mode is FastSnapshot or FastUpdates. The body is written after
// the header and the checksum patched in afterwards.
KesuResult<Bytes> write_export_blob(EncodeMode mode, size_t initial_capacity,
                                    const BodyWriter& body);

// Checks, in order: length (DecodeError "Invalid import data"), magic
// ("Invalid magic bytes"), mode (255: the `Auto` text; unknown:
// IncompatibleFutureEncodingError), then the checksum when `verify`.
KesuResult<ExportHeader> parse_export_header(ByteView blob, bool verify);
// DecodeChecksumMismatchError when the checksum does not match.
KesuResult<void> verify_export_checksum(const ExportHeader& h);

// The checksum of a fast-mode blob over `checksum_body`.
uint32_t export_checksum(ByteView checksum_body);

}  // namespace kesu
