/*
 * Splits a byte stream into lines and gathers data lines into events; input is fed by add_chunk
 * and drained by calling next_event until it returns NeedMore. An event whose single data line
 * lies whole in the pending input is handed out as a view of it, and other events are assembled in
 * data_. A caller must finish with an event before its next call, which may overwrite the text. An
 * event is given out only at its blank line, so one cut off by the end of the stream is not
 * delivered.
 */
#include "mcp/transport/sse_reader.h"

#include "common/text/text.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brackmoor::mcp {

namespace {

constexpr std::string_view kDataField = "data:";

/// Where a line ends in the input: its length up to the line feed (or the
/// whole input when it has none), whether a line feed was found, and
/// whether those bytes are all ASCII.
struct LineScan {
  std::size_t length;
  bool ended;
  bool ascii;
};

#if defined(__SSE2__)
/// One pass finds the line feed and sees every byte's high bit, sixteen
/// bytes at a time, so that no separate pass checks the input for ASCII.
inline LineScan scan_line(const char* from, std::size_t size) {
  const char* at = from;
  const char* const end = from + size;
  const __m128i feed = _mm_set1_epi8('\n');
  unsigned high = 0;
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
    const auto tops = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    if (feeds != 0) {
      const auto offset = static_cast<unsigned>(std::countr_zero(feeds));
      // Only bytes before the line feed belong to this line: with offset 3 the mask is 7, so a
      // non-ASCII byte after the feed does not count against it.
      high |= tops & ((1u << offset) - 1);
      return {static_cast<std::size_t>(at - from) + offset, true, high == 0};
    }
    high |= tops;
    at += 16;
  }
  for (; at != end; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '\n') return {static_cast<std::size_t>(at - from), true, high == 0};
    high |= byte & 0x80u;
  }
  return {size, false, high == 0};
}
#else
/// Most input is ASCII: whole blocks are or-ed together before one test.
bool is_ascii(std::string_view text) {
  const char* at = text.data();
  std::size_t left = text.size();
  while (left >= 64) {
    std::uint64_t words[8];
    std::memcpy(words, at, 64);
    std::uint64_t seen = 0;
    for (std::uint64_t word : words) seen |= word;
    if ((seen & 0x8080808080808080ULL) != 0) return false;
    at += 64;
    left -= 64;
  }
  unsigned char seen = 0;
  for (; left > 0; --left, ++at) seen |= static_cast<unsigned char>(*at);
  return (seen & 0x80) == 0;
}

inline LineScan scan_line(const char* from, std::size_t size) {
  const void* feed = std::memchr(from, '\n', size);
  const std::size_t length = feed == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(feed) - from);
  return {length, feed != nullptr, is_ascii(std::string_view(from, length))};
}
#endif

}  // namespace

void SseEventReader::keep_data() {
  // single_ points into pending_, so its text must be copied out before pending_ changes or a
  // second data line is joined to it.
  if (has_data_ && !in_data_) {
    data_.assign(single_);
    in_data_ = true;
  }
  single_ = {};
}

void SseEventReader::join_data(std::string_view value) {
  keep_data();
  // The flag decides rather than the length of data_, so an empty first data line still gets its
  // line feed.
  if (has_data_) data_ += '\n';
  data_ += value;
  in_data_ = true;
}

std::optional<SseEventReader::Failure> SseEventReader::add_chunk(std::string_view chunk) {
  // The count runs over the reader's whole life: exactly 524288 bytes pass, and once it goes
  // beyond that, later calls fail too.
  stream_bytes_ += chunk.size();
  if (stream_bytes_ > kStreamLimit) return Failure{"MCP HTTP SSE stream exceeded the size limit."};
  keep_data();
  if (pending_at_ >= pending_.size()) {
    pending_.assign(chunk);
  } else {
    pending_.erase(0, pending_at_);
    pending_.append(chunk);
  }
  pending_at_ = 0;
  return std::nullopt;
}

inline const char* SseEventReader::end_line(std::string_view line, bool stable, bool ascii) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Whole lines are checked, so a character split between two chunks has been rejoined in line_
  // before this test.
  if (!ascii && !common::text::is_valid_utf8(line)) return "MCP HTTP SSE stream was not UTF-8.";
  const bool data_line = line.starts_with(kDataField);
  event_bytes_ += line.size() + 1;
  // Weighted counting adds the bytes after the colon a second time: "data: abc" has 9 bytes and
  // costs 10 in Plain but 14 in DataWeighted.
  if (data_line && counting_ == Counting::DataWeighted) event_bytes_ += line.size() - kDataField.size();
  if (event_bytes_ > kEventLimit) return "MCP SSE event exceeded the size limit.";
  if (line.empty()) {
    if (has_data_) {
      if (in_data_) {
        ready_ = std::string_view(data_);
        data_handed_out_ = true;
      } else {
        ready_ = single_;
      }
    } else {
      data_.clear();
    }
    single_ = {};
    has_data_ = false;
    in_data_ = false;
    event_bytes_ = 0;
  } else if (data_line) {
    std::string_view value = line.substr(kDataField.size());
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (!has_data_ && stable) {
      single_ = value;
    } else {
      join_data(value);
    }
    has_data_ = true;
  }
  return nullptr;
}

SseEventReader::Next SseEventReader::next_event() {
  // Clearing waits until here because the event returned last time may be a view of data_.
  if (data_handed_out_) {
    data_.clear();
    data_handed_out_ = false;
  }
  const char* const input = pending_.data();
  const std::size_t size = pending_.size();
  std::size_t at = pending_at_;
  while (at < size) {
    const char* const start = input + at;
    const LineScan scan = scan_line(start, size - at);
    const std::size_t take = scan.length;
    // Checked before the copy, so line_ cannot grow past 65536 bytes, carriage return included.
    // pending_at_ stays at this piece's start, so calling again fails the same way.
    if (line_.size() + take > kLineLimit) {
      pending_at_ = at;
      return Failure{"MCP SSE line exceeded the size limit."};
    }
    at += take;
    if (!scan.ended) {
      line_.append(start, take);
      line_ascii_ = line_ascii_ && scan.ascii;
      break;
    }
    ++at;
    // A line within one chunk is read where it lies.
    const char* failed = nullptr;
    if (line_.empty()) [[likely]] {
      failed = end_line(std::string_view(start, take), true, scan.ascii);
    } else {
      line_.append(start, take);
      failed = end_line(line_, false, line_ascii_ && scan.ascii);
      line_.clear();
      line_ascii_ = true;
    }
    if (failed != nullptr) {
      pending_at_ = at;
      return Failure{failed};
    }
    if (ready_) {
      pending_at_ = at;
      const std::string_view text = *ready_;
      ready_.reset();
      return Event{text};
    }
  }
  pending_at_ = at;
  return NeedMore{};
}

}  // namespace brackmoor::mcp
