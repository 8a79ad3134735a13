#include "browser-controller/pages/page_attach.h"

#include "browser-controller/devtools/setup_params.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/page_events.h"
#include "browser-controller/pages/request_interception.h"
#include "browser-controller/pages/target_watch.h"
#include "browser-controller/pages/wait_steps.h"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

Task<std::expected<void, Error>> attach_page_listeners(BrowserController& controller, DevToolsSession page,
                                                       CancellationToken token) {
  OwnedBrowser& owned = *controller.owned;
  if (!owned.proxy) co_return std::unexpected(Error::operation("proxy is closed"));
  std::string user = owned.proxy->credentials().username;
  std::string password = owned.proxy->credentials().password;

  // Both streams stand before interception starts, so nothing it pauses or
  // reports can slip past them.
  if (token.is_cancelled()) co_return std::unexpected(Error::cancelled());
  EventStream auth_required = page.subscribe("Fetch.authRequired");
  if (token.is_cancelled()) co_return std::unexpected(Error::cancelled());
  EventStream request_paused = page.subscribe("Fetch.requestPaused");
  std::string enable = "Fetch.enable";
  std::expected<bj::value, Error> enabled =
      co_await command_unless_cancelled(page, std::move(enable), fetch_enable_params(), token);
  if (!enabled) co_return std::unexpected(std::move(enabled.error()));

  const CancellationToken page_token = controller_cancellation(controller).child();
  std::expected<void, Error> events =
      co_await subscribe_page_events(page, owned.console_store, owned.background_tasks, token, page_token);
  if (!events) co_return events;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  for (TaskHandle& task :
       spawn_fetch_handlers(executor, std::move(auth_required), page, std::move(user), std::move(password), page_token)) {
    track_controller_task(owned.background_tasks, std::move(task));
  }
  track_controller_task(owned.background_tasks,
                        spawn_controller_task(executor, std::move(request_paused), page, page_token, owned.request_log));
  co_return std::expected<void, Error>();
}

Task<std::expected<void, Error>> PageAutomationAttachment::subscribe_page_events(DevToolsSession page,
                                                                                std::shared_ptr<EntryStore> console_store,
                                                                                BackgroundTasks& tasks,
                                                                                CancellationToken cancel) {
  const CancellationToken page_token = tasks.token.child();
  std::expected<void, Error> subscribed =
      co_await browser::subscribe_page_events(std::move(page), std::move(console_store), tasks, std::move(cancel), page_token);
  co_return subscribed;
}

std::vector<TaskHandle> PageAutomationAttachment::start_interception(const boost::asio::any_io_executor& executor,
                                                                     EventStream auth_required, DevToolsSession page,
                                                                     std::string user, std::string password,
                                                                     CancellationToken tasks_token) {
  return spawn_fetch_handlers(executor, std::move(auth_required), std::move(page), std::move(user), std::move(password),
                              tasks_token.child());
}

std::optional<TaskHandle> PageAutomationAttachment::start_paused_requests(const boost::asio::any_io_executor& executor,
                                                                          EventStream request_paused,
                                                                          DevToolsSession page,
                                                                          CancellationToken tasks_token,
                                                                          std::shared_ptr<EntryStore> request_log) {
  return spawn_controller_task(executor, std::move(request_paused), std::move(page), tasks_token.child(),
                               std::move(request_log));
}

std::optional<TaskHandle> PageAutomationAttachment::watch_targets(const boost::asio::any_io_executor& executor,
                                                                  TargetEventStreams events,
                                                                  std::shared_ptr<SharedBrowser> browser,
                                                                  std::shared_ptr<KnownTargets> known_targets,
                                                                  CancellationToken watch_token) {
  return TaskHandle::spawn(executor, browser::watch_targets(std::move(events), std::move(browser),
                                                            std::move(known_targets), std::move(watch_token)));
}

}  // namespace brackmoor::browser
