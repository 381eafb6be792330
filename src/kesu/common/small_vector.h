// SmallVector: a vector whose first N elements live inside the object, so
// that the common short case (one element of a text's flat list, a walk of a
// few parents) costs no heap allocation. Past N the elements move to a
// std::vector of their own, and stay there: the form never goes back, as a
// vector's capacity does not shrink.
//
// Iterators and references are invalidated by any insertion (as a vector's
// are on growth); moving an inline vector moves its elements one by one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesu {

template <typename T, size_t N>
class SmallVector {
  static_assert(N > 0, "a small vector holds at least one element inline");
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reference = T&;
  using const_reference = const T&;
  static constexpr size_t kInlineCapacity = N;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) push_back(v);
  }
  SmallVector(const SmallVector& o) {
    reserve(o.size());
    for (const T& v : o) push_back(v);
  }
  SmallVector(SmallVector&& o) noexcept { take(std::move(o)); }
  // Takes a vector's elements; past the inline capacity its buffer is
  // adopted without moving an element.
  explicit SmallVector(std::vector<T>&& v) {
    if (v.size() > N) {
      heap_ = std::move(v);
      on_heap_ = true;
      return;
    }
    for (T& e : v) push_back(std::move(e));
    v.clear();
  }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      SmallVector copy(o);  // may throw: this vector is untouched until it is done
      reset();
      take(std::move(copy));
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      reset();
      take(std::move(o));
    }
    return *this;
  }
  ~SmallVector() { destroy_inline(); }

  size_t size() const { return on_heap_ ? heap_.size() : len_; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return on_heap_ ? heap_.capacity() : N; }
  // True while the elements live inside the object.
  bool is_inline() const { return !on_heap_; }

  T* data() { return on_heap_ ? heap_.data() : inline_data(); }
  const T* data() const { return on_heap_ ? heap_.data() : inline_data(); }
  T* begin() { return data(); }
  T* end() { return data() + size(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  // REQUIRES: i < size().
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  // REQUIRES: !empty().
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  // Room for n elements; past the inline capacity this moves to the heap.
  void reserve(size_t n) {
    if (on_heap_) {
      heap_.reserve(n);
    } else if (n > N) {
      spill(n);
    }
  }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (on_heap_) return heap_.emplace_back(std::forward<Args>(args)...);
    if (len_ < N) {
      T* p = ::new (static_cast<void*>(inline_data() + len_)) T(std::forward<Args>(args)...);
      ++len_;
      return *p;
    }
    // Built before the move: the arguments may name one of our elements.
    T v(std::forward<Args>(args)...);
    spill(2 * N);
    return heap_.emplace_back(std::move(v));
  }
  // REQUIRES: !empty().
  void pop_back() {
    if (on_heap_) {
      heap_.pop_back();
    } else {
      inline_data()[--len_].~T();
    }
  }
  // Drops the elements; a heap vector keeps its room.
  void clear() {
    if (on_heap_) {
      heap_.clear();
    } else {
      destroy_inline();
    }
  }

  // The elements as a std::vector; a heap vector hands its buffer over
  // without moving an element. Leaves this vector empty.
  std::vector<T> into_vector() && {
    std::vector<T> out;
    if (on_heap_) {
      out = std::move(heap_);
      reset();
      return out;
    }
    out.reserve(len_);
    for (size_t i = 0; i < len_; ++i) out.push_back(std::move(inline_data()[i]));
    destroy_inline();
    return out;
  }

  bool operator==(const SmallVector& o) const {
    return std::equal(begin(), end(), o.begin(), o.end());
  }

 private:
  T* inline_data() { return std::launder(reinterpret_cast<T*>(buf_)); }
  const T* inline_data() const { return std::launder(reinterpret_cast<const T*>(buf_)); }

  void destroy_inline() noexcept {
    for (size_t i = 0; i < len_; ++i) inline_data()[i].~T();
    len_ = 0;
  }
  // Empty and inline, the heap room released.
  void reset() noexcept {
    destroy_inline();
    heap_ = {};
    on_heap_ = false;
  }
  // Moves the inline elements to a heap vector with room for `room`.
  void spill(size_t room) {
    std::vector<T> h;
    h.reserve(std::max(room, size_t(len_)));
    for (size_t i = 0; i < len_; ++i) h.push_back(std::move(inline_data()[i]));
    destroy_inline();
    heap_ = std::move(h);
    on_heap_ = true;
  }
  // REQUIRES: this vector is empty and inline.
  void take(SmallVector&& o) noexcept {
    if (o.on_heap_) {
      heap_ = std::move(o.heap_);
      on_heap_ = true;
      o.reset();
      return;
    }
    for (size_t i = 0; i < o.len_; ++i)
      ::new (static_cast<void*>(inline_data() + i)) T(std::move(o.inline_data()[i]));
    len_ = o.len_;
    o.destroy_inline();
  }

  alignas(T) unsigned char buf_[N * sizeof(T)];
  uint32_t len_ = 0;  // inline elements; unused on the heap
  bool on_heap_ = false;
  std::vector<T> heap_;
};

}  // namespace kesu
