// The shell's one shared state: the running engine, its input, the calls
// waiting for its results, the start generation and the selected runtime.
// Every thread of the shell reaches the engine through it.
//
// Locks: `start_lock` first; apart from it no two of these locks are held
// together.
#pragma once

#include "common/async/guarded.h"
#include "common/os/files.h"
#include "shell/link/long_values.h"

#include <boost/json/fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brackmoor::common::os {
class Child;
}  // namespace brackmoor::common::os

namespace brackmoor::updates {
class TrialReadiness;
}  // namespace brackmoor::updates

namespace brackmoor::shell {

class HostRequestHandler;
class EngineThread;

/// A waiting call's reply: the "result" value, or the error text.
using CallReply = std::expected<boost::json::value, std::string>;
/// Receives a waiting call's reply; must not block.
using CallReplyHandler = std::function<void(CallReply)>;
/// Receives a large "result" value as the engine wrote it (JSON text, not
/// read into a tree), valid only during the call; must not block.
using RawReplyHandler = std::function<void(std::string_view)>;

/// A call waiting for its "result": `raw`, when set, begins the text a
/// large value is written into as the engine's own text, as it arrives,
/// instead of `reply` taking its tree.
struct PendingCall {
  CallReplyHandler reply;
  LongValueStart raw;
};

/// The runtime a start chose: its trial readiness (selected runtime, boot
/// token, confirmed flag) and the deferred-update notice.
struct SelectedStart {
  std::shared_ptr<updates::TrialReadiness> readiness;  ///< never null
  std::optional<std::string> deferred_notice;          ///< shown at "agent-spawned"
};

/// The shared state; created once, behind a shared handle, before anything
/// else of the application.
struct Bridge {
  /// Starts the engine thread.
  explicit Bridge(std::shared_ptr<HostRequestHandler> handler);
  /// Stops the engine (as stop_engine) and the engine thread.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// The window side; set once.
  const std::shared_ptr<HostRequestHandler> handler;
  /// The one thread that spawns the engine, reads it and times its start.
  std::unique_ptr<EngineThread> engine_thread;

  /// Held by a start-up run for its whole length and by a failure report;
  /// it guards no field, it orders the runs.
  std::mutex start_lock;

  /// The current start's record.
  common::async::Guarded<std::shared_ptr<SelectedStart>> selected_runtime;

  /// The engine's standard input; open = connected. Held for one whole line.
  common::async::Guarded<common::os::UniqueFd> engine_input;

  /// The running engine.
  common::async::Guarded<std::unique_ptr<common::os::Child>> engine_process;

  /// The calls waiting for the engine's answer, by id; held while one is answered.
  common::async::Guarded<std::unordered_map<std::uint64_t, PendingCall>> pending_calls;
  std::atomic<std::uint64_t> next_call_id{0};  ///< the last id handed out

  std::atomic<std::uint64_t> generation{0};  ///< moves on with every start and stop

  struct Folders {
    std::filesystem::path frontend_root;  ///< served as the front end
    std::filesystem::path data_folder;    ///< the data folder of the last start
  };
  common::async::Guarded<Folders> folders;

  std::atomic<bool> exiting{false};  ///< once set, the application ends without asking the engine
  /// Set as "app-quit", or "close" for "main", goes to the engine: its end
  /// of output is then the orderly end, not a failure. Cleared when the
  /// engine keeps the session (its next "window-op" on "main").
  std::atomic<bool> quit_sent{false};
  /// When `quit_sent` was last set, in steady-clock nanoseconds.
  std::atomic<std::int64_t> quit_sent_at{0};
};

/// The next call id: 1 for the first call, never 0.
std::uint64_t new_call_id(Bridge& bridge);
/// Registers a waiting call; false when `limit` calls already wait.
bool add_pending_call(Bridge& bridge, std::uint64_t id, CallReplyHandler reply, std::size_t limit,
                      LongValueStart raw = {});
/// Withdraws a waiting call (its reply is then dropped).
void remove_pending_call(Bridge& bridge, std::uint64_t id);

/// The current start's record, or null before the first start chose one.
std::shared_ptr<SelectedStart> selected_start(Bridge& bridge);

}  // namespace brackmoor::shell
