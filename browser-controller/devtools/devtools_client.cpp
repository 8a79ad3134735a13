#include "browser-controller/devtools/devtools_client.h"

#include "browser-controller/devtools/client_state.h"
#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/message_framer.h"

#include "common/async/race.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/os/files.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <array>
#include <utility>

namespace brackmoor::browser {

namespace asio = boost::asio;
namespace bj = boost::json;
using common::async::Task;

namespace {

constexpr std::size_t kReadBytes = 65'536;
// Deeper than any protocol message nests, RemoteObject values returned by
// value included, and still far from the parser's own stack.
constexpr std::size_t kMaxJsonDepth = 1'000;

DevToolsError error_of(DevToolsError::Kind kind, std::string message = {}) {
  return DevToolsError{kind, std::move(message)};
}

std::string system_text(const boost::system::error_code& error) {
  return common::os::describe_error(std::error_code(error.value(), std::generic_category()));
}

using detail::text_member;
using detail::text_or_empty;

/// Writes one message under the writers' lock; the error when it could not.
Task<std::optional<DevToolsError>> write_message(std::shared_ptr<detail::ClientState> state, std::string text) {
  auto permit = co_await state->write_lock.acquire();
  if (state->stop.is_cancelled()) {
    // A close() that came while this write waited its turn left the
    // browser's input to it.
    state->output.reset();
    co_return state->end_error();
  }
  if (!state->output) co_return state->end_error();
  boost::system::error_code error;
  const std::size_t written = co_await asio::async_write(*state->output, asio::buffer(text),
                                                         asio::redirect_error(asio::use_awaitable, error));
  // A close() that came during the write left the browser's input to it.
  if (state->stop.is_cancelled()) state->output.reset();
  if (!error) co_return std::nullopt;
  DevToolsError failed = error == asio::error::broken_pipe ? error_of(DevToolsError::Kind::Closed)
                         : error == asio::error::operation_aborted
                             ? error_of(DevToolsError::Kind::Write, "a message was cut short")
                             : error_of(DevToolsError::Kind::Write, system_text(error));
  // The browser holds part of a message: nothing written after it could be read.
  if (written > 0) co_return state->end(std::move(failed));
  co_return failed;
}

/// What a failed call means here: the end of the connection is its error.
DevToolsError from_call_error(detail::ClientState& state, const common::jsonrpc::CallError& error) {
  using CallKind = common::jsonrpc::CallError::Kind;
  if (error.kind == CallKind::Remote) {
    const std::optional<std::string_view> message = error.message();
    return error_of(DevToolsError::Kind::Remote,
                    message ? std::string(*message) : common::json::to_string(error.error));
  }
  if (error.kind == CallKind::TimedOut) return error_of(DevToolsError::Kind::TimedOut);
  return state.end_error();
}

Task<DevToolsResult> exchange(std::shared_ptr<detail::ClientState> state, common::jsonrpc::Call& call,
                              std::string text, common::async::CancellationToken gone) {
  if (auto failed = co_await write_message(state, std::move(text))) co_return std::unexpected(std::move(*failed));
  (void)co_await common::async::first_ready(call.wait_ready_quietly(), gone.wait_quietly());
  std::optional<common::jsonrpc::Reply> reply = call.try_reply();
  if (!reply) {
    if (state->routes.lock()->ended) co_return std::unexpected(state->end_error());
    co_return std::unexpected(error_of(DevToolsError::Kind::Detached));
  }
  if (!*reply) co_return std::unexpected(from_call_error(*state, reply->error()));
  common::jsonrpc::CallResult outcome = common::jsonrpc::read_outcome(std::move(**reply));
  if (!outcome) co_return std::unexpected(from_call_error(*state, outcome.error()));
  co_return std::move(*outcome);
}

/// Ends the connection when the handler leaves, however it leaves.
struct EndOnExit {
  std::shared_ptr<detail::ClientState> state;
  ~EndOnExit() { (void)state->end(error_of(DevToolsError::Kind::Stopped)); }
};

/// Reads one message: a response settles its command, an event goes to its
/// streams; anything else is dropped.
void dispatch(detail::ClientState& state, const bj::value& message) {
  const common::jsonrpc::Received received = state.peer.receive(message);
  if (received.kind == common::jsonrpc::Received::Kind::Notification) state.route_event(message.get_object());
}

}  // namespace

namespace detail {

const bj::string* text_member(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  return value != nullptr ? value->if_string() : nullptr;
}

std::string text_or_empty(const bj::object& object, std::string_view key) {
  const bj::string* text = text_member(object, key);
  return text != nullptr ? std::string(*text) : std::string();
}

ClientState::ClientState(PipeEnd to_browser, PipeEnd from_browser, DevToolsOptions given)
    : options(given),
      peer(common::jsonrpc::PeerOptions{
          .envelope = common::jsonrpc::Envelope{.version_member = false},
          .ids = common::jsonrpc::IdScheme::numbers(),
      }) {
  output.emplace(std::move(to_browser));
  input.emplace(std::move(from_browser));
  routes.lock()->sessions.emplace("", SessionRoute{stop.child(), {}});
}

DevToolsError ClientState::end(DevToolsError error) {
  std::unordered_map<std::string, SessionRoute> dropped;  // let go of after the lock
  DevToolsError ended_with;
  {
    auto held = routes.lock();
    if (held->ended) return *held->ended;
    held->ended = error;
    ended_with = std::move(error);
    dropped.swap(held->sessions);
  }
  peer.end(ended_with.text());
  stop.cancel();
  return ended_with;
}

DevToolsError ClientState::end_error() {
  auto held = routes.lock();
  return held->ended ? *held->ended : error_of(DevToolsError::Kind::Stopped);
}

EventStream ClientState::subscribe(const std::string& session, std::string_view method) {
  auto [sender, receiver] = common::async::make_bounded_queue<bj::object>(options.event_room);
  {
    auto held = routes.lock();
    auto found = held->sessions.find(session);
    if (found != held->sessions.end()) found->second.subscriptions.push_back({std::string(method), std::move(sender)});
  }
  // A sender not kept is dropped here: the stream has ended already.
  return EventStream(std::make_unique<EventStream::Impl>(EventStream::Impl{std::move(receiver)}));
}

common::async::CancellationToken ClientState::session_token(const std::string& session) {
  {
    auto held = routes.lock();
    auto found = held->sessions.find(session);
    if (found != held->sessions.end()) return found->second.gone;
  }
  common::async::CancellationToken gone;
  gone.cancel();
  return gone;
}

void ClientState::route_event(const bj::object& message) {
  const std::string method = text_or_empty(message, "method");
  const std::string session = text_or_empty(message, "sessionId");
  const bj::value* params_value = message.if_contains("params");
  const bj::object* params = params_value != nullptr ? params_value->if_object() : nullptr;
  std::optional<SessionRoute> detached;  // ended after the lock
  deliver(method, session, params, detached);
  if (detached) detached->gone.cancel();
}

void ClientState::deliver(const std::string& method, const std::string& session, const bj::object* params,
                          std::optional<SessionRoute>& detached) {
  auto held = routes.lock();
  // Flat sessions are known from the browser's own notice, which it sends
  // before the response to Target.attachToTarget.
  if (session.empty() && params != nullptr && method == "Target.attachedToTarget") {
    const std::string attached = text_or_empty(*params, "sessionId");
    if (!attached.empty() && !held->sessions.contains(attached)) {
      held->sessions.emplace(attached, SessionRoute{stop.child(), {}});
    }
  }
  auto route = held->sessions.find(session);
  if (route == held->sessions.end()) return;  // a session not attached here, or detached
  auto& subscriptions = route->second.subscriptions;
  for (auto each = subscriptions.begin(); each != subscriptions.end();) {
    if (each->method != method) {
      ++each;
      continue;
    }
    bj::object copy = params != nullptr ? bj::object(*params, bj::storage_ptr()) : bj::object();
    if (each->events.try_push(std::move(copy)) == common::async::TryPushResult::Closed) {
      each = subscriptions.erase(each);  // its stream was dropped
    } else {
      ++each;
    }
  }
  if (session.empty() && params != nullptr && method == "Target.detachedFromTarget") {
    auto gone = held->sessions.find(text_or_empty(*params, "sessionId"));
    if (gone != held->sessions.end() && !gone->first.empty()) {
      detached.emplace(std::move(gone->second));
      held->sessions.erase(gone);
    }
  }
}

Task<DevToolsResult> send_command(std::shared_ptr<ClientState> state, std::string session, std::string method,
                                  bj::object params) {
  std::expected<common::jsonrpc::Call, common::jsonrpc::CallError> opened = state->peer.open_call();
  if (!opened) co_return std::unexpected(from_call_error(*state, opened.error()));
  common::jsonrpc::Call call = std::move(*opened);
  bj::object message = state->peer.envelope().request(call.id(), method, std::move(params));
  if (!session.empty()) message["sessionId"] = session;
  std::string text = common::json::to_string(bj::value(std::move(message)));
  if (text.size() > kMaxDevToolsMessageBytes) co_return std::unexpected(error_of(DevToolsError::Kind::TooLarge));
  text.push_back('\0');
  common::async::CancellationToken gone = state->session_token(session);
  // A session known to be gone gets nothing written: its command fails at
  // once, whatever the browser would answer to an unknown session.
  if (gone.is_cancelled()) {
    if (state->routes.lock()->ended) co_return std::unexpected(state->end_error());
    co_return std::unexpected(error_of(DevToolsError::Kind::Detached));
  }
  std::optional<DevToolsResult> outcome = co_await common::async::with_timeout(
      exchange(state, call, std::move(text), std::move(gone)), state->options.command_timeout);
  if (!outcome) co_return std::unexpected(error_of(DevToolsError::Kind::TimedOut));
  co_return std::move(*outcome);
}

}  // namespace detail

DevToolsClient DevToolsClient::open(PipeEnd to_browser, PipeEnd from_browser, DevToolsOptions options) {
  return DevToolsClient(std::make_shared<detail::ClientState>(std::move(to_browser), std::move(from_browser), options));
}

Task<DevToolsError> DevToolsClient::handle() const {
  const std::shared_ptr<detail::ClientState> state = state_;
  if (state->handler_started.exchange(true)) co_return state->end_error();
  EndOnExit end_on_exit{state};
  PipeEnd input = std::move(*state->input);
  state->input.reset();
  MessageFramer framer;
  common::json::LineParser parser(common::json::ParseOptions{.max_depth = kMaxJsonDepth});
  std::array<char, kReadBytes> buffer{};
  for (;;) {
    boost::system::error_code error;
    std::optional<std::size_t> count = co_await common::async::run_until_cancelled(
        state->stop, input.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error)));
    if (!count) co_return state->end_error();
    if (error == asio::error::eof) co_return state->end(error_of(DevToolsError::Kind::Closed));
    if (error) co_return state->end(error_of(DevToolsError::Kind::Read, system_text(error)));
    framer.feed(std::string_view(buffer.data(), *count));
    for (Frame frame = framer.next(); frame.kind != Frame::Kind::Partial; frame = framer.next()) {
      if (frame.kind == Frame::Kind::TooLarge) co_return state->end(error_of(DevToolsError::Kind::TooLarge));
      // A page's lone surrogate, which the browser writes as an escape of
      // its own, is read as U+FFFD by the parser.
      std::expected<bj::value, common::json::ParseError> message = parser.parse(frame.text);
      if (!message) co_return state->end(error_of(DevToolsError::Kind::InvalidMessage));
      dispatch(*state, *message);
    }
  }
}

