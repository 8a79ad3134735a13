#include "providers/stream/stream_framer.h"

#include "providers/api/json_fields.h"
#include "providers/api/stream_limits.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;

constexpr std::string_view kFramerDoneMarker = "[DONE]";
constexpr std::string_view kFramerByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSseDataField = "data";
constexpr std::string_view kMalformedStreamJsonText = "{}: provider sent malformed stream JSON ({}).";

// What one frame's text turned out to be.
enum class FrameShape : std::uint8_t { End, Blank, Json, NotJson };

struct FrameReading {
  FrameShape shape = FrameShape::Blank;
  bj::value value;
  std::string detail;  // the reader's text, for NotJson
};

// A byte that is ASCII and not white space: a frame text that starts and
// ends with one needs no trimming, which spares the Unicode look-up on
// nearly every frame.
bool plain_ascii_edge(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && byte != ' ' && (byte < '\t' || byte > '\r');
}

std::string_view trim_frame_text(std::string_view text) {
  if (!text.empty() && plain_ascii_edge(text.front()) && plain_ascii_edge(text.back())) return text;
  return common::text::trim(text);
}

// Reads a frame's text as UTF-8 with ill-formed sequences replaced, trimmed.
// Trimming the raw bytes gives the same bounds as trimming the replaced text
// (a replacement character is never white space), and well-formed text needs
// no replacing, so the copy is made only when the strict reader refuses the
// raw bytes and they turn out to be ill-formed.
FrameReading read_frame_text(std::string_view raw) {
  const std::string_view text = trim_frame_text(raw);
  if (text == kFramerDoneMarker) return {FrameShape::End, {}, {}};
  if (text.empty()) return {FrameShape::Blank, {}, {}};
  auto parsed = common::json::parse(text);
  if (!parsed && !common::text::is_valid_utf8(text)) {
    parsed = common::json::parse(common::text::to_valid_utf8_lossy(text));
  }
  if (!parsed) return {FrameShape::NotJson, {}, parsed.error().display()};
  return {FrameShape::Json, std::move(*parsed), {}};
}

// Null, false, zero and the empty text are frames without content.
void add_frame_value(bj::value value, std::vector<StreamItem>& items) {
  if (json_truthy(value)) items.emplace_back(std::move(value));
}

FramerError frame_limit_error(const StreamFramer& framer) {
  return FramerError{FramerError::Kind::FrameLimit, framer.frame_byte_limit, {}};
}

// Applies one finished frame text: the end marker, nothing, or a value.
std::expected<void, FramerError> apply_frame_text(StreamFramer& framer, std::string_view raw,
                                                  std::vector<StreamItem>& items) {
  FrameReading reading = read_frame_text(raw);
  switch (reading.shape) {
    case FrameShape::End:
      items.emplace_back(std::nullopt);
      framer.finished = true;
      return {};
    case FrameShape::Blank: return {};
    case FrameShape::Json: add_frame_value(std::move(reading.value), items); return {};
    case FrameShape::NotJson: break;
  }
  return std::unexpected(FramerError{FramerError::Kind::MalformedJson, 0, std::move(reading.detail)});
}

std::expected<void, FramerError> dispatch_sse_event(StreamFramer& framer, std::vector<StreamItem>& items) {
  const std::string data = std::exchange(framer.event_data, {});
  framer.pending_data_lines = 0;
  return apply_frame_text(framer, data, items);
}

std::expected<void, FramerError> handle_sse_line(StreamFramer& framer, std::string_view line,
                                                 std::vector<StreamItem>& items) {
  if (line.empty()) {
    if (framer.pending_data_lines > 0) return dispatch_sse_event(framer, items);
    return {};
  }
  if (line.front() == ':') return {};
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name != kSseDataField) return {};

  if (framer.pending_data_lines > 0) {
    if (framer.event_data.size() + 1 + value.size() > framer.frame_byte_limit) {
      return std::unexpected(frame_limit_error(framer));
    }
    framer.event_data += '\n';
    framer.event_data.append(value);
    ++framer.pending_data_lines;
    return {};
  }
  // A data line that is a whole JSON value is a frame at once; one that is
  // not opens an event that the next blank line (or the end) completes.
  FrameReading reading = read_frame_text(value);
  switch (reading.shape) {
    case FrameShape::End:
      items.emplace_back(std::nullopt);
      framer.finished = true;
      break;
    case FrameShape::Blank: break;
    case FrameShape::Json: add_frame_value(std::move(reading.value), items); break;
    case FrameShape::NotJson:
      framer.event_data.assign(value);
      framer.pending_data_lines = 1;
      break;
  }
  return {};
}

