// Exports whose bodies are the call frame's own: buffers, futures, object
// handle clone/free and callback table registration.
#include <bit>
#include <cstring>
#include <limits>

#include "bindings/call.h"
#include "bindings/callbacks.h"
#include "bindings/future.h"
#include "bindings/objects.h"
#include "brenvik_ffi.h"

using namespace brenvik;
using namespace brenvik::ffi;

namespace {
// Fails the call with code 2 when `b` breaks an invariant.
void require_sound(const ByteBuffer& b) {
  // check_buffer gives the text of the broken rule, or nothing when the buffer holds up. Call this
  // inside a guarded_call body, since the throw is what fails the call.
  if (auto broken = check_buffer(b)) throw std::invalid_argument(*broken);
}

// Refuses, touching no count, a live handle of another object type: cloning
// or freeing it through the wrong export would move the count of an object
// the host did not mean.
template <typename T>
void require_type(uint64_t handle) {
  // handle_clone and handle_release take the bare number and know nothing of the type an export
  // stands for, so this check has to run before either of them.
  if (handle_resolve(handle)->type != handle_tag<T>())
    throw std::invalid_argument("object handle " + std::to_string(handle) +
                                " names an object of another type");
}
}  // namespace

extern "C" {

// The limit is 2^63 - 1: a size of 9223372036854775807 still goes on to alloc_buffer, one more is
// refused as a failed outcome before anything is allocated.
BRENVIK_FFI_API ByteBuffer brenvik_ffi_buffer_alloc(uint64_t size, BrenvikFfiCallStatus* status) {
  return guarded_call<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
    if (size > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Outcome<ByteBuffer>::failed("buffer size " + std::to_string(size) +
                                         " exceeds the largest i64");
    }
    return Outcome<ByteBuffer>::success(alloc_buffer(size));
  });
}

// The host must not touch the buffer again after this call, even when the status reports an error.
BRENVIK_FFI_API void brenvik_ffi_buffer_free(ByteBuffer buffer, BrenvikFfiCallStatus* status) {
  guarded_call<void>(status, [&]() -> Outcome<void> {
    // The buffer is the library's from the moment of the call: one that
    // breaks an invariant is refused, and its storage released all the same
    // when it has any (the allocator needs no size).
    if (auto broken = check_buffer(buffer)) {
      // Released before the throw, because the throw leaves the lambda and the release further
      // down would not run.
      release_buffer(buffer);
      throw std::invalid_argument(*broken);
    }
    release_buffer(buffer);
    return Outcome<void>::success();
  });
}

// The pointer is judged before the sign of the length, so null with length -1 gets the null
// message, not the negative one. A non-null pointer with length 0 is accepted and becomes a view
// of no bytes.
BRENVIK_FFI_API ByteBuffer brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes bytes,
                                                         BrenvikFfiCallStatus* status) {
  return guarded_call<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
    if (bytes.data == nullptr) {
      if (bytes.len != 0) {
        return Outcome<ByteBuffer>::failed("null HostBytes with non-zero length " +
                                           std::to_string(bytes.len));
      }
      // Null with length 0 is a valid way to pass no bytes, so it succeeds with an empty buffer.
      return Outcome<ByteBuffer>::success(empty_buffer());
    }
    // Must come before the cast below: -1 turned into size_t would be the largest possible length,
    // and the view would run far past the host's memory.
    if (bytes.len < 0) {
      return Outcome<ByteBuffer>::failed("bytes length negative or overflowed: " +
                                         std::to_string(bytes.len));
    }
    return Outcome<ByteBuffer>::success(
        buffer_from(ByteView(bytes.data, static_cast<size_t>(bytes.len))));
  });
}

