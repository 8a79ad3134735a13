// The reader of the engine's output: line by line, strictly in order,
// results to their waiting calls, events to their windows and host
// requests to the window side. It runs on the engine thread and never
// waits for the work it hands on.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>
#include <cstdint>
#include <memory>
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

/// Handles one line of the engine (already known to be whole UTF-8).
void handle_engine_line(const std::shared_ptr<Bridge>& bridge, std::string_view line);

/// The "update-ready" host method against the current start's record.
std::expected<boost::json::value, std::string> answer_update_ready(Bridge& bridge, const boost::json::value& args);

/// "update-ready" before a start has stored its record.
inline constexpr std::string_view kUpdateBootNotInitializedText = "Native update boot is not initialized";

}  // namespace brackmoor::shell
