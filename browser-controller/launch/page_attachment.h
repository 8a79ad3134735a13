// What the launch asks of the page automation for the first page and the
// browser's targets: the page's own event subscription, the tasks that
// answer its paused requests and authentication challenges, and the task
// that watches the browser's targets. The launch runs these at their places
// in its order; the no-op attachment starts no task.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/event_stream.h"
#include "browser-controller/launch/background_tasks.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/entry_store.h"
#include "browser-controller/launch/task_handle.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::browser {

struct KnownTargets;
struct SharedBrowser;

/// The browser-level target events the launch subscribes before its first page.
struct TargetEventStreams {
  EventStream created;       ///< Target.targetCreated
  EventStream info_changed;  ///< Target.targetInfoChanged
  EventStream destroyed;     ///< Target.targetDestroyed
};

/// The page automation's part of a launch.
class PageAttachment {
 public:
  virtual ~PageAttachment() = default;

  /// The first page's own events (console calls, exceptions, dialogs) into
  /// `console_store`, its tasks appended to `tasks`; its error is the
  /// launch's, unchanged. A bounded step of the launch.
  virtual common::async::Task<std::expected<void, BrowserControllerError>> subscribe_page_events(
      DevToolsSession page, std::shared_ptr<EntryStore> console_store, BackgroundTasks& tasks,
      common::async::CancellationToken cancel) = 0;
  /// The tasks that answer the page's authentication challenges with the
  /// proxy's login; each gets a clone of `tasks_token`.
  virtual std::vector<TaskHandle> start_interception(const boost::asio::any_io_executor& executor,
                                                     EventStream auth_required, DevToolsSession page,
                                                     std::string user, std::string password,
                                                     common::async::CancellationToken tasks_token) = 0;
  /// The task that answers the page's paused requests, recording each in `request_log`.
  virtual std::optional<TaskHandle> start_paused_requests(const boost::asio::any_io_executor& executor,
                                                          EventStream request_paused, DevToolsSession page,
                                                          common::async::CancellationToken tasks_token,
                                                          std::shared_ptr<EntryStore> request_log) = 0;
  /// The task that follows the browser's targets (popups taken in,
  /// destroyed targets let go), stopped by `watch_token`.
  virtual std::optional<TaskHandle> watch_targets(const boost::asio::any_io_executor& executor,
                                                  TargetEventStreams events, std::shared_ptr<SharedBrowser> browser,
                                                  std::shared_ptr<KnownTargets> known_targets,
                                                  common::async::CancellationToken watch_token) = 0;
};

/// The attachment of a launch without page automation: it subscribes
/// nothing, starts no task and drops the streams it is given.
class NoPageAttachment final : public PageAttachment {
 public:
  common::async::Task<std::expected<void, BrowserControllerError>> subscribe_page_events(
      DevToolsSession page, std::shared_ptr<EntryStore> console_store, BackgroundTasks& tasks,
      common::async::CancellationToken cancel) override;
  std::vector<TaskHandle> start_interception(const boost::asio::any_io_executor& executor, EventStream auth_required,
                                             DevToolsSession page, std::string user, std::string password,
                                             common::async::CancellationToken tasks_token) override;
  std::optional<TaskHandle> start_paused_requests(const boost::asio::any_io_executor& executor,
                                                  EventStream request_paused, DevToolsSession page,
                                                  common::async::CancellationToken tasks_token,
                                                  std::shared_ptr<EntryStore> request_log) override;
  std::optional<TaskHandle> watch_targets(const boost::asio::any_io_executor& executor, TargetEventStreams events,
                                          std::shared_ptr<SharedBrowser> browser,
                                          std::shared_ptr<KnownTargets> known_targets,
                                          common::async::CancellationToken watch_token) override;
};

}  // namespace brackmoor::browser
