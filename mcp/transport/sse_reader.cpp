#include "mcp/transport/sse_reader.h"

#include "common/text/text.h"

#include <cstring>
#include <utility>

namespace brackmoor::mcp {

namespace {

constexpr std::string_view kDataField = "data:";

}  // namespace

std::optional<SseEventReader::Failure> SseEventReader::add_chunk(std::string_view chunk) {
  stream_bytes_ += chunk.size();
  if (stream_bytes_ > kStreamLimit) return Failure{"MCP HTTP SSE stream exceeded the size limit."};
  pending_.erase(0, pending_at_);
  pending_at_ = 0;
  pending_.append(chunk);
  return std::nullopt;
}

SseEventReader::Next SseEventReader::next_event() {
  while (pending_at_ < pending_.size()) {
    const char* start = pending_.data() + pending_at_;
    const std::size_t left = pending_.size() - pending_at_;
    const void* feed = std::memchr(start, '\n', left);
    const std::size_t take = feed == nullptr ? left : static_cast<std::size_t>(static_cast<const char*>(feed) - start);
    if (line_.size() + take > kLineLimit) return Failure{"MCP SSE line exceeded the size limit."};
    line_.append(start, take);
    pending_at_ += take;
    if (feed == nullptr) break;
    ++pending_at_;
    if (auto failed = end_line()) return std::move(*failed);
    if (ready_) {
      Event event = std::move(*ready_);
      ready_.reset();
      return event;
    }
  }
  return NeedMore{};
}

std::optional<SseEventReader::Failure> SseEventReader::end_line() {
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!common::text::is_valid_utf8(line)) return Failure{"MCP HTTP SSE stream was not UTF-8."};
  const bool data_line = std::string_view(line).starts_with(kDataField);
  event_bytes_ += line.size() + 1;
  if (data_line && counting_ == Counting::DataWeighted) event_bytes_ += line.size() - kDataField.size();
  if (event_bytes_ > kEventLimit) return Failure{"MCP SSE event exceeded the size limit."};
  if (line.empty()) {
    if (!data_.empty()) {
      std::string text;
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i != 0) text += '\n';
        text += data_[i];
      }
      ready_ = Event{std::move(text)};
    }
    data_.clear();
    event_bytes_ = 0;
    return std::nullopt;
  }
  if (data_line) {
    std::string_view value = std::string_view(line).substr(kDataField.size());
    if (value.starts_with(' ')) value.remove_prefix(1);
    data_.emplace_back(value);
  }
  return std::nullopt;
}

}  // namespace brackmoor::mcp
