// Reads the framed events of a streamed answer by wire style into the
// accumulator, and forwards text, thinking and usage to the running turn.
#pragma once

#include "providers/api/model_api_error.h"
#include "providers/stream/stream_accumulator.h"
#include "providers/stream/stream_framer.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

struct StreamEventSink;

/// One event sent to the turn while a response streams; it refers to the
/// piece or usage it sends and lives only while it is sent.
struct StreamEvent {
  enum class Kind : std::uint8_t {
    Delta,     ///< {"type": "delta", "delta": piece}
    Thinking,  ///< {"type": "thinking", "delta": piece}
    Usage,     ///< {"type": "usage", "usage": the whole current usage}
  };
  Kind kind = Kind::Delta;  ///< which event
  /// The text piece of a delta or thinking event.
  std::string_view piece;
  /// The usage of a usage event.
  const boost::json::value* usage = nullptr;
};

/// The event's JSON form.
boost::json::value stream_event_json(const StreamEvent& event);
/// Sends the event's JSON form through the sink's callback (when it has one).
void send_stream_event(const StreamEventSink& sink, const StreamEvent& event);

/// Applies one framed event by the accumulator's wire style. A provider
/// error, an output-limit stop, malformed content or a passed limit ends the
/// stream with an error; everything applied before it stays.
std::expected<void, ModelApiError> parse_stream_event(StreamAccumulator& accumulator,
                                                      const boost::json::value& event,
                                                      const StreamEventSink& sink);

/// Appends a text (or thinking) piece and forwards it: nothing unless the
/// piece is a non-empty text; the "output bytes" limit covers text and
/// thinking together; text is sent only when the sink forwards text.
std::expected<void, ModelApiError> emit_stream_text(StreamAccumulator& accumulator, const boost::json::value* piece,
                                                    bool thinking, const StreamEventSink& sink);

/// The event's "index" as an anthropic content-block index: a non-negative
/// integer below the output item count limit.
std::expected<std::uint64_t, ModelApiError> read_block_index(const StreamAccumulator& accumulator,
                                                             const boost::json::value& event);

/// Copies every member of `usage` into the stored usage object (made an
/// object first when it is not one) and marks it changed.
void merge_usage(StreamAccumulator& accumulator, const boost::json::object& usage);

/// Appends a text piece to a text field of a stored content block; nothing
/// when the piece is not a text or the block is not an object.
void append_block_field(StreamAccumulator& accumulator, std::uint64_t index, std::string_view field,
                        const boost::json::value* piece);

/// Parses the framed items in order (end markers skipped), sending the usage
/// after each when it changed, also after a failed one. The list is empty
/// afterwards; items after the first failure are dropped unparsed.
std::expected<void, ModelApiError> parse_stream_events(StreamAccumulator& accumulator,
                                                       std::vector<StreamItem>& events,
                                                       const StreamEventSink& sink);

/// When the usage changed: clears the mark and, when usage is present,
/// sends it as a usage event (whatever the sink's forward-text flag says).
void emit_usage_if_changed(StreamAccumulator& accumulator, const StreamEventSink& sink);

}  // namespace brackmoor::providers
