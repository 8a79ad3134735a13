// The fixed limits of one streamed model request.
#pragma once

#include <cstdint>

namespace brackmoor::providers {

/// Bounds on what one streamed answer may hold; every request uses these
/// values (tests lower them). The labels are the subjects of the limit errors.
struct StreamLimits {
  std::uint64_t stream_frame_bytes = 16'777'216;        ///< "stream frame bytes": one event's text
  std::uint64_t response_bytes = 268'435'456;           ///< "response bytes": body bytes received
  std::uint64_t output_bytes = 67'108'864;              ///< "output bytes": text plus thinking
  std::uint64_t tool_argument_bytes = 16'777'216;       ///< "tool argument": one call's arguments
  std::uint64_t total_tool_argument_bytes = 67'108'864; ///< "total tool argument": all calls
  std::uint64_t tool_call_count = 512;                  ///< "tool call count": distinct calls
  std::uint64_t output_item_count = 4'096;              ///< "output item count": responses items, anthropic block bound
};

/// The subjects of the limit errors.
inline constexpr const char* kStreamFrameBytesSubject = "stream frame bytes";
inline constexpr const char* kResponseBytesSubject = "response bytes";
inline constexpr const char* kOutputBytesSubject = "output bytes";
inline constexpr const char* kToolArgumentSubject = "tool argument";
inline constexpr const char* kTotalToolArgumentSubject = "total tool argument";
inline constexpr const char* kToolCallCountSubject = "tool call count";
inline constexpr const char* kOutputItemCountSubject = "output item count";

}  // namespace brackmoor::providers
