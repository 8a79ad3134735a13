/*
 * Turns error kinds into the sentences a user reads. Neither switch has a default, so a compiler
 * that warns about unhandled enumerators points out a new kind that has no text yet.
 */
#include "app-core/core/error_texts.h"

namespace brackmoor::core {

std::string operation_error_text(const OperationError& error) {
  switch (error.kind) {
    case OperationError::Kind::Cancelled:
      return "Operation cancelled.";
    case OperationError::Kind::TimedOut:
      return "The operation timed out.";
    // These three share one path: the carried message is returned as it stands, so an empty
    // message gives an empty text.
    case OperationError::Kind::Invalid:
    case OperationError::Kind::Unavailable:
    case OperationError::Kind::Failed:
      return error.message;
  }
  return error.message;
}

// Returns string literals, which stay valid for the whole run and must not be freed.
const char* secret_request_error_text(SecretRequestError error) {
  switch (error) {
    case SecretRequestError::TagMissing:
      return "A secret tag is required.";
    case SecretRequestError::RemotePathInvalid:
      return "Remote path is invalid or contains disallowed characters.";
    case SecretRequestError::NotForHttps:
      return "This operation is not available for HTTPS connections.";
    case SecretRequestError::MethodNotAuthorized:
      return "This HTTP method is not authorized for the requested operation.";
    case SecretRequestError::PathEscapesBase:
      return "Remote path escapes the saved base path.";
    case SecretRequestError::EncodedTraversal:
      return "Encoded path traversal is not supported.";
    case SecretRequestError::TimeoutMissing:
      return "Timeout is required.";
    // The limits are plain words here and do not follow the check that raises this kind.
    case SecretRequestError::TimeoutOutOfRange:
      return "Timeout must be between 1 and 120 seconds.";
    case SecretRequestError::ByteLimitOutOfRange:
      return "Byte limit must be between 1 and 512 MiB.";
    case SecretRequestError::ContentTypeInvalid:
      return "Content-Type is invalid.";
    case SecretRequestError::UnsupportedOverride:
      return "Argument contains an unsupported override.";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace brackmoor::core
