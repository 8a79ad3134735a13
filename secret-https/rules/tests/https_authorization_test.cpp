/*
 * Pins the Authorization header value for no credential, Basic and Bearer, and its survival
 * through a move.
 */
#include "secret-https/rules/https_authorization.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace brackmoor::secret_https {
namespace {

TEST(HttpsAuthorizationHeader, StandardBasicAndBearerForms) {
  EXPECT_EQ(HttpsAuthorization().header_value(), std::nullopt);
  EXPECT_EQ(HttpsAuthorization::basic("Aladdin", "open sesame").header_value(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Empty name and password still give a header: the lone ":" that joins them encodes as "Og==".
  EXPECT_EQ(HttpsAuthorization::basic("", "").header_value(), "Basic Og==");
  EXPECT_EQ(HttpsAuthorization::bearer("tok.123").header_value(), "Bearer tok.123");
  auto moved = HttpsAuthorization::bearer("t");
  const HttpsAuthorization kept = std::move(moved);
  EXPECT_EQ(kept.kind(), HttpsAuthorization::Kind::Bearer);
  EXPECT_EQ(kept.header_value(), "Bearer t");
}

}  // namespace
}  // namespace brackmoor::secret_https
