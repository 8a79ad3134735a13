/*
 * Sends commands and opens event streams under one session id, through the client state that the
 * handle's shared part points to. Navigation is the one longer sequence: page events are switched
 * on, the lifecycle stream is opened, Page.navigate is sent, and the stream is read until the load
 * event with the answer's loaderId arrives. Each step hands its failure back as an unexpected
 * value, and the first failure ends the sequence.
 */
#include "browser-controller/devtools/devtools_session.h"

#include "browser-controller/devtools/client_state.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"

#include <boost/json/string.hpp>

#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::Task;

namespace {

using detail::text_or_empty;

/// Page.enable and the lifecycle events, asked for once per session (asking
/// twice is harmless, so two first navigations may both ask).
Task<DevToolsDone> enable_page_events(const DevToolsSession& session, std::atomic<bool>& enabled) {
  if (enabled.load()) co_return DevToolsDone();
  DevToolsResult page = co_await session.command("Page.enable");
  if (!page) co_return std::unexpected(std::move(page.error()));
  bj::object params;
  params["enabled"] = true;
  DevToolsResult lifecycle = co_await session.command("Page.setLifecycleEventsEnabled", std::move(params));
  if (!lifecycle) co_return std::unexpected(std::move(lifecycle.error()));
  // Set only after both commands succeeded, so a failure halfway leaves the flag false and the
  // next navigation sends both again.
  enabled.store(true);
  co_return DevToolsDone();
}

/// Waits for the "load" lifecycle event of the document `loader` names.
Task<DevToolsDone> wait_for_load(std::shared_ptr<detail::ClientState> state, EventStream& events,
                                 std::string loader) {
  for (;;) {
    // Queued events are drained before the stream is asked whether it finished, so a load event
    // that came just ahead of the session's end still counts as success. Events with another name
    // or loaderId are taken and dropped.
    while (std::optional<bj::object> event = events.try_next()) {
      if (text_or_empty(*event, "name") == "load" && text_or_empty(*event, "loaderId") == loader) {
        co_return DevToolsDone();
      }
    }
    if (events.finished()) {
      // A finished stream has two causes. If the routes are marked ended, the whole connection is
      // gone and its own error is reported; otherwise only this session was detached.
      if (state->routes.lock()->ended) co_return std::unexpected(state->end_error());
      co_return std::unexpected(DevToolsError{DevToolsError::Kind::Detached, {}});
    }
    (void)co_await events.wait_ready_quietly();
  }
}

}  // namespace

const std::string& DevToolsSession::session_id() const { return shared_->session_id; }

const std::string& DevToolsSession::target_id() const { return shared_->target_id; }

DevToolsClient DevToolsSession::client() const { return DevToolsClient(shared_->state); }

bool DevToolsSession::is_detached() const { return shared_->gone.is_cancelled(); }

Task<DevToolsResult> DevToolsSession::command(std::string method, bj::object params) const {
  return detail::send_command(shared_->state, shared_->session_id, std::move(method), std::move(params));
}

EventStream DevToolsSession::subscribe(std::string_view method) const {
  return shared_->state->subscribe(shared_->session_id, method);
}

Task<DevToolsResult> DevToolsSession::evaluate(std::string expression) const {
  bj::object params;
  params["expression"] = expression;
  params["returnByValue"] = true;
  return command("Runtime.evaluate", std::move(params));
}

namespace {

/// The navigation over its own copy of the session, so the caller's handle
/// may go while it waits.
Task<DevToolsDone> navigate_session(DevToolsSession session, std::shared_ptr<DevToolsSession::Shared> shared,
                                    std::string url) {
  DevToolsDone enabled = co_await enable_page_events(session, shared->page_events);
  if (!enabled) co_return enabled;
  // Subscribed before the command, so the load event cannot slip past.
  EventStream lifecycle = session.subscribe("Page.lifecycleEvent");
  bj::object params;
  params["url"] = url;
  DevToolsResult result = co_await session.command("Page.navigate", std::move(params));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const bj::object* answer = result->if_object();
  if (answer == nullptr) co_return DevToolsDone();
  if (std::string error = text_or_empty(*answer, "errorText"); !error.empty()) {
    co_return std::unexpected(DevToolsError{DevToolsError::Kind::Navigation, std::move(error)});
  }
  std::string loader = text_or_empty(*answer, "loaderId");
  if (loader.empty()) co_return DevToolsDone();  // within the same document
  // The limit starts afresh for this wait, so a whole navigation may take longer than
  // command_timeout. An empty optional means the time ran out; a filled one carries the wait's own
  // success or failure.
  std::optional<DevToolsDone> loaded = co_await common::async::with_timeout(
      wait_for_load(shared->state, lifecycle, std::move(loader)), shared->state->options.command_timeout);
  if (!loaded) co_return std::unexpected(DevToolsError{DevToolsError::Kind::TimedOut, {}});
  co_return std::move(*loaded);
}

}  // namespace

Task<DevToolsDone> DevToolsSession::navigate(std::string url) const {
  // Not a coroutine itself: the handle is copied during the call, so the task never refers back to
  // this object.
  return navigate_session(*this, shared_, std::move(url));
}

}  // namespace brackmoor::browser
