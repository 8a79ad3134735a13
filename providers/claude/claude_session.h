// The control session over a running Claude Code program: the engine's
// control requests and their replies, the program's control requests, each
// answered by a task of its own, the routing of every other output line to
// the stream reader, and one turn's run from initialisation with the host
// permission hook to the final result and its context report.
#pragma once

#include "common/async/bounded_queue.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/jsonrpc/call.h"
#include "providers/claude/claude_records.h"
#include "providers/claude/claude_stream_state.h"
#include "providers/native/cli_process.h"
#include "providers/native/native_host.h"
#include "providers/native/provider_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::providers {

inline constexpr std::string_view kClaudeTooManyPendingText = "Too many pending Claude Code control requests.";
inline constexpr std::string_view kClaudeRequestRejectedText =
    "Claude Code rejected a host control request. This CLI version or configuration may not support it.";
inline constexpr std::string_view kClaudeStreamClosedText = "Claude Code stream closed.";
inline constexpr std::string_view kClaudeControlTimedOutText =
    "Claude Code initialization/control request timed out. Check the CLI sign-in and connection.";
inline constexpr std::string_view kClaudeHookNotConfirmedText =
    "This Claude Code installation did not confirm the required host permission hook. Update the CLI before using "
    "it in chat.";
inline constexpr std::string_view kClaudeHostDeniedText = "Host denied or cancelled this operation.";
inline constexpr std::string_view kClaudeUnsupportedRequestText = "Unsupported host control request.";

/// Most engine requests waiting for a reply, and most program requests
/// being answered, at once.
inline constexpr std::size_t kClaudeMaxPendingReplies = 256;
inline constexpr std::size_t kClaudeMaxInFlightRequests = 256;

/// The reply to one of the engine's control requests: its "response" value,
/// or the failure text.
using ControlReply = std::expected<boost::json::value, std::string>;

/// A line of the program that is not a control message, or the end of its
/// output.
using ClaudeStreamItem = std::variant<boost::json::value, CliEndReason>;

/// Most lines one read_stream_lines looks at, control lines included.
inline constexpr std::size_t kClaudeLinesPerRead = 1024;

/// Where one read of the lines already there stopped.
struct ClaudeLinesRead {
  enum class Kind {
    CaughtUp,   ///< no whole line is left to read yet
    Paused,     ///< kClaudeLinesPerRead lines were looked at; let other work run, then read on
    Taken,      ///< the reader said it has what it waited for
    Ended,      ///< the program's output ended (`end`)
    Cancelled,  ///< the token was cancelled
  };
  Kind kind = Kind::CaughtUp;
  CliEndReason end = CliEndReason::Eof;
};

/// What ended one wait for a control reply.
struct ControlWait {
  enum class Kind {
    Cancelled,  ///< the token was cancelled
    Reply,      ///< the reply arrived (`reply`)
    Closed,     ///< the reply slot went without a reply
    TimedOut,   ///< the deadline passed
    Message,    ///< a line that is not a control message (`message`); wait again
    StreamEnd,  ///< the program's output ended (`end`)
  };
  Kind kind = Kind::Cancelled;
  ControlReply reply;
  boost::json::value message;
  CliEndReason end = CliEndReason::Eof;
};

/// The engine's side of one running program. Shared by handle between the
/// turn (the only reader of the program's output) and the tasks that answer
/// the program's requests; those tasks hold only the writer, the in-flight
/// table and the handler, so dropping the session kills the program and
/// ends them.
class ClaudeControlSession {
 public:
  /// `process` was started with owner_reads: the session reads its output.
  ClaudeControlSession(const boost::asio::any_io_executor& executor, std::unique_ptr<CliProcess> process,
                       ClaudeControlHandler handler);
  ClaudeControlSession(const ClaudeControlSession&) = delete;
  ClaudeControlSession& operator=(const ClaudeControlSession&) = delete;
  ~ClaudeControlSession();

  /// The program's process id.
  std::optional<std::uint32_t> pid() const;
  /// A sender of the program's input queue.
  common::async::QueueSender<std::string> input() const;

  /// Opens a call under a new request id and queues the request by a task
  /// of its own; never waits. With 256 replies pending it fails with "Too
  /// many pending Claude Code control requests." (kind limit) and writes
  /// nothing. The call waits for its reply until it is dropped.
  std::expected<common::jsonrpc::Call, ProviderError> send_control_request(boost::json::object request);

