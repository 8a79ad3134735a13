/*
 * Builds the error records of the model client and blanks secrets out of texts. The error builders
 * all end in new_stream_error, which leaves the HTTP status unset, so a caller with a status has
 * to fill it in itself.
 */
#include "providers/api/model_api_error.h"

#include <fmt/format.h>

#include <utility>

namespace brackmoor::providers {

ModelApiError new_stream_error(ProviderErrorKind kind, std::string text) {
  return ModelApiError{std::move(text), std::nullopt, kind};
}

ModelApiError invalid_request(std::string text) {
  return new_stream_error(ProviderErrorKind::InvalidRequest, std::move(text));
}

ModelApiError limit_exceeded_error(std::string_view label, std::string_view subject, std::uint64_t limit) {
  return new_stream_error(ProviderErrorKind::LimitExceeded,
                          fmt::format("{}: provider {} exceeded the configured limit ({}).", label, subject, limit));
}

ModelApiError request_stopped_error(std::string_view label, bool deadline) {
  if (deadline) {
    return new_stream_error(ProviderErrorKind::TimedOut,
                            fmt::format("{}: the response did not finish before the request deadline.", label));
  }
  return new_stream_error(ProviderErrorKind::RequestCancelled, fmt::format("{}: request cancelled.", label));
}

std::string redact_secret(std::optional<std::string_view> secret, std::string_view text) {
  // An empty secret must leave here: it would be found at every position without moving the scan
  // on, and the loop would never end.
  if (!secret || secret->empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t found = text.find(*secret, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append("[redacted]");
    // Resumes behind the match in the source text, so inserted markers are never scanned again.
    at = found + secret->size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace brackmoor::providers
