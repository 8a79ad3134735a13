// What the handles of one DevTools connection share: the pipe's two ends,
// the pending commands, the sessions with their subscriptions, and the end
// of the connection. Not for use outside this folder.
#pragma once

#include "browser-controller/devtools/devtools_client.h"
#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/event_stream.h"

#include "common/async/bounded_queue.h"
#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/jsonrpc/peer.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackmoor::browser {

struct EventStream::Impl {
  common::async::QueueReceiver<boost::json::object> events;
};

namespace detail {

/// One subscriber of one event name.
struct Subscription {
  std::string method;
  common::async::QueueSender<boost::json::object> events;
};

/// A session the browser attached (the browser itself under ""), and who
/// listens to it.
struct SessionRoute {
  /// Cancelled when the session detaches or the connection ends.
  common::async::CancellationToken gone;
  std::vector<Subscription> subscriptions;
};

/// The sessions and the end, under one lock.
struct Routes {
  std::unordered_map<std::string, SessionRoute> sessions;
  /// Why the connection ended, once it has.
  std::optional<DevToolsError> ended;
};

struct ClientState {
  ClientState(PipeEnd to_browser, PipeEnd from_browser, DevToolsOptions given);

  /// Ends the connection with `error` unless it ended already: every pending
  /// command fails at once, every stream ends. Returns the error it ended with.
  DevToolsError end(DevToolsError error);
  /// Why the connection ended; Stopped while it has not.
  DevToolsError end_error();
  /// A stream of `method` on `session`; one that has ended already when the
  /// session is unknown or the connection is over.
  EventStream subscribe(const std::string& session, std::string_view method);
  /// The session's token (a cancelled one for a session not attached).
  common::async::CancellationToken session_token(const std::string& session);
  /// Hands one event to its subscribers; an unknown session's is dropped.
  void route_event(const boost::json::object& message);
  /// route_event under the lock; a session that detached is moved to `detached`.
  void deliver(const std::string& method, const std::string& session, const boost::json::object* params,
               std::optional<SessionRoute>& detached);

  const DevToolsOptions options;
  common::jsonrpc::Peer peer;
  /// Serialises the writers; `output` is used only under it.
  common::async::Semaphore write_lock{1};
  std::optional<PipeEnd> output;
  /// Taken once, by the handler.
  std::optional<PipeEnd> input;
  std::atomic<bool> handler_started{false};
  /// Cancelled when the connection ends; the sessions' tokens are its children.
  common::async::CancellationToken stop;
  common::async::Guarded<Routes> routes;
};

/// The text member `key` of `object`, or nullptr.
const boost::json::string* text_member(const boost::json::object& object, std::string_view key);
/// The text member `key` of `object`, or "".
std::string text_or_empty(const boost::json::object& object, std::string_view key);

/// One command on `session` ("" for the browser itself), within the
/// command limit; it fails at once when the session detaches.
common::async::Task<DevToolsResult> send_command(std::shared_ptr<ClientState> state, std::string session,
                                                 std::string method, boost::json::object params);

}  // namespace detail

struct DevToolsSession::Shared {
  std::shared_ptr<detail::ClientState> state;
  std::string session_id;
  std::string target_id;
  /// Cancelled when the session detaches or the connection ends.
  common::async::CancellationToken gone;
  /// Whether Page.enable and the lifecycle events were asked for.
  std::atomic<bool> page_events{false};
};

}  // namespace brackmoor::browser
