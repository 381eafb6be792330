// A host helper over the exported C interface, written the way a platform
// binding drives the library: objects by handle (each call consumes one
// reference), arguments and results in the interface's byte buffers, errors
// read from the call status. Header-only C++17; copy it into a host project.
// The demo, the end-to-end benchmarks and the host tests are written with it.
//
// What it gives:
//   - the value codec: put_* writers, Reader, and the records the guide walks
//     through (the construction record, RetryConfig, AckConfig,
//     RichMediaOptions with its sub-records, KeyPackageInfo, MeshRelayStats,
//     EstablishmentState);
//   - CallError, thrown by Status::check with the status code, the
//     InterfaceError variant (number and name) and the library's text;
//   - Device: one protocol object with the calls a BLE host makes, shut down
//     in the guide's order (stop, close_file_stores, free) when it goes; a
//     peer is named by its Device or by the address text an event carries;
//     events go to a callable (on_event) or wait for poll_event;
//   - Radios: simulated BLE links between any number of devices, where what
//     is sent across a cut link is lost.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brenvik_ffi.h"

namespace brenvik_host {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ writing values
// Big-endian, as every value inside a buffer.
inline void put_u8(Bytes& b, uint8_t v) {
  b.push_back(v);
}
inline void put_bool(Bytes& b, bool v) {
  b.push_back(v ? 1 : 0);
}
inline void put_i32(Bytes& b, int32_t v) {
  const uint32_t u = uint32_t(v);
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(u >> s));
}
inline void put_u32(Bytes& b, uint32_t v) {
  put_i32(b, int32_t(v));
}
inline void put_u64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// An f32 is its IEEE-754 bit pattern.
inline void put_f32(Bytes& b, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(b, bits);
}
// A string inside a value: i32 byte length, then the UTF-8 bytes.
inline void put_str(Bytes& b, std::string_view s) {
  put_i32(b, int32_t(s.size()));
  for (char c : s) b.push_back(uint8_t(c));
}
// `bytes`, inside a value or as a whole argument: i32 length, then the bytes.
inline void put_bytes(Bytes& b, const Bytes& v) {
  put_i32(b, int32_t(v.size()));
  // Appended after a reserve: GCC 12 takes a range insert into a vector it
  // believes empty for an overread and warns.
  b.reserve(b.size() + v.size());
  for (uint8_t x : v) b.push_back(x);
}
inline void put_bytes(Bytes& b, std::string_view v) {
  put_str(b, v);
}
// The whole argument of a `bytes` parameter (send_file's data, an imported
// key package).
inline Bytes bytes_value(const Bytes& v) {
  Bytes b;
  put_bytes(b, v);
  return b;
}
// An enum argument: its variant number, counted from 1.
inline Bytes enum_value(int32_t variant) {
  Bytes b;
  put_i32(b, variant);
  return b;
}
// `T?`: a tag byte, then the value when present.
inline void put_none(Bytes& b) {
  b.push_back(0);
}
inline void put_some(Bytes& b) {
  b.push_back(1);
}
// A whole `T?` from a std::optional, the value written by `put`.
template <typename T, typename Put>
void put_optional(Bytes& b, const std::optional<T>& v, Put put) {
  if (!v) return put_none(b);
  put_some(b);
  put(b, *v);
}
inline void put_opt_str(Bytes& b, const std::optional<std::string>& v) {
  put_optional(b, v, [](Bytes& o, const std::string& s) { put_str(o, s); });
}
inline void put_opt_u64(Bytes& b, const std::optional<uint64_t>& v) {
  put_optional(b, v, put_u64);
}

