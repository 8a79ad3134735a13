// The reader task is the only reader of the program's output and the only
// sender of events; senders, the reader and close meet only in the peer's
// table of pending calls.
#include "providers/codex/codex_connection.h"

#include "common/async/guarded.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/strand.h"
#include "common/json/json.h"
#include "common/jsonrpc/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;
namespace rpc = common::jsonrpc;
using common::async::QueueReceiver;
using common::async::QueueSender;
using common::async::Task;

// Stands in for the text when the server's error carries no message.
constexpr std::string_view kCodexRequestFailedText = "request failed";
/// The app server's lines: JSON-RPC without the "jsonrpc" member.
constexpr rpc::Envelope kCodexEnvelope{.version_member = false};

// Both parameters are taken by value, so the coroutine frame keeps the queue and the message alive
// while the write is suspended.
Task<bool> write_to(std::shared_ptr<QueueSender<std::string>> input, bj::value message) {
  co_return co_await write_json_line(*input, message);
}

/// Numbered calls, at most `max_pending` waiting, written through the
/// program's one input queue.
rpc::Peer codex_peer(QueueSender<std::string> input, std::uint64_t max_pending) {
  // Shared so that each write can hand its coroutine an owner of the same sender.
  auto shared_input = std::make_shared<QueueSender<std::string>>(std::move(input));
  return rpc::Peer(rpc::PeerOptions{
      .envelope = kCodexEnvelope,
      .ids = rpc::IdScheme::numbers(),
      .max_pending = static_cast<std::size_t>(max_pending),
      .write = [shared_input](bj::value message) { return write_to(shared_input, std::move(message)); },
  });
}

// Failures that arise on this side have no code; only a remote error carries one.
CodexRpcError rpc_error(std::string message) { return CodexRpcError{std::nullopt, std::move(message)}; }

// The ending "timed out." is what classify_codex_rpc_error looks for, so the two have to change
// together.
std::string timed_out_text(std::string_view method) {
  std::string text = "Codex ";
  text.append(method).append(" timed out.");
  return text;
}

/// A failed call in the connection's words.
CodexRpcError call_failure(const rpc::CallError& error, std::string_view method) {
  switch (error.kind) {
    // Keeps the server's code and puts the method first: "denied" for "account/read" becomes
    // "account/read: denied".
    case rpc::CallError::Kind::Remote: {
      const std::string_view text = error.message().value_or(kCodexRequestFailedText);
      CodexRpcError failure{error.code(), {}};
      failure.message.reserve(method.size() + 2 + text.size());
      failure.message.append(method).append(": ").append(text);
      return failure;
    }
    case rpc::CallError::Kind::Refused:
      return rpc_error(std::string(kCodexTooManyPendingText));
    case rpc::CallError::Kind::Unsent:
      return rpc_error(std::string(kCodexExitedText));
    case rpc::CallError::Kind::Ended:
      // The reason is the text given to fail_pending, which is how a waiting caller learns whether
      // the program exited or the session was closed.
      return rpc_error(error.reason.empty() ? std::string(kCodexClosedText) : error.reason);
    // Leaves the switch for the return below, which also gives the function a result for a value
    // outside the listed kinds.
    case rpc::CallError::Kind::TimedOut:
      break;
  }
  return rpc_error(timed_out_text(method));
}

/// What one message of the server asks of the reader.
enum class Routed { Continue, ReceiverGone };

// Lets the peer settle replies and turns the server's own requests and notifications into events.
Task<Routed> route_message(const bj::value& message, rpc::Peer& peer, QueueSender<CodexEvent>& events) {
  const rpc::Received received = peer.receive(message);
  // Replies settle their calls; strays and the rest are dropped.
  if (received.kind != rpc::Received::Kind::Request && received.kind != rpc::Received::Kind::Notification) {
    co_return Routed::Continue;
  }
  CodexEvent event;
  // An id means that the server expects an answer, so it decides the event's kind and is passed on
  // for the reply.
  event.kind = received.id ? CodexEvent::Kind::ServerRequest : CodexEvent::Kind::Notification;
  event.method = std::string(received.method);
  if (received.id) event.id = *received.id;
  if (received.params) event.params = *received.params;
  // The reader takes no further output until this push completes, so replies behind the event wait
  // with it.
  if (!co_await events.push(std::move(event))) co_return Routed::ReceiverGone;
  co_return Routed::Continue;
}

