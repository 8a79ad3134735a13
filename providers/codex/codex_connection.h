// The connection to one Codex app server: numbered requests matched to their
// replies, one reader of the server's output, and the bounded channel through
// which its notifications and its own requests reach their one consumer.
//
// Lines carry no "jsonrpc" member; request ids are numbers from 1, taken from
// one counter even for requests that are refused; at most max_pending wait at
// once, each for request_timeout. Every line goes through the program's one
// input queue, so lines never interleave.
#pragma once

#include "common/async/bounded_queue.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_options.h"
#include "providers/native/cli_process.h"
#include "providers/native/provider_error.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kCodexTooManyPendingText = "Too many pending Codex requests.";
inline constexpr std::string_view kCodexExitedText = "Codex App Server exited.";
inline constexpr std::string_view kCodexClosedText = "Codex connection closed.";
inline constexpr std::string_view kCodexOversizedText = "Codex App Server sent an oversized protocol message.";
/// The refusal code of error replies to the server's requests.
inline constexpr std::int64_t kCodexRefusalCode = -32000;
/// Events the channel holds while nobody receives.
inline constexpr std::size_t kCodexEventRoom = 1024;

/// The failure of one request.
struct CodexRpcError {
  /// The error reply's code when it was an integer that fits.
  std::optional<std::int64_t> code;
  /// "<method>: <server message>", or one of the connection's own texts.
  std::string message;
};

/// What the server sends unasked.
struct CodexEvent {
  enum class Kind { Notification, ServerRequest, Closed };
  Kind kind = Kind::Notification;
  /// The method of a notification or a server request.
  std::string method;
  /// A server request's id exactly as received (never null); null otherwise.
  boost::json::value id;
  /// The message's "params", null when it has none.
  boost::json::value params;
  /// Why the connection ended (Closed only); always the last event.
  std::string message;
};

using CodexEvents = common::async::QueueReceiver<CodexEvent>;
/// A request's reply "result" (null when it has none) or its failure.
using CodexRpcResult = std::expected<boost::json::value, CodexRpcError>;
using CodexReply = std::expected<boost::json::value, ProviderError>;

/// One app server and its connection, shared by handle between the opener,
/// every task that sends on it and every task that replies on it. The last
/// handle gone kills the program's group.
class CodexSession {
 public:
  struct State;
  explicit CodexSession(std::unique_ptr<State> state);
  CodexSession(const CodexSession&) = delete;
  CodexSession& operator=(const CodexSession&) = delete;
  ~CodexSession();

  /// The options the session was opened with.
  const CodexServerOptions& options() const;
  /// The program's process id (its group's too).
  std::optional<std::uint32_t> pid() const;
  /// The connection's insides, for the functions below.
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

/// Wires a started program: its output goes to a reader task of its own on
/// `executor`, which resolves replies and queues every other message as an
/// event; the process stays in the session.
std::shared_ptr<CodexSession> connect_codex_session(const boost::asio::any_io_executor& executor,
                                                    CodexServerOptions options, std::unique_ptr<CliProcess> process);

/// Sends one request and waits for its reply (looked at before the
/// deadline). Fails with kCodexTooManyPendingText (nothing written),
/// kCodexExitedText (input closed, or the server's output ended),
/// kCodexClosedText (closed meanwhile), "Codex <method> timed out." or the
/// server's "<method>: <message>" ("request failed" without one). A caller
/// that gives up leaves no entry behind.
common::async::Task<CodexRpcResult> send_codex_request(std::shared_ptr<CodexSession> session, std::string method,
                                                      boost::json::value params);

/// send_codex_request with its failure as classify_codex_rpc_error gives it.
common::async::Task<CodexReply> codex_request(std::shared_ptr<CodexSession> session, std::string method,
                                              boost::json::value params);

/// codex_request raced against `cancel`, which is looked at first each time:
/// nothing when it fired (the request is abandoned), else the outcome.
common::async::Task<std::optional<CodexReply>> codex_request_or_cancel(common::async::CancellationToken cancel,
                                                                       std::shared_ptr<CodexSession> session,
                                                                       std::string method, boost::json::value params);

/// The failure as a ProviderError with the message unchanged: kind 9 when it
/// ends "timed out.", else 3 when it holds "exited" or "closed", else 4.
ProviderError classify_codex_rpc_error(const CodexRpcError& error);

/// Queues one line to the server as it is (a notification or a reply);
/// false once the program's input is closed.
common::async::Task<bool> write_codex_line(std::shared_ptr<CodexSession> session, boost::json::value message);

/// Queues the notification {"method": method, "params": params}; false
/// once the program's input is closed.
common::async::Task<bool> send_codex_notification(std::shared_ptr<CodexSession> session, std::string method,
                                                  boost::json::value params);

/// Queues {"id": id, "result": result} for a server request.
common::async::Task<void> reply_codex_result(std::shared_ptr<CodexSession> session, boost::json::value id,
                                             boost::json::value result);

/// Queues {"id": id, "error": {"code": -32000, "message": message}}.
common::async::Task<void> reply_codex_error(std::shared_ptr<CodexSession> session, boost::json::value id,
                                            std::string message);

/// The event channel's receiving end, once: later calls get nothing.
std::optional<CodexEvents> take_codex_events(CodexSession& session);

/// Stops the program with its group and then fails every request still
/// pending with kCodexClosedText.
common::async::Task<void> close_codex_app_server(std::shared_ptr<CodexSession> session);

}  // namespace brackmoor::providers