// ------------------------------------------------------------ reading values
// Reads what the library lowered into a buffer, field by field in declaration
// order; throws on a short buffer or a negative length.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(std::move(b)) {}
  uint8_t u8() { return need(1), b_[pos_++]; }
  bool boolean() { return u8() != 0; }
  int32_t i32() { return int32_t(uint32_t(be(4))); }
  uint32_t u32() { return uint32_t(be(4)); }
  uint64_t u64() { return be(8); }
  int64_t i64() { return int64_t(be(8)); }
  float f32() {
    const uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  Bytes bytes() {
    int32_t n = i32();
    if (n < 0) throw std::runtime_error("negative length");
    need(size_t(n));
    Bytes out(b_.begin() + long(pos_), b_.begin() + long(pos_ + size_t(n)));
    pos_ += size_t(n);
    return out;
  }
  std::string str() {
    Bytes b = bytes();
    return std::string(b.begin(), b.end());
  }
  // The tag of a `T?`: whether a value follows.
  bool present() { return u8() != 0; }
  bool at_end() const { return pos_ == b_.size(); }
  // Throws when bytes are left over: the record read is not the one the
  // library wrote.
  void expect_end(std::string_view what) const {
    if (!at_end())
      throw std::runtime_error(std::string(what) + ": " + std::to_string(b_.size() - pos_) +
                               " bytes left over");
  }

 private:
  void need(size_t n) const {
    if (b_.size() - pos_ < n) throw std::runtime_error("short buffer");
  }
  uint64_t be(size_t n) {
    need(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  Bytes b_;
  size_t pos_ = 0;
};

// ------------------------------------------------------------ errors
// The InterfaceError variants, in the order of their numbers (from 1).
inline std::string_view interface_error_name(int32_t variant) {
  static const char* const kNames[] = {"NotStarted",        "AlreadyStarted",
                                       "InvalidConfig",     "SendFailed",
                                       "NoKeyPackage",      "SessionNotReady",
                                       "EncryptionFailed",  "InvalidState",
                                       "MlsNotInitialized", "Mls",
                                       "UserBlocked",       "MediaTransferLimit",
                                       "LockPoisoned",      "Other",
                                       "Transport",         "Serialization",
                                       "Service",           "GroupNotFound",
                                       "PermissionDenied",  "InvalidArgument",
                                       "DataLayerDisabled", "DataLayerNoStorage",
                                       "DocTooLarge",       "DataCorrupt",
                                       "TelemetryConfig"};
  constexpr int32_t kCount = int32_t(sizeof(kNames) / sizeof(kNames[0]));
  return variant >= 1 && variant <= kCount ? kNames[variant - 1] : "unknown";
}

// A failed call: the status code (1 an InterfaceError, 2 a malformed
// argument, an invalid handle or an internal fault, 3 cancelled), the
// InterfaceError variant (0 unless the code is 1) and the library's text.
class CallError : public std::runtime_error {
 public:
  CallError(std::string_view call, int8_t code, int32_t variant, std::string message)
      : std::runtime_error(describe(call, code, variant, message)),
        code_(code),
        variant_(variant),
        message_(std::move(message)) {}
  int8_t code() const { return code_; }
  int32_t variant() const { return variant_; }
  std::string_view variant_name() const { return interface_error_name(variant_); }
  const std::string& message() const { return message_; }

 private:
  static std::string describe(std::string_view call, int8_t code, int32_t variant,
                              const std::string& message) {
    std::string out(call);
    out += ": ";
    out += message;
    if (code == 1) {
      out += " (InterfaceError ";
      out += interface_error_name(variant);
      out += ")";
    } else {
      out += " (status " + std::to_string(int(code)) + ")";
    }
    return out;
  }
  int8_t code_;
  int32_t variant_;
  std::string message_;
};

// A fresh status for one call; check() throws CallError on any failure,
// error() hands it back instead.
struct Status {
  BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
  BrenvikFfiCallStatus* operator&() { return &st; }
  void check(std::string_view call);
  // The call's failure, or nothing when it succeeded; frees the error buffer.
  std::optional<CallError> error(std::string_view call);
};

// Frees a buffer the library handed over, ignoring the status: for host
// callbacks, which may throw nothing back into the library.
inline void release_in_callback(BrenvikFfiByteBuffer b) {
  BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
  brenvik_ffi_buffer_free(b, &st);
}

inline std::optional<CallError> Status::error(std::string_view call) {
  if (st.code == 0) return std::nullopt;
  // The error buffer belongs to the caller too: copied, then freed.
  const int8_t code = st.code;
  const BrenvikFfiByteBuffer buf = st.error_buf;
  st = BrenvikFfiCallStatus{0, {0, 0, nullptr}};
  Bytes payload = buf.data ? Bytes(buf.data, buf.data + buf.len) : Bytes{};
  release_in_callback(buf);
  if (code == 1) {
    Reader r(std::move(payload));
    const int32_t variant = r.i32();
    return CallError(call, code, variant, r.str());
  }
  return CallError(call, code, 0, std::string(payload.begin(), payload.end()));
}

inline void Status::check(std::string_view call) {
  if (auto e = error(call)) throw *e;
}

// Frees a buffer the library returned, exactly once (a second free is a
// double free of the C allocator); a refusal (a malformed buffer) throws.
inline void free_buffer(BrenvikFfiByteBuffer b) {
  Status s;
  brenvik_ffi_buffer_free(b, &s);
  s.check("buffer_free");
}

// A buffer holding `b`, to pass as an argument (the library owns it from the
// call on).
inline BrenvikFfiByteBuffer buffer(const Bytes& b) {
  Status s;
  BrenvikFfiByteBuffer out =
      brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{int32_t(b.size()), b.data()}, &s);
  s.check("buffer_from_bytes");
  return out;
}
inline BrenvikFfiByteBuffer buffer(std::string_view s) {
  return buffer(Bytes(s.begin(), s.end()));
}
// Copies a returned buffer and frees it.
inline Bytes take(BrenvikFfiByteBuffer b) {
  Bytes out = b.data ? Bytes(b.data, b.data + b.len) : Bytes{};
  free_buffer(b);
  return out;
}

// The mesh-relay tunables of a line whose relays never wait: no forwarding
// jitter and budgets that never bind (every other field keeps its default).
inline void put_unthrottled_relay(Bytes& b) {
  auto some_u64 = [&](uint64_t v) { put_opt_u64(b, v); };
  auto some_f32 = [&](float v) { put_optional(b, std::optional<float>(v), put_f32); };
  put_some(b);                              // present
  for (int i = 0; i < 4; ++i) put_none(b);  // max_ttl .. fanout
  some_u64(0);                              // jitter_min
  some_u64(0);                              // jitter_max
  some_f32(1e9f);                           // rate_per_sec
  some_f32(1e9f);                           // burst
  some_f32(1e9f);                           // peer_rate_per_sec
  some_f32(1e9f);                           // peer_burst
  for (int i = 0; i < 6; ++i) put_none(b);  // queue_capacity .. activity_idle_windows
}

// The four encryption switches of the construction record.
struct EncryptionSwitches {
  bool enabled = false;
  bool auto_key_exchange = false;
  bool auto_establish_sessions = false;
  bool require_encryption = false;
};

// The five carriers of the construction record: BLE alone unless changed.
struct Carriers {
  bool ble = true;
  bool wifi_direct = false;
  bool internet = false;
  bool reticulum = false;
  bool nostr = false;
};

// The construction record: the given carriers (BLE only by default) and
// encryption switches, and with `unthrottled_relay`, relays that forward at
// once and without rate limits.
inline Bytes config_record(std::string_view app_id, std::string_view user_id,
                           bool unthrottled_relay, EncryptionSwitches enc,
                           bool sealed_envelopes = false, bool data_layer = false,
                           Carriers carriers = {}) {
  Bytes b;
  put_str(b, app_id);
  put_str(b, user_id);
  for (bool v :
       {carriers.ble, carriers.wifi_direct, carriers.internet, carriers.reticulum, carriers.nostr})
    put_bool(b, v);
  b.push_back(0);  // dors_switch
  b.push_back(8);  // initial_ttl
  for (bool v :
       {enc.enabled, enc.auto_key_exchange, enc.auto_establish_sessions, enc.require_encryption})
    b.push_back(uint8_t(v));
  put_u64(b, 100);
  put_u64(b, 1000);
  put_u64(b, 86'400'000);
  put_i32(b, 1);   // overflow policy DropOldest
  b.push_back(0);  // retry pacing
  put_u32(b, 50);  // max group members
  // group, identity and feature switches; the ninth (sealed_envelope_enabled) lets
  // sealed content travel as a base64 envelope to peers that accept one
  for (int i = 0; i < 11; ++i) b.push_back(i == 8 && sealed_envelopes ? 1 : 0);
  if (unthrottled_relay)
    put_unthrottled_relay(b);
  else
    b.push_back(0);                  // no mesh relay tunables
  b.push_back(0);                    // no custody settings
  b.push_back(uint8_t(data_layer));  // data layer
  b.push_back(0);                    // session switch
  return b;
}

// The construction record: BLE only, encryption off (plaintext road); with
// `unthrottled_relay`, relays forward at once and without rate limits; with
// `offer_key_packages`, encryption is on and key packages are offered on
// discovery, but nothing has to be sealed.
inline Bytes plain_config(std::string_view app_id, std::string_view user_id,
                          bool unthrottled_relay = false, bool offer_key_packages = false) {
  return config_record(app_id, user_id, unthrottled_relay,
                       {offer_key_packages, offer_key_packages, false, false});
}

// The construction record of a device that seals everything: encryption
// required, key packages offered on discovery, a send starts the session;
// with `envelopes`, sealed content goes as base64 envelopes to peers that
// accept them, else as the JSON form; with `data_layer`, the replicated
// document store is on.
inline Bytes sealed_config(std::string_view app_id, std::string_view user_id,
                           bool envelopes = false, bool data_layer = false) {
  return config_record(app_id, user_id, false, {true, true, true, true}, envelopes, data_layer);
}

// ------------------------------------------------------------ records
// A peer's session state (get_establishment_state).
enum class EstablishmentState : int32_t {
  NoKeyPackage = 1,
  HaveKeyPackage = 2,
  SessionPending = 3,
  SessionConfirmed = 4,
};
inline std::string_view name(EstablishmentState s) {
  switch (s) {
    case EstablishmentState::NoKeyPackage:
      return "NoKeyPackage";
    case EstablishmentState::HaveKeyPackage:
      return "HaveKeyPackage";
    case EstablishmentState::SessionPending:
      return "SessionPending";
    case EstablishmentState::SessionConfirmed:
      return "SessionConfirmed";
  }
  return "unknown";
}

// One of this device's key packages (mls_generate_key_package and its kin).
struct KeyPackageInfo {
  std::string package_id;
  std::string user_id;
  Bytes key_package_data;
  uint64_t created_at_ms = 0;
  uint64_t expires_at_ms = 0;
  bool synced = false;

  static KeyPackageInfo read(Reader& r) {
    KeyPackageInfo k;
    k.package_id = r.str();
    k.user_id = r.str();
    k.key_package_data = r.bytes();
    k.created_at_ms = r.u64();
    k.expires_at_ms = r.u64();
    k.synced = r.boolean();
    return k;
  }
};

// update_retry_config replaces the whole record (there is no getter): start
// from these defaults, which are the library's own, and change what you mean
// to. `budgeted` paces the retry pass (the construction record's
// retry_pacing_enabled, off by default).
struct RetryConfig {
  uint32_t max_retries = 10;
  uint64_t initial_delay_ms = 1'000;
  uint64_t max_delay_ms = 300'000;
  float backoff_multiplier = 2.0f;
  uint64_t outbox_max_lifetime_ms = 604'800'000;           // 7 days
  uint64_t pending_message_max_lifetime_ms = 604'800'000;  // 7 days
  bool budgeted = false;

  Bytes encode() const {
    Bytes b;
    put_u32(b, max_retries);
    put_u64(b, initial_delay_ms);
    put_u64(b, max_delay_ms);
    put_f32(b, backoff_multiplier);
    put_u64(b, outbox_max_lifetime_ms);
    put_u64(b, pending_message_max_lifetime_ms);
    put_bool(b, budgeted);
    return b;
  }
};

// update_ack_config replaces the whole record too: the acknowledgement
// time-out and the size of the table of waits, from the library's defaults.
struct AckConfig {
  uint64_t default_timeout_ms = 10'000;
  uint64_t max_pending_acks = 1'000;

  Bytes encode() const {
    Bytes b;
    put_u64(b, default_timeout_ms);
    put_u64(b, max_pending_acks);
    return b;
  }
};

// What a file is, for the receiving app (send_media_rich's content_type).
enum class ContentType : int32_t {
  Text = 1,
  Image = 2,
  Video = 3,
  Audio = 4,
  VoiceNote = 5,
  VideoNote = 6,
  File = 7,
  FileChunk = 8,
  Poll = 9,
};

// The sub-records of RichMediaOptions, field for field in declaration order.
struct ForwardInfo {
  std::string original_sender;
  std::string original_message_id;
  int64_t original_timestamp = 0;
  uint32_t forward_count = 0;

  void write(Bytes& b) const {
    put_str(b, original_sender);
    put_str(b, original_message_id);
    put_u64(b, uint64_t(original_timestamp));
    put_u32(b, forward_count);
  }
};
struct ReplyContext {
  std::string sender;
  std::string text;
  std::optional<int64_t> timestamp;
  std::optional<std::string> reply_media_label;
  std::optional<std::string> reply_content_type;

  void write(Bytes& b) const {
    put_str(b, sender);
    put_str(b, text);
    put_optional(b, timestamp, [](Bytes& o, int64_t v) { put_u64(o, uint64_t(v)); });
    put_opt_str(b, reply_media_label);
    put_opt_str(b, reply_content_type);
  }
};
struct MediaMetadata {
  std::string mime_type;
  std::string file_name;
  uint64_t file_size = 0;
  std::optional<uint64_t> duration_ms;
  std::optional<uint32_t> width, height;
  std::optional<std::string> thumbnail_base64, media_id, download_url, thumbnail_url,
      encryption_key, iv, ciphertext_hash, sticker_provider, sticker_remote_id, sticker_kind;

  void write(Bytes& b) const {
    put_str(b, mime_type);
    put_str(b, file_name);
    put_u64(b, file_size);
    put_opt_u64(b, duration_ms);
    for (const auto* v : {&width, &height}) put_optional(b, *v, put_u32);
    for (const auto* v :
         {&thumbnail_base64, &media_id, &download_url, &thumbnail_url, &encryption_key, &iv,
          &ciphertext_hash, &sticker_provider, &sticker_remote_id, &sticker_kind})
      put_opt_str(b, *v);
  }
};

// send_media_rich's extras; every field is optional. `file_id` set to the
// id of a cut transfer (media_resend_required) sends that file again under
// its id.
struct RichMediaOptions {
  std::optional<MediaMetadata> media_metadata;
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;
  std::optional<ReplyContext> reply_context;
  std::optional<ForwardInfo> forward_info;
  std::optional<std::string> file_id;
  std::optional<std::string> app_id;

  Bytes encode() const {
    Bytes b;
    auto record = [](Bytes& o, const auto& r) { r.write(o); };
    put_optional(b, media_metadata, record);
    put_opt_str(b, caption);
    put_opt_str(b, reply_to_msg);
    put_optional(b, reply_context, record);
    put_optional(b, forward_info, record);
    put_opt_str(b, file_id);
    put_opt_str(b, app_id);
    return b;
  }
};

// What this device's mesh relay did (get_mesh_relay_stats).
struct MeshRelayStats {
  uint64_t delivered_direct = 0;
  uint64_t forwarded = 0;
  uint64_t queued = 0;
  uint64_t queue_length = 0;
  uint64_t dropped_seen = 0;
  uint64_t no_onward_neighbor = 0;
  uint64_t rate_limited = 0;
  uint64_t queue_full = 0;
  uint64_t fanout_deferred = 0;
  uint64_t stale_dropped = 0;
  uint64_t hop_limit_reached = 0;
  uint64_t ttl_capped = 0;
  uint64_t seen_evicted = 0;

  static MeshRelayStats read(Reader& r) {
    MeshRelayStats m;
    for (uint64_t* f :
         {&m.delivered_direct, &m.forwarded, &m.queued, &m.queue_length, &m.dropped_seen,
          &m.no_onward_neighbor, &m.rate_limited, &m.queue_full, &m.fanout_deferred,
          &m.stale_dropped, &m.hop_limit_reached, &m.ttl_capped, &m.seen_evicted})
      *f = r.u64();
    return m;
  }
};

// The host's key/value storage, kept in this process: one map per handle,
// behind the one callback table both storage interfaces share (they have
// one shape). Handles are made by new_store() and live until the process
// ends, so a device can be rebuilt over the same storage.
class MemoryHostStorage {
 public:
  // Registers the callback table (once per process).
  static void install() {
    static const bool done = [] {
      static const BrenvikFfiVTableMlsStorageProvider mls{&free_, &clone_,  &store_,
                                                          &load_, &delete_, &list_keys_};
      static const BrenvikFfiVTableProtocolStateStorageProvider state{
          &free_, &clone_, &store_, &load_, &delete_, &list_keys_};
      brenvik_ffi_fn_init_callback_vtable_mlsstorageprovider(&mls);
      brenvik_ffi_fn_init_callback_vtable_protocolstatestorageprovider(&state);
      return true;
    }();
    (void)done;
  }
  // A handle over a new, empty map.
  static uint64_t new_store() {
    install();
    stores().emplace_back();
    return kFirstHandle + stores().size() - 1;
  }

 private:
  static constexpr uint64_t kFirstHandle = 1000;
  using Map = std::unordered_map<std::string, Bytes>;  // type '\0' key -> value
  static std::deque<Map>& stores() {
    static std::deque<Map> s;
    return s;
  }
  static Map& at(uint64_t handle) { return stores().at(size_t(handle - kFirstHandle)); }
  static std::string text(BrenvikFfiByteBuffer b) {
    std::string out =
        b.data ? std::string(reinterpret_cast<const char*>(b.data), size_t(b.len)) : std::string();
    release(b);
    return out;
  }
  // Callbacks run inside a library call: nothing is thrown back into it.
  static void release(BrenvikFfiByteBuffer b) { release_in_callback(b); }
  static void append(std::string& k, const BrenvikFfiByteBuffer& b) {
    if (b.data) k.append(reinterpret_cast<const char*>(b.data), size_t(b.len));
  }
  // The map key of (type, key), built in one per-thread string that keeps
  // its room between calls; both argument buffers are released.
  static const std::string& map_key(BrenvikFfiByteBuffer type, BrenvikFfiByteBuffer key) {
    thread_local std::string k;
    k.clear();
    append(k, type);
    k.push_back('\0');
    append(k, key);
    release(type);
    release(key);
    return k;
  }
  static void free_(uint64_t) {}
  static uint64_t clone_(uint64_t handle) { return handle; }
  static void store_(uint64_t handle, BrenvikFfiByteBuffer type, BrenvikFfiByteBuffer key,
                     BrenvikFfiByteBuffer value, uint8_t*, BrenvikFfiCallStatus*) {
    // The value arrives as an i32 length, then the bytes.
    const uint8_t* v = value.data;
    Bytes bytes = v && value.len >= 4 ? Bytes(v + 4, v + value.len) : Bytes{};
    release(value);
    Map& m = at(handle);
    const std::string& k = map_key(type, key);
    auto it = m.find(k);
    if (it != m.end()) {
      it->second = std::move(bytes);
    } else {
      m.emplace(k, std::move(bytes));
    }
  }
  // Writes the reply (absent, or present with its i32 length and bytes)
  // straight into the buffer handed back.
  static void load_(uint64_t handle, BrenvikFfiByteBuffer type, BrenvikFfiByteBuffer key,
                    BrenvikFfiByteBuffer* out, BrenvikFfiCallStatus*) {
    const Map& m = at(handle);
    auto it = m.find(map_key(type, key));
    BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
    if (it == m.end()) {
      *out = brenvik_ffi_buffer_alloc(1, &st);  // zeroed: absent
      return;
    }
    const Bytes& v = it->second;
    *out = brenvik_ffi_buffer_alloc(5 + v.size(), &st);
    uint8_t* p = out->data;
    p[0] = 1;
    const uint32_t n = uint32_t(v.size());
    for (int i = 0; i < 4; ++i) p[1 + i] = uint8_t(n >> (24 - 8 * i));
    if (!v.empty()) std::memcpy(p + 5, v.data(), v.size());
  }
  static void delete_(uint64_t handle, BrenvikFfiByteBuffer type, BrenvikFfiByteBuffer key,
                      uint8_t*, BrenvikFfiCallStatus*) {
    at(handle).erase(map_key(type, key));
  }
  static void list_keys_(uint64_t handle, BrenvikFfiByteBuffer type, BrenvikFfiByteBuffer* out,
                         BrenvikFfiCallStatus*) {
    std::string prefix = text(type);
    prefix.push_back('\0');
    Bytes keys;
    int32_t n = 0;
    for (const auto& [k, v] : at(handle))
      if (k.compare(0, prefix.size(), prefix) == 0) {
        put_str(keys, std::string_view(k).substr(prefix.size()));
        ++n;
      }
    Bytes reply;
    put_i32(reply, n);
    reply.insert(reply.end(), keys.begin(), keys.end());
    BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
    *out = brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{int32_t(reply.size()), reply.data()},
                                         &st);
  }
};

