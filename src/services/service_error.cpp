/*
 * Turns an error kind and its detail into readable text in two steps. The factories for oversized
 * input store only the detail, and message() adds the prefix of the kind when asked, so equality
 * compares kind and detail, not the finished text.
 */
#include "services/service_error.h"

namespace brenvik::services {

namespace {
// The number follows what directly, so callers end it with a space: size 300 and max 256 give
// "method length 300 exceeds maximum 256".
std::string size_message(const char* what, size_t size, size_t max) {
  return std::string(what) + std::to_string(size) + " exceeds maximum " + std::to_string(max);
}
}  // namespace

ServiceError ServiceError::request_body_too_large(size_t size, size_t max) {
  return {Kind::PayloadTooLarge, size_message("request body size ", size, max)};
}

ServiceError ServiceError::method_too_long(size_t length, size_t max) {
  return {Kind::PayloadTooLarge, size_message("method length ", length, max)};
}

ServiceError ServiceError::response_body_too_large(size_t size, size_t max) {
  return {Kind::PayloadTooLarge, size_message("response body size ", size, max)};
}

ServiceError ServiceError::frame_too_large(size_t size, size_t max) {
  return {Kind::PayloadTooLarge, size_message("frame payload size ", size, max)};
}

std::string ServiceError::message() const {
  switch (kind_) {
    case Kind::Serialization:
      return "serialization error: " + detail_;
    case Kind::PayloadTooLarge:
      return "payload too large: " + detail_;
    case Kind::InvalidStatus:
      return "invalid status: " + detail_ + " (expected one of: ok, not_found, error)";
  }
  return detail_;
}

}  // namespace brenvik::services
