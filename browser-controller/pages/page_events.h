// The page event task: every JavaScript dialog a page opens is answered
// (a leave-page question accepted, so navigations go on; alerts,
// confirmations and prompts dismissed as if Cancel were pressed), and
// dialogs, console calls and uncaught exceptions are recorded in the
// controller's console log under the page's target id.
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/devtools/event_stream.h"
#include "browser-controller/launch/background_tasks.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/task_handle.h"
#include "browser-controller/pages/console_log.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>

namespace brackmoor::browser {

/// A page's three event streams for the page event task.
struct PageEventStreams {
  EventStream dialogs;     ///< Page.javascriptDialogOpening
  EventStream console;     ///< Runtime.consoleAPICalled
  EventStream exceptions;  ///< Runtime.exceptionThrown
};

/// The task body. Each turn serves, in this priority, the token (the task
/// ends), a dialog, a console call, an exception; the end of any stream
/// ends it. A dialog is answered (Page.handleJavaScriptDialog, its reply
/// discarded) before its entry is recorded.
common::async::Task<void> record_page_events(std::string target_id, PageEventStreams streams, DevToolsSession page,
                                             std::shared_ptr<ConsoleLog> console_log,
                                             common::async::CancellationToken token);

/// Starts record_page_events on its own strand over `executor`.
TaskHandle spawn_page_event_task(const boost::asio::any_io_executor& executor, std::string target_id,
                                 PageEventStreams streams, DevToolsSession page, std::shared_ptr<ConsoleLog> console_log,
                                 common::async::CancellationToken token);

/// Opens the page's three event streams, turns on the Runtime and Page
/// events they need and file-chooser interception (no file chooser ever
/// opens), each step raced against `cancel` (Cancelled; a failing command
/// is Operation with the client's text); then starts the page event task
/// with `page_token` and appends its handle to `tasks`.
common::async::Task<std::expected<void, BrowserControllerError>> subscribe_page_events(
    DevToolsSession page, std::shared_ptr<ConsoleLog> console_log, BackgroundTasks& tasks,
    common::async::CancellationToken cancel, common::async::CancellationToken page_token);

}  // namespace brackmoor::browser