// Events handed to callables (set_event_callback): one callback handle per
// callable, behind one callback table. The library calls on_event on the
// thread whose call raised the event, after its own lock is released, one
// event at a time, and calls free once when it drops the handle (a newer
// callback replaced it, or the protocol object went).
class EventHandlers {
 public:
  using Handler = std::function<void(const std::string& event_json)>;

  // A handle for `handler`, to pass to set_event_callback.
  static uint64_t add(Handler handler) {
    install();
    std::lock_guard<std::mutex> lock(mutex());
    const uint64_t handle = next_handle()++;
    handlers().emplace(handle, std::make_shared<Handler>(std::move(handler)));
    return handle;
  }
  // Forgets a handle the library refused (it stays the host's then).
  static void drop(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex());
    handlers().erase(handle);
  }
  // How many handles the library still holds.
  static size_t live() {
    std::lock_guard<std::mutex> lock(mutex());
    return handlers().size();
  }

 private:
  using Map = std::unordered_map<uint64_t, std::shared_ptr<Handler>>;
  static void install() {
    static const bool done = [] {
      static const BrenvikFfiVTableEventCallback table{&free_, &clone_, &on_event_};
      brenvik_ffi_fn_init_callback_vtable_eventcallback(&table);
      return true;
    }();
    (void)done;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Map& handlers() {
    static Map m;
    return m;
  }
  static uint64_t& next_handle() {
    static uint64_t n = 1;
    return n;
  }
  static void free_(uint64_t handle) { drop(handle); }
  // A clone is a handle of its own on the same callable, so that each of the
  // two is freed once without cutting off the other.
  static uint64_t clone_(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex());
    auto it = handlers().find(handle);
    if (it == handlers().end()) return 0;
    const uint64_t copy = next_handle()++;
    handlers().emplace(copy, it->second);
    return copy;
  }
  // Runs inside a library call: a handler's exception becomes the callback's
  // failure (status 2 with its text), never an exception through C.
  static void on_event_(uint64_t handle, BrenvikFfiByteBuffer event, uint8_t*,
                        BrenvikFfiCallStatus* status) {
    const std::string json =
        event.data ? std::string(reinterpret_cast<const char*>(event.data), size_t(event.len))
                   : std::string();
    release_in_callback(event);
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard<std::mutex> lock(mutex());
      auto it = handlers().find(handle);
      if (it != handlers().end()) handler = it->second;
    }
    if (!handler) return;
    try {
      (*handler)(json);
    } catch (const std::exception& e) {
      fail(status, e.what());
    } catch (...) {
      fail(status, "event handler threw");
    }
  }
  static void fail(BrenvikFfiCallStatus* status, std::string_view text) {
    BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
    status->code = 2;
    status->error_buf = brenvik_ffi_buffer_from_bytes(
        BrenvikFfiHostBytes{int32_t(text.size()), reinterpret_cast<const uint8_t*>(text.data())},
        &st);
  }
};

