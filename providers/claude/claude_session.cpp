#include "providers/claude/claude_session.h"

#include "common/async/guarded.h"
#include "common/async/race.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"
#include "common/jsonrpc/peer.h"
#include "common/text/text.h"
#include "providers/api/json_fields.h"
#include "providers/claude/claude_failure.h"
#include "providers/claude/claude_launch.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <exception>
#include <unordered_map>
#include <utility>

namespace brackmoor::providers {

namespace claude_session_impl {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::QueueSender;
using common::async::Task;

constexpr auto kInitializeLimit = std::chrono::seconds(30);
constexpr auto kContextQueryLimit = std::chrono::seconds(3);
/// Token counts from 2^53 up are not taken as counts.
constexpr std::uint64_t kTokenCountBound = 9'007'199'254'740'992ULL;
constexpr std::string_view kHookCallbackId = "brackmoor_pretool";

/// A program request being answered: its token and which acceptance it was,
/// so an answering task never removes an entry that is not its own.
struct InFlightEntry {
  CancellationToken token;
  std::uint64_t serial = 0;
};

struct InFlightTable {
  common::async::Guarded<std::unordered_map<std::string, InFlightEntry>> entries;
};

/// Takes the answering task's entry out of the table when the task ends,
/// also when it is abandoned.
class InFlightRemoval {
 public:
  InFlightRemoval(std::shared_ptr<InFlightTable> table, std::string id, std::uint64_t serial)
      : table_(std::move(table)), id_(std::move(id)), serial_(serial) {}
  InFlightRemoval(const InFlightRemoval&) = delete;
  InFlightRemoval& operator=(const InFlightRemoval&) = delete;
  ~InFlightRemoval() {
    std::optional<InFlightEntry> released;  // let go of after the lock
    auto held = table_->entries.lock_unless_poisoned();
    if (!held) return;
    auto& entries = **held;
    if (auto found = entries.find(id_); found != entries.end() && found->second.serial == serial_) {
      released.emplace(std::move(found->second));
      entries.erase(found);
    }
  }

 private:
  std::shared_ptr<InFlightTable> table_;
  std::string id_;
  std::uint64_t serial_;
};

bool is_aborted(const boost::system::system_error& error) {
  return error.code() == boost::asio::error::operation_aborted;
}

/// The first of two quiet waits, itself quiet.
Task<bool> either_ready(Task<bool> first, Task<bool> second) {
  try {
    (void)co_await common::async::first_ready(std::move(first), std::move(second));
  } catch (const boost::system::system_error& error) {
    if (!is_aborted(error)) throw;
    co_return false;
  }
  co_return true;
}

/// Queues one of the engine's control requests; a writer that has gone
/// drops it, and the waiter ends by its own deadline or the stream's end.
Task<void> send_control_request_task(bj::value message, QueueSender<std::string> writer) {
  (void)co_await write_json_line(writer, message);
}

bj::object control_response(std::string_view id, std::optional<bj::value> answer) {
  bj::object response;
  if (answer) {
    response["subtype"] = "success";
    response["request_id"] = id;
    response["response"] = std::move(*answer);
  } else {
    response["subtype"] = "error";
    response["request_id"] = id;
    response["error"] = kClaudeHostDeniedText;
  }
  bj::object line;
  line["type"] = "control_response";
  line["response"] = std::move(response);
  return line;
}

/// Answers one program request: the handler's answer, or the error reply
/// when it gives none (or fails), written through the bounded writer so a
/// reply is never dropped while the program may still read it.
Task<void> serve_cli_control_request(std::string id, bj::object request, CancellationToken token,
                                     ClaudeControlHandler handler, QueueSender<std::string> writer,
                                     std::shared_ptr<InFlightTable> in_flight, std::uint64_t serial) {
  InFlightRemoval removal(std::move(in_flight), id, serial);
  std::optional<bj::value> answer;
  if (handler) {
    try {
      answer = co_await handler(std::move(request), token);
    } catch (const boost::system::system_error& error) {
      if (is_aborted(error)) throw;
      answer.reset();
    } catch (const std::exception&) {
      // A handler that broke denies: the program must not wait for ever.
      answer.reset();
    }
  }
  const bj::value line(control_response(id, std::move(answer)));
  (void)co_await write_json_line(writer, line);
}

/// What looking at one output item did.
struct RouteStep {
  enum class Kind { Empty, Routed, Message, End };
  Kind kind = Kind::Empty;
  /// A Message of the caller's own, or none when `passing` points at it.
  bj::value message;
  /// A Message read in place: the session's line, alive until its next look.
  const bj::value* passing = nullptr;
  CliEndReason end = CliEndReason::Eof;

