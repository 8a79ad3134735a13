// Cuts a streamed answer's bytes into JSON frames: server-sent events for
// the responses, chat and anthropic styles, one JSON value per line for the
// ollama style.
#pragma once

#include "providers/api/model_api_error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// One item the framer yields: a JSON value, or (absent) the end marker
/// "[DONE]".
using StreamItem = std::optional<boost::json::value>;

/// Why the framer stopped: a line or an event above the frame limit, or a
/// frame that is not JSON.
struct FramerError {
  enum class Kind : std::uint8_t { FrameLimit, MalformedJson };
  Kind kind = Kind::MalformedJson;  ///< which of the two
  /// The frame byte limit, for FrameLimit.
  std::uint64_t limit = 0;
  /// The JSON reader's description of the fault, for MalformedJson.
  std::string detail;
  friend bool operator==(const FramerError&, const FramerError&) = default;
};

/// The framing state of one streamed answer; feed it every chunk in order,
/// then finish it once.
struct StreamFramer {
  /// The part of the current line received so far.
  std::string line_buffer;
  /// The data of the open server-sent event, its lines joined by line feeds.
  std::string event_data;
  /// The most bytes of one line and of one event's data.
  std::uint64_t frame_byte_limit = 16'777'216;
  /// Data lines held in `event_data`; 0 while no event is open.
  std::uint64_t pending_data_lines = 0;
  /// One JSON value per line (ollama) rather than server-sent events.
  bool ndjson = false;
  /// The previous chunk ended with a carriage return, so a line feed that
  /// starts the next chunk belongs to it.
  bool cr_pending = false;
  /// True until the first line was handled: only that line may start with a
  /// byte order mark.
  bool bom_check = true;
  /// "[DONE]" was seen; later bytes are ignored.
  bool finished = false;
};

/// A framer for one answer: NDJSON mode or server-sent events, and the frame
/// byte limit.
StreamFramer new_stream_framer(bool ndjson, std::uint64_t frame_byte_limit);

/// Frames one chunk, appending complete frames to `items`. Items added
/// before a failure stay in the list. A finished framer ignores the chunk.
std::expected<void, FramerError> feed_stream_bytes(StreamFramer& framer, std::string_view chunk,
                                                   std::vector<StreamItem>& items);
/// At the end of the body: frames a last line without a line end and an
/// event left open.
std::expected<void, FramerError> finish_stream_frames(StreamFramer& framer, std::vector<StreamItem>& items);

/// The client's error for a framer failure: the "stream frame bytes" limit
/// error (LimitExceeded), or "{label}: provider sent malformed stream JSON
/// ({detail})." (MalformedJson).
ModelApiError stream_frame_error(std::string_view label, const FramerError& error);
/// The exchange's name for stream_frame_error.
inline ModelApiError malformed_stream_error(std::string_view label, const FramerError& error) {
  return stream_frame_error(label, error);
}

}  // namespace brackmoor::providers
