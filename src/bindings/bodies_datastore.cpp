// Bodies of the DataStore exports: each runs one data-layer operation on the
// core of the protocol object it was built from, under that object's
// `inner`, and maps a failure for the host. A value given as JSON is read
// before the lock, so a malformed one is refused without waiting for a busy
// protocol. The attachment transfers are in bodies_attachments.cpp.
#include <algorithm>
#include <type_traits>

#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/objects.h"
#include "bindings/storage_adapters.h"
#include "protocol/core/protocol_core.h"
#include "protocol/data/data_component.h"
#include "protocol/records/data_value_json.h"

namespace brenvik::ffi::body {

namespace {

// Takes `inner`, runs `op` on the data layer and maps its error.
template <typename T, typename Op>
Result<T, InterfaceError> on_layer(DataStore& self, Op&& op) {
  // If the lock cannot be taken, the call ends here with that error and `op` never runs. Otherwise
  // `g` lives until on_layer returns, so the core call and the move of its result both happen
  // under the lock. `op` must therefore not call back into on_layer.
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  auto r = op(**g);
  // The mapping takes two steps: from_data_error turns the data layer's error into one that
  // to_interface_error accepts.
  if (!r.ok()) return Err(to_interface_error(from_data_error(r.error())));
  // With T = void there is no value to move out. The constexpr test keeps the other branch from
  // being instantiated for that case.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// Appended to a refusal so the host sees what a data value looks like.
constexpr std::string_view kDataValueShape =
    "; expected {\"kind\":\"text\",\"value\":\"...\"} with kind one of null, bool, int, float, "
    "text, bytes, or {\"kind\":\"attachment\",\"hash\":\"...\",\"size\":N}";

// Needs neither the DataStore nor its lock. datastore_map_set and datastore_list_push call it
// before on_layer, so when the JSON is malformed and the lock would fail too, the host gets the
// JSON error.
Result<DataValue, InterfaceError> parse_value_json(const std::string& value_json) {
  auto v = read_data_value_json(std::string_view(value_json));
  // The refusal joins three parts: which argument was wrong, the reader's own reason, and the
  // expected shape.
  if (!v.ok())
    return Err(InterfaceError::with_message(
        InterfaceError::Kind::InvalidArgument,
        "value_json is not a data value: " + v.error().to_string() + std::string(kDataValueShape)));
  return std::move(v).value();
}

}  // namespace

// The storage goes to the core, not to the new object, which is given only the protocol reference.
// If the core refuses the storage, the error is returned and no DataStore is made.
Result<Ref<DataStore>, InterfaceError> datastore_ctor_with_storage(
    Ref<BrenvikProtocol> protocol, std::shared_ptr<ProtocolStateStorageProviderProxy> storage) {
  auto adapter = std::make_shared<StateStorageAdapter>(std::move(storage));
  {
    // The inner block ends the guard before `protocol` is moved from below, so the lock is not
    // held while the DataStore is built.
    BRENVIK_TRY(auto g, protocol->lock_inner());
    auto r = (*g)->datastore_with_storage(std::move(adapter));
    // This error goes straight to to_interface_error, without the from_data_error step that the
    // data operations need.
    if (!r.ok()) return Err(to_interface_error(r.error()));
  }
  return Ref<DataStore>::make(std::move(protocol));
}

Result<void, InterfaceError> datastore_create_doc(DataStore& self, std::string space,
                                                  std::string doc) {
  // Capturing by reference works here and in the bodies below because on_layer runs the lambda
  // before it returns, while the by-value parameters still exist. A lambda kept for later would be
  // left with dangling references.
  return on_layer<void>(self, [&](ProtocolCore& c) { return c.datastore_create_doc(space, doc); });
}

Result<void, InterfaceError> datastore_delete_doc(DataStore& self, std::string space,
                                                  std::string doc) {
  return on_layer<void>(self, [&](ProtocolCore& c) { return c.datastore_delete_doc(space, doc); });
}

Result<void, InterfaceError> datastore_remove_doc(DataStore& self, std::string space,
                                                  std::string doc) {
  // Remove and delete are two separate core operations with the same arguments, so the compiler
  // would not notice if they were swapped.
  return on_layer<void>(self, [&](ProtocolCore& c) { return c.datastore_remove_doc(space, doc); });
}

Result<void, InterfaceError> datastore_remove_space(DataStore& self, std::string space) {
  return on_layer<void>(self, [&](ProtocolCore& c) { return c.datastore_remove_space(space); });
}

Result<std::vector<std::string>, InterfaceError> datastore_list_spaces(DataStore& self) {
  // T appears only in on_layer's return type and cannot be deduced, so each caller has to name it.
  return on_layer<std::vector<std::string>>(
      self, [&](ProtocolCore& c) { return c.datastore_list_spaces(); });
}

Result<std::vector<std::string>, InterfaceError> datastore_list_docs(DataStore& self,
                                                                     std::string space) {
  return on_layer<std::vector<std::string>>(
      self, [&](ProtocolCore& c) { return c.datastore_list_docs(space); });
}

Result<void, InterfaceError> datastore_set_interest(DataStore& self, std::string space,
                                                    std::vector<std::string> patterns) {
  // `patterns` is moved into the core, which is correct only because on_layer runs its lambda at
  // most once.
  return on_layer<void>(
      self, [&](ProtocolCore& c) { return c.datastore_set_interest(space, std::move(patterns)); });
}

Result<void, InterfaceError> datastore_flush(DataStore& self, std::string space, std::string doc) {
  return on_layer<void>(self, [&](ProtocolCore& c) { return c.datastore_flush(space, doc); });
}

Result<void, InterfaceError> datastore_flush_all(DataStore& self) {
  // The lambda supplies its own success result, and its return type is spelled out because `return
  // {}` gives nothing to deduce from. The only error this body can return is a failed lock.
  return on_layer<void>(self, [&](ProtocolCore& c) -> ProtocolCore::DataResult<void> {
    c.datastore_flush_all();
    return {};
  });
}

Result<void, InterfaceError> datastore_wipe_all(DataStore& self) {
  // These are the same steps as on_layer<void>, written out, so a change to locking or error
  // mapping there has to be repeated here.
  BRENVIK_TRY(auto g, self.protocol_ref()->lock_inner());
  auto r = (*g)->datastore_wipe_all();
  if (!r.ok()) return Err(to_interface_error(from_data_error(r.error())));
  return {};
}

Result<Bytes, InterfaceError> datastore_export_raw(DataStore& self, std::string space,
                                                   std::string doc) {
  return on_layer<Bytes>(self, [&](ProtocolCore& c) { return c.datastore_export_raw(space, doc); });
}

Result<std::string, InterfaceError> datastore_doc_json(DataStore& self, std::string space,
                                                       std::string doc) {
  return on_layer<std::string>(self,
                               [&](ProtocolCore& c) { return c.datastore_doc_json(space, doc); });
}

Result<uint64_t, InterfaceError> datastore_doc_size(DataStore& self, std::string space,
                                                    std::string doc) {
  // The size keeps its full 64 bits on the way to the host, unlike the length in
  // datastore_list_len.
  return on_layer<uint64_t>(self,
                            [&](ProtocolCore& c) { return c.datastore_doc_size(space, doc); });
}

Result<void, InterfaceError> datastore_map_set(DataStore& self, std::string space, std::string doc,
                                               std::string map_name, std::string key,
                                               std::string value_json) {
  BRENVIK_TRY(DataValue value, parse_value_json(value_json));
  return on_layer<void>(self, [&](ProtocolCore& c) {
    return c.datastore_map_set(space, doc, map_name, key, std::move(value));
  });
}

Result<void, InterfaceError> datastore_map_delete(DataStore& self, std::string space,
                                                  std::string doc, std::string map_name,
                                                  std::string key) {
  return on_layer<void>(
      self, [&](ProtocolCore& c) { return c.datastore_map_delete(space, doc, map_name, key); });
}

Result<std::optional<std::string>, InterfaceError> datastore_map_get_json(
    DataStore& self, std::string space, std::string doc, std::string map_name, std::string key) {
  // The guard is gone once on_layer returns, so the JSON is written from the fetched value without
  // holding up other callers.
  BRENVIK_TRY(auto value, on_layer<std::optional<DataValue>>(self, [&](ProtocolCore& c) {
                return c.datastore_map_get(space, doc, map_name, key);
              }));
  // No value is a success with an empty optional, not an error. A DataValue that itself holds null
  // still counts as present and is written as JSON.
  if (!value) return std::optional<std::string>{};
  return std::optional<std::string>{write_data_value_json(*value)};
}

Result<void, InterfaceError> datastore_list_push(DataStore& self, std::string space,
                                                 std::string doc, std::string list_name,
                                                 std::string value_json) {
  BRENVIK_TRY(DataValue value, parse_value_json(value_json));
  return on_layer<void>(self, [&](ProtocolCore& c) {
    return c.datastore_list_push(space, doc, list_name, std::move(value));
  });
}

Result<void, InterfaceError> datastore_list_delete(DataStore& self, std::string space,
                                                   std::string doc, std::string list_name,
                                                   uint32_t index, uint32_t len) {
  return on_layer<void>(self, [&](ProtocolCore& c) {
    // `index` and `len` go to the core as given; no range is checked here, and an out-of-range
    // refusal can only come from the core's result.
    return c.datastore_list_delete(space, doc, list_name, index, len);
  });
}

Result<uint32_t, InterfaceError> datastore_list_len(DataStore& self, std::string space,
                                                    std::string doc, std::string list_name) {
  BRENVIK_TRY(uint64_t n, on_layer<uint64_t>(self, [&](ProtocolCore& c) {
                return c.datastore_list_len(space, doc, list_name);
              }));
  // Clamps instead of wrapping: 5 stays 5, but 4294967296 becomes 4294967295, where a bare cast
  // would give 0. A result of UINT32_MAX therefore means at least that many entries.
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

Result<void, InterfaceError> datastore_text_insert(DataStore& self, std::string space,
                                                   std::string doc, std::string text_name,
                                                   uint32_t pos, std::string text) {
  return on_layer<void>(self, [&](ProtocolCore& c) {
    return c.datastore_text_insert(space, doc, text_name, pos, text);
  });
}

Result<void, InterfaceError> datastore_text_delete(DataStore& self, std::string space,
                                                   std::string doc, std::string text_name,
                                                   uint32_t pos, uint32_t len) {
  return on_layer<void>(self, [&](ProtocolCore& c) {
    // `pos` and `len` are passed on separately and never added here, so their sum cannot overflow
    // in this body.
    return c.datastore_text_delete(space, doc, text_name, pos, len);
  });
}

Result<std::string, InterfaceError> datastore_text_value(DataStore& self, std::string space,
                                                         std::string doc, std::string text_name) {
  return on_layer<std::string>(
      self, [&](ProtocolCore& c) { return c.datastore_text_value(space, doc, text_name); });
}

Result<void, InterfaceError> datastore_counter_increment(DataStore& self, std::string space,
                                                         std::string doc, std::string counter_name,
                                                         double delta) {
  return on_layer<void>(self, [&](ProtocolCore& c) {
    // `delta` reaches the core unchanged, whatever its sign.
    return c.datastore_counter_increment(space, doc, counter_name, delta);
  });
}

// Each call takes the lock anew, so a value read after datastore_counter_increment may also
// include changes made by other callers in between.
Result<double, InterfaceError> datastore_counter_value(DataStore& self, std::string space,
                                                       std::string doc, std::string counter_name) {
  return on_layer<double>(
      self, [&](ProtocolCore& c) { return c.datastore_counter_value(space, doc, counter_name); });
}

}  // namespace brenvik::ffi::body
