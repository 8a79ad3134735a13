// The error of platform operations: a kind the caller decides on, and the
// message the user reads.
#pragma once

#include <expected>
#include <string>

namespace brackmoor::platform {

/// The kinds of a platform operation's error, in their fixed order.
enum class OperationErrorKind {
  Cancelled,    ///< the work's cancel flag was set; no message
  Invalid,      ///< a request or answer broke a rule of ours; carries the message
  Unavailable,  ///< the peer could not be reached or answered wrongly; carries the message
  Failed,       ///< the work itself failed; carries the message
  TimedOut,     ///< a time limit passed; no message
};

/// What a cancelled operation reads as.
inline constexpr const char* kOperationCancelledText = "Operation cancelled.";
/// What an operation whose time limit passed reads as.
inline constexpr const char* kOperationTimedOutText = "The operation timed out.";

/// One error of a platform operation.
struct OperationError {
  OperationErrorKind kind = OperationErrorKind::Failed;
  /// The message of Invalid, Unavailable and Failed; empty for the other two.
  std::string message;

  static OperationError cancelled() { return {OperationErrorKind::Cancelled, {}}; }
  static OperationError timed_out() { return {OperationErrorKind::TimedOut, {}}; }
  static OperationError invalid(std::string message) { return {OperationErrorKind::Invalid, std::move(message)}; }
  static OperationError unavailable(std::string message) {
    return {OperationErrorKind::Unavailable, std::move(message)};
  }
  static OperationError failed(std::string message) { return {OperationErrorKind::Failed, std::move(message)}; }

  bool operator==(const OperationError&) const = default;
};

/// The text the user reads: the fixed text of Cancelled and TimedOut, the
/// message of the other kinds.
std::string operation_error_text(const OperationError& error);

/// A platform operation's value or its error.
template <class T>
using OperationResult = std::expected<T, OperationError>;

}  // namespace brackmoor::platform