  const bj::value& line() const { return passing ? *passing : message; }
};

RouteStep end_step(CliEndReason end) {
  RouteStep step;
  step.kind = RouteStep::Kind::End;
  step.end = end;
  return step;
}

RouteStep routed_step() {
  RouteStep step;
  step.kind = RouteStep::Kind::Routed;
  return step;
}

bool is_json_true(const bj::value* value) { return value && value->is_bool() && value->get_bool(); }

bool is_text(const bj::value* value, std::string_view expected) {
  return value && value->is_string() && value->get_string() == expected;
}

/// A content-block delta of the stream, by far the commonest line (its
/// type the text given): the stream reader keeps no value of it, so it is
/// read where it was parsed.
bool is_passing_line(std::string_view type, const bj::object& line) {
  if (!is_constant_text(type, "stream_event")) return false;
  for (const bj::key_value_pair& member : line) {
    if (!is_constant_text(member.key(), "event")) continue;
    const bj::value* event_type = find_member(member.value(), "type");
    return event_type && event_type->is_string() &&
           is_constant_text(event_type->get_string(), "content_block_delta");
  }
  return false;
}

}  // namespace claude_session_impl

namespace csi = claude_session_impl;

struct ClaudeControlSession::Impl {
  Impl(const boost::asio::any_io_executor& executor, std::unique_ptr<CliProcess> started,
       ClaudeControlHandler answer)
      : process(std::move(started)),
        writer(process->input()),
        handler(std::move(answer)),
        peer(common::jsonrpc::PeerOptions{.envelope = {},
                                          .ids = common::jsonrpc::IdScheme::uuids(),
                                          .max_pending = kClaudeMaxPendingReplies,
                                          .write = {}}),
        in_flight(std::make_shared<csi::InFlightTable>()),
        tasks(executor) {}

  void drain_finished() {
    while (tasks.try_next()) {
    }
  }

  /// One item looked at; a Message goes out in place when `in_place` allows
  /// it for its line, else as a value of its own.
  csi::RouteStep poll_one(bool in_place);
  /// The last line looked at is done with: it goes before the next read
  /// reuses its memory.
  void let_go_of_line() { line.reset(); }
  void take_reply(const boost::json::object& message);
  void cancel_request(const boost::json::object& message);
  void accept_request(const boost::json::object& message);