// Runs until the output closes, an end marker arrives or the event receiver is gone. Only the end
// marker fails the waiting calls and sends a Closed event.
Task<void> run_codex_reader(QueueReceiver<CliOutput> output, QueueSender<CodexEvent> events, rpc::Peer peer) {
  for (;;) {
    std::optional<CliOutput> item = co_await output.pop();
    if (!item) co_return;  // closed without a marker: the process was dropped
    if (const auto* reason = std::get_if<CliEndReason>(&*item)) {
      const std::string_view text = *reason == CliEndReason::LineTooLong ? kCodexOversizedText : kCodexExitedText;
      // Only the calls waiting now: a later request is still written, as
      // to a program that may read on.
      peer.fail_pending(std::string(text));
      // Sent after the calls have been failed, so their callers are released even if nobody takes
      // the event.
      CodexEvent closed;
      closed.kind = CodexEvent::Kind::Closed;
      closed.message = std::string(text);
      (void)co_await events.push(std::move(closed));
      co_return;
    }
    if (co_await route_message(std::get<bj::value>(*item), peer, events) == Routed::ReceiverGone) co_return;
  }
}

// The size is compared first because the subtraction is unsigned: a text of 4 characters against a
// tail of 10 would wrap to a huge offset and make substr throw.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

struct CodexSession::State {
  // The parameter process has been moved from by the time writer is set, hence this->process.
  // Members are initialized in the order they are declared, so process has to stay declared before
  // writer.
  State(CodexServerOptions options, std::unique_ptr<CliProcess> process, rpc::Peer peer, CodexEvents events)
      : options(std::move(options)),
        process(std::move(process)),
        writer(this->process->input()),
        peer(std::move(peer)),
        events(std::move(events)) {}

  // Const, so coroutines on different strands can read the time limit without a lock.
  const CodexServerOptions options;
  const std::unique_ptr<CliProcess> process;
  /// The program's input queue; every outgoing line goes through it.
  QueueSender<std::string> writer;
  /// The calls and their replies, shared with the reader.
  rpc::Peer peer;
  /// Held only to take it out.
  common::async::Guarded<std::optional<CodexEvents>> events;
};

CodexSession::CodexSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
CodexSession::~CodexSession() = default;

const CodexServerOptions& CodexSession::options() const { return state_->options; }

std::optional<std::uint32_t> CodexSession::pid() const { return state_->process->pid(); }

std::shared_ptr<CodexSession> connect_codex_session(const boost::asio::any_io_executor& executor,
                                                    CodexServerOptions options, std::unique_ptr<CliProcess> process) {
  // The process keeps a closed receiver in place of the one the reader takes.
  auto [unused_sender, output] = common::async::make_bounded_queue<CliOutput>(1);
  // Closed before the swap, so what the process is left holding is already finished.
  output.close();
  std::swap(output, process->output());
  // Reads the process and the options here because both are moved into the state further down.
  rpc::Peer peer = codex_peer(process->input(), options.max_pending);
  auto [event_sender, event_receiver] = common::async::make_bounded_queue<CodexEvent>(kCodexEventRoom);
  // The reader owns its queue ends and a copy of the peer but no reference to the session, so it
  // does not keep the session alive.
  boost::asio::co_spawn(common::async::fresh_strand(executor),
                        run_codex_reader(std::move(output), std::move(event_sender), peer), boost::asio::detached);
  auto state = std::make_unique<CodexSession::State>(std::move(options), std::move(process), std::move(peer),
                                                     std::move(event_receiver));
  return std::make_shared<CodexSession>(std::move(state));
}