// On success the host must go on with the returned buffer only. It is either the one passed in,
// unchanged, or a larger one holding the same bytes, in which case the storage passed in has been
// released.
BRENVIK_FFI_API ByteBuffer brenvik_ffi_buffer_reserve(ByteBuffer buffer, uint64_t additional,
                                                      BrenvikFfiCallStatus* status) {
  return guarded_call<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
    // Comes first because the next line subtracts unsigned numbers: with len above capacity the
    // difference would wrap to a huge value and the buffer would seem to have room.
    require_sound(buffer);
    // With capacity 16 and len 10, asking for 6 more returns the same buffer. Asking for 7 goes on
    // to grow it, to the larger of 17 and 32, so to 32.
    if (buffer.capacity - buffer.len >= additional) return Outcome<ByteBuffer>::success(buffer);
    // Compared by subtraction so that the test itself cannot wrap, as len + additional could for a
    // huge request. Past this line that sum fits in an i64.
    if (additional > uint64_t(std::numeric_limits<int64_t>::max()) - buffer.len) {
      return Outcome<ByteBuffer>::failed("reserve would exceed the largest i64");
    }
    // Grow to at least double, so that repeated small reserves stay linear.
    uint64_t want = std::max(buffer.len + additional, buffer.capacity * 2);
    // Doubling a capacity above 2^62 passes the i64 limit, so the result is cut back to it. The
    // cut never goes below len + additional, which the check above has already bounded by the same
    // limit.
    want = std::min<uint64_t>(want, uint64_t(std::numeric_limits<int64_t>::max()));
    ByteBuffer grown = alloc_buffer(want);
    // memcpy requires valid pointers even for a size of zero, and an empty buffer may have none,
    // hence the test on len.
    if (buffer.len) std::memcpy(grown.data, buffer.data, buffer.len);
    grown.len = buffer.len;
    // The old storage is the source of the copy, so it may go only after memcpy. The allocation
    // also comes before this, so an exception from alloc_buffer leaves the old buffer as it was.
    release_buffer(buffer);
    return Outcome<ByteBuffer>::success(grown);
  });
}

// Generates the clone and free exports for one object type. `lower` is pasted into the symbol
// name, so datastore gives brenvik_ffi_fn_clone_datastore, and `Type` picks the tag the handle
// must carry. The two must name the same object: a mismatch compiles, but the export would then
// refuse the handles it is meant for.
#define BRENVIK_OBJECT_HANDLE_EXPORTS(lower, Type)                                      \
  BRENVIK_FFI_API uint64_t brenvik_ffi_fn_clone_##lower(uint64_t handle,                \
                                                        BrenvikFfiCallStatus* status) { \
    return guarded_call<uint64_t>(status, [&]() -> Outcome<uint64_t> {                  \
      require_type<Type>(handle);                                                       \
      return Outcome<uint64_t>::success(handle_clone(handle));                          \
    });                                                                                 \
  }                                                                                     \
  BRENVIK_FFI_API void brenvik_ffi_fn_free_##lower(uint64_t handle,                     \
                                                   BrenvikFfiCallStatus* status) {      \
    guarded_call<void>(status, [&]() -> Outcome<void> {                                 \
      require_type<Type>(handle);                                                       \
      handle_release(handle);                                                           \
      return Outcome<void>::success();                                                  \
    });                                                                                 \
  }

// The first argument becomes part of an exported symbol, so changing its spelling breaks hosts
// that look the function up by name. The same holds for the callback table and future exports
// further down.
BRENVIK_OBJECT_HANDLE_EXPORTS(brenvikprotocol, BrenvikProtocol)
BRENVIK_OBJECT_HANDLE_EXPORTS(datastore, DataStore)
BRENVIK_OBJECT_HANDLE_EXPORTS(meshservices, MeshServices)

#define BRENVIK_VTABLE_EXPORT(lower, Name)                          \
  BRENVIK_FFI_API void brenvik_ffi_fn_init_callback_vtable_##lower( \
      const BrenvikFfiVTable##Name* vtable) {                       \
    register_callback_table(CallbackInterface::Name, vtable);       \
  }

BRENVIK_VTABLE_EXPORT(eventcallback, EventCallback)
BRENVIK_VTABLE_EXPORT(bletransportcallback, BleTransportCallback)
BRENVIK_VTABLE_EXPORT(wifidirecttransportcallback, WifiDirectTransportCallback)
BRENVIK_VTABLE_EXPORT(nostrtransportcallback, NostrTransportCallback)
BRENVIK_VTABLE_EXPORT(reticulumtransportcallback, ReticulumTransportCallback)
BRENVIK_VTABLE_EXPORT(mlsstorageprovider, MlsStorageProvider)
BRENVIK_VTABLE_EXPORT(protocolstatestorageprovider, ProtocolStateStorageProvider)