  std::unique_ptr<CliProcess> process;
  common::async::QueueSender<std::string> writer;
  ClaudeControlHandler handler;
  /// The engine's control requests and their replies. The control
  /// protocol is not JSON-RPC: its envelope is written and read here, and
  /// the peer names the requests and keeps those waiting.
  common::jsonrpc::Peer peer;
  std::shared_ptr<csi::InFlightTable> in_flight;
  /// Only the reading task accepts requests; the count tells acceptances apart.
  std::uint64_t accepted = 0;
  /// The output's end, once seen: every later look reports it again.
  std::optional<CliEndReason> ended;
  /// The line being looked at, in the process's read memory until the next look.
  std::optional<boost::json::value> line;
  /// Declared last: going first, it ends the tasks before the rest goes.
  common::async::TaskSet<void> tasks;
};

csi::RouteStep ClaudeControlSession::Impl::poll_one(bool in_place) {
  using Kind = csi::RouteStep::Kind;
  using csi::end_step;
  using csi::routed_step;
  if (ended) return end_step(*ended);
  let_go_of_line();
  std::optional<CliOutput> item = process->read_output();
  if (!item) return {};
  if (const auto* end = std::get_if<CliEndReason>(&*item)) {
    ended = *end;
    return end_step(*end);
  }
  line.emplace(std::move(std::get<boost::json::value>(*item)));
  const boost::json::value& message = *line;
  const boost::json::object* object = message.if_object();
  const boost::json::string* type_text = nullptr;
  if (const boost::json::value* type = object ? object->if_contains("type") : nullptr) type_text = type->if_string();
  const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view();
  if (is_constant_text(type, "control_response")) {
    take_reply(*object);
    return routed_step();
  }
  if (is_constant_text(type, "control_cancel_request")) {
    cancel_request(*object);
    return routed_step();
  }
  if (is_constant_text(type, "control_request")) {
    accept_request(*object);
    return routed_step();
  }
  csi::RouteStep step;
  step.kind = Kind::Message;
  if (in_place && object && csi::is_passing_line(type, *object)) {
    step.passing = &message;
  } else {
    // Its own copy: the caller may keep it past the next look.
    step.message = boost::json::value(message, boost::json::storage_ptr());
  }
  return step;
}

void ClaudeControlSession::Impl::take_reply(const boost::json::object& message) {
  const boost::json::value* response = message.if_contains("response");
  const boost::json::value* id = response ? find_member(*response, "request_id") : nullptr;
  if (!id || !id->is_string()) return;
  // Its own copy: the line lives in the process's read memory.
  (void)peer.resolve(common::jsonrpc::Id(std::string(id->get_string())),
                     boost::json::object(response->get_object(), boost::json::storage_ptr()));
}

void ClaudeControlSession::Impl::cancel_request(const boost::json::object& message) {
  const boost::json::value* id = message.if_contains("request_id");
  if (!id || !id->is_string()) return;
  std::optional<common::async::CancellationToken> token;
  {
    auto held = in_flight->entries.lock();
    if (auto entry = held->find(std::string(id->get_string())); entry != held->end()) token = entry->second.token;
  }
  // Outside the lock: the token's callbacks run on this thread.
  if (token) token->cancel();
}

void ClaudeControlSession::Impl::accept_request(const boost::json::object& message) {
  const boost::json::value* id_value = message.if_contains("request_id");
  if (!id_value || !id_value->is_string()) return;
  std::string id(id_value->get_string());
  common::async::CancellationToken token;
  const std::uint64_t serial = ++accepted;
  {
    auto held = in_flight->entries.lock();
    // A repeated id or a full table gets no answer at all.
    if (held->size() >= kClaudeMaxInFlightRequests || held->contains(id)) return;
    held->emplace(id, csi::InFlightEntry{token, serial});
  }
  boost::json::object request;
  if (const boost::json::value* body = message.if_contains("request"); body && body->is_object()) {
    request = boost::json::object(body->get_object(), boost::json::storage_ptr());
  }
  drain_finished();
  tasks.spawn(csi::serve_cli_control_request(std::move(id), std::move(request), std::move(token), handler, writer,
                                             in_flight, serial));
}

ClaudeControlSession::ClaudeControlSession(const boost::asio::any_io_executor& executor,
                                           std::unique_ptr<CliProcess> process, ClaudeControlHandler handler)
    : impl_(std::make_unique<Impl>(executor, std::move(process), std::move(handler))) {}

ClaudeControlSession::~ClaudeControlSession() = default;

std::optional<std::uint32_t> ClaudeControlSession::pid() const { return impl_->process->pid(); }

common::async::QueueSender<std::string> ClaudeControlSession::input() const { return impl_->writer; }

std::expected<common::jsonrpc::Call, ProviderError> ClaudeControlSession::send_control_request(
    boost::json::object request) {
  // The peer is never ended (close_requests fails only the calls pending
  // then), so its one refusal is the limit.
  std::expected<common::jsonrpc::Call, common::jsonrpc::CallError> call = impl_->peer.open_call();
  if (!call) {
    return std::unexpected(new_provider_error(kProviderErrorUnterminated, std::string(kClaudeTooManyPendingText)));
  }
  boost::json::object message;
  message["type"] = "control_request";
  message["request_id"] = std::get<std::string>(call->id());
  message["request"] = std::move(request);
  impl_->drain_finished();
  impl_->tasks.spawn(csi::send_control_request_task(boost::json::value(std::move(message)), impl_->writer));
  return std::move(*call);
}

common::async::Task<ControlWait> ClaudeControlSession::await_control_reply(
    const common::async::CancellationToken& cancel, common::jsonrpc::Call& reply,
    std::chrono::steady_clock::time_point deadline) {
  using Kind = ControlWait::Kind;
  bool slot_woke = false;
  for (;;) {
    ControlWait outcome;
    if (cancel.is_cancelled()) co_return outcome;
    if (std::optional<common::jsonrpc::Reply> value = reply.try_reply()) {
      outcome.kind = Kind::Reply;
      outcome.reply = control_reply(std::move(*value));
      co_return outcome;
    }
    if (slot_woke) {
      // The slot became ready with nothing in it: its sender went unsent.
      outcome.kind = Kind::Closed;
      co_return outcome;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      outcome.kind = Kind::TimedOut;
      co_return outcome;
    }
    // One line at a time, so a reply it routes is taken before a later line.
    csi::RouteStep step = impl_->poll_one(false);
    switch (step.kind) {
      case csi::RouteStep::Kind::Routed:
        continue;
      case csi::RouteStep::Kind::Message:
        outcome.kind = Kind::Message;
        outcome.message = std::move(step.message);
        co_return outcome;
      case csi::RouteStep::Kind::End:
        outcome.kind = Kind::StreamEnd;
        outcome.end = step.end;
        co_return outcome;
      case csi::RouteStep::Kind::Empty:
        break;
    }
    const std::size_t woke = co_await common::async::first_ready(
        cancel.wait_quietly(), reply.wait_ready_quietly(),
        csi::either_ready(common::async::sleep_for_quietly(deadline - now),
                          impl_->process->wait_output_quietly()));
    slot_woke = woke == 1;
  }
}

common::async::Task<std::optional<ClaudeStreamItem>> ClaudeControlSession::next_stream_message(
    const common::async::CancellationToken& cancel) {
  for (;;) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    if (std::optional<ClaudeStreamItem> item = try_next_stream_message()) co_return item;
    (void)co_await wait_for_output(cancel);
  }
}

