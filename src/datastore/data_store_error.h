// DataStoreError: the error of the document layer, six variants with fixed
// display texts. The protocol turns it into its own error (invalid request
// for names, positions, values and attachments; corrupt data for the other
// two) and the host reads the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik::datastore {

class DataStoreError {
 public:
  // Declared order; the numeric value of a kind is its position.
  enum class Kind : uint8_t {
    Corrupt,
    ValueTooLarge,
    InvalidName,
    InvalidAttachment,
    PositionOutOfRange,
    Failed
  };

  static DataStoreError corrupt(std::string message) {
    return text(Kind::Corrupt, std::move(message));
  }
  static DataStoreError failed(std::string message) {
    return text(Kind::Failed, std::move(message));
  }
  static DataStoreError value_too_large(uint64_t size, uint64_t limit) {
    return numbers(Kind::ValueTooLarge, size, limit);
  }
  // `reason` is one of the fixed reason texts of the name rules.
  static DataStoreError invalid_name(std::string name, std::string_view reason) {
    DataStoreError e = text(Kind::InvalidName, std::move(name));
    e.reason_ = reason;
    return e;
  }
  static DataStoreError invalid_attachment(std::string_view reason) {
    DataStoreError e(Kind::InvalidAttachment);
    e.reason_ = reason;
    return e;
  }
  static DataStoreError position_out_of_range(uint64_t position, uint64_t length) {
    return numbers(Kind::PositionOutOfRange, position, length);
  }

  Kind kind() const { return kind_; }
  // Corrupt and Failed: the message without the variant's lead-in;
  // InvalidName: the offending text.
  const std::string& text() const { return text_; }
  std::string_view reason() const { return reason_; }
  uint64_t first() const { return a_; }
  uint64_t second() const { return b_; }

  // The display text, e.g. `invalid name "my doc": may only contain ...`.
  std::string message() const;

  bool operator==(const DataStoreError&) const = default;

 private:
  explicit DataStoreError(Kind k) : kind_(k) {}
  static DataStoreError text(Kind k, std::string t) {
    DataStoreError e(k);
    e.text_ = std::move(t);
    return e;
  }
  static DataStoreError numbers(Kind k, uint64_t a, uint64_t b) {
    DataStoreError e(k);
    e.a_ = a;
    e.b_ = b;
    return e;
  }

  Kind kind_;
  std::string text_;
  std::string_view reason_;
  uint64_t a_ = 0, b_ = 0;
};

// The text between double quotes with a backslash before every quote and
// backslash, newline, carriage return, tab and NUL as \n \r \t \0, other
// control characters as \u{hex}. A byte that is not part of well-formed
// UTF-8 is written \x{hh}, so the quoted text shows exactly what was given.
std::string quote_name(std::string_view text);

}  // namespace brenvik::datastore
