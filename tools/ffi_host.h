// A minimal host written against the exported C interface only, the way a
// platform binding drives the library: objects by handle (each call consumes
// one reference), arguments and results in the interface's byte buffers,
// errors read from the call status. Used by the demo and the end-to-end
// benchmark; a device's BLE radio is simulated by moving the fragments it
// pulls into another device's fragment intake.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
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

inline void put_i32(Bytes& b, int32_t v) {
  const uint32_t u = uint32_t(v);
  const uint8_t be[4] = {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)};
  b.insert(b.end(), be, be + 4);
}
inline void put_u32(Bytes& b, uint32_t v) {
  put_i32(b, int32_t(v));
}
inline void put_u64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void put_str(Bytes& b, std::string_view s) {
  put_i32(b, int32_t(s.size()));
  for (char c : s) b.push_back(uint8_t(c));
}

// Reads what the library lowered into a buffer.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(std::move(b)) {}
  uint8_t u8() { return need(1), b_[pos_++]; }
  int32_t i32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return int32_t(v);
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

 private:
  void need(size_t n) const {
    if (b_.size() - pos_ < n) throw std::runtime_error("short buffer");
  }
  Bytes b_;
  size_t pos_ = 0;
};

// A fresh status for one call; check() throws with the library's text on
// any failure.
struct Status {
  BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
  BrenvikFfiCallStatus* operator&() { return &st; }
  void check(const char* what);
};

inline BrenvikFfiByteBuffer buffer(const Bytes& b) {
  BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
  return brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{int32_t(b.size()), b.data()}, &st);
}
inline BrenvikFfiByteBuffer buffer(std::string_view s) {
  return buffer(Bytes(s.begin(), s.end()));
}
inline Bytes take(BrenvikFfiByteBuffer b) {
  Bytes out = b.data ? Bytes(b.data, b.data + b.len) : Bytes{};
  BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
  brenvik_ffi_buffer_free(b, &st);
  return out;
}

inline void Status::check(const char* what) {
  if (st.code == 0) return;
  Bytes payload = take(st.error_buf);
  std::string text;
  if (st.code == 1) {
    Reader r(payload);
    r.i32();
    text = r.str();
  } else {
    text.assign(payload.begin(), payload.end());
  }
  throw std::runtime_error(std::string(what) + ": " + text);
}

// The mesh-relay tunables of a line whose relays never wait: no forwarding
// jitter and budgets that never bind (every other field keeps its default).
inline void put_unthrottled_relay(Bytes& b) {
  auto some_u64 = [&](uint64_t v) {
    b.push_back(1);
    put_u64(b, v);
  };
  auto some_f32 = [&](float v) {
    b.push_back(1);
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put_u32(b, bits);
  };
  auto none = [&] { b.push_back(0); };
  b.push_back(1);                      // present
  none();                              // max_ttl
  none();                              // dense_max_ttl
  none();                              // dense_neighbor_threshold
  none();                              // fanout
  some_u64(0);                         // jitter_min
  some_u64(0);                         // jitter_max
  some_f32(1e9f);                      // rate_per_sec
  some_f32(1e9f);                      // burst
  some_f32(1e9f);                      // peer_rate_per_sec
  some_f32(1e9f);                      // peer_burst
  for (int i = 0; i < 6; ++i) none();  // queue_capacity .. activity_idle_windows
}

// The four encryption switches of the construction record.
struct EncryptionSwitches {
  bool enabled = false;
  bool auto_key_exchange = false;
  bool auto_establish_sessions = false;
  bool require_encryption = false;
};

// The construction record: BLE only, the given encryption switches, and with
// `unthrottled_relay`, relays that forward at once and without rate limits.
inline Bytes config_record(std::string_view app_id, std::string_view user_id,
                           bool unthrottled_relay, EncryptionSwitches enc,
                           bool sealed_envelopes = false, bool data_layer = false) {
  Bytes b;
  put_str(b, app_id);
  put_str(b, user_id);
  for (uint8_t v : {1, 0, 0, 0, 0}) b.push_back(v);  // ble .. nostr
  b.push_back(0);                                    // dors_switch
  b.push_back(8);                                    // initial_ttl
  for (bool v : {enc.enabled, enc.auto_key_exchange, enc.auto_establish_sessions,
                 enc.require_encryption})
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
  static void release(BrenvikFfiByteBuffer b) {
    BrenvikFfiCallStatus st{0, {0, 0, nullptr}};
    brenvik_ffi_buffer_free(b, &st);
  }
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
      if (k.starts_with(prefix)) {
        put_str(keys, std::string_view(k).substr(prefix.size()));
        ++n;
      }
    Bytes reply;
    put_i32(reply, n);
    reply.insert(reply.end(), keys.begin(), keys.end());
    *out = buffer(reply);
  }
};

