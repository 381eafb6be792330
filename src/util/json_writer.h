// Compact JSON writer for the library's records.
//
// Output rules (shared by every record so that one writer serves them all):
// - no whitespace at all, no trailing line break;
// - strings escape only '"', '\\' and bytes below 0x20 (\b \t \n \f \r by
//   letter, the rest as \u00XX with lowercase hex); '/', 0x7F and non-ASCII
//   bytes are copied as they are;
// - integers in plain decimal, 64-bit values in full;
// - floats as the shortest text that reads back to the same value (f32 values
//   use the f32 shortest form), whole values keep ".0", exponents are written
//   as "e" and a signed decimal without '+' (1e21, 1.5e-7), the switch to
//   exponent form happens at 1e16 / below 1e-5 for f64 and at 1e13 / below
//   1e-6 for f32; NaN and infinities are written as null.
//
// The writer does not check the structure: callers pair begin/end and give
// every object entry a key() before its value. Commas are inserted
// automatically. Writing cannot fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "util/bytes.h"

namespace brenvik {

// Low-level appenders, usable without a JsonWriter.
// A quoted, escaped string; invalid UTF-8 is written as U+FFFD.
void json_append_string(std::string& out, std::string_view text);
// An object key as json_append_string writes it, then ':'; a ',' before it
// when `comma` is set.
void json_append_key(std::string& out, std::string_view key, bool comma);
void json_append_u64(std::string& out, uint64_t v);
void json_append_i64(std::string& out, int64_t v);
void json_append_f64(std::string& out, double v);
void json_append_f32(std::string& out, float v);

// An object key. A key written as a literal (most keys) is checked and laid
// out with its quotes, colon and a leading comma when the program is built,
// so that writing it is one fixed-size copy; any other key (a std::string, a
// view, a pointer) is escaped by the string rules when it is written. Both
// write the same text. The view of a runtime key must live until the write.
class JsonKey {
 public:
  template <size_t N>
  consteval JsonKey(const char (&text)[N]) : JsonKey(fixed(std::string_view(text, N - 1))) {}
  template <typename S>
  requires(std::is_convertible_v<const S&, std::string_view> && !std::is_array_v<S>)
      JsonKey(const S& text)
      : text_(text) {}  // NOLINT: implicit, as a view is
  // The laid-out form when `text` is short and needs no escape, else the
  // general one; meant for tables of keys built at compile time.
  static constexpr JsonKey fixed(std::string_view text) {
    JsonKey k(text, 0);
    // Its comma, quotes and colon must fit in the copy key() makes.
    if (text.size() + 4 > kPadded - 1) return k;
    for (const char c : text)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 ||
          c == '"' || c == '\\')
        return k;
    k.padded_[0] = ',';
    k.padded_[1] = '"';
    for (size_t i = 0; i < text.size(); ++i) k.padded_[2 + i] = text[i];
    k.padded_[2 + text.size()] = '"';
    k.padded_[3 + text.size()] = ':';
    k.len_ = uint8_t(text.size() + 3);
    return k;
  }

  std::string_view text() const { return text_; }
  // Whether the key is laid out already (for tests).
  bool laid_out() const { return len_ != 0; }

 private:
  friend class JsonWriter;
  static constexpr size_t kPadded = 32;
  constexpr JsonKey(std::string_view text, int) : text_(text), padded_{} {}

  std::string_view text_;
  // The bytes of '"' text '"' ':' in padded_ after its comma; 0 when the key
  // is written by the general rules.
  uint8_t len_ = 0;
  char padded_[kPadded];
};

class JsonWriter {
 public:
  JsonWriter() = default;
  // Starts with room for `reserve` bytes.
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // Writes an object key; the next call must write its value.
  JsonWriter& key(const JsonKey& k) {
    if (k.len_ == 0) return key_text(k.text_);
    // Copies the laid-out key from its comma or its quote; the room holds
    // the whole copy, the text takes only the key.
    char* p = room(JsonKey::kPadded);
    std::memcpy(p, k.padded_ + (need_comma_ ? 0 : 1), JsonKey::kPadded - 1);
    wrote_to(p + k.len_ + (need_comma_ ? 1 : 0));
    need_comma_ = false;
    return *this;
  }

  JsonWriter& str(std::string_view v);
  JsonWriter& u64(uint64_t v);
  JsonWriter& i64(int64_t v);
  JsonWriter& f64(double v);
  JsonWriter& f32(float v);
  JsonWriter& boolean(bool v) { return raw(v ? std::string_view("true") : "false"); }
  JsonWriter& null() { return raw("null"); }
  // A byte string as an array of decimal numbers 0..255.
  JsonWriter& byte_array(ByteView bytes);
  // Inserts an already-serialised JSON value verbatim (caller guarantees it is
  // well-formed compact JSON).
  JsonWriter& raw(std::string_view json);
  // A generic value, written by the rules above (object keys in the value's
  // own order; floats as f64).
  JsonWriter& value(const nlohmann::json& v);

  // Shorthands for an entry: key(k) then the value.
  JsonWriter& field_str(const JsonKey& k, std::string_view v) { return key(k).str(v); }
  JsonWriter& field_u64(const JsonKey& k, uint64_t v) { return key(k).u64(v); }
  JsonWriter& field_i64(const JsonKey& k, int64_t v) { return key(k).i64(v); }
  JsonWriter& field_f64(const JsonKey& k, double v) { return key(k).f64(v); }
  JsonWriter& field_f32(const JsonKey& k, float v) { return key(k).f32(v); }
  JsonWriter& field_bool(const JsonKey& k, bool v) { return key(k).boolean(v); }
  JsonWriter& field_null(const JsonKey& k) { return key(k).null(); }

  // The text written so far; the view lives until the next write.
  std::string_view text() const { return {out_.data(), len_}; }
  // Moves the text out; the writer is empty afterwards.
  std::string take() {
    out_.resize(len_);
    std::string t = std::move(out_);
    out_.clear();
    len_ = 0;
    need_comma_ = false;
    return t;
  }

 private:
  // A key by the string rules.
  JsonWriter& key_text(std::string_view k);
  // Where the next `n` bytes go. The text is out_[0, len_); what follows is
  // room made before, so that a short piece costs a copy, not a call into
  // the string with its own checks.
  char* room(size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(size_t n);
  // Marks the text written up to `end`, a pointer into the room.
  void wrote_to(const char* end) { len_ = size_t(end - out_.data()); }
  // Runs `append` on the string cut to the text (the general appenders work
  // on a std::string); what it appends becomes part of the text.
  template <typename F>
  void append_through(F&& append) {
    out_.resize(len_);
    append(out_);
    len_ = out_.size();
  }
  void sep() {
    if (need_comma_) {
      *room(1) = ',';
      ++len_;
    }
  }
  JsonWriter& done() {
    need_comma_ = true;
    return *this;
  }
  JsonWriter& open(char c) {
    char* p = room(2);
    if (need_comma_) *p++ = ',';
    *p++ = c;
    wrote_to(p);
    need_comma_ = false;
    return *this;
  }
  JsonWriter& close(char c) {
    *room(1) = c;
    ++len_;
    need_comma_ = true;
    return *this;
  }

  std::string out_;
  size_t len_ = 0;
  bool need_comma_ = false;
};

// Serialises a generic value compactly by the rules above.
std::string json_dump(const nlohmann::json& v);

}  // namespace brenvik
