/*
 * Calls the function tables registered by the host and turns what it leaves behind into results. A
 * table must be in g_tables before a proxy can call: each proxy method fetches it, lowers any
 * arguments into fresh buffers that the host then owns, and passes a status and, where a value
 * comes back, a result held in ReplyBuffers. The status code is read first and decides between
 * success and failure; an unreadable result or declared storage error throws CallbackFault.
 * ReplyBuffers releases the reply when the method ends, so values must be copied out before that.
 */
#include "bindings/callbacks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include "bindings/buffer.h"
#include "bindings/codec.h"
#include "util/debug_string.h"

namespace brenvik::ffi {
namespace {

// One slot per interface, indexed by the CallbackInterface value; null until the host registers a
// table.
std::array<std::atomic<const void*>, kCallbackInterfaceCount> g_tables{};

// Must keep the order of the CallbackInterface enumerators, since missing_table_message indexes it
// with the enum value.
constexpr const char* kInterfaceNames[kCallbackInterfaceCount] = {"EventCallback",
                                                                  "BleTransportCallback",
                                                                  "WifiDirectTransportCallback",
                                                                  "NostrTransportCallback",
                                                                  "ReticulumTransportCallback",
                                                                  "MlsStorageProvider",
                                                                  "ProtocolStateStorageProvider"};

using NoArgsMethod = void (*)(uint64_t, uint8_t*, BrenvikFfiCallStatus*);

// Takes ownership of the reply buffers the host left behind and releases them.
struct ReplyBuffers {
  // Starts as success with null buffers, so a host that writes nothing to the status has reported
  // success and there is nothing to release.
  BrenvikFfiCallStatus status{0, {0, 0, nullptr}};
  ByteBuffer result{0, 0, nullptr};
  ~ReplyBuffers() {
    // A buffer that breaks an invariant is left alone, because release_buffer may only be given a
    // sound one.
    if (!check_buffer(status.error_buf)) release_buffer(status.error_buf);
    if (!check_buffer(result)) release_buffer(result);
  }
  ByteView error_bytes() const {
    // An unsound error buffer reads as empty instead of throwing, so the failure the host
    // signalled is still reported, only without its text.
    if (check_buffer(status.error_buf) || status.error_buf.data == nullptr) return {};
    return {status.error_buf.data, static_cast<size_t>(status.error_buf.len)};
  }
  ByteView result_bytes() const {
    // Unlike an error text, a result cannot be replaced by an empty one without changing its
    // meaning, so an unsound buffer is a fault.
    if (auto broken = check_buffer(result)) throw CallbackFault("callback result: " + *broken);
    if (result.data == nullptr) return {};
    return {result.data, static_cast<size_t>(result.len)};
  }
};

// Notification methods declare no error, so code 1 is itself unexpected and its payload is
// ignored; other non-zero codes carry the host's message.
NotifyResult notify_outcome(const ReplyBuffers& r) {
  if (r.status.code == 0) return {};
  if (r.status.code == 1)
    return Err(std::string("Callback interface method returned unexpected error"));
  return Err("Callback interface failure: " +
             unexpected_callback_error_display(as_chars(r.error_bytes())));
}

// The slot is passed as a pointer to member, so one body serves the table types whose method takes
// no arguments.
template <typename VT>
NotifyResult call_no_args(const VT& t, uint64_t handle, NoArgsMethod VT::*slot) {
  ReplyBuffers r;
  // Gives the host a valid address for the unused return value; it is never read back.
  uint8_t scratch = 0;
  (t.*slot)(handle, &scratch, &r.status);
  return notify_outcome(r);
}

// Reads the declared error of a code-1 reply; an unreadable one is a fault.
StorageError read_storage_error(ByteView bytes) {
  Reader rd(bytes);
  auto n = Codec<int32_t>::read(rd);
  std::string problem;
  if (!n.ok()) {
    // The reply must be one i32 from 1 to 5 and nothing more: 4 gives NotFound, 6 gives "Invalid
    // StorageError enum value: 6", and a byte after the number is junk.
    problem = n.error();
  } else if (*n < 1 || *n > 5) {
    problem = "Invalid StorageError enum value: " + std::to_string(*n);
  } else if (rd.remaining() != 0) {
    problem =
        "junk data left in buffer after lifting (count: " + std::to_string(rd.remaining()) + ")";
  }
  if (!problem.empty()) {
    throw CallbackFault("Failed to read the StorageError returned by the host: " + problem);
  }
  return static_cast<StorageError>(*n);
}

// Call only with a non-zero code. Code 1 is decoded as a declared error, which may throw; other
// codes keep the host's bytes as the message.
HostStorageFailure storage_failure(const ReplyBuffers& r) {
  if (r.status.code == 1) return HostStorageFailure{read_storage_error(r.error_bytes())};
  return HostStorageFailure{to_string(r.error_bytes())};
}

template <typename T>
T read_reply(const ReplyBuffers& r) {
  // read_exact also refuses bytes left over after the value, so a reply that is too long is a
  // fault like one that is too short.
  auto v = read_exact<T>(r.result_bytes());
  if (!v.ok()) throw CallbackFault(v.error());
  return std::move(v).value();
}

// A lowered optional byte string of one of its two well-formed shapes:
// the tag 0 alone, or the tag 1, a big-endian i32 length and exactly that
// many bytes. Any other reply is left to the general reader.
std::optional<std::optional<ByteView>> well_formed_optional_bytes(ByteView reply) {
  // Two levels of optional: an empty outer one means the shape was not recognised, an empty inner
  // one means the host has no value.
  if (reply.size() == 1 && reply[0] == 0) return std::optional<ByteView>();
  if (reply.size() < 5 || reply[0] != 1) return std::nullopt;
  const uint32_t n = (uint32_t(reply[1]) << 24) | (uint32_t(reply[2]) << 16) |
                     (uint32_t(reply[3]) << 8) | uint32_t(reply[4]);
  // For 01 00 00 00 02 AA BB the size is 7 and n is 2, which equals 7 - 5, so the last two bytes
  // are the value. A length above INT32_MAX would be negative as an i32 and goes to the general
  // reader, which refuses it.
  if (n > uint32_t(INT32_MAX) || n != reply.size() - 5) return std::nullopt;
  // Points into the reply, so it is valid only while the ReplyBuffers behind it lives.
  return std::optional<ByteView>(reply.subspan(5));
}

}  // namespace

// The release store pairs with the acquire load in callback_table: a thread that sees the pointer
// also sees the table contents written before registration.
void register_callback_table(CallbackInterface which, const void* table) {
  g_tables[static_cast<int>(which)].store(table, std::memory_order_release);
}

const void* callback_table(CallbackInterface which) {
  return g_tables[static_cast<int>(which)].load(std::memory_order_acquire);
}

std::string unexpected_callback_error_display(std::string_view reason) {
  return "UnexpectedCallbackError(reason: " + debug_quoted(reason) + ")";
}

CallbackProxy::~CallbackProxy() {
  // Every table starts with the free slot; without a table there is nobody to
  // tell, and the handle is simply forgotten.
  const void* t = callback_table(which_);
  if (t == nullptr || forgotten_) return;
  auto free_fn = *static_cast<const BrenvikFfiCallbackFree*>(t);
  if (free_fn) free_fn(handle_);
}

void require_registered(CallbackProxy& proxy) {
  if (callback_table(proxy.interface()) != nullptr) return;
  // Marked before the throw: otherwise a table registered before the proxy is destroyed would have
  // its free slot called for a handle that the host still keeps.
  proxy.forget_handle();
  throw CallbackFault(proxy.missing_table_message());
}

std::string CallbackProxy::missing_table_message() const {
  return std::string("callback table not set for ") + kInterfaceNames[static_cast<int>(which_)] +
         ": register it before passing a handle";
}

NotifyResult EventCallbackProxy::on_event(std::string_view event_json) const {
  // Fetched before any buffer is made: a missing table throws here, when there is no argument
  // buffer yet that nobody would release. The storage methods keep the same order.
  const auto& t = table<BrenvikFfiVTableEventCallback>();
  ReplyBuffers r;
  uint8_t scratch = 0;
  t.on_event(handle(), buffer_from(event_json), &scratch, &r.status);
  return notify_outcome(r);
}

NotifyResult BleTransportCallbackProxy::on_fragments_available() const {
  return call_no_args(table<BrenvikFfiVTableBleTransportCallback>(), handle(),
                      &BrenvikFfiVTableBleTransportCallback::on_fragments_available);
}
NotifyResult WifiDirectTransportCallbackProxy::on_messages_available() const {
  return call_no_args(table<BrenvikFfiVTableWifiDirectTransportCallback>(), handle(),
                      &BrenvikFfiVTableWifiDirectTransportCallback::on_messages_available);
}
NotifyResult NostrTransportCallbackProxy::on_messages_available() const {
  return call_no_args(table<BrenvikFfiVTableNostrTransportCallback>(), handle(),
                      &BrenvikFfiVTableNostrTransportCallback::on_messages_available);
}
NotifyResult ReticulumTransportCallbackProxy::on_messages_available() const {
  return call_no_args(table<BrenvikFfiVTableReticulumTransportCallback>(), handle(),
                      &BrenvikFfiVTableReticulumTransportCallback::on_messages_available);
}

// Both storage tables have the same layout; the MLS table type serves both.
using StorageTable = BrenvikFfiVTableMlsStorageProvider;
// Both interfaces are called through StorageTable. This compares sizes only, so the order and
// signatures of the slots must be kept equal by hand.
static_assert(sizeof(BrenvikFfiVTableMlsStorageProvider) ==
              sizeof(BrenvikFfiVTableProtocolStateStorageProvider));

HostStorageResult<std::monostate> StorageProviderProxy::store(std::string_view key_type,
                                                              std::string_view key,
                                                              ByteView value) const {
  const auto& t = table<StorageTable>();
  // The value is lowered straight into the buffer the host receives.
  Writer encoded;
  // The value is written with its length in front, while the keys below travel as bare bytes.
  // into_buffer then hands the storage over and leaves the writer with nothing to release.
  Codec<Bytes>::write(encoded, value);
  ReplyBuffers r;
  uint8_t scratch = 0;
  t.store(handle(), buffer_from(key_type), buffer_from(key), encoded.into_buffer(), &scratch,
          &r.status);
  if (r.status.code != 0) return Err(storage_failure(r));
  return std::monostate{};
}

HostStorageResult<std::optional<Bytes>> StorageProviderProxy::load(std::string_view key_type,
                                                                   std::string_view key) const {
  const auto& t = table<StorageTable>();
  ReplyBuffers r;
  t.load(handle(), buffer_from(key_type), buffer_from(key), &r.result, &r.status);
  // The result is looked at only after code 0; on failure the destructor of r still releases
  // whatever the host put there.
  if (r.status.code != 0) return Err(storage_failure(r));
  return read_reply<std::optional<Bytes>>(r);
}

HostStorageResult<rfc9420::ComparedLoad> StorageProviderProxy::load_compared(
    std::string_view key_type, std::string_view key, const std::optional<Bytes>& expected) const {
  const auto& t = table<StorageTable>();
  ReplyBuffers r;
  t.load(handle(), buffer_from(key_type), buffer_from(key), &r.result, &r.status);
  if (r.status.code != 0) return Err(storage_failure(r));
  // Read in place, through the general reader (with its checks and fault
  // texts) unless the reply has one of its two well-formed shapes.
  std::optional<ByteView> found;
  const ByteView reply = r.result_bytes();
  if (auto shaped = well_formed_optional_bytes(reply))
    found = *shaped;
  else
    found = read_reply<std::optional<ByteView>>(r);
  // With nothing stored, the comparison holds only if nothing was expected; either way there is no
  // value to return.
  if (!found) return rfc9420::ComparedLoad{!expected, std::nullopt};
  if (expected && std::ranges::equal(*found, *expected))
    return rfc9420::ComparedLoad{true, std::nullopt};
  // Reached when the bytes differ or no value was expected. With 1 2 stored and 1 3 expected, the
  // answer is false plus a copy of 1 2; the copy is needed because found points into r.
  return rfc9420::ComparedLoad{false, Bytes(found->begin(), found->end())};
}

HostStorageResult<std::monostate> StorageProviderProxy::delete_(std::string_view key_type,
                                                                std::string_view key) const {
  const auto& t = table<StorageTable>();
  ReplyBuffers r;
  uint8_t scratch = 0;
  t.delete_(handle(), buffer_from(key_type), buffer_from(key), &scratch, &r.status);
  // A NotFound from the host is returned as a failure like any other, not treated as a completed
  // delete.
  if (r.status.code != 0) return Err(storage_failure(r));
  return std::monostate{};
}

HostStorageResult<std::vector<std::string>> StorageProviderProxy::list_keys(
    std::string_view key_type) const {
  const auto& t = table<StorageTable>();
  ReplyBuffers r;
  t.list_keys(handle(), buffer_from(key_type), &r.result, &r.status);
  if (r.status.code != 0) return Err(storage_failure(r));
  // The strings own their bytes, so the list outlives the reply buffer released on return.
  return read_reply<std::vector<std::string>>(r);
}

}  // namespace brenvik::ffi
