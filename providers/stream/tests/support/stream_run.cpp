/*
 * Cuts a body into chunks, feeds them to the framer, hands the framed items to the parser after
 * each chunk and gathers events, error and accumulator in one StreamRun. The first error ends the
 * run and keeps what was gathered before it. The body helpers build input for the two framings.
 */
#include "providers/stream/tests/support/stream_run.h"

#include "providers/api/stream_context.h"
#include "providers/stream/stream_framer.h"
#include "providers/stream/stream_parser.h"

#include "common/json/json.h"

#include <algorithm>

namespace brackmoor::providers {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ModelApiError.
void PrintTo(const ModelApiError& error, std::ostream* out) {
  *out << "kind " << static_cast<int>(error.kind) << ": " << error.message;
}
}  // namespace brackmoor::providers

namespace brackmoor::providers::testing {

StreamRun run_stream(WireStyle style, std::string_view body, const StreamRunOptions& options) {
  StreamRun run{new_stream_accumulator(std::string(kRunLabel), options.limits, style, options.secret), {}, {}, false};
  StreamEventSink sink{[&run](boost::json::value event) { run.events.push_back(common::json::to_string(event)); },
                       options.forward_text};
  StreamFramer framer = new_stream_framer(streams_ndjson(style), options.limits.stream_frame_bytes);
  std::vector<StreamItem> items;
  // The step is at least 1, so the loop always advances; an empty body skips the loop.
  const std::size_t step = options.chunk_size == 0 ? std::max<std::size_t>(body.size(), 1) : options.chunk_size;
  for (std::size_t at = 0; at < body.size() && !framer.finished; at += step) {
    const auto fed = feed_stream_bytes(framer, body.substr(at, step), items);
    run.saw_end_marker = run.saw_end_marker || std::ranges::any_of(items, [](const StreamItem& i) { return !i; });
    // Parsed before the framing result is checked, so items framed ahead of a framing error still
    // reach the parser, and a parse error from the same chunk is the one reported.
    if (auto parsed = parse_stream_events(run.accumulator, items, sink); !parsed) {
      run.error = parsed.error();
      return run;
    }
    if (!fed) {
      run.error = stream_frame_error(kRunLabel, fed.error());
      return run;
    }
  }
  if (!framer.finished) {
    if (const auto finished = finish_stream_frames(framer, items); !finished) {
      run.error = stream_frame_error(kRunLabel, finished.error());
      return run;
    }
  }
  if (auto parsed = parse_stream_events(run.accumulator, items, sink); !parsed) run.error = parsed.error();
  return run;
}

std::string sse_body(const std::vector<std::string>& events) {
  std::string body;
  // The blank line ends an event, so each text has to be free of line breaks.
  for (const std::string& event : events) body += "data: " + event + "\n\n";
  return body;
}

std::string ndjson_body(const std::vector<std::string>& lines) {
  std::string body;
  for (const std::string& line : lines) body += line + "\n";
  return body;
}

std::string stream_body(WireStyle style, const std::vector<std::string>& events) {
  return streams_ndjson(style) ? ndjson_body(events) : sse_body(events);
}

}  // namespace brackmoor::providers::testing
