// HeapOptional<T>: an optional value kept on the heap. For large members that
// are rarely set: an absent value costs one pointer in the owning record
// instead of sizeof(T), so records that are built, moved and sorted in bulk
// stay small. Value semantics like std::optional (copies are deep, moves
// steal the pointer); converts to and from std::optional<T> for code that
// hands the value on.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace brenvik {

template <typename T>
class HeapOptional {
 public:
  HeapOptional() noexcept = default;
  HeapOptional(std::nullopt_t) noexcept {}
  HeapOptional(const T& v) : p_(std::make_unique<T>(v)) {}
  HeapOptional(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  HeapOptional(const std::optional<T>& v) {
    if (v) p_ = std::make_unique<T>(*v);
  }
  HeapOptional(std::optional<T>&& v) {
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  HeapOptional(const HeapOptional& o) {
    if (o.p_) p_ = std::make_unique<T>(*o.p_);
  }
  HeapOptional(HeapOptional&&) noexcept = default;
  ~HeapOptional() = default;

  HeapOptional& operator=(const HeapOptional& o) {
    if (this != &o) assign_from(o.p_.get());
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  HeapOptional& operator=(const T& v) {
    assign_from(&v);
    return *this;
  }
  HeapOptional& operator=(T&& v) {
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }
  HeapOptional& operator=(const std::optional<T>& v) {
    assign_from(v ? &*v : nullptr);
    return *this;
  }
  HeapOptional& operator=(std::optional<T>&& v) {
    if (!v) {
      p_.reset();
    } else {
      *this = std::move(*v);
    }
    return *this;
  }

  // A copy as a std::optional (absent when absent).
  operator std::optional<T>() const& { return p_ ? std::optional<T>(*p_) : std::nullopt; }
  operator std::optional<T>() && { return p_ ? std::optional<T>(std::move(*p_)) : std::nullopt; }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // REQUIRES: has_value().
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }

  // The value, or a std::bad_optional_access when absent.
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  template <typename... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  // Equal when both are absent or both hold equal values.
  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  void assign_from(const T* v) {
    if (v == nullptr) {
      p_.reset();
    } else if (p_) {
      *p_ = *v;
    } else {
      p_ = std::make_unique<T>(*v);
    }
  }

  std::unique_ptr<T> p_;
};

}  // namespace brenvik