void DevToolsClient::close() const {
  (void)state_->end(error_of(DevToolsError::Kind::Stopped));
  // The browser's input ends too: now, or, when a write holds it this
  // moment, as that write is done (it sees the end after it).
  if (auto permit = state_->write_lock.try_acquire()) state_->output.reset();
}

std::optional<DevToolsError> DevToolsClient::ended() const { return state_->routes.lock()->ended; }

std::size_t DevToolsClient::pending_commands() const { return state_->peer.pending_calls(); }

Task<DevToolsResult> DevToolsClient::command(std::string method, bj::object params) const {
  return detail::send_command(state_, std::string(), std::move(method), std::move(params));
}

EventStream DevToolsClient::subscribe(std::string_view method) const { return state_->subscribe("", method); }

Task<DevToolsDone> DevToolsClient::set_discover_targets(bool discover) const {
  bj::object params;
  params["discover"] = discover;
  DevToolsResult result = co_await command("Target.setDiscoverTargets", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return DevToolsDone();
}

Task<std::expected<std::vector<TargetInfo>, DevToolsError>> DevToolsClient::get_targets() const {
  DevToolsResult result = co_await command("Target.getTargets");
  if (!result) co_return std::unexpected(std::move(result.error()));
  std::vector<TargetInfo> targets;
  const bj::object* object = result->if_object();
  const bj::value* infos = object != nullptr ? object->if_contains("targetInfos") : nullptr;
  if (infos == nullptr || !infos->is_array()) co_return targets;
  for (const bj::value& each : infos->get_array()) {
    const bj::object* info = each.if_object();
    if (info == nullptr) continue;
    TargetInfo target{text_or_empty(*info, "targetId"), text_or_empty(*info, "type"), text_or_empty(*info, "title"),
                      text_or_empty(*info, "url"), std::nullopt, false};
    if (const bj::string* opener = text_member(*info, "openerId")) target.opener_id.emplace(*opener);
    if (const bj::value* attached = info->if_contains("attached"); attached != nullptr && attached->is_bool()) {
      target.attached = attached->get_bool();
    }
    targets.push_back(std::move(target));
  }
  co_return targets;
}

Task<std::expected<std::string, DevToolsError>> DevToolsClient::create_target(std::string url) const {
  bj::object params;
  params["url"] = url;
  DevToolsResult result = co_await command("Target.createTarget", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const bj::object* object = result->if_object();
  std::string target = object != nullptr ? text_or_empty(*object, "targetId") : std::string();
  if (target.empty()) co_return std::unexpected(error_of(DevToolsError::Kind::Remote, "created target has no id"));
  co_return target;
}

Task<std::expected<DevToolsSession, DevToolsError>> DevToolsClient::attach_to_target(std::string target_id) const {
  bj::object params;
  params["targetId"] = target_id;
  params["flatten"] = true;
  DevToolsResult result = co_await command("Target.attachToTarget", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const bj::object* object = result->if_object();
  std::string session = object != nullptr ? text_or_empty(*object, "sessionId") : std::string();
  if (session.empty()) co_return std::unexpected(error_of(DevToolsError::Kind::Remote, "attached target has no session"));
  auto shared = std::make_shared<DevToolsSession::Shared>();
  shared->state = state_;
  shared->gone = state_->session_token(session);
  shared->session_id = std::move(session);
  shared->target_id = std::move(target_id);
  co_return DevToolsSession(std::move(shared));
}

Task<std::expected<DevToolsSession, DevToolsError>> DevToolsClient::new_page(std::string url) const {
  std::expected<std::string, DevToolsError> target = co_await create_target(std::move(url));
  if (!target) co_return std::unexpected(std::move(target.error()));
  co_return co_await attach_to_target(std::move(*target));
}

Task<DevToolsDone> DevToolsClient::close_target(std::string target_id) const {
  bj::object params;
  params["targetId"] = target_id;
  DevToolsResult result = co_await command("Target.closeTarget", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return DevToolsDone();
}

}  // namespace brackmoor::browser