common::async::Task<bool> ClaudeControlSession::wait_for_output(const common::async::CancellationToken& cancel) {
  (void)co_await common::async::first_ready(cancel.wait_quietly(), impl_->process->wait_output_quietly());
  co_return !cancel.is_cancelled();
}

ClaudeLinesRead ClaudeControlSession::read_stream_lines(const common::async::CancellationToken& cancel,
                                                        const std::function<bool(const boost::json::value&)>& read) {
  for (std::size_t looked = 0;; ++looked) {
    if (cancel.is_cancelled()) return ClaudeLinesRead{ClaudeLinesRead::Kind::Cancelled};
    if (looked == kClaudeLinesPerRead) return ClaudeLinesRead{ClaudeLinesRead::Kind::Paused};
    csi::RouteStep step = impl_->poll_one(true);
    switch (step.kind) {
      case csi::RouteStep::Kind::Routed:
        continue;
      case csi::RouteStep::Kind::Message:
        if (read(step.line())) return ClaudeLinesRead{ClaudeLinesRead::Kind::Taken};
        continue;
      case csi::RouteStep::Kind::End:
        return ClaudeLinesRead{ClaudeLinesRead::Kind::Ended, step.end};
      case csi::RouteStep::Kind::Empty:
        return ClaudeLinesRead{ClaudeLinesRead::Kind::CaughtUp};
    }
  }
}

std::optional<ClaudeStreamItem> ClaudeControlSession::try_next_stream_message() {
  for (;;) {
    csi::RouteStep step = impl_->poll_one(false);
    switch (step.kind) {
      case csi::RouteStep::Kind::Routed:
        continue;
      case csi::RouteStep::Kind::Message:
        return ClaudeStreamItem(std::move(step.message));
      case csi::RouteStep::Kind::End:
        return ClaudeStreamItem(step.end);
      case csi::RouteStep::Kind::Empty:
        return std::nullopt;
    }
  }
}

void ClaudeControlSession::close_requests() {
  std::unordered_map<std::string, csi::InFlightEntry> in_flight;
  {
    auto held = impl_->in_flight->entries.lock();
    in_flight.swap(*held);
  }
  for (auto& [id, entry] : in_flight) entry.token.cancel();
  impl_->peer.fail_pending(std::string(kClaudeStreamClosedText));
}

