// The reader of the engine's output: line by line, strictly in order,
// results to their waiting calls, events to their windows and host
// requests to the window side. It runs on the engine thread and never
// waits for the work it hands on.
#pragma once

#include "shell/link/long_values.h"
#include "shell/link/native_frames.h"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::shell {

struct Bridge;

/// A long "result" or "event" line read only as far as its value's start.
struct RawEngineLine {
  enum class Kind { Result, Event };
  Kind kind = Kind::Result;
  std::uint64_t id = 0;    ///< a result's call id
  std::string window;      ///< an event's window label
  std::string channel;     ///< an event's channel
  std::string_view value;  ///< the value's JSON text, as the engine wrote it
};

/// The head of such a line, read as far as its value's first byte.
struct RawEngineHead {
  RawEngineLine line;           ///< its kind, id, window and channel; no value yet
  std::size_t value_begin = 0;  ///< where the value begins in the line
};

/// One engine start's reader.
class EngineReader : public std::enable_shared_from_this<EngineReader> {
 public:
  /// Reads `output` for the start of `generation`.
  EngineReader(std::shared_ptr<Bridge> bridge, boost::asio::posix::stream_descriptor output,
               std::uint64_t generation);
  /// Begins reading; on the engine thread.
  void start();
  /// Ends reading without a report; on the engine thread.
  void close();

 private:
  void read_more();
  void finish(const std::shared_ptr<Bridge>& bridge);

  // A long line's value written into its reader's text as it arrives.
  struct OpenValue {
    RawEngineLine head;
    std::size_t written = 0;  ///< how far the line's bytes went into the text
    std::unique_ptr<LongValueText> text;
  };

  /// Writes what arrived of the line under way into its value's text,
  /// beginning that text once the line is long enough and its head reads.
  void write_arriving(Bridge& bridge);
  /// Hands on the line that ended.
  void line_ended(const std::shared_ptr<Bridge>& bridge, std::string_view line);

  // Weak: the engine thread never holds the last reference to the Bridge
  // that owns it.
  std::weak_ptr<Bridge> bridge_;
  boost::asio::posix::stream_descriptor output_;
  std::uint64_t generation_;
  AppLineAssembler assembler_;
  std::array<char, kAppReadBuffer> buffer_{};
  bool closed_ = false;
  /// The line under way was looked at and is not one whose value is written as it comes.
  bool read_whole_ = false;
  std::optional<OpenValue> open_;
};

/// Starts the reader of `output` for the start of `generation`, on the
/// engine thread.
void run_engine_reader(const std::shared_ptr<Bridge>& bridge, boost::asio::posix::stream_descriptor output,
                       std::uint64_t generation);

/// The head of `text`, the start of a line (its end need not have come),
/// when it begins as the engine begins a result (`{"type":"result","id":N,
/// "value":`) or an event (`{"type":"event","window":W,"channel":C,
/// "value":`) and holds at least one byte of the value; otherwise none.
std::optional<RawEngineHead> read_raw_engine_head(std::string_view text);

/// The line's parts when it is at least kRawValueMin bytes, its head reads
/// (read_raw_engine_head) and it ends with the object's close (a line feed
/// after it allowed); otherwise none, and the line is read whole.
std::optional<RawEngineLine> read_raw_engine_line(std::string_view line);

/// Handles one line of the engine (already known to be whole UTF-8).
void handle_engine_line(const std::shared_ptr<Bridge>& bridge, std::string_view line);

/// The "update-ready" host method against the current start's record.
std::expected<boost::json::value, std::string> answer_update_ready(Bridge& bridge, const boost::json::value& args);

/// "update-ready" before a start has stored its record.
inline constexpr std::string_view kUpdateBootNotInitializedText = "Native update boot is not initialized";

}  // namespace brackmoor::shell
