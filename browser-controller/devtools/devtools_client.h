// The DevTools client over a browser's pipe ("--remote-debugging-pipe": the
// browser reads commands on its descriptor 3 and writes responses and events
// on 4). Messages are JSON texts ended by NUL; commands carry ids never used
// again, sessions are flat (each command and event of a page names its
// "sessionId"), and each command waits at most its limit for the response.
//
// One task, handle(), is the connection's only reader: it settles the
// commands (whatever order the responses come in, ignoring ids never asked)
// and hands events to their streams. Writers from any task take turns on the
// browser's input. A message over 67,108,864 bytes or one that is not JSON
// ends the connection, and so does close(): every pending command fails at
// once with the end's error.
#pragma once

#include "browser-controller/devtools/devtools_error.h"
#include "browser-controller/devtools/event_stream.h"
#include "common/async/task.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class any_io_executor;
namespace posix {
template <typename Executor>
class basic_stream_descriptor;
}  // namespace posix
}  // namespace boost::asio

namespace brackmoor::browser {

/// One end of the pipe (common::os::Child::Pipe).
using PipeEnd = boost::asio::posix::basic_stream_descriptor<boost::asio::any_io_executor>;

/// How long a command waits for its response.
inline constexpr std::chrono::seconds kDevToolsCommandTimeout{30};

/// What a client is made of.
struct DevToolsOptions {
  /// Each command's limit, from its write to its response.
  std::chrono::steady_clock::duration command_timeout = kDevToolsCommandTimeout;
  /// Events a stream holds for its reader (see kEventStreamRoom).
  std::size_t event_room = kEventStreamRoom;
};

/// A command's "result", or why there is none.
using DevToolsResult = std::expected<boost::json::value, DevToolsError>;
/// The outcome of a command whose result carries nothing wanted.
using DevToolsDone = std::expected<void, DevToolsError>;

/// What Target.getTargets tells of one target.
struct TargetInfo {
  std::string target_id;  ///< "targetId"
  std::string type;       ///< "type": "page", "iframe", "service_worker", ...
  std::string title;      ///< "title"
  std::string url;        ///< "url"
  std::optional<std::string> opener_id;  ///< "openerId", when another target opened it
  bool attached = false;  ///< "attached"
};

class DevToolsSession;

namespace detail {
struct ClientState;
}  // namespace detail

/// A cheap copyable handle; copies share one connection.
class DevToolsClient {
 public:
  /// A client over the browser's input (`to_browser`, its descriptor 3) and
  /// output (`from_browser`, its 4). Nothing is read until handle() runs.
  static DevToolsClient open(PipeEnd to_browser, PipeEnd from_browser, DevToolsOptions options = {});

  /// The connection's handler, to be run once as a task of its own: reads
  /// until the connection ends and returns why (Closed, Read, InvalidMessage,
  /// TooLarge, or Stopped after close()). Abandoned, it ends the connection.
  common::async::Task<DevToolsError> handle() const;
  /// Ends the connection (Stopped) unless it has ended, and the browser's
  /// input with it when no write is under way; never waits.
  void close() const;
  /// Why the connection ended, once it has.
  std::optional<DevToolsError> ended() const;
  /// Commands waiting for their responses right now.
  std::size_t pending_commands() const;

  /// One command to the browser itself.
  common::async::Task<DevToolsResult> command(std::string method, boost::json::object params = {}) const;
  /// The browser's events named `method` from now on.
  EventStream subscribe(std::string_view method) const;

  /// Target.setDiscoverTargets: the target events of every target, or none.
  common::async::Task<DevToolsDone> set_discover_targets(bool discover) const;
  /// Target.getTargets.
  common::async::Task<std::expected<std::vector<TargetInfo>, DevToolsError>> get_targets() const;
  /// Target.createTarget with `url`: the new page's target id.
  common::async::Task<std::expected<std::string, DevToolsError>> create_target(std::string url) const;
  /// Target.attachToTarget with flatten: a session on the target.
  common::async::Task<std::expected<DevToolsSession, DevToolsError>> attach_to_target(std::string target_id) const;
  /// A new page at `url`, attached: create_target, then attach_to_target.
  common::async::Task<std::expected<DevToolsSession, DevToolsError>> new_page(std::string url) const;
  /// Target.closeTarget.
  common::async::Task<DevToolsDone> close_target(std::string target_id) const;

 private:
  friend class DevToolsSession;
  explicit DevToolsClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace brackmoor::browser