common::async::Task<void> ClaudeControlSession::stop() {
  co_await impl_->process->stop();
  impl_->tasks.cancel_all();
  co_await impl_->tasks.join_all();
}

std::size_t ClaudeControlSession::pending_replies() const { return impl_->peer.pending_calls(); }

std::size_t ClaudeControlSession::in_flight_requests() const { return impl_->in_flight->entries.lock()->size(); }

std::size_t ClaudeControlSession::background_tasks() {
  impl_->drain_finished();
  return impl_->tasks.size();
}

ControlReply control_reply(common::jsonrpc::Reply reply) {
  if (!reply) return std::unexpected(std::move(reply.error().reason));
  if (!csi::is_text(reply->if_contains("subtype"), "success")) {
    return std::unexpected(std::string(kClaudeRequestRejectedText));
  }
  boost::json::value* value = reply->if_contains("response");
  return value ? std::move(*value) : boost::json::value(nullptr);
}

common::async::Task<std::optional<boost::json::value>> deny_unsupported_control_request(
    boost::json::object request, common::async::CancellationToken token) {
  {
    // Neither is looked at.
    const boost::json::object dropped_request = std::move(request);
    const common::async::CancellationToken dropped_token = std::move(token);
  }
  boost::json::object deny;
  deny["behavior"] = "deny";
  deny["message"] = kClaudeUnsupportedRequestText;
  co_return boost::json::value(std::move(deny));
}

common::async::Task<void> link_cancellation_task(common::async::CancellationToken outer,
                                                 common::async::CancellationToken inner) {
  (void)co_await common::async::first_ready(outer.wait_quietly(), inner.wait_quietly());
  if (outer.is_cancelled()) inner.cancel(outer.reason());
}

