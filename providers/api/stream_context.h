// One streamed model request as the exchange carries it, and where its
// streamed events go.
#pragma once

#include "providers/api/provider_endpoint.h"
#include "providers/api/stream_limits.h"

#include "common/async/cancellation_token.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brackmoor::providers {

/// Receives the serialized stream events of a running request ({"type":
/// "delta" | "thinking" | "usage", ...}) and its "usage-record".
using StreamEventCallback = std::function<void(boost::json::value)>;

/// The turn's event callback and whether text pieces are forwarded; with the
/// flag clear text is still accumulated but no "delta" event is sent
/// (thinking and usage always are).
struct StreamEventSink {
  StreamEventCallback emit;
  bool forward_text = true;
};

/// Everything one model request needs, fixed when it is made.
struct ModelStreamContext {
  ProviderEndpoint endpoint;
  std::string model_id;
  /// A fresh random version-4 UUID (lower case, hyphenated).
  std::string request_id;
  /// The provider's credential; absent when there is none.
  std::optional<std::string> credential;
  boost::json::value request_body;
  std::chrono::steady_clock::duration request_time_limit = std::chrono::seconds(600);
  StreamLimits limits;
  std::uint64_t error_body_limit = 65'536;
  /// Bounds of the Ollama working-window probe ("/api/ps").
  std::uint64_t probe_reply_limit = 4'194'304;
  std::chrono::steady_clock::duration probe_time_limit = std::chrono::seconds(15);
  /// Fires to stop the request; the turn replaces it by its linked token.
  common::async::CancellationToken cancellation;
};

/// A context with copies of the four inputs, a new request id, the fixed
/// limits and a fresh token.
ModelStreamContext new_model_stream_context(ProviderEndpoint endpoint, std::optional<std::string> credential,
                                            std::string model_id, boost::json::value request_body);

}  // namespace brackmoor::providers
