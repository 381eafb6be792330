// Appends many short pieces to a string through a pointer: the string is
// grown (geometrically, zero-filled) only when a piece would not fit, and
// cut to what was written by finish(). Each piece then costs a copy, not a
// call into the string with its own size checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace brenvik {

class StringFiller {
 public:
  // Appends to `out` (which must outlive the filler), with room for `room`
  // bytes made at once.
  StringFiller(std::string& out, size_t room) : StringFiller(out, out.size(), room) {}
  // Writes from offset `at` (REQUIRES: at <= out.size()); the bytes of `out`
  // past `at` are free room, and the string grows only when they are fewer
  // than `room`. The caller then takes offset() instead of finish(), so that
  // a writer which keeps its own room does not cut and regrow its string.
  StringFiller(std::string& out, size_t at, size_t room) : out_(out) {
    if (out_.size() - at < room) out_.resize(at + room);
    w_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }
  StringFiller(const StringFiller&) = delete;
  StringFiller& operator=(const StringFiller&) = delete;

  void put(const char* p, size_t n) {
    room(n);
    if (n != 0) std::memcpy(w_, p, n);
    w_ += n;
  }
  void put(char c) {
    room(1);
    *w_++ = c;
  }
  // Copies eight bytes from `p8` and keeps the first `n` (at most 8): a
  // fixed-size copy for a short piece taken from a padded table.
  void put_padded8(const char* p8, size_t n) {
    room(8);
    std::memcpy(w_, p8, 8);
    w_ += n;
  }
  // REQUIRES: called once, last; the string then ends after the last piece.
  void finish() { out_.resize(offset()); }
  // The offset just past the last piece; the string keeps its room.
  size_t offset() const { return size_t(w_ - out_.data()); }

 private:
  void room(size_t n) {
    if (size_t(end_ - w_) >= n) return;
    const size_t at = size_t(w_ - out_.data());
    out_.resize(std::max(out_.size() * 2, at + n + 64));
    w_ = out_.data() + at;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* w_;
  char* end_;
};

}  // namespace brenvik
