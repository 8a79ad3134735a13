/*
 * Turns a transport failure into its user-facing text, using the kind's number as the index into a
 * table of fixed sentences.
 */
#include "secret-https/rules/https_transport_error.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace brackmoor::secret_https {

namespace {

// The sentences in the kinds' order; "{}" is Status's placeholder.
constexpr std::array<std::string_view, 9> kHttpsTransportSentences{{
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

std::string HttpsTransportError::text() const {
  // The kind's number is the index, so reordering the enum or the table alone shows wrong
  // sentences, and a number above 8 would read past the table.
  const std::string_view sentence = kHttpsTransportSentences[static_cast<std::size_t>(kind_)];
  // The sentence is picked at run time, hence fmt::runtime; 404 gives "HTTPS download returned
  // status 404."
  if (kind_ == HttpsTransportErrorKind::Status) return fmt::format(fmt::runtime(sentence), status_);
  return std::string(sentence);
}

}  // namespace brackmoor::secret_https
