// Runs a whole streamed body through the framer and the parser the way the
// exchange does, chunk by chunk, and records what reached the sink.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/api/stream_limits.h"
#include "providers/api/wire_style.h"
#include "providers/stream/stream_accumulator.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostream>

namespace brackmoor::providers {
/// Shows an error in test failures by its kind and message.
void PrintTo(const ModelApiError& error, std::ostream* out);
}  // namespace brackmoor::providers

namespace brackmoor::providers::testing {

/// What a run left behind.
struct StreamRun {
  StreamAccumulator accumulator;
  /// The error that ended the stream, if one did.
  std::optional<ModelApiError> error;
  /// The events the sink received, as compact JSON texts.
  std::vector<std::string> events;
  /// The framer saw "[DONE]".
  bool saw_end_marker = false;
};

/// How a run is set up.
struct StreamRunOptions {
  StreamLimits limits;
  std::optional<std::string> secret;
  bool forward_text = true;
  /// Bytes per chunk; 0 feeds the body whole.
  std::size_t chunk_size = 0;
};

/// The provider label every run uses.
inline constexpr std::string_view kRunLabel = "Local";

/// Frames and parses `body` as the given wire style streams it.
StreamRun run_stream(WireStyle style, std::string_view body, const StreamRunOptions& options = {});

/// Server-sent events: each JSON text as one "data:" line and a blank line.
std::string sse_body(const std::vector<std::string>& events);
/// Newline-delimited JSON: each text on its own line.
std::string ndjson_body(const std::vector<std::string>& lines);
/// The body the style streams the texts in (NDJSON for ollama).
std::string stream_body(WireStyle style, const std::vector<std::string>& events);

}  // namespace brackmoor::providers::testing