std::expected<void, FramerError> handle_line(StreamFramer& framer, std::string_view line,
                                             std::vector<StreamItem>& items) {
  if (framer.bom_check) {
    framer.bom_check = false;
    if (line.starts_with(kFramerByteOrderMark)) line.remove_prefix(kFramerByteOrderMark.size());
  }
  if (!framer.ndjson) return handle_sse_line(framer, line, items);
  // Newline-delimited JSON: "[DONE]" is skipped and the stream goes on.
  FrameReading reading = read_frame_text(line);
  switch (reading.shape) {
    case FrameShape::End:
    case FrameShape::Blank: return {};
    case FrameShape::Json: add_frame_value(std::move(reading.value), items); return {};
    case FrameShape::NotJson: break;
  }
  return std::unexpected(FramerError{FramerError::Kind::MalformedJson, 0, std::move(reading.detail)});
}

// The offset of the next line end at or after `from`, or npos.
std::size_t find_line_end(const StreamFramer& framer, std::string_view chunk, std::size_t from) {
  const char* begin = chunk.data() + from;
  const std::size_t rest = chunk.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', rest));
  const std::size_t before_lf = lf != nullptr ? static_cast<std::size_t>(lf - begin) : rest;
  if (!framer.ndjson) {
    if (const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', before_lf)); cr != nullptr) {
      return from + static_cast<std::size_t>(cr - begin);
    }
  }
  return lf != nullptr ? from + before_lf : std::string_view::npos;
}

}  // namespace

StreamFramer new_stream_framer(bool ndjson, std::uint64_t frame_byte_limit) {
  StreamFramer framer;
  framer.ndjson = ndjson;
  framer.frame_byte_limit = frame_byte_limit;
  return framer;
}

std::expected<void, FramerError> feed_stream_bytes(StreamFramer& framer, std::string_view chunk,
                                                   std::vector<StreamItem>& items) {
  if (chunk.empty() || framer.finished) return {};
  std::size_t pos = 0;
  if (framer.cr_pending) {
    framer.cr_pending = false;
    if (chunk.front() == '\n') pos = 1;
  }
  while (pos < chunk.size()) {
    const std::size_t end = find_line_end(framer, chunk, pos);
    if (end == std::string_view::npos) {
      const std::size_t rest = chunk.size() - pos;
      if (framer.line_buffer.size() + rest > framer.frame_byte_limit) {
        return std::unexpected(frame_limit_error(framer));
      }
      framer.line_buffer.append(chunk.substr(pos));
      return {};
    }
    const std::size_t length = end - pos;
    if (framer.line_buffer.size() + length > framer.frame_byte_limit) {
      return std::unexpected(frame_limit_error(framer));
    }
    // A line that lies whole in the chunk is read in place.
    std::string_view line = chunk.substr(pos, length);
    if (!framer.line_buffer.empty()) {
      framer.line_buffer.append(line);
      line = framer.line_buffer;
    }
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos < chunk.size() && chunk[pos] == '\n') {
        ++pos;
      } else if (pos == chunk.size()) {
        framer.cr_pending = true;
      }
    }
    auto handled = handle_line(framer, line, items);
    framer.line_buffer.clear();
    if (!handled) return handled;
    if (framer.finished) return {};
  }
  return {};
}

std::expected<void, FramerError> finish_stream_frames(StreamFramer& framer, std::vector<StreamItem>& items) {
  if (framer.finished) return {};
  if (!framer.line_buffer.empty()) {
    const std::string line = std::exchange(framer.line_buffer, {});
    if (auto handled = handle_line(framer, line, items); !handled) return handled;
  }
  if (!framer.finished && framer.pending_data_lines > 0) return dispatch_sse_event(framer, items);
  return {};
}

ModelApiError stream_frame_error(std::string_view label, const FramerError& error) {
  if (error.kind == FramerError::Kind::FrameLimit) {
    return limit_exceeded_error(label, kStreamFrameBytesSubject, error.limit);
  }
  return new_stream_error(ProviderErrorKind::MalformedJson,
                          fmt::format(kMalformedStreamJsonText, label, error.detail));
}

}  // namespace brackmoor::providers
