// The error of every service-registry operation. Each variant carries the
// detail its text is made of; message() is the whole text the core wraps as
// "Service error: ...".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenvik::services {

class ServiceError {
 public:
  enum class Kind : uint8_t { Serialization, PayloadTooLarge, InvalidStatus };

  // "serialization error: <cause>"
  static ServiceError serialization(std::string cause) {
    return {Kind::Serialization, std::move(cause)};
  }
  // "payload too large: request body size N exceeds maximum 65536"
  static ServiceError request_body_too_large(size_t size, size_t max);
  // "payload too large: method length N exceeds maximum 256"
  static ServiceError method_too_long(size_t length, size_t max);
  // "payload too large: response body size N exceeds maximum 65536"
  static ServiceError response_body_too_large(size_t size, size_t max);
  // "payload too large: frame payload size N exceeds maximum 131072": the
  // written JSON would be dropped unread by every receiver.
  static ServiceError frame_too_large(size_t size, size_t max);
  // "invalid status: <status> (expected one of: ok, not_found, error)"
  static ServiceError invalid_status(std::string status) {
    return {Kind::InvalidStatus, std::move(status)};
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const ServiceError&) const = default;

 private:
  ServiceError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace brenvik::services
