#include "mcp/transport/sse_reader.h"

#include "common/text/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace brackmoor::mcp {

namespace {

constexpr std::string_view kDataField = "data:";

/// Most input is ASCII: whole blocks are or-ed together before one test, so
/// the loop runs at memory speed.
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

}  // namespace

void SseEventReader::keep_data() {
  if (has_data_ && !in_data_) {
    data_.assign(single_);
    in_data_ = true;
  }
  single_ = {};
}

std::optional<SseEventReader::Failure> SseEventReader::add_chunk(std::string_view chunk) {
  stream_bytes_ += chunk.size();
  if (stream_bytes_ > kStreamLimit) return Failure{"MCP HTTP SSE stream exceeded the size limit."};
  keep_data();
  const bool chunk_ascii = is_ascii(chunk);
  if (pending_at_ >= pending_.size()) {
    pending_.assign(chunk);
    pending_ascii_ = chunk_ascii;
  } else {
    pending_.erase(0, pending_at_);
    pending_.append(chunk);
    pending_ascii_ = pending_ascii_ && chunk_ascii;
  }
  pending_at_ = 0;
  return std::nullopt;
}

const char* SseEventReader::end_line(std::string_view line, bool stable, bool ascii) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!ascii && !is_ascii(line) && !common::text::is_valid_utf8(line)) return "MCP HTTP SSE stream was not UTF-8.";
  const bool data_line = line.starts_with(kDataField);
  event_bytes_ += line.size() + 1;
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
      keep_data();
      if (has_data_) data_ += '\n';
      data_ += value;
      in_data_ = true;
    }
    has_data_ = true;
  }
  return nullptr;
}

SseEventReader::Next SseEventReader::next_event() {
  if (data_handed_out_) {
    data_.clear();
    data_handed_out_ = false;
  }
  while (pending_at_ < pending_.size()) {
    const char* start = pending_.data() + pending_at_;
    const std::size_t left = pending_.size() - pending_at_;
    const void* feed = std::memchr(start, '\n', left);
    const std::size_t take = feed == nullptr ? left : static_cast<std::size_t>(static_cast<const char*>(feed) - start);
    if (line_.size() + take > kLineLimit) return Failure{"MCP SSE line exceeded the size limit."};
    pending_at_ += take;
    if (feed == nullptr) {
      line_.append(start, take);
      break;
    }
    ++pending_at_;
    // A line within one chunk is read where it lies.
    const char* failed = nullptr;
    if (line_.empty()) {
      failed = end_line(std::string_view(start, take), true, pending_ascii_);
    } else {
      line_.append(start, take);
      failed = end_line(line_, false, false);
      line_.clear();
    }
    if (failed != nullptr) return Failure{failed};
    if (ready_) {
      const std::string_view text = *ready_;
      ready_.reset();
      return Event{text};
    }
  }
  return NeedMore{};
}


}  // namespace brackmoor::mcp
