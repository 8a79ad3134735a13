// The provider drivers' error value: a kind code and the sentence the user
// sees, with what a driver's failed round carries beside them.
#pragma once

#include "providers/native/usage_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::providers {

/// Kind codes of `ProviderError`.
inline constexpr std::uint8_t kProviderErrorInvalid = 0;       ///< a local precondition failed
inline constexpr std::uint8_t kProviderErrorLaunch = 1;        ///< the program did not start or was not found
inline constexpr std::uint8_t kProviderErrorProtocol = 2;      ///< an answer in a form not accepted, or too late
inline constexpr std::uint8_t kProviderErrorEnded = 3;         ///< the program or its connection ended
inline constexpr std::uint8_t kProviderErrorRequest = 4;       ///< a request failed, or the turn failed
inline constexpr std::uint8_t kProviderErrorUnavailable = 5;   ///< the model service was overloaded or unavailable
inline constexpr std::uint8_t kProviderErrorRateLimited = 6;   ///< the model service answered 429
inline constexpr std::uint8_t kProviderErrorSignIn = 7;        ///< the sign-in failed
inline constexpr std::uint8_t kProviderErrorCancelled = 8;     ///< the user or the caller cancelled
inline constexpr std::uint8_t kProviderErrorTimeout = 9;       ///< a time limit ran out
inline constexpr std::uint8_t kProviderErrorUnterminated = 10; ///< a listing never ended

/// One failure of a provider driver. A failed round also carries its usage:
/// the usage entries of earlier attempts, its own when it made a request,
/// and, for a retry loop, whether and why it may be tried again.
struct ProviderError {
  std::uint8_t kind = 0;
  std::string message;
  /// A second text some drivers keep beside the message; empty otherwise.
  std::string detail;
  /// Usage entries of earlier attempts of the same round, in order.
  std::vector<NativeUsageRecord> earlier_usage;
  /// The usage entry of the failed request itself.
  std::optional<NativeUsageRecord> usage;
  /// The provider's HTTP status, when the program reported one.
  std::optional<std::uint16_t> http_status;
  /// The round may be tried again (the driver's own rule decides).
  bool retryable = false;
  /// The model service was overloaded or unavailable.
  bool transient = false;
  /// Tools ran or were announced before the failure.
  bool work_may_have_run = false;
  /// The program's own session id, for a later resume.
  std::optional<std::string> session_id;

  bool cancelled() const { return kind == kProviderErrorCancelled; }
};

/// A failure of `kind` with a copy of `message` and nothing else.
ProviderError new_provider_error(std::uint8_t kind, std::string message);

}  // namespace brackmoor::providers
