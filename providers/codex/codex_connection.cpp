// The reader task is the only reader of the program's output and the only
// sender of events; senders, the reader and close meet only in the pending
// table, under a short lock that nothing waits under.
#include "providers/codex/codex_connection.h"

#include "common/async/oneshot.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/strand.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brackmoor::providers {

namespace {

namespace bj = boost::json;
using common::async::OneShotReceiver;
using common::async::OneShotSender;
using common::async::QueueReceiver;
using common::async::QueueSender;
using common::async::Task;

constexpr std::string_view kCodexRequestFailedText = "request failed";

/// The requests awaiting replies, shared by the session and its reader.
class PendingRequests {
 public:
  struct Entry {
    std::string method;
    OneShotSender<CodexRpcResult> reply;
  };

  /// Registers `id`; nothing when `limit` entries already wait.
  std::optional<OneShotReceiver<CodexRpcResult>> insert(std::uint64_t id, std::string method, std::uint64_t limit) {
    auto [sender, receiver] = common::async::make_oneshot<CodexRpcResult>();
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit) return std::nullopt;
    entries_.emplace(id, Entry{std::move(method), std::move(sender)});
    return std::move(receiver);
  }

  /// Takes the entry of `id` out, when it is still there.
  std::optional<Entry> take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  /// Fails every entry with `message`; the table is left empty.
  void fail_all(std::string_view message) {
    std::unordered_map<std::uint64_t, Entry> drained;
    {
      std::lock_guard lock(mutex_);
      drained.swap(entries_);
    }
    for (auto& [id, entry] : drained) {
      (void)entry.reply.send(std::unexpected(CodexRpcError{std::nullopt, std::string(message)}));
    }
  }

 private:
  /// Guards entries_; held only to check, insert, remove or drain.
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

/// Removes a request's entry when its caller leaves without an outcome, so
/// an abandoned wait keeps no place among the pending.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<PendingRequests> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (table_) (void)table_->take(id_);
  }
  /// Removes the entry now; true when it was still there.
  bool remove() {
    auto table = std::move(table_);
    return table && table->take(id_).has_value();
  }
  /// The outcome arrived: nothing left to remove.
  void dismiss() { table_.reset(); }

 private:
  std::shared_ptr<PendingRequests> table_;
  std::uint64_t id_;
};

CodexRpcError rpc_error(std::string message) { return CodexRpcError{std::nullopt, std::move(message)}; }

std::optional<std::int64_t> error_code_of(const bj::value* code) {
  if (!code) return std::nullopt;
  if (code->is_int64()) return code->get_int64();
  if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(code->get_uint64());
  }
  return std::nullopt;
}

CodexRpcResult reply_outcome(const bj::object& reply, std::string_view method) {
  const bj::value* error = reply.if_contains("error");
  if (error && !error->is_null()) {
    CodexRpcError failure;
    std::string_view text = kCodexRequestFailedText;
    if (const bj::object* object = error->if_object()) {
      failure.code = error_code_of(object->if_contains("code"));
      if (const bj::value* message = object->if_contains("message"); message && message->is_string()) {
        text = message->get_string();
      }
    }
    failure.message.reserve(method.size() + 2 + text.size());
    failure.message.append(method).append(": ").append(text);
    return std::unexpected(std::move(failure));
  }
  const bj::value* result = reply.if_contains("result");
  return result ? *result : bj::value(nullptr);
}

void resolve_reply(PendingRequests& pending, const bj::object& reply) {
  const std::optional<std::uint64_t> id = common::json::as_u64_id(reply.if_contains("id"));
  if (!id) return;
  auto entry = pending.take(*id);
  if (!entry) return;  // never sent, timed out, abandoned or drained
  (void)entry->reply.send(reply_outcome(reply, entry->method));
}

/// What one message of the server asks of the reader.
enum class Routed { Continue, ReceiverGone };

