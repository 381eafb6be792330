// Reference-counted objects shared with the host by handle.
//
// A handle is an opaque 64-bit value that names a slot of the process-wide
// handle table: the slot's index in the low 32 bits and the slot's generation
// in the high 32. The slot keeps the object's address and, in one atomic word,
// the generation and the reference count; the library reaches an object only
// through its slot, so a freed, double-freed or made-up handle is refused
// (std::invalid_argument, status code 2 at the boundary) and never followed
// into memory. Releasing the last reference bumps the slot's generation before
// the object is destroyed, so every earlier handle of that slot goes stale at
// once. Clone adds one reference, release subtracts one; a count that reaches
// the largest u32 sticks there, so a runaway clone leaks the object instead of
// freeing it early.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace brenvik::ffi {

// The part of a boxed object the table sees: how to destroy it, and which type
// it is, so that a handle of one object type passed where another is expected
// is refused instead of reinterpreted.
struct HandleHeader {
  void (*destroy)(HandleHeader*) = nullptr;
  const void* type = nullptr;
};

// One tag per boxed type; its address identifies the type.
template <typename T>
inline constexpr char kHandleTypeTag = 0;

// The object type whose tag a boxed T carries: T itself. Test scaffolding
// specialises it for a stand-in that plays one of the exported objects
// towards the generic handle exports; such a stand-in is counted, cloned,
// freed and passed like that object, and never dereferenced as it.
template <typename T>
struct HandleTagOf {
  using type = T;
};
template <typename T>
inline constexpr const void* handle_tag() {
  return &kHandleTypeTag<typename HandleTagOf<T>::type>;
}

template <typename T>
struct HandleBox final : HandleHeader {
  template <typename... A>
  explicit HandleBox(A&&... args) : value(std::forward<A>(args)...) {
    destroy = [](HandleHeader* h) { delete static_cast<HandleBox*>(h); };
    type = handle_tag<T>();
  }
  T value;
};

// Puts a new object into a free slot with one reference; returns its handle.
// Takes over `h` (destroyed here when the table is full, which then throws).
uint64_t handle_register(HandleHeader* h);
// Adds one reference; returns the handle unchanged. Throws std::invalid_argument
// for a null, released or unknown handle.
uint64_t handle_clone(uint64_t handle);
// Drops one reference; destroys the object when it was the last. Throws like
// handle_clone, without touching anything, for a handle that is not live.
void handle_release(uint64_t handle);
// The object of a live handle, without a count change; throws like handle_clone.
// The result stays valid while the caller holds a reference.
HandleHeader* handle_resolve(uint64_t handle);
// The current count (for diagnostics and tests); throws like handle_clone.
int64_t handle_count(uint64_t handle);
// The text of a refused handle.
std::string invalid_handle_message(uint64_t handle);

// One counted reference to a T, owned by the holder. Move-only. T may be
// incomplete where a Ref is only moved, adopted or released.
template <typename T>
class Ref {
 public:
  Ref() = default;
  template <typename... A>
  static Ref make(A&&... args) {
    Ref r;
    auto* box = new HandleBox<T>(std::forward<A>(args)...);
    r.handle_ = handle_register(box);
    r.h_ = box;
    return r;
  }
  // Takes over the reference a handle stands for (no count change). Throws
  // std::invalid_argument, taking nothing, when the handle is not live or
  // names an object of another type.
  static Ref adopt(uint64_t handle) {
    HandleHeader* h = handle_resolve(handle);
    if (h->type != handle_tag<T>()) throw std::invalid_argument(other_type_message(handle));
    Ref r;
    r.h_ = h;
    r.handle_ = handle;
    return r;
  }
  // Like adopt, but an empty Ref for a handle that is not live or names an
  // object of another type, so that a wrapper takes every argument before it
  // refuses any (see require_live). A refused handle's reference is left
  // with the host: a mistyped handle must not drop a count of the object it
  // does name.
  static Ref try_adopt(uint64_t handle) noexcept {
    Ref r;
    try {
      HandleHeader* h = handle_resolve(handle);
      if (h->type != handle_tag<T>()) {
        r.foreign_ = true;
        return r;
      }
      r.h_ = h;
      r.handle_ = handle;
    } catch (...) {
    }
    return r;
  }
  Ref(Ref&& o) noexcept
      : handle_(std::exchange(o.handle_, 0)),
        h_(std::exchange(o.h_, nullptr)),
        foreign_(std::exchange(o.foreign_, false)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, 0);
      h_ = std::exchange(o.h_, nullptr);
      foreign_ = std::exchange(o.foreign_, false);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  // A second reference to the same object.
  Ref clone() const { return adopt(handle_clone(handle_)); }
  // Gives the reference to the host as a handle.
  uint64_t into_handle() {
    h_ = nullptr;
    return std::exchange(handle_, 0);
  }
  uint64_t handle() const { return handle_; }
  explicit operator bool() const { return h_ != nullptr; }
  // True when try_adopt refused a live handle of another object type.
  bool names_another_type() const { return foreign_; }

  // The object; a Ref only ever holds an object of type T.
  T& operator*() const { return static_cast<HandleBox<T>*>(h_)->value; }
  T* operator->() const { return &**this; }

  void reset() {
    h_ = nullptr;
    if (uint64_t h = std::exchange(handle_, 0)) handle_release(h);
  }

 private:
  static std::string other_type_message(uint64_t handle) {
    return "object handle " + std::to_string(handle) + " names an object of another type";
  }

  uint64_t handle_ = 0;
  HandleHeader* h_ = nullptr;
  bool foreign_ = false;

  template <typename U>
  friend void require_live(const Ref<U>& r, uint64_t handle);
};

// Throws the refusal of `handle` when `r` did not take it.
template <typename T>
void require_live(const Ref<T>& r, uint64_t handle) {
  if (r.foreign_) throw std::invalid_argument(Ref<T>::other_type_message(handle));
  if (!r) throw std::invalid_argument(invalid_handle_message(handle));
}

}  // namespace brenvik::ffi
