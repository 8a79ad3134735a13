// One flat session on a target (a page): its commands and events carry its
// "sessionId". It ends when the browser detaches it (the page closed) or the
// connection ends; its pending commands then fail at once.
#pragma once

#include "browser-controller/devtools/devtools_client.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// A cheap copyable handle; copies share the session.
class DevToolsSession {
 public:
  /// The session's "sessionId".
  const std::string& session_id() const;
  /// The target it is attached to.
  const std::string& target_id() const;
  /// The connection it runs on.
  DevToolsClient client() const;
  /// Whether the browser detached it or the connection ended.
  bool is_detached() const;

  /// One command on this session.
  common::async::Task<DevToolsResult> command(std::string method, boost::json::object params = {}) const;
  /// This session's events named `method` from now on.
  EventStream subscribe(std::string_view method) const;

  /// Runtime.evaluate of `expression` with its value returned by value: the
  /// command's result ("result", the RemoteObject, and "exceptionDetails"
  /// when the page threw).
  common::async::Task<DevToolsResult> evaluate(std::string expression) const;
  /// Page.navigate to `url`, held until the main frame's new document has
  /// loaded (its "load" lifecycle event), that wait bounded by the command
  /// limit too. The browser's "errorText" is a Navigation error; a
  /// navigation within the same document ends at the response.
  common::async::Task<DevToolsDone> navigate(std::string url) const;

  struct Shared;
  /// A session over its shared part (the client makes them).
  explicit DevToolsSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brackmoor::browser
