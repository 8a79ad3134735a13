// The end of a browser: its tasks, the browser asked to close, its process
// group, its proxy and its profile folder, in that order. It never stops
// half-way: each step runs whatever the steps before it met, each wait is
// bounded at 5 s, and every failure is one text of the joined Cleanup error.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/owned_browser.h"
#include "common/async/task.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace brackmoor::browser {

/// Each bounded wait of the shutdown.
inline constexpr std::chrono::seconds kShutdownWait{5};

/// Success, or Cleanup with the failures joined by "; ".
using ShutdownResult = std::expected<void, BrowserControllerError>;

/// The whole controller: its page records released, then
/// shutdown_owned_browser on its resources, in a task of its own that
/// nothing cancels; the controller is dropped when the steps end, before
/// this returns unless its caller stopped waiting.
common::async::Task<ShutdownResult> close_browser_session(BrowserController controller);

/// Steps 1 to 10 on `owned`, in place: the target-watch task, the page
/// tasks, Browser.close (or the known targets emptied when no connection
/// stood; nothing is sent on a connection that ended already, and a browser
/// that closes its pipe instead of answering has closed), the connection task, the process, the stderr-drain task, the
/// group, the proxy, the profile folder. Each field a step handles is taken
/// out, but the profile folder, and the process when it would not end.
common::async::Task<ShutdownResult> shutdown_owned_browser(OwnedBrowser& owned);

/// The clean-up after a failed start: shutdown_owned_browser's steps on what
/// the launch filled, then `error` itself when they succeeded, else
/// StartupAndCleanup with both texts. The steps run in a task of their own
/// that nothing cancels; `owned` is dropped when they end.
/// A browser that does not take its Browser.close is no clean-up failure
/// here: the start failed on it, and the process step ends it regardless.
common::async::Task<BrowserControllerError> fail_startup_after_cleanup(std::unique_ptr<OwnedBrowser> owned,
                                                                       BrowserControllerError error);

/// The process's step: up to 5 s for it to exit; then its group killed and
/// up to 5 s more. Nothing, or the one failure text.
common::async::Task<std::optional<std::string>> stop_owned_browser_process(OwnedBrowser& owned);

/// SIGKILL to the process's group, which stands for the kill-on-close job.
/// The leader is still unreaped, so the group id is still its own.
void terminate_browser_job(OwnedBrowser& owned);

}  // namespace brackmoor::browser
