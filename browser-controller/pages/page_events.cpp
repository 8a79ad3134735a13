#include "browser-controller/pages/page_events.h"

#include "browser-controller/pages/wait_steps.h"
#include "common/async/race.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

Task<void> answer_dialog(const DevToolsSession& page, const bj::object& dialog) {
  bj::object params;
  params["accept"] = dialog_is_accepted(dialog);
  std::string method = "Page.handleJavaScriptDialog";
  DevToolsResult answered = co_await page.command(std::move(method), std::move(params));
  (void)answered;  // answered or not, the dialog is recorded
}

}  // namespace

Task<void> record_page_events(std::string target_id, PageEventStreams streams, DevToolsSession page,
                              std::shared_ptr<ConsoleLog> console_log, CancellationToken token) {
  for (;;) {
    if (token.is_cancelled()) co_return;
    if (std::optional<bj::object> dialog = streams.dialogs.try_next()) {
      co_await answer_dialog(page, *dialog);
      record_console_entry(*console_log, target_id, dialog_entry(*dialog, entry_time_now_ms()));
      continue;
    }
    if (streams.dialogs.finished()) co_return;
    if (std::optional<bj::object> call = streams.console.try_next()) {
      record_console_entry(*console_log, target_id, console_call_entry(*call, entry_time_now_ms()));
      continue;
    }
    if (streams.console.finished()) co_return;
    if (std::optional<bj::object> exception = streams.exceptions.try_next()) {
      record_console_entry(*console_log, target_id, exception_entry(*exception, entry_time_now_ms()));
      continue;
    }
    if (streams.exceptions.finished()) co_return;
    const std::size_t woken = co_await common::async::first_ready(
        token.wait_quietly(), streams.dialogs.wait_ready_quietly(), either_stream_ready(streams.console, streams.exceptions));
    (void)woken;  // every turn looks at all of them again, in priority
  }
}

TaskHandle spawn_page_event_task(const boost::asio::any_io_executor& executor, std::string target_id,
                                 PageEventStreams streams, DevToolsSession page, std::shared_ptr<ConsoleLog> console_log,
                                 CancellationToken token) {
  return TaskHandle::spawn(executor, record_page_events(std::move(target_id), std::move(streams), std::move(page),
                                                        std::move(console_log), std::move(token)));
}

namespace {

/// The commands the page's events need, in order: its Runtime and Page
/// events on, and file choosers intercepted so that none ever opens.
Task<std::expected<void, Error>> turn_on_page_events(const DevToolsSession& page, const CancellationToken& cancel) {
  for (const char* name : {"Runtime.enable", "Page.enable", "Page.setInterceptFileChooserDialog"}) {
    std::string method = name;
    bj::object params;
    if (method == "Page.setInterceptFileChooserDialog") params["enabled"] = true;
    std::expected<bj::value, Error> sent = co_await command_unless_cancelled(page, std::move(method), std::move(params), cancel);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return std::expected<void, Error>();
}

}  // namespace

Task<std::expected<void, Error>> subscribe_page_events(DevToolsSession page, std::shared_ptr<ConsoleLog> console_log,
                                                       BackgroundTasks& tasks, CancellationToken cancel,
                                                       CancellationToken page_token) {
  if (cancel.is_cancelled()) co_return std::unexpected(Error::cancelled());
  PageEventStreams streams{.dialogs = page.subscribe("Page.javascriptDialogOpening"),
                           .console = page.subscribe("Runtime.consoleAPICalled"),
                           .exceptions = page.subscribe("Runtime.exceptionThrown")};
  std::expected<void, Error> turned_on = co_await turn_on_page_events(page, cancel);
  if (!turned_on) co_return turned_on;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::string target_id = page.target_id();
  track_controller_task(tasks, spawn_page_event_task(executor, std::move(target_id), std::move(streams), page,
                                                     std::move(console_log), std::move(page_token)));
  co_return std::expected<void, Error>();
}

}  // namespace brackmoor::browser
