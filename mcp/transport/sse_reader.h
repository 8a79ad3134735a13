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
  /// An event's data, valid until the next call of add_chunk or next_event:
  /// an event whose data is one line is read where it lies in the input.
  struct Event {
    std::string_view text;
  };
  /// One of the reader's fixed texts.
  struct Failure {
    std::string_view text;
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
  /// `stable` when the line lies in the pending input, which stays put
  /// until the next chunk; `ascii` when its bytes are known to be ASCII.
  /// The failure's text, or null.
  const char* end_line(std::string_view line, bool stable, bool ascii);
  /// Moves an event's single data line out of the input into data_.
  void keep_data();
  /// Adds a data line's value to data_.
  void join_data(std::string_view value);

  Counting counting_;
  std::size_t stream_bytes_ = 0;
  std::string pending_;
  std::size_t pending_at_ = 0;
  /// A line begun in an earlier chunk.
  std::string line_;
  /// Every byte of line_ is ASCII.
  bool line_ascii_ = true;
  /// The current event's data lines, joined by line feeds, once it has
  /// more than one or its line did not lie in the input.
  std::string data_;
  /// The current event's one data line while it lies in the input.
  std::string_view single_;
  bool has_data_ = false;
  bool in_data_ = false;
  /// data_ holds the event handed out last; cleared at the next call.
  bool data_handed_out_ = false;
  std::size_t event_bytes_ = 0;
  std::optional<std::string_view> ready_;
};

}  // namespace brackmoor::mcp
