// The reader of a "text/event-stream" body: chunks of bytes in, the text of
// each event's data lines out, with every line, event and the whole stream
// bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::mcp {

class SseEventReader {
 public:
  /// Plain for the answer to a POST; data-weighted for the long-lived GET stream.
  enum class Counting : unsigned char { Plain, DataWeighted };
  struct NeedMore {};
  struct Event {
    std::string text;
  };
  struct Failure {
    std::string text;
  };
  using Next = std::variant<NeedMore, Event, Failure>;

  static constexpr std::size_t kStreamLimit = 524'288;
  static constexpr std::size_t kLineLimit = 65'536;
  static constexpr std::size_t kEventLimit = 524'288;

  explicit SseEventReader(Counting counting) : counting_(counting) {}

  /// Takes the chunk as pending input; the failure when it takes the stream past its limit.
  std::optional<Failure> add_chunk(std::string_view chunk);
  /// The next complete event, the answer that more input is needed, or a failure.
  Next next_event();

 private:
  std::optional<Failure> end_line(std::string_view line);

  Counting counting_;
  std::size_t stream_bytes_ = 0;
  std::string pending_;
  std::size_t pending_at_ = 0;
  std::string line_;
  /// The current event's data lines, joined by line feeds.
  std::string data_;
  bool has_data_ = false;
  std::size_t event_bytes_ = 0;
  std::optional<Event> ready_;
};

}  // namespace brackmoor::mcp
