// An optional value kept on the heap: empty, it costs one pointer. For the
// members of a record that most records leave empty, where std::optional
// would take the value's whole size in every record. Reads and writes as
// std::optional does, and copies are deep.
#pragma once

#include <compare>
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace brackmoor::core {

// Holds at most one T behind an owning pointer, and a null pointer is the whole empty state.
// Construction and assignment take a T, anything T can be built from, a std::optional or nullopt,
// and turn each into either an allocated T or null. Assigning a plain value reuses the T already
// there, while emplace and assignment from a std::optional replace it, which ends references to
// the old one. Moving hands over the pointer, so the source is left empty, where a moved-from
// std::optional stays engaged.
template <class T>
class HeapOptional {
 public:
  using value_type = T;

  HeapOptional() noexcept = default;
  HeapOptional(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::optional
  // The exclusions leave copying a non-const holder, and nullopt, to their own overloads, which
  // this forwarding one could otherwise outmatch.
  template <class U = T>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, HeapOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
  HeapOptional(U&& value)  // NOLINT(google-explicit-constructor): as std::optional
      : value_(std::make_unique<T>(std::forward<U>(value))) {}
  HeapOptional(const std::optional<T>& value)  // NOLINT(google-explicit-constructor)
      : value_(value ? std::make_unique<T>(*value) : nullptr) {}
  HeapOptional(std::optional<T>&& value)  // NOLINT(google-explicit-constructor)
      : value_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  HeapOptional(const HeapOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  HeapOptional(HeapOptional&&) noexcept = default;
  ~HeapOptional() = default;

  HeapOptional& operator=(const HeapOptional& other) {
    // Both full: T's own assignment reuses the allocation. Self-assignment changes nothing.
    if (this != &other) {
      if (!other.value_) {
        value_.reset();
      } else if (value_) {
        *value_ = *other.value_;
      } else {
        value_ = std::make_unique<T>(*other.value_);
      }
    }
    return *this;
  }
  HeapOptional& operator=(HeapOptional&&) noexcept = default;
  HeapOptional& operator=(std::nullopt_t) noexcept {
    value_.reset();
    return *this;
  }
  // A std::optional is excluded here so that an empty one clears the holder through the overloads
  // below.
  template <class U = T>
    requires(std::constructible_from<T, U &&> && std::is_assignable_v<T&, U &&> &&
             !std::same_as<std::remove_cvref_t<U>, HeapOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>>)
  HeapOptional& operator=(U&& value) {
    if (value_) {
      *value_ = std::forward<U>(value);
    } else {
      value_ = std::make_unique<T>(std::forward<U>(value));
    }
    return *this;
  }
  // Goes through a temporary and a move, so a full source allocates a new T even when this holder
  // already has one.
  HeapOptional& operator=(const std::optional<T>& value) { return *this = HeapOptional(value); }
  HeapOptional& operator=(std::optional<T>&& value) { return *this = HeapOptional(std::move(value)); }

  template <class... Args>
  T& emplace(Args&&... args) {
    // The new T is complete before the old one is destroyed: arguments may refer to the old value,
    // and if construction throws the old value stays.
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() noexcept { value_.reset(); }

  bool has_value() const noexcept { return value_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  // Dereferencing needs a value; only value() checks for one.
  T& operator*() & { return *value_; }
  // Const reaches the value too, which a bare unique_ptr would not give.
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  T& value() & { return checked(); }
  // The cast only shares the check; checked() modifies nothing.
  const T& value() const& { return const_cast<HeapOptional*>(this)->checked(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

  /// A copy in a std::optional (never made silently: the value may be large).
  std::optional<T> to_optional() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

  // Compares values, not pointers: two holders with equal texts in separate allocations are equal,
  // and two empty ones are equal.
  friend bool operator==(const HeapOptional& a, const HeapOptional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  friend bool operator==(const HeapOptional& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const HeapOptional& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }
  template <class U>
    requires(!std::same_as<U, HeapOptional> && !std::same_as<U, std::nullopt_t> &&
             !std::same_as<U, std::optional<T>> && requires(const T& t, const U& u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const HeapOptional& a, const U& value) {
    // An empty holder equals no plain value, not even a default one such as an empty string.
    return a.has_value() && *a == value;
  }

 private:
  T& checked() {
    if (!value_) throw std::bad_optional_access();
    return *value_;
  }

  std::unique_ptr<T> value_;
};

}  // namespace brackmoor::core