#define BRENVIK_FUTURE_COMMON(kind)                                                \
  BRENVIK_FFI_API void brenvik_ffi_future_poll_##kind(                             \
      uint64_t future, BrenvikFfiFutureContinuation continuation, uint64_t data) { \
    try {                                                                          \
      future_from(future)->poll(continuation, data);                               \
    } catch (...) {                                                                \
    }                                                                              \
  }                                                                                \
  BRENVIK_FFI_API void brenvik_ffi_future_cancel_##kind(uint64_t future) {         \
    try {                                                                          \
      future_from(future)->cancel();                                               \
    } catch (...) {                                                                \
    }                                                                              \
  }                                                                                \
  BRENVIK_FFI_API void brenvik_ffi_future_free_##kind(uint64_t future) {           \
    if (future != 0) delete future_from(future);                                   \
  }

#define BRENVIK_FUTURE_SCALAR(kind, T)                                                 \
  BRENVIK_FUTURE_COMMON(kind)                                                          \
  BRENVIK_FFI_API T brenvik_ffi_future_complete_##kind(uint64_t future,                \
                                                       BrenvikFfiCallStatus* status) { \
    return guarded_call<T>(status, [&]() -> Outcome<T> {                               \
      uint64_t bits = future_from(future)->complete_scalar(status);                    \
      if constexpr (std::is_same_v<T, float>) {                                        \
        return Outcome<T>::success(std::bit_cast<float>(static_cast<uint32_t>(bits))); \
      } else if constexpr (std::is_same_v<T, double>) {                                \
        return Outcome<T>::success(std::bit_cast<double>(bits));                       \
      } else {                                                                         \
        return Outcome<T>::success(static_cast<T>(bits));                              \
      }                                                                                \
    });                                                                                \
  }

BRENVIK_FUTURE_SCALAR(u8, uint8_t)
BRENVIK_FUTURE_SCALAR(i8, int8_t)
BRENVIK_FUTURE_SCALAR(u16, uint16_t)
BRENVIK_FUTURE_SCALAR(i16, int16_t)
BRENVIK_FUTURE_SCALAR(u32, uint32_t)
BRENVIK_FUTURE_SCALAR(i32, int32_t)
BRENVIK_FUTURE_SCALAR(u64, uint64_t)
BRENVIK_FUTURE_SCALAR(i64, int64_t)
BRENVIK_FUTURE_SCALAR(f32, float)
BRENVIK_FUTURE_SCALAR(f64, double)

BRENVIK_FUTURE_COMMON(buffer)
BRENVIK_FFI_API ByteBuffer brenvik_ffi_future_complete_buffer(uint64_t future,
                                                              BrenvikFfiCallStatus* status) {
  return guarded_call<ByteBuffer>(status, [&]() -> Outcome<ByteBuffer> {
    // The outcome is success whatever value comes back, so a failure of the awaited work has to
    // travel through `status` or an exception. That is why `status` is handed to the future as
    // well as to guarded_call.
    return Outcome<ByteBuffer>::success(future_from(future)->complete_buffer(status));
  });
}

// The common macro supplies poll, cancel and free, and leaves complete to be written per kind.
// Poll and cancel have no status to report through and an exception must not cross the C boundary,
// so they swallow it. Free ignores handle 0; for any other value it deletes the future, so a
// future may be freed just once and not used afterwards.
BRENVIK_FUTURE_COMMON(void)
BRENVIK_FFI_API void brenvik_ffi_future_complete_void(uint64_t future,
                                                      BrenvikFfiCallStatus* status) {
  guarded_call<void>(status, [&]() -> Outcome<void> {
    // complete_scalar returns 64 raw bits, which the scalar exports narrow to their type:
    // 0x3F800000 becomes 1.0 as f32, and 0xFF becomes -1 as i8. A void future has no value, so the
    // bits are dropped and the call is made for its effect on the future and the status.
    future_from(future)->complete_scalar(status);
    return Outcome<void>::success();
  });
}

}  // extern "C"
