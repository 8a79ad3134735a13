/*
 * Lets a launch run without page automation: each step gives back the empty value of its return
 * type, so the launch calls them like those of any other attachment. The arguments go unused, and
 * no step leaves a handle to abort or await.
 */
#include "browser-controller/launch/page_attachment.h"

namespace brackmoor::browser {

common::async::Task<std::expected<void, BrowserControllerError>> NoPageAttachment::subscribe_page_events(
    DevToolsSession, std::shared_ptr<EntryStore>, BackgroundTasks&, common::async::CancellationToken) {
  // An expected<void> built without arguments holds success, so the launch goes on; the co_return
  // makes this body a coroutine.
  co_return std::expected<void, BrowserControllerError>();
}

std::vector<TaskHandle> NoPageAttachment::start_interception(const boost::asio::any_io_executor&, EventStream,
                                                             DevToolsSession, std::string, std::string,
                                                             common::async::CancellationToken) {
  return {};
}

std::optional<TaskHandle> NoPageAttachment::start_paused_requests(const boost::asio::any_io_executor&, EventStream,
                                                                  DevToolsSession, common::async::CancellationToken,
                                                                  std::shared_ptr<EntryStore>) {
  // Empty means that no task was started; the return type has no place for an error.
  return std::nullopt;
}

std::optional<TaskHandle> NoPageAttachment::watch_targets(const boost::asio::any_io_executor&, TargetEventStreams,
                                                          std::shared_ptr<SharedBrowser>, std::shared_ptr<KnownTargets>,
                                                          common::async::CancellationToken) {
  return std::nullopt;
}

}  // namespace brackmoor::browser
