// The one error record of the model client, for requests and streams alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// What went wrong; the numbers are the kind codes the system reports.
enum class ProviderErrorKind : std::uint8_t {
  InvalidRequest = 0,     ///< refused before anything was sent
  TransportFailure = 1,   ///< the request could not be sent or the answer read
  HttpStatus = 2,         ///< a status outside 200–399
  Redirected = 3,         ///< a 3xx status; never followed
  ProviderError = 4,      ///< the provider reported an error in the stream
  OutputLimit = 5,        ///< the answer stopped at its output limit or was incomplete
  ConnectionEnded = 6,    ///< the stream ended before it reported completion
  MalformedJson = 7,      ///< an answer or a stream frame was not valid JSON
  LimitExceeded = 8,      ///< a byte or count limit was passed
  RequestCancelled = 9,   ///< the request's cancellation fired
  TimedOut = 10,          ///< the deadline passed, or the client timed out
  WorkingWindow = 11,     ///< a local Ollama server loaded a smaller window than asked
  InvalidToolInput = 12,  ///< a streamed tool input was not valid JSON
};

/// An error of the model client. Its message names the provider (or is a
/// whole sentence) and never holds the request's credential.
struct ModelApiError {
  std::string message;
  /// The HTTP status, for HttpStatus and Redirected only.
  std::optional<std::uint16_t> status;
  ProviderErrorKind kind = ProviderErrorKind::InvalidRequest;
  friend bool operator==(const ModelApiError&, const ModelApiError&) = default;
};

/// The client's half of the system names the same record this way.
using ProviderHttpError = ModelApiError;

/// An error of the given kind with a copy of the text and no status.
ModelApiError new_stream_error(ProviderErrorKind kind, std::string text);
/// A refusal before sending: InvalidRequest with the text.
ModelApiError invalid_request(std::string text);

/// "{label}: provider {subject} exceeded the configured limit ({limit})."
/// (the limit in plain decimal); LimitExceeded.
ModelApiError limit_exceeded_error(std::string_view label, std::string_view subject, std::uint64_t limit);
/// "{label}: the response did not finish before the request deadline."
/// (TimedOut) when `deadline`, else "{label}: request cancelled."
/// (RequestCancelled).
ModelApiError request_stopped_error(std::string_view label, bool deadline);

/// The text with every non-overlapping occurrence of the secret, scanned from
/// the left, replaced by "[redacted]"; unchanged without a secret (an empty
/// secret counts as none).
std::string redact_secret(std::optional<std::string_view> secret, std::string_view text);
/// The client's name for redact_secret.
inline std::string redact_api_key(std::string_view text, std::optional<std::string_view> key) {
  return redact_secret(key, text);
}

}  // namespace brackmoor::providers
