/*
 * Turns an HTTPS failure into its fixed sentence by using the kind's number as an index into a
 * table, so the table and the enum must keep the same order and length.
 */
#include "cloud/rules/https_error.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace brackmoor::cloud {

namespace {

// The sentences in the kinds' order; "{}" is Status's placeholder.
constexpr std::array<std::string_view, 9> kHttpsErrorSentences{{
    "Invalid approved HTTPS request.",
    "HTTPS transfer exceeds its configured byte limit.",
    "HTTPS redirect blocked; saved credentials are never forwarded to another URL.",
    "HTTPS download returned status {}.",
    "HTTPS transport is at its active request limit.",
    "HTTPS request timed out.",
    "HTTPS request cancelled.",
    "HTTPS file transfer failed.",
    "HTTPS transport failed; details are withheld to protect saved credentials and response data.",
}};

}  // namespace

std::string https_error_text(const HttpsError& error) {
  const std::string_view sentence = kHttpsErrorSentences[static_cast<std::size_t>(error.kind())];
  // The sentence is picked at run time, so fmt cannot check it while compiling; status 404 gives
  // "HTTPS download returned status 404."
  if (error.kind() == HttpsErrorKind::Status) return fmt::format(fmt::runtime(sentence), error.status());
  return std::string(sentence);
}

}  // namespace brackmoor::cloud
