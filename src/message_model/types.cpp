/*
 * Translates message and transport enums to names, and priority and content type back. Names come
 * from switches or from tables indexed by the enum's number, with a fallback text for values
 * outside the known range. Reading back differs: an unknown priority gives nothing, an unknown
 * content type gives File.
 */
#include "message_model/types.h"

namespace brenvik {

std::string_view priority_name(MessagePriority p) {
  switch (p) {
    case MessagePriority::Low:
      return "low";
    case MessagePriority::Medium:
      return "medium";
    case MessagePriority::High:
      return "high";
    case MessagePriority::Critical:
      return "critical";
  }
  return "medium";
}

// Accepts just the lower-case and capitalised spellings; "HIGH" gives nullopt.
std::optional<MessagePriority> priority_from_name(std::string_view n) {
  if (n == "low" || n == "Low") return MessagePriority::Low;
  if (n == "medium" || n == "Medium") return MessagePriority::Medium;
  if (n == "high" || n == "High") return MessagePriority::High;
  if (n == "critical" || n == "Critical") return MessagePriority::Critical;
  return std::nullopt;
}

namespace {
// The index is the enumerator's numeric value, so the order must follow ContentType; "file_chunk"
// at index 7 is the name of ContentType(7).
constexpr std::string_view kContentTypeNames[kContentTypeCount] = {
    "text", "image", "video", "audio", "voice_note", "video_note", "file", "file_chunk", "poll"};
}

std::string_view content_type_name(ContentType t) {
  auto i = static_cast<uint8_t>(t);
  // An enum can hold a number without an enumerator, so the bound is checked before indexing; 200
  // gives "file".
  return i < kContentTypeCount ? kContentTypeNames[i] : "file";
}

ContentType content_type_from_name(std::string_view name) {
  for (uint8_t i = 0; i < kContentTypeCount; ++i) {
    if (kContentTypeNames[i] == name) return ContentType(i);
  }
  return ContentType::File;
}

std::string_view transport_type_name(TransportType t) {
  auto i = size_t(t);
  // Out of range falls back to the first table entry here, whereas the display name falls back to
  // "Unknown".
  return i < kTransportTypeNames.size() ? kTransportTypeNames[i] : kTransportTypeNames[0];
}

std::string_view transport_type_display_name(TransportType t) {
  auto i = size_t(t);
  return i < kTransportTypeDisplayNames.size() ? kTransportTypeDisplayNames[i] : "Unknown";
}

std::string_view transport_status_name(TransportStatus s) {
  switch (s) {
    case TransportStatus::Available:
      return "Available";
    case TransportStatus::Unavailable:
      return "Unavailable";
    case TransportStatus::Connecting:
      return "Connecting";
    case TransportStatus::Disconnected:
      return "Disconnected";
    case TransportStatus::Error:
      return "Error";
  }
  return "Error";
}

}  // namespace brenvik