namespace claude_session_impl {

bj::object initialize_request(std::string_view append_system_prompt) {
  bj::object matcher;
  matcher["matcher"] = ".*";
  matcher["hookCallbackIds"] = bj::array{bj::value(kHookCallbackId)};
  bj::object hooks;
  hooks["PreToolUse"] = bj::array{bj::value(std::move(matcher))};
  bj::object request;
  request["subtype"] = "initialize";
  request["appendSystemPrompt"] = append_system_prompt;
  request["hooks"] = std::move(hooks);
  return request;
}

bj::object context_usage_request() {
  bj::object request;
  request["subtype"] = "get_context_usage";
  request["detail"] = "summary";
  return request;
}

ProviderError session_error(std::uint8_t kind, std::string_view text) {
  return new_provider_error(kind, std::string(text));
}

/// Hands one line to the stream reader under the stream lock; true once the
/// state holds a final result.
bool read_line(ClaudeSessionInput& input, const bj::value& message) {
  auto held = input.stream->lock();
  if (input.read_message) input.read_message(*held, message);
  return held->result.has_value();
}

void emit(const ClaudeSessionInput& input, NativeEvent event) {
  if (input.host) emit_native_event(*input.host, std::move(event));
}

Task<std::expected<void, ProviderError>> initialise(ClaudeControlSession& session, ClaudeSessionInput& input) {
  using Failure = std::unexpected<ProviderError>;
  auto reply = session.send_control_request(initialize_request(input.append_system_prompt));
  if (!reply) co_return Failure(std::move(reply.error()));
  const auto deadline = std::chrono::steady_clock::now() + kInitializeLimit;
  for (;;) {
    ControlWait wait = co_await session.await_control_reply(input.cancel, *reply, deadline);
    switch (wait.kind) {
      case ControlWait::Kind::Message:
        (void)read_line(input, wait.message);
        continue;
      case ControlWait::Kind::Cancelled:
        co_return Failure(cancelled_error());
      case ControlWait::Kind::Closed:
        co_return Failure(session_error(kProviderErrorProtocol, kClaudeStreamClosedText));
      case ControlWait::Kind::TimedOut:
        co_return Failure(session_error(kProviderErrorTimeout, kClaudeControlTimedOutText));
      case ControlWait::Kind::StreamEnd:
        co_return Failure(stream_end_failure(wait.end));
      case ControlWait::Kind::Reply:
        break;
    }
    if (!wait.reply) co_return Failure(new_provider_error(kProviderErrorProtocol, std::move(wait.reply.error())));
    if (!is_json_true(find_member(*wait.reply, "hooks_applied"))) {
      co_return Failure(session_error(kProviderErrorLaunch, kClaudeHookNotConfirmedText));
    }
    co_return std::expected<void, ProviderError>{};
  }
}

/// The prompt queued, waiting for room as long as the turn runs; false when
/// the turn was stopped first.
Task<bool> write_prompt(ClaudeControlSession& session, ClaudeSessionInput& input) {
  QueueSender<std::string> writer = session.input();
  const bj::value prompt(std::move(input.prompt));
  if (!offer_json_line(writer, prompt)) {
    const std::optional<bool> queued =
        co_await common::async::run_until_cancelled(input.cancel, write_json_line(writer, prompt));
    if (!queued) co_return false;
  }
  if (input.prompt_sent) input.prompt_sent->store(true);
  co_return true;
}

/// The window of the model's entry in the result's "modelUsage".
std::optional<std::uint64_t> runtime_window(const bj::object& result, const ClaudeSessionInput& input) {
  const bj::value* model_usage = result.if_contains("modelUsage");
  if (!model_usage || !model_usage->is_object()) return std::nullopt;
  const bj::object& entries = model_usage->get_object();
  const bj::value* picked = nullptr;
  for (const auto& [name, usage] : entries) {
    const bj::value* canonical = find_member(usage, "canonicalModel");
    if (name == input.model_id || is_text(canonical, input.model_id) ||
        (input.second_model_id && is_text(canonical, *input.second_model_id))) {
      picked = &usage;
      break;
    }
  }
  if (!picked && entries.size() == 1) picked = &entries.begin()->value();
  if (!picked) return std::nullopt;
  const bj::value* window = find_member(*picked, "contextWindow");
  if (window && window->is_int64() && window->get_int64() > 0) return static_cast<std::uint64_t>(window->get_int64());
  if (window && window->is_uint64() && window->get_uint64() > 0) return window->get_uint64();
  return std::nullopt;
}

std::uint64_t token_count(const std::optional<bj::value>& usage, std::string_view key) {
  const bj::value* count = usage ? find_member(*usage, key) : nullptr;
  if (count && count->is_int64() && count->get_int64() >= 0 &&
      static_cast<std::uint64_t>(count->get_int64()) < kTokenCountBound) {
    return static_cast<std::uint64_t>(count->get_int64());
  }
  if (count && count->is_uint64() && count->get_uint64() < kTokenCountBound) return count->get_uint64();
  return 0;
}

std::optional<double> json_number(const bj::value* value) {
  if (!value) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

std::optional<bj::object> current_context(const bj::value& reply, std::optional<std::uint64_t> window) {
  const std::optional<double> max_tokens = json_number(find_member(reply, "maxTokens"));
  const std::optional<double> total_tokens = json_number(find_member(reply, "totalTokens"));
  if (!max_tokens || !total_tokens) return std::nullopt;
  bj::object current;
  current["input_tokens"] = *total_tokens;
  current["contextWindow"] = window ? bj::value(*window) : bj::value(nullptr);
  current["workingContextWindow"] = *max_tokens;
  current["capacityKind"] = "model";
  current["source"] = "Claude Code current context estimate";
  current["estimated"] = true;
  return current;
}

/// The runtime usage and the current-context estimate of a finished turn.
Task<bj::object> context_report(ClaudeControlSession& session, ClaudeSessionInput& input, const bj::object& result) {
  bj::object report;
  report["policy"] = input.policy;
  const std::optional<std::uint64_t> window = runtime_window(result, input);
  if (window) {
    std::optional<bj::value> usage;
    {
      auto held = input.stream->lock();
      usage = held->usage;
    }
    bj::object runtime;
    runtime["input_tokens"] = token_count(usage, "input_tokens") + token_count(usage, "cache_read_input_tokens") +
                              token_count(usage, "cache_creation_input_tokens");
    runtime["output_tokens"] = token_count(usage, "output_tokens");
    runtime["contextWindow"] = *window;
    runtime["capacityKind"] = "model";
    runtime["source"] = "Claude Code runtime model usage";
    report["runtime"] = runtime;
    emit(input, native_event::Usage{bj::value(std::move(runtime))});
  }

  auto query = session.send_control_request(context_usage_request());
  if (!query) co_return report;
  const auto deadline = std::chrono::steady_clock::now() + kContextQueryLimit;
  for (;;) {
    ControlWait wait = co_await session.await_control_reply(input.cancel, *query, deadline);
    // Lines that arrive meanwhile are not the turn's any more.
    if (wait.kind == ControlWait::Kind::Message) continue;
    if (wait.kind != ControlWait::Kind::Reply || !wait.reply) co_return report;
    const std::optional<std::uint64_t> context_window = window ? window
                                                        : input.preferred_window ? input.preferred_window
                                                                                 : input.fallback_window;
    if (std::optional<bj::object> current = current_context(*wait.reply, context_window)) {
      report["current"] = *current;
      emit(input, native_event::Usage{bj::value(std::move(*current))});
    }
    co_return report;
  }
}

}  // namespace claude_session_impl

common::async::Task<std::expected<ClaudeSessionSuccess, ProviderError>> run_claude_session(
    ClaudeControlSession& session, ClaudeSessionInput input) {
  using Failure = std::unexpected<ProviderError>;
  if (!input.stream) input.stream = std::make_shared<SharedClaudeStream>();

  auto initialised = co_await csi::initialise(session, input);
  if (!initialised) co_return Failure(std::move(initialised.error()));
  if (input.cancel.is_cancelled()) co_return Failure(cancelled_error());

  if (!co_await csi::write_prompt(session, input)) co_return Failure(cancelled_error());
  const std::function<bool(const boost::json::value&)> read = [&input](const boost::json::value& message) {
    return csi::read_line(input, message);
  };
  for (;;) {
    // The lines the program has written are read where they are parsed; the
    // loop suspends only when it has caught up with the program.
    // Cancellation is still seen before every line.
    const ClaudeLinesRead lines = session.read_stream_lines(input.cancel, read);
    if (lines.kind == ClaudeLinesRead::Kind::Taken) break;
    if (lines.kind == ClaudeLinesRead::Kind::Cancelled) co_return Failure(cancelled_error());
    if (lines.kind == ClaudeLinesRead::Kind::Ended) co_return Failure(stream_end_failure(lines.end));
    if (lines.kind == ClaudeLinesRead::Kind::Paused) {
      // A program that writes without pause must not keep the turn's other
      // work waiting: the events on their way to the window would reach it
      // in one late burst, and the time limit could not fire.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      continue;
    }
    if (!co_await session.wait_for_output(input.cancel)) co_return Failure(cancelled_error());
  }

  boost::json::object result;
  std::string synthetic;
  bool answer_blank = true;
  bool work_may_have_run = false;
  {
    auto held = input.stream->lock();
    if (held->result && held->result->is_object()) result = held->result->get_object();
    synthetic = held->synthetic_text;
    answer_blank = common::text::trim(held->answer_text).empty();
    work_may_have_run = held->tool_ran();
  }
  const bool is_error = csi::is_json_true(result.if_contains("is_error"));
  if (is_error || !csi::is_text(result.if_contains("subtype"), "success") || !synthetic.empty()) {
    const bool retry_hint = answer_blank && (!synthetic.empty() || is_error);
    co_return Failure(classify_result_failure(result, synthetic, work_may_have_run, retry_hint));
  }

  std::optional<std::string> answer_from_result;
  {
    auto held = input.stream->lock();
    const boost::json::value* text = result.if_contains("result");
    if (held->answer_text.empty() && text && text->is_string()) {
      held->answer_text = std::string(text->get_string());
      answer_from_result = held->answer_text;
    }
  }
  if (answer_from_result) csi::emit(input, native_event::Delta{std::move(*answer_from_result), std::nullopt});

  boost::json::object report = co_await csi::context_report(session, input, result);
  ClaudeSessionSuccess success{std::move(result), std::move(report)};
  co_return std::move(success);
}

}  // namespace brackmoor::providers
