/*
 * Pins the two texts made from an ApiError: the readable line with code, status and reason phrase,
 * and the JSON body, which carries the code and nothing of the status. The expected texts are
 * written out in full, so a change of wording or spacing fails here.
 */
#include "remote/wire/api_error.h"

#include <gtest/gtest.h>

namespace brackmoor::remote {
namespace {

struct ErrorTextCase {
  ApiError error;
  std::string_view text;
};

TEST(ApiError, TextNamesTheStatusWithItsReasonPhrase) {
  // The two "odd" rows build errors with a status that has no reason phrase, 299 and 0: the number
  // is still printed, followed by a fixed placeholder.
  const ErrorTextCase cases[] = {
      {errors::invalid_input, "invalid_input (400 Bad Request)"},
      {errors::capacity, "capacity (503 Service Unavailable)"},
      {errors::authentication_required, "authentication_required (401 Unauthorized)"},
      {errors::privacy_locked, "privacy_locked (423 Locked)"},
      {errors::rate_limited, "rate_limited (429 Too Many Requests)"},
      {errors::request_target_too_large, "request_target_too_large (414 URI Too Long)"},
      {errors::request_too_large, "request_too_large (413 Payload Too Large)"},
      {errors::request_body_timeout, "request_body_timeout (408 Request Timeout)"},
      {errors::content_type_required, "content_type_required (415 Unsupported Media Type)"},
      {errors::backend_scope_violation, "backend_scope_violation (502 Bad Gateway)"},
      {errors::backend_timeout, "backend_timeout (504 Gateway Timeout)"},
      {errors::internal_error, "internal_error (500 Internal Server Error)"},
      {{"odd", 299}, "odd (299 <unknown status code>)"},
      {{"odd", 0}, "odd (0 <unknown status code>)"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed code tells which row failed.
  for (const ErrorTextCase& c : cases) EXPECT_EQ(api_error_text(c.error), c.text) << c.error.code;
}

TEST(ApiError, BodiesHoldTheCodeAlone) {
  EXPECT_EQ(error_body("not_found"), R"({"error":"not_found"})");
  // The ready-made body constants must stay byte for byte what error_body builds from the same
  // code.
  EXPECT_EQ(error_body(errors::internal_error.code), kInternalErrorBody);
  EXPECT_EQ(error_body(errors::outcome_unknown.code), kOutcomeUnknownBody);
}

}  // namespace
}  // namespace brackmoor::remote