class Device;

// A peer as a call names it: a Device of this process, or the address text
// an event carries ("brv1..."). The library knows a peer by that text alone.
class Peer {
 public:
  Peer(const Device& device);                   // NOLINT: a Device stands for its peer
  Peer(std::string id) : id_(std::move(id)) {}  // NOLINT
  Peer(const char* id) : id_(id) {}             // NOLINT
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

class Device {
 public:
  Device(std::string name, std::string user_id, bool unthrottled_relay = false,
         bool offer_key_packages = false)
      : Device(std::move(name), user_id,
               plain_config("demo.chat", user_id, unthrottled_relay, offer_key_packages)) {}
  // A device built from its own construction record; throws CallError when
  // the library refuses the record.
  Device(std::string name, std::string user_id, const Bytes& config)
      : name_(std::move(name)), id_(std::move(user_id)) {
    Status s;
    handle_ = brenvik_ffi_fn_constructor_brenvikprotocol_new(buffer(config), &s);
    s.check("new");
  }
  // The same without an exception for a refused record: nullptr then, and
  // the library's refusal (variant and text) in `refusal` when one is given.
  static std::unique_ptr<Device> create(std::string name, std::string user_id, const Bytes& config,
                                        std::optional<CallError>* refusal = nullptr) {
    Status s;
    const uint64_t handle = brenvik_ffi_fn_constructor_brenvikprotocol_new(buffer(config), &s);
    if (auto e = s.error("new")) {
      if (refusal) refusal->emplace(std::move(*e));
      return nullptr;
    }
    return std::unique_ptr<Device>(new Device(std::move(name), std::move(user_id), handle));
  }
  // Shuts down in the guide's order; a failure here cannot be reported, so
  // call shutdown() first to see one.
  ~Device() {
    try {
      shutdown();
    } catch (const std::exception&) {
    }
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }

