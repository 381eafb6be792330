/*
 * Builds a JSON object from one model message and dumps it as compact text for the host. Two
 * nested try blocks split the failures: the inner one covers the media metadata alone and lets the
 * rest of the object go on, the outer one gives up the whole message and yields nullopt. Optional
 * parts that are unset leave no key behind, so a reader has to test for presence, not for null.
 */
#include "bindings/received_message_json.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "message_model/sub_records_json.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace brenvik::ffi {

namespace {

constexpr std::string_view kTarget = "brenvik_protocol_bindings";

// There is no default label; a value outside the four enumerators drops out of the switch and
// reads as "Medium".
const char* capitalised_priority(brenvik::MessagePriority p) {
  switch (p) {
    case brenvik::MessagePriority::Low:
      return "Low";
    case brenvik::MessagePriority::Medium:
      return "Medium";
    case brenvik::MessagePriority::High:
      return "High";
    case brenvik::MessagePriority::Critical:
      return "Critical";
  }
  return "Medium";
}

}  // namespace

std::optional<std::string> received_message_json(const brenvik::Message& m) {
  // Rendered ahead of the try because both catch handlers log it. An exception thrown on this line
  // goes to the caller instead of becoming nullopt.
  const std::string id = display_message_id(m.id);
  try {
    nlohmann::json o = nlohmann::json::object();  // std::map: keys sorted bytewise
    o["app_id"] = m.app_id;
    o["content"] = m.content;
    o["content_type"] = std::string(content_type_name(m.content_type));
    if (m.forwarded_from) {
      const brenvik::ForwardInfo& f = *m.forwarded_from;
      // Each inner list is a pair starting with a string, which makes nlohmann read the braces as
      // an object rather than an array.
      o["forwarded_from"] = {{"forward_count", f.forward_count},
                             {"original_message_id", display_message_id(f.original_message_id)},
                             {"original_sender", f.original_sender},
                             {"original_timestamp", f.original_timestamp}};
    }
    o["hop_count"] = m.hop_count;
    o["id"] = id;
    o["lamport_clock"] = m.lamport_clock;
    if (m.media_metadata) {
      try {
        JsonWriter w;
        media_metadata_to_json(w, *m.media_metadata);
        // The writer's text is parsed back into a tree so that single keys can be taken out of it.
        // Text that does not parse throws into the inner catch.
        nlohmann::json mm = nlohmann::json::parse(w.take());
        // Unset optional fields are left out rather than written as null.
        for (auto it = mm.begin(); it != mm.end();) {
          // erase() invalidates the iterator and returns the next one, so the loop advances by
          // itself only when nothing was removed. Just the top level is filtered.
          if (it->is_null())
            it = mm.erase(it);
          else
            ++it;
        }
        // Assigned last, so a failure in any step above leaves the object without the key rather
        // than with a partial value.
        o["media_metadata"] = std::move(mm);
      } catch (const std::exception& e) {
        BRENVIK_LOG(LogLevel::Warn, kTarget,
                    {"message", "Failed to serialize media metadata, omitting from message JSON"},
                    {"message_id", id}, {"error", e.what()});
      }
    }
    o["priority"] = capitalised_priority(m.priority);
    o["recipient"] = m.recipient;
    o["sender"] = m.sender;
    o["timestamp"] = m.timestamp;
    o["ttl"] = m.ttl;
    // A peer's invalid UTF-8 reaches the host as U+FFFD rather than costing
    // the message.
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    BRENVIK_LOG(LogLevel::Error, kTarget,
                {"message", "Failed to serialize received message \xE2\x80\x94 message lost"},
                {"message_id", id}, {"error", e.what()});
    return std::nullopt;
  }
}

}  // namespace brenvik::ffi