class Device {
 public:
  Device(std::string name, std::string user_id, bool unthrottled_relay = false,
         bool offer_key_packages = false)
      : Device(std::move(name), user_id,
               plain_config("demo.chat", user_id, unthrottled_relay, offer_key_packages)) {}
  // A device built from its own construction record.
  Device(std::string name, std::string user_id, const Bytes& config)
      : name_(std::move(name)), id_(std::move(user_id)) {
    Status s;
    handle_ = brenvik_ffi_fn_constructor_brenvikprotocol_new(buffer(config), &s);
    s.check("new");
  }
  ~Device() {
    Status s;
    if (handle_) brenvik_ffi_fn_free_brenvikprotocol(handle_, &s);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  const std::string& id() const { return id_; }

  void start() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_start(ref(), &s);
    s.check("start");
  }
  void process() {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_process(ref(), &s);
    s.check("process");
  }
  void discover(const Device& peer, int16_t rssi = -55) {
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_ble_peer_discovered(ref(), buffer(peer.id()), rssi, &s);
    s.check("ble_peer_discovered");
  }
  // Sends a text; returns the new message's id.
  std::string send(const Device& to, std::string_view text,
                   std::optional<std::string> reply_to = std::nullopt) {
    Bytes prio;
    put_i32(prio, 2);  // Medium
    Bytes reply{0};
    if (reply_to) {
      reply = {1};
      put_str(reply, *reply_to);
    }
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_send_message(
        ref(), buffer(to.id()), buffer(text), buffer(prio), buffer(reply), &s);
    s.check("send_message");
    Bytes id = take(out);
    return std::string(id.begin(), id.end());
  }
  // MLS over the library's sealed file stores under `root`; the device then
  // goes by the address of its identity.
  void initialize_mls_with_file_stores(const std::string& root, const Bytes& store_key) {
    Bytes key;
    put_i32(key, int32_t(store_key.size()));
    key.insert(key.end(), store_key.begin(), store_key.end());
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_initialize_mls_with_file_stores(
        ref(), buffer(root + "/mls"), buffer(root + "/state"), buffer(key), &s);
    s.check("initialize_mls_with_file_stores");
    adopt_local_address();
  }
  void adopt_local_address() {
    Status a;
    Reader r(take(brenvik_ffi_fn_method_brenvikprotocol_local_address(ref(), &a)));
    a.check("local_address");
    if (r.u8() == 0) throw std::runtime_error("no local address after MLS initialisation");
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
  std::string send_presence(const Device& to, int32_t status = 1) {
    Bytes st;
    put_i32(st, status);
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_send_presence_update(ref(), buffer(to.id()),
                                                                          buffer(st), &s);
    s.check("send_presence_update");
    Bytes id = take(out);
    return std::string(id.begin(), id.end());
  }
  // The next fragment the radio should write: (peer, bytes).
  std::optional<std::pair<std::string, Bytes>> next_fragment() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_ble_get_next_fragment(ref(), &s);
    s.check("ble_get_next_fragment");
    Reader r(take(out));
    if (r.u8() == 0) return std::nullopt;
    std::string peer = r.str();
    return std::make_pair(std::move(peer), r.bytes());
  }
  void fragment_received(const Device& from, const Bytes& fragment) {
    Bytes arg;
    put_i32(arg, int32_t(fragment.size()));
    arg.insert(arg.end(), fragment.begin(), fragment.end());
    Status s;
    brenvik_ffi_fn_method_brenvikprotocol_ble_fragment_received(ref(), buffer(from.id()),
                                                                buffer(arg), &s);
    s.check("ble_fragment_received");
  }
  std::optional<std::string> poll_event() {
    Status s;
    auto out = brenvik_ffi_fn_method_brenvikprotocol_poll_event(ref(), &s);
    s.check("poll_event");
    Reader r(take(out));
    if (r.u8() == 0) return std::nullopt;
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
  std::string name_, id_;
  uint64_t handle_ = 0;
};

// Moves what `from` pulls for `to` into `to`; frames for other peers are not
// on this link and are left out. Returns the number of fragments pulled.
inline size_t carry(Device& from, Device& to) {
  size_t n = 0;
  while (auto f = from.next_fragment()) {
    ++n;
    if (f->first == to.id()) to.fragment_received(from, f->second);
  }
  return n;
}

}  // namespace brenvik_host