  void start() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_start(ref(), &s);
    s.check("start");
    started_ = true;
  }
  void stop() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_stop(ref(), &s);
    s.check("stop");
    started_ = false;
  }
  // Keeps everything, neighbours included: resume() goes on where pause()
  // stopped, with no peer to report again.
  void pause() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_pause(ref(), &s);
    s.check("pause");
  }
  void resume() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_resume(ref(), &s);
    s.check("resume");
  }
  // Writes the open documents and closes the library's file stores; refused
  // while the device runs (stop first).
  void close_file_stores() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_close_file_stores(ref(), &s);
    s.check("close_file_stores");
    file_stores_ = false;
  }
  // stop, close_file_stores (when the device uses the library's file
  // stores), then free the handle: the guide's order. The first failure is
  // thrown; the handle is freed whatever happens. Free every other handle
  // of the device (a DataStore) before. A call after it fails as a call on
  // any freed handle does: status 2, "invalid object handle ...: the object
  // was freed, or the handle was never issued".
  void shutdown() {
    if (freed_) return;
    struct FreeAtEnd {
      Device& d;
      ~FreeAtEnd() {
        BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
        brenvik_ffi_fn_free_brenvikprotocol(d.handle_, &st);
        release_in_callback(st.error_buf);
        // The handle is kept: the library refuses it from now on (its slot's
        // generation moved on), with its own text.
        d.freed_ = true;
      }
    } free_at_end{*this};
    if (started_) stop();
    if (file_stores_) close_file_stores();
  }
  bool is_shut_down() const { return freed_; }
  void process() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_process(ref(), &s);
    s.check("process");
  }
  void discover(const Peer& peer, int16_t rssi = -55) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_ble_peer_discovered(ref(), buffer(peer.id()), rssi, &s);
    s.check("ble_peer_discovered");
  }
  // The radio lost `peer`; raises neighbor_lost unless Wi-Fi Direct still
  // reaches it.
  void ble_peer_lost(const Peer& peer) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_ble_peer_lost(ref(), buffer(peer.id()), &s);
    s.check("ble_peer_lost");
  }
  // Sends a text; returns the new message's id.
  std::string send(const Peer& to, std::string_view text,
                   std::optional<std::string> reply_to = std::nullopt) {
    Bytes reply;
    put_opt_str(reply, reply_to);
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_send_message(
        ref(), buffer(to.id()), buffer(text), buffer(enum_value(2) /* Medium */), buffer(reply),
        &s);
    s.check("send_message");
    return text_of(take(out));
  }
  // Sends a file in acknowledged chunks; returns its file id.
  std::string send_file(const Peer& to, const Bytes& data, std::string_view file_name) {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_send_file(
        ref(), buffer(to.id()), buffer(bytes_value(data)), buffer(file_name), &s);
    s.check("send_file");
    return text_of(take(out));
  }
  // Sends a file with the extras of `options`; returns its file id. With
  // options.file_id set to the id of a media_resend_required, it is that
  // file sent again (to the same recipient, the same size).
  std::string send_media_rich(const Peer& to, const Bytes& data, std::string_view file_name,
                              ContentType content_type = ContentType::File,
                              const RichMediaOptions& options = {}) {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_send_media_rich(
        ref(), buffer(to.id()), buffer(bytes_value(data)), buffer(file_name),
        buffer(enum_value(int32_t(content_type))), buffer(options.encode()), &s);
    s.check("send_media_rich");
    return text_of(take(out));
  }
  // MLS over the library's sealed file stores under `root`; the device then
  // goes by the address of its identity.
  void initialize_mls_with_file_stores(const std::string& root, const Bytes& store_key) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_initialize_mls_with_file_stores(
        ref(), buffer(root + "/mls"), buffer(root + "/state"), buffer(bytes_value(store_key)), &s);
    s.check("initialize_mls_with_file_stores");
    file_stores_ = true;
    adopt_local_address();
  }
  void adopt_local_address() {
    Status a;
    Reader r(take(brenvik_ffi_fn_method_brenvikprotocol_local_address(ref(), &a)));
    a.check("local_address");
    if (!r.present()) throw std::runtime_error("no local address after MLS initialisation");
    id_ = r.str();
  }
  // MLS over the host's storage handles (MemoryHostStorage); the device
  // then goes by the address of its identity.
  void initialize_mls(uint64_t mls_store, uint64_t state_store) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_initialize_mls(ref(), mls_store, state_store, &s);
    s.check("initialize_mls");
    adopt_local_address();
  }
  // Sends a presence update (1 Online, 2 Away, 3 Offline); returns its id.
  std::string send_presence(const Peer& to, int32_t status = 1) {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_send_presence_update(
        ref(), buffer(to.id()), buffer(enum_value(status)), &s);
    s.check("send_presence_update");
    return text_of(take(out));
  }

  // ------------------------------------------------ the manual key hand-over
  // A new key package of this device, to carry to a peer out of band.
  KeyPackageInfo generate_key_package() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_mls_generate_key_package(ref(), &s);
    s.check("mls_generate_key_package");
    Reader r(take(out));
    KeyPackageInfo k = KeyPackageInfo::read(r);
    r.expect_end("KeyPackageInfo");
    return k;
  }
  // A peer's key package that reached this device out of band.
  void import_key_package(const Peer& peer, const Bytes& key_package_data) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_mls_import_key_package(
        ref(), buffer(peer.id()), buffer(bytes_value(key_package_data)), &s);
    s.check("mls_import_key_package");
  }
  // Creates the 1:1 session from the imported package; returns the encoded
  // WelcomeMessage, which the host carries to the peer itself.
  Bytes create_session(const Peer& peer) {
    Status s;
    auto out =
        brenvik_ffi_fn_method_brenvikprotocol_mls_create_session(ref(), buffer(peer.id()), &s);
    s.check("mls_create_session");
    return take(out);
  }
  // Joins the session of a Welcome that `create_session` gave the inviter.
  void process_welcome(const Bytes& welcome) {
    Status s;
    auto out =
        brenvik_ffi_fn_method_brenvikprotocol_mls_process_welcome(ref(), buffer(welcome), &s);
    s.check("mls_process_welcome");
    free_buffer(out);
  }
  EstablishmentState establishment_state(const Peer& peer) {
    Status s;
    auto out =
        brenvik_ffi_fn_method_brenvikprotocol_get_establishment_state(ref(), buffer(peer.id()), &s);
    s.check("get_establishment_state");
    Reader r(take(out));
    const auto state = EstablishmentState(r.i32());
    r.expect_end("SessionEstablishmentState");
    return state;
  }
  bool has_pending_key_package(const Peer& peer) {
    Status s;
    const int8_t v =
        brenvik_ffi_fn_method_brenvikprotocol_has_pending_key_package(ref(), buffer(peer.id()), &s);
    s.check("has_pending_key_package");
    return v != 0;
  }

  // ------------------------------------------------ settings and statistics
  void update_retry_config(const RetryConfig& config) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_update_retry_config(ref(), buffer(config.encode()), &s);
    s.check("update_retry_config");
  }
  void update_ack_config(const AckConfig& config) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_update_ack_config(ref(), buffer(config.encode()), &s);
    s.check("update_ack_config");
  }
  MeshRelayStats mesh_relay_stats() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_get_mesh_relay_stats(ref(), &s);
    s.check("get_mesh_relay_stats");
    Reader r(take(out));
    MeshRelayStats m = MeshRelayStats::read(r);
    r.expect_end("MeshRelayStats");
    return m;
  }

  // ------------------------------------------------ radio and events
  // The next fragment the radio should write: (peer, bytes).
  std::optional<std::pair<std::string, Bytes>> next_fragment() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_ble_get_next_fragment(ref(), &s);
    s.check("ble_get_next_fragment");
    Reader r(take(out));
    if (!r.present()) return std::nullopt;
    std::string peer = r.str();
    return std::make_pair(std::move(peer), r.bytes());
  }
  void fragment_received(const Peer& from, const Bytes& fragment) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_ble_fragment_received(ref(), buffer(from.id()),
                                                                buffer(bytes_value(fragment)), &s);
    s.check("ble_fragment_received");
  }

  // ------------------------------------------------ the internet relay
  // A device built with enable_internet (config_record's `carriers`) sends
  // through the host's relay connection once it is reported up and the
  // peer online.
  void internet_status_changed(bool connected) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_internet_status_changed(ref(), connected ? 1 : 0, &s);
    s.check("internet_status_changed");
  }
  // The Nostr relays' and the Reticulum daemon's connection, as the relay's.
  void nostr_status_changed(bool connected) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_nostr_status_changed(ref(), connected ? 1 : 0, &s);
    s.check("nostr_status_changed");
  }
  void reticulum_status_changed(bool connected) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_reticulum_status_changed(ref(), connected ? 1 : 0, &s);
    s.check("reticulum_status_changed");
  }
  // The relay server says `peer` is online (or not); no last-seen time.
  void internet_peer_presence(const Peer& peer, bool online) {
    Bytes last_seen;
    put_none(last_seen);
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_internet_peer_presence(
        ref(), buffer(peer.id()), online ? 1 : 0, buffer(last_seen), &s);
    s.check("internet_peer_presence");
  }
  // The next frame for the relay server: (message id, recipient, payload).
  // Report each with internet_confirm_sent once the server took it.
  struct InternetFrame {
    std::string message_id, recipient;
    Bytes payload;
  };
  std::optional<InternetFrame> next_internet_message() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_internet_get_next_message(ref(), &s);
    s.check("internet_get_next_message");
    Reader r(take(out));
    if (!r.present()) return std::nullopt;
    InternetFrame f;
    f.message_id = r.str();
    f.recipient = r.str();
    f.payload = r.bytes();
    for (int i = 0; i < 3; ++i)  // reply_to_msg, send_kind, send_body
      if (r.present()) r.str();
    r.expect_end("InternetOutboundMessage");
    return f;
  }
  void internet_confirm_sent(std::string_view message_id) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_internet_confirm_sent(ref(), buffer(message_id), &s);
    s.check("internet_confirm_sent");
  }
  // A frame the relay server delivered; `from` empty when the server does
  // not name the sender. Bytes that are not a message are logged and
  // dropped; a frame over 1,048,576 bytes is refused (Transport).
  void internet_message_received(const Peer& from, const Bytes& data) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_internet_message_received(ref(), buffer(from.id()),
                                                                    buffer(bytes_value(data)), &s);
    s.check("internet_message_received");
  }

  // Drops an incoming file and what has arrived of it. Refused (InvalidState
  // "Invalid state: File transfer not found") for an id this device is not
  // receiving.
  void cancel_file_transfer(std::string_view file_id) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_cancel_file_transfer(ref(), buffer(file_id), &s);
    s.check("cancel_file_transfer");
  }
  // Hands every event to `handler` as it arises, in order, on the thread
  // whose call raised it; replaces an earlier handler. The handler may call
  // this device. Events still wait in the poll_event queue too, where the
  // oldest are dropped past 1,000: a handler misses none.
  void set_event_callback(EventHandlers::Handler handler) {
    const uint64_t callback = EventHandlers::add(std::move(handler));
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_set_event_callback(ref(), callback, &s);
    if (s.st.code != 0) EventHandlers::drop(callback);  // refused: still ours
    s.check("set_event_callback");
  }
  std::optional<std::string> poll_event() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_poll_event(ref(), &s);
    s.check("poll_event");
    Reader r(take(out));
    if (!r.present()) return std::nullopt;
    return r.str();
  }
  uint64_t pending_acks() {
    Status s;
    uint64_t n = brenvik_ffi_fn_method_brenvikprotocol_get_pending_ack_count(ref(), &s);
    s.check("get_pending_ack_count");
    return n;
  }

  // A fresh reference for one call: each call consumes one, the device keeps
  // its own.
  uint64_t ref() {
    Status s;
    uint64_t h = brenvik_ffi_fn_clone_brenvikprotocol(handle_, &s);
    s.check("clone");
    return h;
  }

 private:
  static std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

  // Takes over a handle the library issued.
  Device(std::string name, std::string user_id, uint64_t handle)
      : name_(std::move(name)), id_(std::move(user_id)), handle_(handle) {}

  std::string name_, id_;
  uint64_t handle_ = 0;
  bool freed_ = false;
  bool started_ = false;
  bool file_stores_ = false;
};

