// Two error values of neighbouring services that reach the user by a fixed
// text per kind: the platform operations' error and the refusals of the
// secret HTTPS and SSH actions' request checks.
#pragma once

#include <string>
#include <variant>

namespace brackmoor::core {

/// The error of a platform operation, kinds in declaration order.
struct OperationError {
  enum class Kind { Cancelled, Invalid, Unavailable, Failed, TimedOut };
  Kind kind = Kind::Failed;
  /// The message of Invalid, Unavailable and Failed; empty otherwise.
  std::string message;

  static OperationError cancelled() { return {Kind::Cancelled, {}}; }
  static OperationError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }
  static OperationError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static OperationError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static OperationError timed_out() { return {Kind::TimedOut, {}}; }
  friend bool operator==(const OperationError&, const OperationError&) = default;
};

/// "Operation cancelled.", the carried message, or "The operation timed out.".
std::string operation_error_text(const OperationError& error);

/// Why a secret action's request was refused before any stored secret was
/// touched, in declaration order.
enum class SecretRequestError {
  TagMissing,
  RemotePathInvalid,
  NotForHttps,
  MethodNotAuthorized,
  PathEscapesBase,
  EncodedTraversal,
  TimeoutMissing,
  TimeoutOutOfRange,
  ByteLimitOutOfRange,
  ContentTypeInvalid,
  UnsupportedOverride,
};

/// The sentence shown for a refused secret request.
const char* secret_request_error_text(SecretRequestError error);

}  // namespace brackmoor::core
