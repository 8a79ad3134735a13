/*
 * Checks that each failure kind keeps its number and its exact sentence, and that a download
 * status is carried and printed. The texts are spelled out here rather than taken from the table,
 * so an edit or a reordering on either side makes a test fail. Errors built from a kind alone and
 * those built by download_status have separate tests.
 */
#include "secret-https/rules/https_transport_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace brackmoor::secret_https {
namespace {

using Kind = HttpsTransportErrorKind;

TEST(HttpsTransportError, EachKindInItsPlaceShowsItsSentence) {
  struct Case {
    std::uint16_t number;
    Kind kind;
    std::string text;
  };
  // Status built from its kind alone carries 0, so its placeholder is filled with 0 rather than
  // left as "{}".
  const Case cases[] = {
      {0, Kind::InvalidRequest, "Invalid approved HTTPS request."},
      {1, Kind::ByteLimit, "HTTPS transfer exceeds its configured byte limit."},
      {2, Kind::RedirectBlocked, "HTTPS redirect blocked; saved credentials are never forwarded to another URL."},
      {3, Kind::Status, "HTTPS download returned status 0."},
      {4, Kind::ActiveLimit, "HTTPS transport is at its active request limit."},
      {5, Kind::TimedOut, "HTTPS request timed out."},
      {6, Kind::Cancelled, "HTTPS request cancelled."},
      {7, Kind::FileTransfer, "HTTPS file transfer failed."},
      {8, Kind::Transport,
       "HTTPS transport failed; details are withheld to protect saved credentials and response data."},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(static_cast<std::uint16_t>(row.kind), row.number);
    const HttpsTransportError error(row.kind);
    EXPECT_EQ(error.text(), row.text) << row.number;
    EXPECT_EQ(error.kind(), row.kind) << row.number;
    EXPECT_EQ(error.status(), 0) << row.number;
  }
}

TEST(HttpsTransportError, TheDownloadStatusFillsItsPlaceholder) {
  struct Case {
    std::uint16_t status;
    std::string text;
  };
  // 65535 is the largest value the 16-bit status holds; it shows that the number is printed
  // unsigned and without a range check.
  const Case cases[] = {
      {404, "HTTPS download returned status 404."},
      {500, "HTTPS download returned status 500."},
      {503, "HTTPS download returned status 503."},
      {65535, "HTTPS download returned status 65535."},
  };
  for (const Case& row : cases) {
    const HttpsTransportError error = HttpsTransportError::download_status(row.status);
    EXPECT_EQ(error.kind(), Kind::Status);
    EXPECT_EQ(error.status(), row.status);
    EXPECT_EQ(error.text(), row.text);
  }
  // Equality covers the status as well as the kind: 404 and 410 share the kind Status and still
  // differ.
  EXPECT_NE(HttpsTransportError::download_status(404), HttpsTransportError::download_status(410));
  EXPECT_EQ(HttpsTransportError::download_status(404), HttpsTransportError::download_status(404));
  EXPECT_NE(HttpsTransportError(Kind::TimedOut), HttpsTransportError(Kind::Transport));
}

}  // namespace
}  // namespace brackmoor::secret_https
