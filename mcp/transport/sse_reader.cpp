#include "mcp/transport/sse_reader.h"

#include "common/text/text.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace brackmoor::mcp {

namespace {

constexpr std::string_view kDataField = "data:";

/// Most lines are ASCII: eight bytes at a time, before the full check.
bool is_ascii(std::string_view text) {
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0x80) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<SseEventReader::Failure> SseEventReader::add_chunk(std::string_view chunk) {
  stream_bytes_ += chunk.size();
  if (stream_bytes_ > kStreamLimit) return Failure{"MCP HTTP SSE stream exceeded the size limit."};
  if (pending_at_ >= pending_.size()) {
    pending_.assign(chunk);
  } else {
    pending_.erase(0, pending_at_);
    pending_.append(chunk);
  }
  pending_at_ = 0;
  return std::nullopt;
}

SseEventReader::Next SseEventReader::next_event() {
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
    std::optional<Failure> failed;
    if (line_.empty()) {
      failed = end_line(std::string_view(start, take));
    } else {
      line_.append(start, take);
      failed = end_line(line_);
      line_.clear();
    }
    if (failed) return std::move(*failed);
    if (ready_) {
      Event event = std::move(*ready_);
      ready_.reset();
      return event;
    }
  }
  return NeedMore{};
}

std::optional<SseEventReader::Failure> SseEventReader::end_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_ascii(line) && !common::text::is_valid_utf8(line)) return Failure{"MCP HTTP SSE stream was not UTF-8."};
  const bool data_line = line.starts_with(kDataField);
  event_bytes_ += line.size() + 1;
  if (data_line && counting_ == Counting::DataWeighted) event_bytes_ += line.size() - kDataField.size();
  if (event_bytes_ > kEventLimit) return Failure{"MCP SSE event exceeded the size limit."};
  if (line.empty()) {
    if (has_data_) ready_ = Event{std::move(data_)};
    data_.clear();
    has_data_ = false;
    event_bytes_ = 0;
  } else if (data_line) {
    std::string_view value = line.substr(kDataField.size());
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  }
  return std::nullopt;
}

}  // namespace brackmoor::mcp
