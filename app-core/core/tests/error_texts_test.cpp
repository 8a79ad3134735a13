/*
 * Pins the sentences that operation errors and secret request errors are turned into, by comparing
 * what the two text functions return with literal tables.
 */
#include "app-core/core/error_texts.h"

#include <gtest/gtest.h>

namespace brackmoor::core {
namespace {

// invalid, unavailable and failed carry a message of the caller's, which comes back unchanged even
// when it is empty: failed("") gives "" and not a stock sentence.
TEST(ErrorTexts, OperationErrorsShowTheirFixedTextOrTheirOwnMessage) {
  const std::pair<OperationError, std::string> cases[] = {
      {OperationError::cancelled(), "Operation cancelled."},
      {OperationError::timed_out(), "The operation timed out."},
      {OperationError::invalid("Bad folder."), "Bad folder."},
      {OperationError::unavailable("Service down."), "Service down."},
      {OperationError::failed(""), ""},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each row that differs.
  for (const auto& [error, text] : cases) EXPECT_EQ(operation_error_text(error), text);
}

// The loop checks just the pairs listed here, so a new enumerator needs a row of its own before
// its sentence is covered.
TEST(ErrorTexts, EverySecretRequestRefusalHasItsSentence) {
  const std::pair<SecretRequestError, std::string> cases[] = {
      {SecretRequestError::TagMissing, "A secret tag is required."},
      {SecretRequestError::RemotePathInvalid, "Remote path is invalid or contains disallowed characters."},
      {SecretRequestError::NotForHttps, "This operation is not available for HTTPS connections."},
      {SecretRequestError::MethodNotAuthorized, "This HTTP method is not authorized for the requested operation."},
      {SecretRequestError::PathEscapesBase, "Remote path escapes the saved base path."},
      {SecretRequestError::EncodedTraversal, "Encoded path traversal is not supported."},
      {SecretRequestError::TimeoutMissing, "Timeout is required."},
      {SecretRequestError::TimeoutOutOfRange, "Timeout must be between 1 and 120 seconds."},
      {SecretRequestError::ByteLimitOutOfRange, "Byte limit must be between 1 and 512 MiB."},
      {SecretRequestError::ContentTypeInvalid, "Content-Type is invalid."},
      {SecretRequestError::UnsupportedOverride, "Argument contains an unsupported override."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(secret_request_error_text(error), text);
}

}  // namespace
}  // namespace brackmoor::core