inline Peer::Peer(const Device& device) : id_(device.id()) {}

// Moves what `from` pulls into `to`, for two devices on one link: a
// fragment addressed to anyone else is pulled and dropped, since this link
// does not reach them. For three devices or more, use Radios. Returns the
// number of fragments pulled.
inline size_t carry(Device& from, Device& to) {
  size_t n = 0;
  while (auto f = from.next_fragment()) {
    ++n;
    if (f->first == to.id()) to.fragment_received(from, f->second);
  }
  return n;
}

// Simulated BLE radios between any number of devices. A device takes part
// from its first link on, linked or not: every carry pulls what it sends,
// and a fragment reaches the device it is addressed to when the two share a
// link at that moment; otherwise it is lost, as over the air (a cut made
// with unlink drops what is sent across it, and the sender's resend carries
// the message once the link is back). A device shut down is no longer
// pulled; take it out (remove, or replace on a restart) before it is
// destroyed.
class Radios {
 public:
  using FragmentHook = std::function<void(Device& to)>;

  void link(Device& a, Device& b) {
    join(a);
    join(b);
    links_.emplace_back(&a, &b);
  }
  void unlink(const Device& a, const Device& b) {
    for (auto it = links_.begin(); it != links_.end();)
      it = joins(*it, &a, &b) ? links_.erase(it) : it + 1;
  }
  bool linked(const Device& a, const Device& b) const {
    for (const auto& l : links_)
      if (joins(l, &a, &b)) return true;
    return false;
  }
  // Puts `now` in the place of `old`: every link of `old` becomes one of
  // `now`, and `old` is pulled no more. The restart recipe: the new object
  // over the same storage takes the links of the one it replaces (report
  // its neighbours to it again, with discover).
  void replace(const Device& old, Device& now) {
    for (auto& [a, b] : links_) {
      if (a == &old) a = &now;
      if (b == &old) b = &now;
    }
    for (Device*& d : devices_)
      if (d == &old) d = &now;
  }
  // Takes `device` out of the radios: its links go and it is pulled no more.
  void remove(const Device& device) {
    for (auto it = links_.begin(); it != links_.end();)
      it = (it->first == &device || it->second == &device) ? links_.erase(it) : it + 1;
    for (auto it = devices_.begin(); it != devices_.end();)
      it = *it == &device ? devices_.erase(it) : it + 1;
  }
  // Called after each fragment handed to a device, with that device: where
  // a polling host drains the device's events (the guide's polling recipe
  // drains after every pushed fragment). Replaces an earlier hook.
  void on_fragment(FragmentHook hook) { hook_ = std::move(hook); }

  // Pulls every device's fragments once and hands each to its addressee
  // when the two are linked; returns how many were pulled, lost ones too.
  size_t carry() {
    size_t moved = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
      Device* from = devices_[i];
      if (from->is_shut_down()) continue;
      while (auto f = from->next_fragment()) {
        ++moved;
        for (Device* to : devices_)
          if (to != from && !to->is_shut_down() && to->id() == f->first && linked(*from, *to)) {
            to->fragment_received(*from, f->second);
            if (hook_) hook_(*to);
          }
      }
    }
    return moved;
  }
  // Carries until the radios fall quiet (at most `rounds` rounds).
  void settle(int rounds = 64) {
    for (int i = 0; i < rounds && carry() > 0; ++i) {
    }
  }

 private:
  using Link = std::pair<Device*, Device*>;
  static bool joins(const Link& l, const Device* a, const Device* b) {
    return (l.first == a && l.second == b) || (l.first == b && l.second == a);
  }
  void join(Device& d) {
    for (Device* o : devices_)
      if (o == &d) return;
    devices_.push_back(&d);
  }
  std::vector<Link> links_;
  // Every device that takes part, in the order of its first link.
  std::vector<Device*> devices_;
  FragmentHook hook_;
};

}  // namespace brenvik_host
