// The core's error value and the result types built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace brackmoor::common {

/// The kinds of `CoreError`, in their declared order.
enum class CoreErrorKind : std::uint8_t {
  Invalid,
  ToolBudgetExceeded,
  Cancelled,
  Locked,
  Service,
  Storage,
};

/// The error of every core operation. Only its display text reaches the user;
/// the kind never travels over the bridge.
class CoreError {
 public:
  static CoreError invalid(std::string text);
  static CoreError tool_budget_exceeded(std::uint32_t limit);
  static CoreError cancelled(std::string reason);
  static CoreError locked();
  static CoreError service(std::string text);
  static CoreError storage(std::string text);

  CoreErrorKind kind() const { return kind_; }
  /// The carried text (empty for Locked and ToolBudgetExceeded).
  const std::string& text() const { return text_; }
  /// The carried limit of ToolBudgetExceeded (0 otherwise).
  std::uint32_t limit() const { return limit_; }

  /// The display text shown to the user.
  std::string display() const;
  /// The debug form used only inside internal failure reports.
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(CoreErrorKind kind, std::string text, std::uint32_t limit)
      : kind_(kind), text_(std::move(text)), limit_(limit) {}

  CoreErrorKind kind_;
  std::string text_;
  std::uint32_t limit_ = 0;
};

/// The display text of an error.
std::string fmt_core_error(const CoreError& error);

/// A refusal with a user-facing sentence: CoreError Invalid.
CoreError new_user_error(std::string text);

namespace detail {

template <class Value>
concept DerivedExpected = requires { typename Value::Expected; } && std::is_base_of_v<typename Value::Expected, Value>;

/// A result as the std::expected it is; any other value as itself.
template <class Value>
const auto& as_expected(const Value& value) {
  if constexpr (DerivedExpected<Value>) {
    return static_cast<const typename Value::Expected&>(value);
  } else {
    return value;
  }
}

}  // namespace detail

/// The outcome of a core operation: its value or the CoreError that stopped it.
/// It is an std::expected in everything but one thing: a caller that drops it
/// is told so by the compiler, as an error nobody looked at is a fault hidden.
/// (A discarded co_await of a task that answers one is not seen by g++.)
template <class T>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
 public:
  using Expected = std::expected<T, CoreError>;
  using Expected::Expected;
  Result() = default;
  Result(const Expected& other) : Expected(other) {}
  Result(Expected&& other) : Expected(std::move(other)) {}

  // Compared as the expected values they are (the library's comparison with
  // a plain value would otherwise take another result for one).
  template <class Other>
  friend bool operator==(const Result& left, const Other& right) {
    return static_cast<const Expected&>(left) == detail::as_expected(right);
  }
};

/// The outcome of a core operation that has no value.
using Status = Result<void>;

inline constexpr const char* kLockedText = "Wrenhollow is locked.";
/// The refusal of a secret too long to keep, by the core's provider edits and
/// by the credential keeper alike.
inline constexpr const char* kInvalidApiKeyText = "Invalid API key.";

}  // namespace brackmoor::common
