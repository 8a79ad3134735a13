// Programs run interactively, each on a pseudo-terminal of its own: one
// manager owns every session of the engine, takes keystrokes for them,
// resizes and stops them, and reports their output (decoded as UTF-8, a
// character split across two reads kept whole), their state changes and
// their end through its event sink. Each session has three threads of its
// own: the input writer, the output reader and the exit waiter.
#pragma once

#include "files/access/file_error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::files {

/// A session's state: live while running or stopping; stopped when the
/// program ended after a stop, exited when it ended by itself.
enum class PtyState : std::uint8_t { Running = 0, Stopping = 1, Stopped = 2, Exited = 3 };

/// What a session is, copied out whole.
struct PtySessionInfo {
  std::string id;  ///< 36 lower-case hexadecimal digits and hyphens
  std::string owner;
  std::string label;
  std::string started_at;  ///< utc_now_iso8601 when it was recorded
  std::optional<std::string> ended_at;
  std::optional<std::uint32_t> pid;
  /// At the exit, when the wait gave one; a program ended by a signal
  /// records 128 plus the signal's number.
  std::optional<std::uint32_t> exit_code;
  std::uint16_t columns = 100;
  std::uint16_t rows = 30;
  PtyState state = PtyState::Running;

  friend bool operator==(const PtySessionInfo&, const PtySessionInfo&) = default;
};

/// What happens to a session.
struct PtyEvent {
  enum class Kind : std::uint8_t {
    /// One decoded read of the program's output (`data`).
    Output,
    /// After a start, when a stop begins and after a resize (`info`).
    Updated,
    /// The end, with the final state, exit code and end time (`info`).
    Exited,
  };
  Kind kind = Kind::Output;
  std::string session_id;
  std::string owner;
  std::string data;
  PtySessionInfo info;
};

/// Where the manager reports; called from callers' threads and from the
/// sessions' reader and exit-waiter threads, possibly at once. An exception
/// it lets out is caught and dropped.
class PtyEventSink {
 public:
  virtual ~PtyEventSink() = default;
  virtual void emit(PtyEvent event) = 0;
};

struct PtyManagerConfig {
  /// None: every event is dropped.
  std::shared_ptr<PtyEventSink> sink;
  /// The most sessions live at once (running or stopping, and starts in progress).
  std::size_t max_live = 4;
};

/// A program to start on a new pseudo-terminal.
struct PtyStartRequest {
  /// 1 to 200 bytes; every later operation names the same owner.
  std::string owner;
  /// The program's path, 1 to 4,096 bytes; run directly, never through a shell.
  std::string program;
  std::vector<std::string> arguments;
  /// Set after TERM=xterm-256color and COLORTERM=truecolor (either left out
  /// when named here) and after the removals; later pairs win.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> remove;
  /// False starts the program from an empty environment.
  bool inherit_environment = true;
  /// The working folder; its canonical path is the one used.
  std::filesystem::path folder;
  /// A fresh id when none; a given one is lower-cased.
  std::optional<std::string> id;
  /// The program's file name when none.
  std::optional<std::string> label;
  std::optional<std::uint16_t> columns;  ///< 100 when none; 2 to 400
  std::optional<std::uint16_t> rows;     ///< 30 when none; 2 to 200
};

class PtySessionManager;

std::shared_ptr<PtySessionManager> new_pty_session_manager(PtyManagerConfig config);

/// Starts the program and answers the new session; its Updated event is
/// emitted before the answer.
std::expected<PtySessionInfo, FileError> open_terminal_session(const std::shared_ptr<PtySessionManager>& manager,
                                                               PtyStartRequest request);
/// Queues one message of input (at most 65,536 bytes, 16 messages waiting).
std::expected<void, FileError> write_terminal_input(PtySessionManager& manager, std::string_view id,
                                                    std::string_view owner, std::string bytes);
/// True when the new size was applied (and Updated emitted), false when the
/// session no longer takes input.
std::expected<bool, FileError> resize_terminal_session(PtySessionManager& manager, std::string_view id,
                                                       std::string_view owner, std::uint16_t columns,
                                                       std::uint16_t rows);
/// Asks the program to end (SIGTERM to its process group, SIGKILL after 5
/// seconds) and answers the session once it ended or the wait gave up.
std::expected<PtySessionInfo, FileError> stop_terminal_session(PtySessionManager& manager, std::string_view id,
                                                               std::string_view owner);
std::expected<PtySessionInfo, FileError> terminal_session_info(PtySessionManager& manager, std::string_view id,
                                                               std::string_view owner);
/// Closes the manager for good and stops every session at once; true when
/// every program had ended by the time it returned.
bool close_all_terminal_sessions(PtySessionManager& manager);

/// The UTC time now as "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated).
std::string utc_now_iso8601();

}  // namespace brackmoor::files
