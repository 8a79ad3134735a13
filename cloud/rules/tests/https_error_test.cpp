/*
 * Pins the number, the sentence and the carried status of each HTTPS failure kind, and how two
 * failures compare. The expected sentences are written out in full, so a changed word or a
 * reordered enum or table shows up as a failing row.
 */
#include "cloud/rules/https_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brackmoor::cloud {
namespace {

TEST(HttpsError, EachKindInItsPlaceShowsItsSentence) {
  struct Case {
    std::uint16_t number;
    HttpsErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {0, HttpsErrorKind::InvalidRequest, "Invalid approved HTTPS request."},
      {1, HttpsErrorKind::ByteLimit, "HTTPS transfer exceeds its configured byte limit."},
      {2, HttpsErrorKind::RedirectBlocked,
       "HTTPS redirect blocked; saved credentials are never forwarded to another URL."},
      {3, HttpsErrorKind::Status, "HTTPS download returned status 0."},
      {4, HttpsErrorKind::ActiveLimit, "HTTPS transport is at its active request limit."},
      {5, HttpsErrorKind::TimedOut, "HTTPS request timed out."},
      {6, HttpsErrorKind::Cancelled, "HTTPS request cancelled."},
      {7, HttpsErrorKind::FileTransfer, "HTTPS file transfer failed."},
      {8, HttpsErrorKind::Transport,
       "HTTPS transport failed; details are withheld to protect saved credentials and response data."},
  };
  for (const Case& row : cases) {
    // The number matters because the sentence table is indexed by it.
    EXPECT_EQ(static_cast<std::uint16_t>(row.kind), row.number);
    // The bare kind converts implicitly to an HttpsError that carries status 0, which is why the
    // Status row expects "status 0."
    EXPECT_EQ(https_error_text(row.kind), row.text) << row.number;
    EXPECT_EQ(HttpsError(row.kind).status(), 0) << row.number;
  }
}

TEST(HttpsError, TheDownloadStatusFillsItsPlaceholder) {
  struct Case {
    std::uint16_t status;
    std::string text;
  };
  // The last row is the largest value a 16-bit status can hold, printed in full.
  const Case cases[] = {
      {404, "HTTPS download returned status 404."},
      {500, "HTTPS download returned status 500."},
      {65535, "HTTPS download returned status 65535."},
  };
  for (const Case& row : cases) {
    const HttpsError error = HttpsError::download_status(row.status);
    EXPECT_EQ(error.kind(), HttpsErrorKind::Status);
    EXPECT_EQ(error.status(), row.status);
    EXPECT_EQ(https_error_text(error), row.text);
  }
  // Equality covers the status as well as the kind: both of these are Status failures, yet 404 and
  // 410 differ.
  EXPECT_NE(HttpsError::download_status(404), HttpsError::download_status(410));
  EXPECT_EQ(HttpsError::download_status(404), HttpsError::download_status(404));
  EXPECT_NE(HttpsError(HttpsErrorKind::TimedOut), HttpsError(HttpsErrorKind::Transport));
}

}  // namespace
}  // namespace brackmoor::cloud