// Holds the session by value, which keeps its state alive until the call is settled.
Task<CodexRpcResult> send_codex_request(std::shared_ptr<CodexSession> session, std::string method,
                                        bj::value params) {
  CodexSession::State& state = session->state();
  // The method is copied, not moved, because a failure text still needs it afterwards.
  rpc::CallResult outcome = co_await state.peer.call(method, std::move(params), state.options.request_timeout);
  if (!outcome) co_return std::unexpected(call_failure(outcome.error(), method));
  co_return std::move(*outcome);
}

// The same call with its failure sorted into a provider error by classify_codex_rpc_error.
Task<CodexReply> codex_request(std::shared_ptr<CodexSession> session, std::string method, bj::value params) {
  CodexRpcResult result = co_await send_codex_request(std::move(session), std::move(method), std::move(params));
  if (!result) co_return std::unexpected(classify_codex_rpc_error(result.error()));
  co_return std::move(*result);
}

// An empty optional means cancelled; a request that failed by itself comes back as a reply holding
// its error.
Task<std::optional<CodexReply>> codex_request_or_cancel(common::async::CancellationToken cancel,
                                                        std::shared_ptr<CodexSession> session, std::string method,
                                                        bj::value params) {
  // With the token already cancelled, nothing is written to the program.
  if (cancel.is_cancelled()) co_return std::nullopt;
  std::optional<CodexReply> outcome = co_await common::async::run_until_cancelled(
      cancel, codex_request(std::move(session), std::move(method), std::move(params)));
  // Cancellation wins when both are ready.
  if (!outcome || cancel.is_cancelled()) co_return std::nullopt;
  co_return outcome;
}

// The text alone decides the kind, for remote errors as well: "account/read: session closed"
// counts as ended. The timeout ending is tested first, so a timed-out method whose name contains
// "closed" is still a timeout.
ProviderError classify_codex_rpc_error(const CodexRpcError& error) {
  const std::string_view text = error.message;
  std::uint8_t kind = kProviderErrorRequest;
  if (ends_with(text, "timed out.")) {
    kind = kProviderErrorTimeout;
  } else if (text.find("exited") != std::string_view::npos || text.find("closed") != std::string_view::npos) {
    kind = kProviderErrorEnded;
  }
  return new_provider_error(kind, error.message);
}

// Writes the message as given, past the peer, so it gets no number and no place among the pending
// calls.
Task<bool> write_codex_line(std::shared_ptr<CodexSession> session, bj::value message) {
  co_return co_await write_json_line(session->state().writer, message);
}

// A notification has no id, so no reply is awaited.
Task<bool> send_codex_notification(std::shared_ptr<CodexSession> session, std::string method, bj::value params) {
  co_return co_await session->state().peer.notify(std::move(method), std::move(params));
}

// The id is the one from the ServerRequest event. The write's outcome is dropped, so the caller is
// not told if the answer could not be sent.
Task<void> reply_codex_result(std::shared_ptr<CodexSession> session, bj::value id, bj::value result) {
  (void)co_await session->state().peer.reply(std::move(id), std::move(result));
}

// Every refusal uses the same code; only the message tells them apart.
Task<void> reply_codex_error(std::shared_ptr<CodexSession> session, bj::value id, std::string message) {
  (void)co_await session->state().peer.reply_error(std::move(id), kCodexRefusalCode, std::move(message));
}

// The first caller gets the receiver and later callers get nothing. The lock is held until the
// return, so two callers cannot both take it.
std::optional<CodexEvents> take_codex_events(CodexSession& session) {
  CodexSession::State& state = session.state();
  const auto events = state.events.lock();
  std::optional<CodexEvents> taken = std::move(*events);
  // A moved-from optional still counts as holding a value. Without the reset a second call would
  // return an emptied receiver instead of nothing.
  events->reset();
  return taken;
}

Task<void> close_codex_app_server(std::shared_ptr<CodexSession> session) {
  CodexSession::State& state = session->state();
  // Failed first as well: the stopped program's end of output would
  // otherwise reach the reader first and fail them as exited.
  state.peer.fail_pending(std::string(kCodexClosedText));
  co_await state.process->stop();
  // Fails the calls that were added while the stop was awaited, which the first pass could not
  // have seen.
  state.peer.fail_pending(std::string(kCodexClosedText));
}

}  // namespace brackmoor::providers
