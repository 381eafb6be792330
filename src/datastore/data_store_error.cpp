/*
 * Builds an error's display text when it is asked for: the kind decides which of the stored text,
 * reason and numbers are used. Names are quoted and escaped first, so that odd bytes stay visible.
 */
#include "datastore/data_store_error.h"

#include "util/debug_string.h"

namespace brenvik::datastore {

std::string quote_name(std::string_view text) {
  return debug_quoted(text, DebugQuoteForm{.utf8_aware = true});
}

std::string DataStoreError::message() const {
  switch (kind_) {
    case Kind::Corrupt:
      return "document data is corrupt: " + text_;
    case Kind::ValueTooLarge:
      return "value is " + std::to_string(a_) + " bytes, over the " + std::to_string(b_) +
             " byte limit";
    case Kind::InvalidName:
      return "invalid name " + quote_name(text_) + ": " + std::string(reason_);
    case Kind::InvalidAttachment:
      return "invalid attachment: " + std::string(reason_);
    case Kind::PositionOutOfRange:
      return "position " + std::to_string(a_) + " is out of range for length " + std::to_string(b_);
    case Kind::Failed:
      return "data operation failed: " + text_;
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return text_;
}

}  // namespace brenvik::datastore
