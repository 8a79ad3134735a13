// The one handle through which a browser session reaches its browser: the
// resources of its launch, then the page state behind the page-state lock.
// The launch makes it, the page operations work on it under the lock, and
// close_browser_session empties it.
#pragma once

#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/launch/page_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <expected>
#include <memory>

namespace brackmoor::browser {

/// The page state and its lock: waiting operations get the lock in the
/// order they asked; `state` is touched only while its permit is held.
struct PageStateSlot {
  /// The page-state lock (one permit).
  common::async::Semaphore lock{1};
  /// What it guards.
  PageState state;
};

/// A browser session's controller. Moved, never copied; a moved-from one
/// holds nothing.
struct BrowserController {
  BrowserController(std::unique_ptr<OwnedBrowser> owned, PageState pages);
  BrowserController(BrowserController&& other) noexcept = default;
  BrowserController& operator=(BrowserController&& other) noexcept;
  BrowserController(const BrowserController&) = delete;
  BrowserController& operator=(const BrowserController&) = delete;
  /// Stops the target-watch task (its token cancelled, the task aborted),
  /// then drops the owned resources by their drop rule and the page state.
  ~BrowserController();

  /// The launch's resources.
  std::unique_ptr<OwnedBrowser> owned;
  /// The page state behind its lock.
  std::unique_ptr<PageStateSlot> pages;
};

/// The page-state lock held: the state while the permit lives.
struct PageStateGuard {
  /// Held until the guard goes.
  common::async::Permit permit;
  /// The guarded state.
  PageState* state = nullptr;

  /// The guarded state.
  PageState& operator*() const { return *state; }
  /// The guarded state.
  PageState* operator->() const { return state; }
};

/// Takes the controller's page-state lock, racing `cancel`: a token that
/// has fired, or fires before the lock is granted, gives Cancelled even
/// when the lock is free.
common::async::Task<std::expected<PageStateGuard, BrowserControllerError>> lock_page_state(
    BrowserController& controller, common::async::CancellationToken cancel);

/// The controller's own drop step: cancels `target_watch_token` and aborts
/// `target_watch_task` while they are there.
void drop_browser_controller(BrowserController& controller);

}  // namespace brackmoor::browser
