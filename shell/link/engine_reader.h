// The reader of the engine's output: line by line, strictly in order,
// results to their waiting calls, events to their windows and host
// requests to the window side. It runs on the engine thread and never
// waits for the work it hands on.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/link/native_frames.h"

namespace brackmoor::shell {

struct Bridge;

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

  // Weak: the engine thread never holds the last reference to the Bridge
  // that owns it.
  std::weak_ptr<Bridge> bridge_;
  boost::asio::posix::stream_descriptor output_;
  std::uint64_t generation_;
  AppLineAssembler assembler_;
  std::array<char, kAppReadBuffer> buffer_{};
  bool closed_ = false;
};

/// Starts the reader of `output` for the start of `generation`, on the
/// engine thread.
void run_engine_reader(const std::shared_ptr<Bridge>& bridge, boost::asio::posix::stream_descriptor output,
                       std::uint64_t generation);

/// A long "result" or "event" line read only as far as its value's start.
struct RawEngineLine {
  enum class Kind { Result, Event };
  Kind kind = Kind::Result;
  std::uint64_t id = 0;  ///< a result's call id
  std::string window;    ///< an event's window label
  std::string channel;   ///< an event's channel
  std::string_view value;  ///< the value's JSON text, as the engine wrote it
};

/// The line's parts when it is at least kRawValueMin bytes and begins as
/// the engine begins a result (`{"type":"result","id":N,"value":`) or an
/// event (`{"type":"event","window":W,"channel":C,"value":`) and ends with
/// the object's close (a line feed after it allowed); otherwise none, and
/// the line is read whole.
std::optional<RawEngineLine> read_raw_engine_line(std::string_view line);

/// Handles one line of the engine (already known to be whole UTF-8).
void handle_engine_line(const std::shared_ptr<Bridge>& bridge, std::string_view line);

/// The "update-ready" host method against the current start's record.
std::expected<boost::json::value, std::string> answer_update_ready(Bridge& bridge, const boost::json::value& args);

/// "update-ready" before a start has stored its record.
inline constexpr std::string_view kUpdateBootNotInitializedText = "Native update boot is not initialized";

}  // namespace brackmoor::shell
