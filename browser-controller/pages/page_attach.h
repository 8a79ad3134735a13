// A page made ready for control: its requests intercepted (every request
// paused and noted, the proxy's challenges answered), its events recorded,
// its four tasks started under a token of its own, a child of the
// controller's. PageAutomationAttachment gives the launch the same for its
// first page, and the target watch.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/page_attachment.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <expected>

namespace brackmoor::browser {

/// Attaches a page the controller opened or took in: Operation "proxy is
/// closed" without the proxy's login; then, each raced against `token`
/// (Cancelled), Fetch.authRequired and Fetch.requestPaused subscribed and
/// Fetch.enable sent (every request paused at its start, challenges
/// reported); then the page event task (subscribe_page_events), the two
/// challenge tasks and the paused-request task, each tracked. What started
/// before a failure keeps running, tracked.
common::async::Task<std::expected<void, BrowserControllerError>> attach_page_listeners(
    BrowserController& controller, DevToolsSession page, common::async::CancellationToken token);

/// The page automation's part of a launch: the first page's event task,
/// its interception tasks and the target watch. Each page's tasks run under
/// a child of the token the launch hands over.
class PageAutomationAttachment final : public PageAttachment {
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
