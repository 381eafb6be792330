/*
 * Turns a storage failure into readable text, putting a prefix chosen by the failure's kind before
 * the stored detail.
 */
#include "rfc9420/storage_provider.h"

namespace brenvik::rfc9420 {

std::string StorageAdapterError::message() const {
  switch (kind_) {
    case Kind::Serialization:
      return "Serialization failed: " + detail_;
    case Kind::Deserialization:
      return "Deserialization failed: " + detail_;
    case Kind::Storage:
      return "Storage error: " + detail_;
  }
  return detail_;
}

}  // namespace brenvik::rfc9420