Task<Routed> route_message(const bj::value& message, PendingRequests& pending, QueueSender<CodexEvent>& events) {
  const bj::object* object = message.if_object();
  if (!object) co_return Routed::Continue;
  const bj::value* method = object->if_contains("method");
  const bj::value* id = object->if_contains("id");
  const bool has_method = method && method->is_string();
  const bool has_id = id && !id->is_null();
  if (!has_method) {
    if (has_id) resolve_reply(pending, *object);
    co_return Routed::Continue;
  }
  CodexEvent event;
  event.kind = has_id ? CodexEvent::Kind::ServerRequest : CodexEvent::Kind::Notification;
  event.method = std::string(method->get_string());
  if (has_id) event.id = *id;
  if (const bj::value* params = object->if_contains("params")) event.params = *params;
  if (!co_await events.push(std::move(event))) co_return Routed::ReceiverGone;
  co_return Routed::Continue;
}

Task<void> run_codex_reader(QueueReceiver<CliOutput> output, QueueSender<CodexEvent> events,
                            std::shared_ptr<PendingRequests> pending) {
  for (;;) {
    std::optional<CliOutput> item = co_await output.pop();
    if (!item) co_return;  // closed without a marker: the process was dropped
    if (const auto* reason = std::get_if<CliEndReason>(&*item)) {
      const std::string_view text = *reason == CliEndReason::LineTooLong ? kCodexOversizedText : kCodexExitedText;
      pending->fail_all(text);
      CodexEvent closed;
      closed.kind = CodexEvent::Kind::Closed;
      closed.message = std::string(text);
      (void)co_await events.push(std::move(closed));
      co_return;
    }
    if (co_await route_message(std::get<bj::value>(*item), *pending, events) == Routed::ReceiverGone) co_return;
  }
}

bj::value request_line(std::uint64_t id, std::string_view method, bj::value params) {
  bj::object line;
  line["id"] = id;
  line["method"] = method;
  line["params"] = std::move(params);
  return line;
}