  /// One wait over, in this order on every wake: `cancel`, the reply slot,
  /// the deadline, the program's next line. Control lines that arrive are
  /// acted on meanwhile; a Message is for the caller, who waits again.
  common::async::Task<ControlWait> await_control_reply(const common::async::CancellationToken& cancel,
                                                       common::jsonrpc::Call& reply,
                                                       std::chrono::steady_clock::time_point deadline);

  /// The program's next line that is not a control message, or the end of
  /// its output; control lines are acted on on the way. Nothing when
  /// `cancel` was cancelled first (it is looked at before every line).
  common::async::Task<std::optional<ClaudeStreamItem>> next_stream_message(
      const common::async::CancellationToken& cancel);

  /// The same without waiting: nothing when no such line has arrived yet
  /// (control lines before it are acted on).
  std::optional<ClaudeStreamItem> try_next_stream_message();

  /// The turn's reading loop: hands each line the program has written that
  /// is not a control message to `read`, in order, without suspending,
  /// until `read` returns true, the output ends, the lines run out or
  /// kClaudeLinesPerRead lines were looked at;
  /// control lines are acted on on the way and `cancel` is looked at before
  /// every line. A content-block delta's value lives only for its call
  /// (keep none of it); every other line's is a value of its own.
  ClaudeLinesRead read_stream_lines(const common::async::CancellationToken& cancel,
                                    const std::function<bool(const boost::json::value&)>& read);

  /// Until the program has written more; false when `cancel` was cancelled.
  common::async::Task<bool> wait_for_output(const common::async::CancellationToken& cancel);

  /// Cancels the token of every program request being answered and fails
  /// every pending reply slot with "Claude Code stream closed."; a request
  /// sent later is queued and waits for its reply as before.
  void close_requests();

  /// Stops the program with its group, then ends the answering tasks.
  common::async::Task<void> stop();

  /// Replies pending and program requests in flight right now.
  std::size_t pending_replies() const;
  std::size_t in_flight_requests() const;
  /// Tasks of the session still running (senders and answering tasks).
  std::size_t background_tasks();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A control call's reply as the turn reads it: the "response" of a
/// "success", else "Claude Code rejected a host control request. ...", or
/// "Claude Code stream closed." when the requests were closed meanwhile.
ControlReply control_reply(common::jsonrpc::Reply reply);

/// The handler of sessions that grant nothing (probes, model listings):
/// every request is answered {"behavior": "deny", "message": "Unsupported
/// host control request."} at once.
common::async::Task<std::optional<boost::json::value>> deny_unsupported_control_request(
    boost::json::object request, common::async::CancellationToken token);

/// Cancels `inner` once `outer` is cancelled; ends without touching `outer`
/// when `inner` is cancelled first. Started detached; holds both tokens
/// until then.
common::async::Task<void> link_cancellation_task(common::async::CancellationToken outer,
                                                 common::async::CancellationToken inner);

/// What one turn's session is given.
struct ClaudeSessionInput {
  /// Sent in the initialise request, also when empty.
  std::string append_system_prompt;
  common::async::CancellationToken cancel;
  std::shared_ptr<SharedClaudeStream> stream;
  /// Called under the stream lock for every line that is not a control
  /// message; a content-block delta's value lives only for the call.
  std::function<void(ClaudeStreamState&, const boost::json::value&)> read_message;
  /// The user message line.
  boost::json::object prompt;
  /// Set once the prompt was handed to the writer.
  std::shared_ptr<std::atomic<bool>> prompt_sent;
  std::shared_ptr<NativeHost> host;
  std::string model_id;
  /// A further id the program may report the model under.
  std::optional<std::string> second_model_id;
  /// Fallbacks, in order, for the current-context estimate's window.
  std::optional<std::uint64_t> preferred_window;
  std::optional<std::uint64_t> fallback_window;
  /// The compaction policy's JSON, copied into the context report.
  boost::json::object policy;
};

/// A finished turn: the final result line and the context report
/// ("policy", then "runtime" and "current" when known).
struct ClaudeSessionSuccess {
  boost::json::object result;
  boost::json::object context_report;
};

/// Initialises the program with the host permission hook (30 s), writes the
/// prompt, reads to the final result and, on success, reports the runtime
/// usage and asks for the current context (3 s, failures ignored). Neither
/// stops the program nor closes the session: that is the caller's.
common::async::Task<std::expected<ClaudeSessionSuccess, ProviderError>> run_claude_session(
    ClaudeControlSession& session, ClaudeSessionInput input);

}  // namespace brackmoor::providers