std::string timed_out_text(std::string_view method) {
  std::string text = "Codex ";
  text.append(method).append(" timed out.");
  return text;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

struct CodexSession::State {
  State(CodexServerOptions options, std::unique_ptr<CliProcess> process, std::shared_ptr<PendingRequests> pending,
        CodexEvents events)
      : options(std::move(options)),
        process(std::move(process)),
        writer(this->process->input()),
        pending(std::move(pending)),
        events(std::move(events)) {}

  const CodexServerOptions options;
  const std::unique_ptr<CliProcess> process;
  /// The program's input queue; every outgoing line goes through it.
  QueueSender<std::string> writer;
  const std::shared_ptr<PendingRequests> pending;
  std::atomic<std::uint64_t> next_request_id{0};
  /// Guards `events`; held only to take it out.
  std::mutex events_mutex;
  std::optional<CodexEvents> events;
};

CodexSession::CodexSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CodexSession::~CodexSession() = default;

const CodexServerOptions& CodexSession::options() const { return state_->options; }

std::optional<std::uint32_t> CodexSession::pid() const { return state_->process->pid(); }

std::shared_ptr<CodexSession> connect_codex_session(const boost::asio::any_io_executor& executor,
                                                    CodexServerOptions options, std::unique_ptr<CliProcess> process) {
  // The process keeps a closed receiver in place of the one the reader takes.
  auto [unused_sender, output] = common::async::make_bounded_queue<CliOutput>(1);
  output.close();
  std::swap(output, process->output());
  auto pending = std::make_shared<PendingRequests>();
  auto [event_sender, event_receiver] = common::async::make_bounded_queue<CodexEvent>(kCodexEventRoom);
  boost::asio::co_spawn(common::async::fresh_strand(executor),
                        run_codex_reader(std::move(output), std::move(event_sender), pending), boost::asio::detached);
  auto state = std::make_unique<CodexSession::State>(std::move(options), std::move(process), std::move(pending),
                                                     std::move(event_receiver));
  return std::make_shared<CodexSession>(std::move(state));
}

Task<CodexRpcResult> send_codex_request(std::shared_ptr<CodexSession> session, std::string method,
                                        bj::value params) {
  CodexSession::State& state = session->state();
  const std::uint64_t id = state.next_request_id.fetch_add(1) + 1;
  auto reply = state.pending->insert(id, method, state.options.max_pending);
  if (!reply) co_return std::unexpected(rpc_error(std::string(kCodexTooManyPendingText)));
  PendingGuard guard(state.pending, id);

  const bj::value line = request_line(id, method, std::move(params));
  // A program that stopped reading fills the input queue; the wait for room
  // is bounded like the wait for the reply.
  const std::optional<bool> queued =
      co_await common::async::with_timeout(write_json_line(state.writer, line), state.options.request_timeout);
  if (!queued) co_return std::unexpected(rpc_error(timed_out_text(method)));
  if (!*queued) co_return std::unexpected(rpc_error(std::string(kCodexExitedText)));

  const bool ready = co_await common::async::with_timeout(reply->wait_ready(), state.options.request_timeout);
  // Looked at before the deadline's verdict: a reply that is there wins.
  if (auto outcome = reply->try_receive()) {
    guard.dismiss();
    co_return std::move(*outcome);
  }
  if (ready) {
    guard.dismiss();
    co_return std::unexpected(rpc_error(std::string(kCodexClosedText)));
  }
  if (!guard.remove()) {
    // The reader or a close took the entry just now; its outcome follows
    // without waiting on anything.
    auto outcome = co_await reply->receive();
    if (outcome) co_return std::move(*outcome);
    co_return std::unexpected(rpc_error(std::string(kCodexClosedText)));
  }
  co_return std::unexpected(rpc_error(timed_out_text(method)));
}

Task<CodexReply> codex_request(std::shared_ptr<CodexSession> session, std::string method, bj::value params) {
  CodexRpcResult result = co_await send_codex_request(std::move(session), std::move(method), std::move(params));
  if (!result) co_return std::unexpected(classify_codex_rpc_error(result.error()));
  co_return std::move(*result);
}

Task<std::optional<CodexReply>> codex_request_or_cancel(common::async::CancellationToken cancel,
                                                        std::shared_ptr<CodexSession> session, std::string method,
                                                        bj::value params) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  std::optional<CodexReply> outcome = co_await common::async::run_until_cancelled(
      cancel, codex_request(std::move(session), std::move(method), std::move(params)));
  // Cancellation wins when both are ready.
  if (!outcome || cancel.is_cancelled()) co_return std::nullopt;
  co_return outcome;
}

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

Task<bool> write_codex_line(std::shared_ptr<CodexSession> session, bj::value message) {
  co_return co_await write_json_line(session->state().writer, message);
}

Task<void> reply_codex_result(std::shared_ptr<CodexSession> session, bj::value id, bj::value result) {
  bj::object line;
  line["id"] = std::move(id);
  line["result"] = std::move(result);
  (void)co_await write_codex_line(std::move(session), std::move(line));
}

Task<void> reply_codex_error(std::shared_ptr<CodexSession> session, bj::value id, std::string message) {
  bj::object error;
  error["code"] = kCodexRefusalCode;
  error["message"] = std::move(message);
  bj::object line;
  line["id"] = std::move(id);
  line["error"] = std::move(error);
  (void)co_await write_codex_line(std::move(session), std::move(line));
}

std::optional<CodexEvents> take_codex_events(CodexSession& session) {
  CodexSession::State& state = session.state();
  std::lock_guard lock(state.events_mutex);
  std::optional<CodexEvents> taken = std::move(state.events);
  state.events.reset();
  return taken;
}

Task<void> close_codex_app_server(std::shared_ptr<CodexSession> session) {
  CodexSession::State& state = session->state();
  // Drained first as well: the stopped program's end of output would
  // otherwise reach the reader first and fail them as exited.
  state.pending->fail_all(kCodexClosedText);
  co_await state.process->stop();
  state.pending->fail_all(kCodexClosedText);
}

}  // namespace brackmoor::providers
